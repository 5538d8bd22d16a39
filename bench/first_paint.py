"""Start-up as a person sees it: the screen is filmed while the program starts,
and the film says when the main window first appears, what its first frames
show (nothing, a plain colour, the page), when the page is first painted and
when a click is first answered. Reports; never fails.

Run on a virtual desktop with a window manager:
    scripts/with-desktop.sh --wm python3 bench/first_paint.py [--busy] [--runs N]
        [--program PATH] [--theme light|dark] [--frames DIR]

--busy pins the program to cores 0 and 1, each with a busy loop beside it.
--theme stores that theme in the program's web storage before the runs
(otherwise each run starts with an empty profile and the system's preference).
--frames keeps, per run, the window's first painted frame and the first frame
of the page as PNG files.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("TRELVANIX_BUILD", os.path.join(HERE, "..", "build"))
TITLE = "Trelvanix 2.0"
FPS = 25
# The analysis works on the film shrunk by this factor.
SHRINK = 8
SCREEN = (1920, 1080)
# "Janela" in the left column, from the top-left of the window's page: a click
# there switches the capture mode, which the button's colour shows.
MODE_BUTTON = (90, 230)
MODE_BUTTON_BOX = (20, 205, 160, 50)


def isolated_env(folder):
    env = dict(os.environ)
    env["HOME"] = folder
    env["XDG_DATA_HOME"] = os.path.join(folder, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    env["XDG_CACHE_HOME"] = os.path.join(folder, "cache")
    return env


def store_theme(env, theme):
    """Writes the theme into the program's web storage as its page would."""
    tool = subprocess.Popen([os.path.join(BUILD, "trelvanix-webpage")], env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=1)
    try:
        assert json.loads(tool.stdout.readline()) == {"ready": True}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            tool.stdin.write(json.dumps({"id": 1, "window": "main", "js":
                                         "return location.href === 'trelvanix://localhost/index.html'"
                                         " && document.readyState === 'complete'"}) + "\n")
            answer = json.loads(tool.stdout.readline())
            if answer.get("id") == 1 and answer.get("ok"):
                break
            time.sleep(0.1)
        tool.stdin.write(json.dumps({"id": 2, "window": "main", "js":
                                     "localStorage.setItem('trelvanix.theme', %s); return true"
                                     % json.dumps(theme)}) + "\n")
        while True:
            answer = json.loads(tool.stdout.readline())
            if answer.get("id") == 2:
                break
        assert answer.get("ok") is True, answer
        # The page applies it and the window remembers its background, as after
        # a person's own change of theme.
        tool.stdin.write(json.dumps({"id": 3, "window": "main", "js":
                                     "setTimeout(() => location.reload(), 0); return true"}) + "\n")
        remembered = os.path.join(env["XDG_DATA_HOME"], "br.com.trelvanix.desktop",
                                  "window-backgrounds", "main.background")
        want_dark = theme == "dark"
        while time.monotonic() < deadline + 60:
            try:
                with open(remembered, encoding="utf-8") as f:
                    rgb = [int(v) for v in f.read().strip()[4:-1].split(",")]
                if (sum(rgb) / 3 < 128) == want_dark:
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
    finally:
        tool.kill()
        tool.wait()


def visible_window():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def client_geometry(xid):
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True).stdout
    values = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return tuple(int(values[k].strip()) for k in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class Clicker(threading.Thread):
    """Waits for the window, then clicks the mode button every 100 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.mapped_at = None
        self.geometry = None
        self.clicks = []
        self.click = True

    def run(self):
        while not self.stop.is_set():
            xid = visible_window()
            if xid:
                self.mapped_at = time.time()
                # The window manager may still move it while it maps.
                time.sleep(0.2)
                self.geometry = client_geometry(xid)
                break
            time.sleep(0.02)
        while self.geometry and self.click and not self.stop.is_set():
            x, y, _, _ = self.geometry
            subprocess.run(["xdotool", "mousemove", str(x + MODE_BUTTON[0]), str(y + MODE_BUTTON[1]),
                            "click", "1"], capture_output=True)
            self.clicks.append(time.time())
            self.stop.wait(0.1)


def busy_loops():
    return [subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
            for core in (0, 1)]


def film(path):
    width, height = SCREEN
    recorder = subprocess.Popen(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(FPS),
         "-video_size", "%dx%d" % (width, height), "-i", os.environ["DISPLAY"] + "+0,0",
         "-copyts", "-vf", "scale=%d:%d" % (width // 2, height // 2), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-y", path],
        stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    # Filming once the file has its first frames.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (not os.path.exists(path) or os.path.getsize(path) < 4096):
        time.sleep(0.05)
    return recorder


def frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return [float(line.split(",")[0]) for line in out.split()]


def small_frames(path):
    width, height = SCREEN[0] // SHRINK, SCREEN[1] // SHRINK
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-fps_mode", "passthrough", "-vf",
                          "scale=%d:%d:flags=area" % (width, height), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    size = width * height * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)], width


def pixels(frame, width, box):
    x, y, w, h = (v // SHRINK for v in box)
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(SCREEN[1] // SHRINK, y + h)
    for row in range(y0, y1):
        base = (row * width) * 3
        for col in range(x0, x1):
            i = base + col * 3
            yield frame[i], frame[i + 1], frame[i + 2]


def describe(frame, width, box):
    """What the window's box shows: ('absent'|'plain'|'page', mean colour)."""
    seen = list(pixels(frame, width, box))
    if not seen:
        return "absent", (0, 0, 0)
    mean = tuple(sum(p[c] for p in seen) // len(seen) for c in range(3))
    accent = sum(1 for r, g, b in seen if r > 200 and 150 < g < 230 and b < 110)
    spread = max(max(abs(p[c] - mean[c]) for c in range(3)) for p in seen)
    if accent >= 3:
        return "page", mean
    if max(mean) < 8 and spread < 8:
        return "absent", mean
    return "plain" if spread < 24 else "mixed", mean


def theme_of(mean):
    return "light" if sum(mean) / 3 > 128 else "dark"


def save_frame(path, index, out):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vf", "select=eq(n\\,%d)" % index,
                    "-frames:v", "1", "-y", out], check=True)


