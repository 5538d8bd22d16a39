#!/usr/bin/env python3
"""What strokes cost a recording: ticks kept and the stop's latency.

Run on the virtual desktop (not part of ctest; it reports and never fails):

    bash scripts/with-desktop.sh python3 bench/stroke_load.py \\
        [--build build] [--profiles 720-30,1080-30,1080-60] [--seconds 8] \\
        [--rates 2,8,16,32,64]

The source is a window covering the whole screen (1920 × 1080) whose colour
and bars change every frame at the profile's rate, recorded through
build/trelvanix-console-headless. Each stroke has 512 points zigzagging across the
frame at the widest pen (width 0.08, the limit).

Per profile:
  none     no strokes: frames against the ticks the file's duration holds,
           and the stop's latency (stop_recording sent to its answer)
  16/8s    16 strokes, one every half second (as in the issue's report)
  N/s      N strokes a second for the whole recording, each a new one
  1 same   one stroke at the start
  N/s same N strokes a second, all the same one: each is rasterised in full,
           but the picture the encoder gets stays that of "1 same", so the
           ticks it loses against "1 same" are the overlay's alone. The
           highest rate that keeps as many is what the overlay absorbs.

New strokes make the picture dearer to encode (their edges over a picture
that changes every frame), which cpu/s shows (CPU seconds of the console per
recorded second); "N/s same" leaves that out and loses ticks to the strokes'
own cost alone (the call's parsing and the rasterising), which at 720-30 finds
little CPU left on 2 cores.

Measured pinned to 2 cores (taskset -c 6,7) of the shared 8-core machine at a
quiet moment (load 6-10): ticks lost (ticks - frames) in each of 3 runs,
of about 241 (30 frames) or 482 (60 frames):

  profile  none   16/8s  2/s     8/s      16/s      2/s same  8/s same  16/s same
  720-30   0 0 0  4 1 0  2 1 1   5 4 1    3 33 8    1 1 0     0 5 1     44 32 5
  1080-30  1 0 1  2 2 6  2 1 2   11 2 1   15 3 9    1 1 1     1 1 1     1 1 1
  1080-60  2 1 2  3 3 8  5 4 9   5 5 18   11 5 15   2 7 17    3 3 3     2 2 4

The stop took 128-216 ms without strokes and 167-246 ms with 16 (720-30). On
the same cores shared with other builds (load 15-24) every row loses a
quarter to a half of its ticks, strokes or not: the encoder (x264 "fast" at
720-30 alone takes most of the 2 cores on this picture) is short of CPU.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

import kill_loss  # noqa: E402
import recording_throughput as rt  # noqa: E402
import x11_windows  # noqa: E402


def wide_stroke(n, points=512):
    phase = n * 0.37
    return {"points": [{"x": i / (points - 1),
                        "y": 0.5 + 0.4 * math.sin(phase + 12 * math.pi * i / (points - 1))}
                       for i in range(points)],
            "red": (n * 70) % 256, "green": 255 - (n * 40) % 256, "blue": 90,
            "opacity": 0.6 + 0.1 * (n % 4), "width": 0.08}


def record(env, source, profile, seconds, every, same=False):
    """Records `seconds` with a stroke every `every` seconds (none when None),
    each the first one again when `same`."""
    from console_driver import HEADLESS_CONSOLE, Console
    console = Console(env, program=HEADLESS_CONSOLE)
    try:
        console.call("ping")
        before = kill_loss.cpu_seconds(console.proc.pid)
        call = console.send("start_recording", {
            "sourceKind": "window", "sourceId": source, "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": profile, "crop": None})
        answer = console.wait(call, timeout=60)
        if "ok" not in answer:
            raise RuntimeError(answer.get("err"))
        start = time.monotonic()
        strokes = []
        n = 0
        while time.monotonic() - start < seconds:
            if every is not None and time.monotonic() - start >= n * every:
                strokes.append(console.send("add_annotation_stroke", {"stroke": wide_stroke(0 if same else n)}))
                n += 1
            time.sleep(0.002 if every is not None else 0.05)
        for s in strokes:
            if "ok" not in console.wait(s, timeout=60):
                raise RuntimeError("a stroke was refused")
        sent = time.monotonic()
        call = console.send("stop_recording")
        answer = console.wait(call, timeout=300)
        if "ok" not in answer:
            raise RuntimeError(answer.get("err"))
        stop_ms = (console.arrived_at(call) - sent) * 1000
        wall = console.arrived_at(call) - start
        cpu = kill_loss.cpu_seconds(console.proc.pid) - before
    finally:
        console.close()
    summary = answer["ok"]
    figures = rt.file_figures(summary["outputPath"], rt.frame_rate(profile))
    os.remove(summary["outputPath"])
    figures.update({"sent": n, "stop_ms": stop_ms, "wall_s": wall, "cpu_per_s": cpu / wall,
                    "size": "%dx%d" % (summary["width"], summary["height"])})
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--profiles", default="720-30,1080-30,1080-60")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--rates", default="2,8,16,32,64")
    options = parser.parse_args()
    os.environ["TRELVANIX_BUILD"] = os.path.abspath(options.build)
    from console_driver import private_home
    _, env = private_home()
    env["TRELVANIX_CONSOLE_HEADLESS"] = "1"
    display = x11_windows.TestDisplay()
    monitors = display.monitors()
    screen = (0, 0, max(m[2] + m[4] for m in monitors), max(m[3] + m[5] for m in monitors))
    display.warp_pointer(screen[2] - 1, screen[3] - 1)
    rows = []
    try:
        for profile in options.profiles.split(","):
            animator = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "recording_throughput.py"), "--animate",
                 str(screen[2]), str(screen[3]), str(rt.frame_rate(profile))],
                stdout=subprocess.PIPE, text=True)
            try:
                source = "window:%d" % int(animator.stdout.readline().split()[1])
                rates = options.rates.split(",")
                runs = [("none", None, False), ("16/8s", options.seconds / 16, False)]
                runs += [("%s/s" % r, 1 / float(r), False) for r in rates]
                runs += [("1 same", 2 * options.seconds, True)]
                runs += [("%s/s same" % r, 1 / float(r), True) for r in rates]
                for name, every, same in runs:
                    figures = record(env, source, profile, options.seconds, every, same)
                    row = {"profile": profile, "strokes": name, "load": os.getloadavg()[0],
                           **figures}
                    rows.append(row)
                    print(json.dumps(row), flush=True)
            finally:
                animator.kill()
                animator.wait()
                animator.stdout.close()
    finally:
        display.close()
    print()
    print("%-8s %-12s %-10s %5s %13s %5s %9s %7s %6s %5s" % (
        "profile", "strokes", "size", "sent", "frames/ticks", "late", "stop ms", "wall s", "cpu/s",
        "load"))
    for r in rows:
        print("%-8s %-12s %-10s %5d %6d/%-6d %5d %9.1f %7.2f %6.2f %5.1f" % (
            r["profile"], r["strokes"], r["size"], r["sent"], r["frames"], r["ticks"],
            r["late"], r["stop_ms"], r["wall_s"], r["cpu_per_s"], r["load"]))


if __name__ == "__main__":
    main()
