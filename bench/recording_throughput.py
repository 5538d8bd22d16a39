#!/usr/bin/env python3
"""Recording throughput and cost, side by side with `ffmpeg -f x11grab`.

Run on the virtual desktop (not part of ctest; it reports and never fails):

    bash scripts/with-desktop.sh python3 bench/recording_throughput.py \\
        [--build build] [--seconds 10] [--profiles 720-30,1080-30,1080-60] \\
        [--sources monitor,screen] [--cores all,2]

For each source, core set and quality profile it records a moving picture
(a window covering the source whose colour and bars change every frame at
the profile's rate) once through build/trelvanix-console-headless (the console
without its window mode, which loads neither GTK nor the web engine) and once with ffmpeg
grabbing the same rectangle and encoding it with the settings the media layer
uses (libx264, the preset h264_encoder.cpp picks for the output, the bitrate
rule as a capped average, no B-frames, a key frame every 2 s, lookahead 5
without a lookahead thread's buffer, rate control by the frame rate, BT.601 matrix, limited range). The console has
no window of its own to cover what it records.

Sources: "monitor" is the first XRandR monitor (960 × 1080 under
with-desktop.sh), "screen" a window covering the whole screen (1920 × 1080).
"2" cores pins the recorder (every thread of the console, or ffmpeg) to CPUs
0 and 1 (or from --first-cpu on), as `taskset -c 0,1` would; the X server
stays where it is.

Per run:
  frames    frames in the file against the ticks its duration holds
            (duration × rate, from the second picture: the first is shown
            from the file's start, however late it came, and the start's
            gap is "first_gap_ms" in the row); a busy recorder loses ticks,
            never adds them
  late      gaps between pictures longer than 1.5 frame intervals, after
            the first
  lost      ticks minus frames when more than one tick is missing ("" else)
  cpu/s     CPU seconds (user + system) of the recording process from the
            start call to the finished file, per recorded second
  cpu/frame CPU milliseconds per frame written: dropping frames does not
            make a recorder look cheaper
  peak MB   peak resident memory of that process (VmHWM, or ru_maxrss), its
            libraries' pages included
  +MB       the console's peak over its resident memory before the start
  after MB  its resident memory half a second after the stop, over the idle one
  start ms  start_recording sent to its answer (phase "recording")
  stop ms   stop_recording sent to its answer (the finished file)
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.join(HERE, "..", "tests", "desktop")
sys.path.insert(0, DESKTOP)

import x11_windows  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def x264_preset(height, fps):
    if fps > 30:
        return "ultrafast"
    if height > 720:
        return "veryfast"
    return "fast"


def bitrate(height, fps):
    if fps >= 31:
        return 18_000_000
    if height < 721:
        return 6_000_000
    if height < 1081:
        return 10_000_000
    return 14_000_000


def output_size(width, height, profile):
    target = 1080 if profile in ("1080-30", "1080-60") else 720
    width, height = width & ~1, height & ~1
    scale = min(target / height, 1.0)

    def side(v):
        v = int(v * scale + 0.5) & ~1
        return 2 if v < 3 else v
    return side(width), side(height)


def frame_rate(profile):
    return 60 if profile == "1080-60" else 30


def cpu_seconds(pid):
    """User + system time of every thread of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def file_figures(path, fps):
    """Frames, the ticks the duration holds, late gaps and the duration of a file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    times = sorted(float(v.strip(",")) for v in out.split())
    interval = 1 / fps
    seconds = times[-1] - times[0] + interval
    # The first picture is shown from the file's start, so its time says
    # nothing of when its tick came; the ticks are counted from the second,
    # and the start's gap is reported on its own (the console stamps a
    # picture once it is grabbed and scaled, most of an interval at 4K).
    first_gap = times[1] - times[0] if len(times) > 1 else 0.0
    span = times[-1] - times[1] + 2 * interval if len(times) > 1 else seconds
    gaps = [b - a for a, b in zip(times[1:], times[2:])]
    return {"frames": len(times), "ticks": round(span / interval),
            "late": sum(1 for g in gaps if g > 1.5 * interval), "seconds": seconds,
            "first_gap_ms": 1000 * first_gap}


# The moving picture's frame number: two rows of BITS square cells near its
# top left corner, the number's bits (lowest first) white on black and below
# them the same bits inverted, so a cell read wrongly after scaling and
# encoding shows as a code that does not check.
BITS = 16


def code_cell(height):
    return max(24, round(height / 27))


def animate(width, height, fps, skipped_log=None):
    """A window of width × height whose colour and bars change once a frame
    at `fps`, on deadlines, and which shows the number of its tick in pixels.
    A tick whose paint is late is not made up: its number is never shown and
    is written to `skipped_log`. Prints "pid window" once mapped; runs until
    killed."""
    display = x11_windows.TestDisplay()
    x11 = x11_windows._x11
    window = display.create_window(0, 0, width, height, (0, 0, 0))
    print(os.getpid(), window, flush=True)
    gc = x11.XCreateGC(display.display, window, 0, None)
    log = open(skipped_log, "a", buffering=1) if skipped_log else None
    cell = code_cell(height)
    interval = 1 / fps
    start = time.monotonic()
    frame = 0
    while True:
        shade = (frame * 37) & 0xFF
        x11.XSetWindowBackground(display.display, window, (shade << 16) | (255 - shade))
        x11.XClearWindow(display.display, window)
        offset = (frame * 7) % 80
        for i, left in enumerate(range(-80 + offset, width, 80)):
            x11.XSetForeground(display.display, gc, (i * 0x3F1D27 + shade * 0x10101) & 0xFFFFFF)
            x11.XFillRectangle(display.display, window, gc, left, (i * 37) % 200, 40,
                               max(1, height - 200))
        x11.XSetForeground(display.display, gc, 0)
        x11.XFillRectangle(display.display, window, gc, cell // 2, cell // 2,
                           BITS * cell + cell, 3 * cell)
        for bit in range(BITS):
            on = (frame >> bit) & 1
            for row, white in ((0, on), (1, not on)):
                x11.XSetForeground(display.display, gc, 0xFFFFFF if white else 0)
                x11.XFillRectangle(display.display, window, gc, cell + bit * cell,
                                   cell + row * cell, cell, cell)
        display.sync()
        # The next tick still ahead; ticks already past are never shown.
        now = time.monotonic()
        following = int((now - start) / interval) + 1
        if log:
            for missed in range(frame + 1, following):
                log.write("%d\n" % missed)
        frame = following
        delay = start + frame * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def frame_numbers(path, source_size, out_size):
    """The frame number each picture of a file shows, None where the code does
    not check."""
    cell = code_cell(source_size[1])
    scale = out_size[0] / source_size[0]
    x = y = round(cell * scale)
    w, h = round(BITS * cell * scale), round(2 * cell * scale)
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-an", "-vf",
         "crop=%d:%d:%d:%d,scale=%d:8:flags=area,format=gray" % (w, h, x, y, 4 * BITS),
         "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    size = 4 * BITS * 8
    numbers = []
    for k in range(0, len(raw) - size + 1, size):
        picture = raw[k:k + size]

        def lit(row, bit):
            values = [picture[(4 * row + dy) * 4 * BITS + 4 * bit + dx]
                      for dy in (1, 2) for dx in (1, 2)]
            return sum(values) / 4 > 128
        bits = [lit(0, b) for b in range(BITS)]
        checks = all(lit(1, b) != bits[b] for b in range(BITS))
        numbers.append(sum(1 << b for b, on in enumerate(bits) if on) if checks else None)
    return numbers


def picture_figures(numbers, skipped_by_source):
    """What the frame numbers of a file say: distinct pictures, repeats of the
    picture before, pictures the source showed that the file lacks."""
    valid = [n for n in numbers if n is not None]
    shown = sorted(set(valid))
    missed = 0
    for a, b in zip(shown, shown[1:]):
        missed += sum(1 for n in range(a + 1, b) if n not in skipped_by_source)
    return {"distinct": len(shown), "unread": len(numbers) - len(valid),
            "repeats": sum(1 for a, b in zip(valid, valid[1:]) if a == b),
            "missed": missed,
            "source_skipped": sum(1 for n in skipped_by_source
                                  if shown and shown[0] < n < shown[-1])}


FIRST_CPU = 0  # --first-cpu


def cpu_set(cores):
    """None for every core, else `cores` CPUs from FIRST_CPU on."""
    return None if cores == "all" else set(range(FIRST_CPU, FIRST_CPU + int(cores)))


def pin(pid, cores):
    """Every thread of a process onto the core set; threads made later inherit it."""
    wanted = cpu_set(cores)
    if wanted is None:
        return
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), wanted)
        except ProcessLookupError:
            pass  # a thread that has just ended


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def record_with_console(env, kind, source, profile, seconds, cores, keep=False):
    from console_driver import HEADLESS_CONSOLE, Console
    console = Console(env, program=HEADLESS_CONSOLE)
    try:
        console.call("ping")
        pid = console.proc.pid
        pin(pid, cores)
        idle_mb = resident_mb(pid)
        before = cpu_seconds(pid)
        sent = time.monotonic()
        call = console.send("start_recording", {
            "sourceKind": kind, "sourceId": source, "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": profile, "crop": None})
        answer = console.wait(call, timeout=60)
        if "ok" not in answer:
            raise RuntimeError(answer.get("err"))
        start_ms = (console.arrived_at(call) - sent) * 1000
        time.sleep(seconds)
        sent = time.monotonic()
        call = console.send("stop_recording")
        answer = console.wait(call, timeout=300)
        if "ok" not in answer:
            raise RuntimeError(answer.get("err"))
        stop_ms = (console.arrived_at(call) - sent) * 1000
        cpu = cpu_seconds(pid) - before
        peak = peak_mb(pid)
        time.sleep(0.5)
        after_mb = resident_mb(pid) - idle_mb
    finally:
        console.close()
    summary = answer["ok"]
    figures = file_figures(summary["outputPath"], frame_rate(profile))
    figures.update({"cpu_per_s": cpu / figures["seconds"], "peak_mb": peak,
                    "over_idle_mb": peak - idle_mb, "after_mb": after_mb,
                    "start_ms": start_ms, "stop_ms": stop_ms,
                    "size": "%dx%d" % (summary["width"], summary["height"])})
    if keep:
        figures["path"] = summary["outputPath"]
    else:
        os.remove(summary["outputPath"])
    return figures


def record_with_ffmpeg(display, rect, profile, seconds, cores, folder, keep=False):
    x, y, width, height = rect
    fps = frame_rate(profile)
    out_w, out_h = output_size(width, height, profile)
    rate = bitrate(out_h, fps)
    path = os.path.join(folder, "x11grab_%s.mp4" % profile)
    command = [
        "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", str(fps),
        "-video_size", "%dx%d" % (width & ~1, height & ~1), "-i", "%s+%d,%d" % (display, x, y),
        "-t", str(seconds), "-vf",
        "scale=%d:%d:out_color_matrix=bt601:out_range=tv,format=yuv420p" % (out_w, out_h),
        "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", x264_preset(out_h, fps),
        "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate), "-bf", "0",
        "-g", str(2 * fps), "-rc-lookahead", "5", "-x264-params",
        "sync-lookahead=0:force-cfr=1",
        "-color_primaries", "bt709",
        "-color_trc", "bt709", "-colorspace", "smpte170m", "-an", path]
    wanted = cpu_set(cores)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                               preexec_fn=(lambda: os.sched_setaffinity(0, wanted)) if wanted
                               else None)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("ffmpeg ended with %d" % process.returncode)
    figures = file_figures(path, fps)
    figures.update({"cpu_per_s": (usage.ru_utime + usage.ru_stime) / figures["seconds"],
                    "peak_mb": usage.ru_maxrss / 1024, "over_idle_mb": float("nan"),
                    "after_mb": float("nan"),
                    "start_ms": float("nan"),
                    "stop_ms": float("nan"), "size": "%dx%d" % (out_w, out_h)})
    if keep:
        figures["path"] = path
    else:
        os.remove(path)
    return figures


def main():
    if len(sys.argv) in (5, 6) and sys.argv[1] == "--animate":
        animate(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                sys.argv[5] if len(sys.argv) == 6 else None)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--profiles", default="720-30,1080-30,1080-60")
    parser.add_argument("--sources", default="monitor,screen")
    parser.add_argument("--cores", default="all,2")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--first-cpu", type=int, default=0,
                        help="a pinned run uses the CPUs from this one on (other work may hold 0, 1)")
    options = parser.parse_args()
    global FIRST_CPU
    FIRST_CPU = options.first_cpu
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY (run it under scripts/with-desktop.sh)")
    console_path = os.path.join(options.build, "trelvanix-console-headless")
    if not os.path.exists(console_path):
        sys.exit("%s is not built" % console_path)
    os.environ["TRELVANIX_BUILD"] = os.path.abspath(options.build)  # read by console_driver

    home = tempfile.mkdtemp(prefix="trelvanix-bench-")
    env = dict(os.environ, HOME=home, TRELVANIX_CONSOLE_HEADLESS="1")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"):
        env.pop(name, None)
    folder = tempfile.mkdtemp(prefix="trelvanix-bench-ffmpeg-")
    display = x11_windows.TestDisplay()
    monitors = display.monitors()
    screen = (0, 0, max(m[2] + m[4] for m in monitors), max(m[3] + m[5] for m in monitors))
    display.warp_pointer(screen[2] - 1, screen[3] - 1)

    rows = []
    try:
        for source_name in options.sources.split(","):
            if source_name == "monitor":
                monitor = monitors[0]
                rect = (monitor[2], monitor[3], monitor[4], monitor[5])
            else:
                rect = screen
            for profile in options.profiles.split(","):
                # The picture changes every frame of this profile's rate.
                animator = subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), "--animate",
                     str(rect[0] + rect[2]), str(rect[1] + rect[3]), str(frame_rate(profile))],
                    stdout=subprocess.PIPE, text=True)
                try:
                    window = int(animator.stdout.readline().split()[1])
                    kind, source = (("monitor", monitors[0][0]) if source_name == "monitor"
                                    else ("window", "window:%d" % window))
                    for cores in options.cores.split(","):
                        for run in range(options.runs):
                            for program in ("trelvanix", "ffmpeg"):
                                if program == "trelvanix":
                                    figures = record_with_console(env, kind, source, profile,
                                                                  options.seconds, cores)
                                else:
                                    figures = record_with_ffmpeg(os.environ["DISPLAY"], rect,
                                                                 profile, options.seconds,
                                                                 cores, folder)
                                row = {"source": source_name, "cores": cores,
                                       "profile": profile, "program": program, "run": run,
                                       "load": os.getloadavg()[0], **figures}
                                rows.append(row)
                                print(json.dumps(row), flush=True)
                finally:
                    animator.kill()
                    animator.wait()
                    animator.stdout.close()
    finally:
        display.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)

    print()
    print("%-8s %-5s %-8s %-10s %-10s %4s %13s %5s %8s %6s %9s %8s %8s %8s %9s %8s %5s" % (
        "source", "cores", "profile", "program", "size", "run", "frames/ticks", "late", "lost",
        "cpu/s", "cpu/frame", "peak MB", "+MB", "after MB", "start ms", "stop ms", "load"))
    for r in rows:
        lost = r["ticks"] - r["frames"]
        print("%-8s %-5s %-8s %-10s %-10s %4d %6d/%-6d %5d %8s %6.2f %9.2f %8.1f %8.1f %8.1f %9.1f %8.1f "
              "%5.1f" % (
                  r["source"], r["cores"], r["profile"], r["program"], r["size"], r["run"],
                  r["frames"], r["ticks"], r["late"], "LOST %d" % lost if lost > 1 else "",
                  r["cpu_per_s"], 1000 * r["cpu_per_s"] * r["seconds"] / max(r["frames"], 1),
                  r["peak_mb"], r["over_idle_mb"], r["after_mb"], r["start_ms"], r["stop_ms"],
                  r["load"]))
    summarise(rows)


def summarise(rows):
    """min / median / max over the runs of each row, the figures the goals name."""
    groups = {}
    for r in rows:
        groups.setdefault((r["source"], r["cores"], r["profile"], r["program"]), []).append(r)

    def spread(values, form):
        values = sorted(values)
        return "/".join(form % v for v in (values[0], values[len(values) // 2], values[-1]))
    print()
    print("min/median/max over %s runs" % ", ".join(sorted({str(len(g)) for g in groups.values()})))
    print("%-8s %-5s %-8s %-10s %-20s %-20s %-20s %-20s %-20s" % (
        "source", "cores", "profile", "program", "frames", "cpu/frame ms", "peak MB",
        "start ms", "stop ms"))
    for key, group in groups.items():
        print("%-8s %-5s %-8s %-10s %-20s %-20s %-20s %-20s %-20s" % (
            *key, spread([g["frames"] for g in group], "%d"),
            spread([1000 * g["cpu_per_s"] * g["seconds"] / max(g["frames"], 1) for g in group],
                   "%.2f"),
            spread([g["peak_mb"] for g in group], "%.0f"),
            spread([g["start_ms"] for g in group], "%.0f"),
            spread([g["stop_ms"] for g in group], "%.0f")))


if __name__ == "__main__":
    main()