def one_run(args, folder, run):
    env = isolated_env(os.path.join(folder, "profile"))
    if args.theme is None:
        shutil.rmtree(env["HOME"], ignore_errors=True)
    os.makedirs(env["HOME"], exist_ok=True)
    video = os.path.join(folder, "run%d.mkv" % run)
    loops = busy_loops() if args.busy else []
    recorder = film(video)
    command = [args.program]
    if args.busy:
        command = ["taskset", "-c", "0,1"] + command
    clicker = Clicker()
    clicker.click = not args.no_clicks
    started = time.time()
    program = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clicker.start()
    time.sleep(args.seconds)
    clicker.stop.set()
    clicker.join()
    program.send_signal(signal.SIGTERM)
    try:
        program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    recorder.communicate(b"q", timeout=30)
    for loop in loops:
        loop.kill()
        loop.wait()

    if not clicker.geometry:
        return {"run": run, "error": "no window in %g s" % args.seconds}
    x, y, w, h = clicker.geometry
    # Inside the window's edges, which the shrink blends with the frame.
    margin = 2 * SHRINK
    box = (x + margin, y + margin, min(w, SCREEN[0] - x) - 2 * margin, min(h, SCREEN[1] - y) - 2 * margin)
    times = frame_times(video)
    frames, width = small_frames(video)
    result = {"run": run, "timeline": [], "mapped_by_xdotool": round(clicker.mapped_at - started, 3)}
    previous = None
    first_seen = first_page = answered = None
    button_before = None
    bx, by, bw, bh = MODE_BUTTON_BOX
    button_box = (x + bx, y + by, bw, bh)
    for index, (t, frame) in enumerate(zip(times, frames)):
        at = t - started
        if at < 0:
            continue
        kind, mean = describe(frame, width, box)
        label = kind if kind in ("absent", "mixed") else (
            "page %s" % theme_of(mean) if kind == "page" else "plain #%02x%02x%02x" % mean)
        if label != previous:
            result["timeline"].append([round(at, 3), label])
            previous = label
        if first_seen is None and kind != "absent":
            first_seen = (at, index)
        if first_page is None and kind == "page":
            first_page = (at, index)
            button_before = describe(frame, width, button_box)[1]
        elif first_page is not None and answered is None:
            now = describe(frame, width, button_box)[1]
            if max(abs(now[c] - button_before[c]) for c in range(3)) > 12:
                answered = at
    result["first_window_frame"] = first_seen and round(first_seen[0], 3)
    result["first_page_frame"] = first_page and round(first_page[0], 3)
    result["first_answered_click"] = answered and round(answered, 3)
    result["clicks_sent"] = len(clicker.clicks)
    if args.frames and first_seen:
        os.makedirs(args.frames, exist_ok=True)
        tag = "%s-run%d" % ("busy" if args.busy else "idle", run)
        save_frame(video, first_seen[1], os.path.join(args.frames, tag + "-first-window-frame.png"))
        if first_page:
            save_frame(video, first_page[1], os.path.join(args.frames, tag + "-first-page-frame.png"))
    if not args.keep:
        os.remove(video)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--program", default=os.path.join(BUILD, "trelvanix"))
    parser.add_argument("--theme", choices=("light", "dark"))
    parser.add_argument("--frames")
    parser.add_argument("--no-clicks", action="store_true")
    parser.add_argument("--keep", help="keeps the films in this folder")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("first_paint: needs a display (run it under scripts/with-desktop.sh --wm)")
    if args.seconds is None:
        args.seconds = 20.0 if args.busy else 8.0
    folder = args.keep or tempfile.mkdtemp(prefix="trelvanix-first-paint-")
    try:
        if args.theme:
            store_theme(isolated_env(os.path.join(folder, "profile")), args.theme)
        print(json.dumps({"busy": args.busy, "theme": args.theme or "system",
                          "load": os.getloadavg()[0]}))
        for run in range(1, args.runs + 1):
            print(json.dumps(one_run(args, folder, run)), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
