#!/usr/bin/env python3
"""The real program recording as a person runs it, beside the console and ffmpeg.

    python3 bench/program_recording.py [--build build] [--seconds 60] [--runs 3]
        [--console-seconds 10] [--screens 1920x1080,2560x1440,3840x2160]
        [--cores 2] [--first-cpu 0]

It starts a virtual desktop of each screen size (scripts/with-desktop.sh
--wm with TRELVANIX_DESKTOP_SIZE; two monitors side by side) and on it:

  program   build/trelvanix through WebKitWebDriver, its main window moved onto
            the right monitor, every thread of every process of it (the
            program, its web and network processes) pinned to the core set;
            Tela, the left monitor, 1080-60 and "Sem áudio" chosen, the
            recording started with the page's own Gravar button and stopped
            with Parar. Only on the first screen size.
  console   build/trelvanix-console-headless, every profile on the left
            monitor and on a window covering the screen (the larger screens:
            1080-30 and 1080-60 of the screen only)
  ffmpeg    `ffmpeg -f x11grab` of the same rectangle with the media layer's
            settings (see recording_throughput.py)

The moving picture (a window over the source, changing every tick) shows its
tick number in pixels; each written frame is read back, so a row tells
  frames/ticks  frames in the file against the ticks its duration holds
                (from the second picture, as recording_throughput.py counts)
  distinct      pictures with different numbers, % of the frames
  repeats       a frame showing the same number as the frame before
  missed        numbers the source showed between the first and the last
                frame that no frame shows (ticks the source itself skipped
                because its paint was late are left out and counted apart)
  cpu/frame     CPU ms per written frame of each process of the recorder
  web s/s       (program) CPU seconds of the web process per recorded second
  peak MB       whole-process peak resident memory (VmHWM), each process

It reports and never fails; the figures change with what else the machine runs,
so the load average is in every row.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
sys.path.insert(0, HERE)

import recording_throughput as rt  # noqa: E402


def processes_of(pid):
    """pid and every descendant."""
    found = [pid]
    for path in os.listdir("/proc"):
        if not path.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % path) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if parent == pid:
            found.extend(processes_of(int(path)))
    return found


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def peak_of(pid):
    try:
        return rt.peak_mb(pid)
    except OSError:
        return float("nan")


def numbers_figures(path, rect, out_size, skipped_log, fps):
    figures = rt.file_figures(path, fps)
    with open(skipped_log) as f:
        skipped = {int(v) for v in f.read().split()}
    numbers = rt.frame_numbers(path, (rect[2] & ~1, rect[3] & ~1), out_size)
    figures.update(rt.picture_figures(numbers, skipped))
    return figures


def start_animator(rect, fps, skipped_log):
    open(skipped_log, "w").close()
    animator = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "recording_throughput.py"), "--animate",
         str(rect[0] + rect[2]), str(rect[1] + rect[3]), str(fps), skipped_log],
        stdout=subprocess.PIPE, text=True)
    window = int(animator.stdout.readline().split()[1])
    return animator, window


def stop_animator(animator):
    animator.kill()
    animator.wait()
    animator.stdout.close()


def record_with_program(monitors, seconds, cores, folder):
    """One recording from the main window; rows of figures per process."""
    import harness
    from recording_support import choose, choose_text, dialog_open, mode, press
    left, right = monitors[0], max(monitors, key=lambda m: m[2])
    rect = (left[2], left[3], left[4], left[5])
    skipped_log = os.path.join(folder, "skipped")
    animator, _ = start_animator(rect, 60, skipped_log)
    s = harness.Session().start()
    try:
        # The main window on the other monitor, as a person keeps it.
        subprocess.run(["xdotool", "search", "--name", "^%s$" % harness.MAIN_TITLE,
                        "windowmove", "--sync", str(right[2]), str(right[3]),
                        "windowsize", "--sync", str(right[4]), str(right[5] - 40)],
                       capture_output=True, timeout=60)
        harness.wait_for(lambda: s.js("return !!document.querySelector('#source-select option');"),
                         "the monitor list")
        program = s.service.pid
        pids = [p for p in processes_of(program) if name_of(p) != "WebKitWebDriver"]
        for pid in pids:
            rt.pin(pid, cores)
        mode(s, "Tela")
        choose(s, "#source-select", left[0])
        choose(s, "#quality-select", "1080-60")
        choose_text(s, "#audio-select", "Sem áudio")
        if os.environ.get("BENCH_PAGE_JS"):  # to find what a look costs
            s.js(os.environ["BENCH_PAGE_JS"])
        time.sleep(2.0)  # the page settles before anything is counted
        before = {p: rt.cpu_seconds(p) for p in pids}
        press(s, "#record-button")
        harness.wait_for(lambda: s.status()[0] == "Gravando", "the recording")
        # The page is left alone while it records: a WebDriver call would be
        # the web process's own work.
        started = time.monotonic()
        web_before = {p: rt.cpu_seconds(p) for p in pids}
        time.sleep(seconds)
        web_after = {p: rt.cpu_seconds(p) for p in pids}
        recorded = time.monotonic() - started
        press(s, "#stop-button")
        harness.wait_for(lambda: dialog_open(s), "the save decision", timeout=300)
        after = {p: rt.cpu_seconds(p) for p in pids}
        peaks = {p: peak_of(p) for p in pids}
        names = {p: name_of(p) for p in pids}
        # The profile goes with the session: the file is kept apart.
        path = os.path.join(folder, "program.mp4")
        os.replace(s.text("#recording-save-file"), path)
    finally:
        s.stop()
        stop_animator(animator)
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height",
         "-of", "json", path], capture_output=True, text=True, check=True).stdout)["streams"][0]
    out_size = (probe["width"], probe["height"])
    figures = numbers_figures(path, rect, out_size, skipped_log, 60)
    os.remove(path)
    figures["size"] = "%dx%d" % out_size
    figures["processes"] = [
        {"name": names[p], "cpu": after[p] - before[p], "peak_mb": peaks[p],
         "cpu_per_s_recording": (web_after[p] - web_before[p]) / recorded} for p in pids]
    return figures


def record_console(env, rect, kind, source, profile, seconds, cores, skipped_log):
    figures = rt.record_with_console(env, kind, source, profile, seconds, cores, keep=True)
    out_size = tuple(int(v) for v in figures["size"].split("x"))
    figures.update(numbers_figures(figures["path"], rect, out_size, skipped_log,
                                   rt.frame_rate(profile)))
    os.remove(figures.pop("path"))
    return figures


def record_ffmpeg(rect, profile, seconds, cores, folder, skipped_log):
    figures = rt.record_with_ffmpeg(os.environ["DISPLAY"], rect, profile, seconds, cores, folder,
                                    keep=True)
    out_size = tuple(int(v) for v in figures["size"].split("x"))
    figures.update(numbers_figures(figures["path"], rect, out_size, skipped_log,
                                   rt.frame_rate(profile)))
    os.remove(figures.pop("path"))
    return figures


def inner(options):
    """On one desktop: the rows of this screen size, one JSON line each."""
    display = rt.x11_windows.TestDisplay()
    monitors = display.monitors()
    screen = (0, 0, max(m[2] + m[4] for m in monitors), max(m[3] + m[5] for m in monitors))
    display.warp_pointer(screen[2] - 1, screen[3] - 1)
    folder = tempfile.mkdtemp(prefix="trelvanix-bench-")
    skipped_log = os.path.join(folder, "skipped")
    size = "%dx%d" % screen[2:]

    def emit(row):
        row.update({"screen": size, "cores": options.cores, "load": os.getloadavg()[0]})
        print("ROW " + json.dumps(row), flush=True)

    if options.program:
        for run in range(options.runs):
            figures = record_with_program(monitors, options.seconds, options.cores, folder)
            emit({"source": "monitor", "profile": "1080-60", "program": "trelvanix", "run": run,
                  **figures})
    home = tempfile.mkdtemp(prefix="trelvanix-bench-home-")
    env = dict(os.environ, HOME=home, TRELVANIX_CONSOLE_HEADLESS="1")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"):
        env.pop(name, None)
    profiles = options.profiles.split(",") if options.profiles else []
    rows = [("monitor", p) for p in profiles if options.monitor_rows]
    rows += [("screen", p) for p in profiles]
    for source_name, profile in rows:
        left = monitors[0]
        rect = (left[2], left[3], left[4], left[5]) if source_name == "monitor" else screen
        animator, window = start_animator(rect, rt.frame_rate(profile), skipped_log)
        try:
            kind, source = (("monitor", left[0]) if source_name == "monitor"
                            else ("window", "window:%d" % window))
            for run in range(options.console_runs):
                figures = record_console(env, rect, kind, source, profile,
                                         options.console_seconds, options.cores, skipped_log)
                emit({"source": source_name, "profile": profile, "program": "console",
                      "run": run, **figures})
                figures = record_ffmpeg(rect, profile, options.console_seconds, options.cores,
                                        folder, skipped_log)
                emit({"source": source_name, "profile": profile, "program": "ffmpeg",
                      "run": run, **figures})
        finally:
            stop_animator(animator)
    display.close()


def spread(values, form="%.0f"):
    values = sorted(values)
    return "/".join(form % v for v in (values[0], values[len(values) // 2], values[-1]))


def report(rows):
    print()
    print("%-9s %-7s %-7s %-9s %-9s %3s %11s %7s %4s %4s %4s %6s %6s %9s %-s" % (
        "screen", "source", "profile", "program", "size", "run", "frames/tick", "dist%", "rep",
        "miss", "skip", "web/s", "cpu/fr", "peak MB", "processes (cpu ms/frame, peak MB)"))
    for r in rows:
        frames = max(r["frames"], 1)
        if r["program"] == "trelvanix":
            procs = r["processes"]
            cpu = sum(p["cpu"] for p in procs)
            peak = sum(p["peak_mb"] for p in procs)
            web = sum(p["cpu_per_s_recording"] for p in procs if p["name"].startswith("WebKitWebProces"))
            detail = ", ".join("%s %.2f/%.0f" % (p["name"], 1000 * p["cpu"] / frames, p["peak_mb"])
                               for p in procs)
        else:
            cpu = r["cpu_per_s"] * r["seconds"]
            peak = r["peak_mb"]
            web = float("nan")
            detail = ""
        r["_cpu_frame"], r["_peak"], r["_web"] = 1000 * cpu / frames, peak, web
        print("%-9s %-7s %-7s %-9s %-9s %3d %5d/%-5d %7.1f %4d %4d %4d %6.3f %6.2f %9.1f %s"
              " (load %.1f)" % (
                  r["screen"], r["source"], r["profile"], r["program"], r["size"], r["run"],
                  r["frames"], r["ticks"], 100 * r["distinct"] / frames, r["repeats"],
                  r["missed"], r["source_skipped"], web, r["_cpu_frame"], peak, detail,
                  r["load"]))
    groups = {}
    for r in rows:
        groups.setdefault((r["screen"], r["source"], r["profile"], r["program"]), []).append(r)
    print()
    print("min/median/max over the runs")
    print("%-9s %-7s %-7s %-9s %-17s %-17s %-17s %-17s %-17s" % (
        "screen", "source", "profile", "program", "ticks-frames", "distinct %", "web s/s",
        "cpu ms/frame", "peak MB"))
    for key, group in groups.items():
        print("%-9s %-7s %-7s %-9s %-17s %-17s %-17s %-17s %-17s" % (
            *key, spread([g["ticks"] - g["frames"] for g in group], "%d"),
            spread([100 * g["distinct"] / max(g["frames"], 1) for g in group], "%.1f"),
            spread([g["_web"] for g in group], "%.3f"),
            spread([g["_cpu_frame"] for g in group], "%.2f"),
            spread([g["_peak"] for g in group], "%.0f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--console-seconds", type=float, default=10)
    parser.add_argument("--console-runs", type=int, default=1)
    parser.add_argument("--screens", default="1920x1080,2560x1440,3840x2160")
    parser.add_argument("--profiles", default=None)
    parser.add_argument("--cores", default="2")
    parser.add_argument("--first-cpu", type=int, default=0)
    parser.add_argument("--no-program", dest="program_rows", action="store_false")
    parser.add_argument("--no-console", dest="console_rows", action="store_false",
                        help="the program's rows only")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--program", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--monitor-rows", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    rt.FIRST_CPU = options.first_cpu
    build = os.path.abspath(options.build)
    os.environ["TRELVANIX_BUILD"] = build  # read by harness and console_driver
    if options.inner:
        inner(options)
        return
    rows = []
    for k, screen in enumerate(options.screens.split(",")):
        first = k == 0
        profiles = options.profiles or ("720-30,1080-30,1080-60" if first else "1080-30,1080-60")
        if not options.console_rows:
            profiles = ""
        command = [sys.executable, os.path.abspath(__file__), "--inner", "--build", build,
                   "--seconds", str(options.seconds), "--runs", str(options.runs),
                   "--console-seconds", str(options.console_seconds),
                   "--console-runs", str(options.console_runs), "--profiles", profiles,
                   "--cores", options.cores, "--first-cpu", str(options.first_cpu)]
        if first and options.program_rows:
            command.append("--program")
        if first:
            command.append("--monitor-rows")
        env = dict(os.environ, TRELVANIX_DESKTOP_SIZE=screen)
        run = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "with-desktop.sh"), "--wm",
                                *command], env=env, stdout=subprocess.PIPE, text=True)
        for line in run.stdout:
            if line.startswith("ROW "):
                rows.append(json.loads(line[4:]))
                print(line[4:].strip(), flush=True)
            else:
                print(line, end="", flush=True)
        run.wait()
    report(rows)


if __name__ == "__main__":
    main()
