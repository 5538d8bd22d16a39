#!/usr/bin/env python3
"""Recording throughput and cost, side by side with `ffmpeg -f x11grab`.

Run on the virtual desktop (not part of ctest; it reports and never fails):

    bash scripts/with-desktop.sh python3 bench/recording_throughput.py \\
        [--build build] [--seconds 10] [--profiles 720-30,1080-30,1080-60] \\
        [--sources monitor,screen] [--cores all,2]

For each source, core set and quality profile it records a moving picture
(tests/desktop/x11_windows.py animate ... bars, covering the source) once
through build/trelvanix-console and once with ffmpeg grabbing the same
rectangle and encoding it with the settings the media layer uses (libx264,
the preset h264_encoder.cpp picks for the output, the bitrate rule as a capped
average, no B-frames, a key frame every 2 s, lookahead 5, 4 threads, BT.709
limited range).

Sources: "monitor" is the first XRandR monitor (960 × 1080 under
with-desktop.sh), "screen" a window covering the whole screen (1920 × 1080).
"2" cores pins the recorder (every thread of the console, or ffmpeg) to CPUs
0 and 1, as `taskset -c 0,1` would; the X server stays where it is.

Per run:
  frames    frames in the file against the ticks its duration holds
            (duration × rate); a busy recorder loses ticks, never adds them
  late      gaps between pictures longer than 1.5 frame intervals
  cpu/s     CPU seconds (user + system) of the recording process from the
            start call to the finished file, per recorded second
  peak MB   peak resident memory of that process (VmHWM, or ru_maxrss); the
            console on a display also holds the program's window and web view
  +MB       the console's peak over its resident memory before the start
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
    gaps = [b - a for a, b in zip(times, times[1:])]
    return {"frames": len(times), "ticks": round(seconds / interval),
            "late": sum(1 for g in gaps if g > 1.5 * interval), "seconds": seconds}


def cpu_set(cores):
    """None for every core, else the first `cores` CPUs."""
    return None if cores == "all" else set(range(int(cores)))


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


def record_with_console(env, kind, source, profile, seconds, cores):
    from console_driver import Console
    console = Console(env)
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
    finally:
        console.close()
    summary = answer["ok"]
    figures = file_figures(summary["outputPath"], frame_rate(profile))
    figures.update({"cpu_per_s": cpu / figures["seconds"], "peak_mb": peak,
                    "over_idle_mb": peak - idle_mb,
                    "start_ms": start_ms, "stop_ms": stop_ms,
                    "size": "%dx%d" % (summary["width"], summary["height"])})
    os.remove(summary["outputPath"])
    return figures


def record_with_ffmpeg(display, rect, profile, seconds, cores, folder):
    x, y, width, height = rect
    fps = frame_rate(profile)
    out_w, out_h = output_size(width, height, profile)
    rate = bitrate(out_h, fps)
    path = os.path.join(folder, "x11grab_%s.mp4" % profile)
    command = [
        "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", str(fps),
        "-video_size", "%dx%d" % (width & ~1, height & ~1), "-i", "%s+%d,%d" % (display, x, y),
        "-t", str(seconds), "-vf",
        "scale=%d:%d:out_color_matrix=bt709:out_range=tv,format=yuv420p" % (out_w, out_h),
        "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", x264_preset(out_h, fps),
        "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate), "-bf", "0",
        "-g", str(2 * fps), "-rc-lookahead", "5", "-threads", "4",
        "-color_primaries", "bt709",
        "-color_trc", "bt709", "-colorspace", "bt709", "-an", path]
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
                    "start_ms": float("nan"),
                    "stop_ms": float("nan"), "size": "%dx%d" % (out_w, out_h)})
    os.remove(path)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--profiles", default="720-30,1080-30,1080-60")
    parser.add_argument("--sources", default="monitor,screen")
    parser.add_argument("--cores", default="all,2")
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY (run it under scripts/with-desktop.sh)")
    console_path = os.path.join(options.build, "trelvanix-console")
    if not os.path.exists(console_path):
        sys.exit("%s is not built" % console_path)
    os.environ["TRELVANIX_BUILD"] = os.path.abspath(options.build)  # read by console_driver

    home = tempfile.mkdtemp(prefix="trelvanix-bench-")
    env = dict(os.environ, HOME=home)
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
            animator = subprocess.Popen(
                [sys.executable, os.path.join(DESKTOP, "x11_windows.py"), "animate",
                 str(rect[0] + rect[2]), str(rect[1] + rect[3]), "bars"],
                stdout=subprocess.PIPE, text=True)
            try:
                window = int(animator.stdout.readline().split()[1])
                kind, source = (("monitor", monitors[0][0]) if source_name == "monitor"
                                else ("window", "window:%d" % window))
                for cores in options.cores.split(","):
                    for profile in options.profiles.split(","):
                        for program in ("trelvanix", "ffmpeg"):
                            if program == "trelvanix":
                                figures = record_with_console(env, kind, source, profile,
                                                              options.seconds, cores)
                            else:
                                figures = record_with_ffmpeg(os.environ["DISPLAY"], rect,
                                                             profile, options.seconds, cores,
                                                             folder)
                            row = {"source": source_name, "cores": cores, "profile": profile,
                                   "program": program, **figures}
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
    print("%-8s %-5s %-8s %-10s %-10s %13s %5s %6s %8s %8s %9s %8s" % (
        "source", "cores", "profile", "program", "size", "frames/ticks", "late", "cpu/s",
        "peak MB", "+MB", "start ms", "stop ms"))
    for r in rows:
        print("%-8s %-5s %-8s %-10s %-10s %6d/%-6d %5d %6.2f %8.1f %8.1f %9.1f %8.1f" % (
            r["source"], r["cores"], r["profile"], r["program"], r["size"], r["frames"],
            r["ticks"], r["late"], r["cpu_per_s"], r["peak_mb"], r["over_idle_mb"],
            r["start_ms"], r["stop_ms"]))


if __name__ == "__main__":
    main()
