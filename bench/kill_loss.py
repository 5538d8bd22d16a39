#!/usr/bin/env python3
"""What a killed recording keeps: loss per track over repeated SIGKILLs.

Run on the virtual desktop (not part of ctest; it reports and never fails):

    bash scripts/with-desktop.sh python3 bench/kill_loss.py \\
        [--build build] [--console PATH] [--kills 10] [--profiles 720-30,1080-30]

For each quality profile it starts build/trelvanix-console-headless (or --console) on a
window covering the whole screen with a moving picture (tests/desktop/
x11_windows.py animate ... bars), with the microphone and the system sound,
records for 3 to 6 s, and kills the console with SIGKILL. The interrupted
file (".partial.mp4") is then read with ffprobe.

Per kill:
  video / audio loss  recorded wall time (start_recording answered to the
            kill) minus where the track's last packet ends; what the file lost
  cpu/s     CPU seconds of the console per recorded second, start to kill
  kB/s      size of the interrupted file per recorded second
  frag %    share of the file that is fragment headers (moof boxes and
            mdat headers): the size cost of short fragments
At the end: median and maximum loss per track and profile, over all kills.

To weigh a change, run it once with a console built before the change
(--console) and once after.

Measured on the shared 8-core build machine (load about 13), 10 kills per
profile, a window of 1920 x 1080 with both sound sources:

                              video loss      audio loss     cpu/s   kB/s  frag %
                              med / max s     med / max s
  500 ms fragments, x264's    1.12 / 1.48     0.55 / 0.75    1.24    183   0.39
  own threads, lookahead 10
  250 ms fragments, 4 frame   0.51 / 0.59     0.43 / 0.51    1.26    227   0.45
  threads, lookahead 5
  (sliced threads instead:    0.49 / 0.75     0.44 / 0.54    1.01    368   0.29)

Saturated: the whole desktop pinned to 2 cores (taskset -c 6,7) beside busy
loops on those cores, 10 kills per profile, after the sound was taken ahead
of the queued pictures (before it, 10 loops lost up to 1.57 s of sound):

                              video loss      audio loss     cpu/s   kB/s
                              med / max s     med / max s
  6 loops, 720-30             1.07 / 1.73     0.45 / 0.61    0.39     67
           1080-30            0.83 / 1.60     0.44 / 0.51    0.36     78
  10 loops, 720-30            1.90 / 2.76     0.68 / 0.74    0.26     41
            1080-30           1.22 / 1.97     0.48 / 0.65    0.27     57

The console gets a quarter to two fifths of a core, and writes 6 to 9
pictures a second; each waits about 0.35 s in the writer's queue and 1 s in
x264 (5 lookahead frames and the second frame thread), so the video's loss
grows as the frame rate falls. A shorter lookahead cuts it (720-30, 10 loops,
8 kills: 2 frames 1.36 / 1.49 s, none 0.93 / 1.30 s) at a cost in picture
(bench_encoder_throughput BM_Preset/720p30/fast: 45.9 dB at 5 frames, 45.0 at
2, 43.2 at none).

So the lookahead now goes only while pictures wait (encoder_delay.hpp: a
picture not in the file after 600 ms restarts x264 without it). Same
machine, before / after that change, 10 kills per profile, video loss
med / max s (audio stayed at 0.33-0.53 / 0.47-0.74 in every row):

                                        before         after
  2 cores, 10 loops, 720-30  (twice)    1.14 / 1.37    0.51 / 0.70, 0.57 / 0.72
                     1080-30            0.83 / 1.05    0.41 / 0.64, 0.32 / 0.44
  every core busy, 24 loops, 720-30     0.40 / 0.50    0.32 / 0.49
    (load about 25)          1080-30    0.44 / 0.51    0.34 / 0.50
  every core busy, 48 loops, 720-30     0.66 / 0.83    0.33 / 0.41
    (load about 46)          1080-30    0.67 / 0.81    0.33 / 0.55

(A build without any lookahead, for comparison: 0.69 / 0.89 and 0.47 / 0.56
on 2 cores, 0.34 / 0.54 and 0.37 / 0.51 with 48 loops.)

What is left: the open fragment (up to 250 ms), the pictures inside the
encoder (3 frame threads + 5 lookahead, about 270 ms at 30 fps; once they
come slowly, the queue and the frame threads only) and the sound still in
the capture path. The shorter fragments themselves cost nothing
measurable (headers stay under half a percent of the file); the shorter
lookahead spends about a quarter more bytes on this content below the
bitrate cap, and sliced threads would have doubled it.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.join(HERE, "..", "tests", "desktop")
sys.path.insert(0, DESKTOP)

import x11_windows  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def track_ends(path):
    """Where each track's last packet ends, in seconds, by codec type."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "packet=codec_type,pts_time,duration_time:stream=index,codec_type",
                          "-of", "json", path], capture_output=True, text=True).stdout
    data = json.loads(out or "{}")
    kinds = {s["index"]: s["codec_type"] for s in data.get("streams", [])}
    ends = {}
    for p in data.get("packets", []):
        kind = p.get("codec_type") or kinds.get(p.get("stream_index"))
        try:
            end = float(p["pts_time"]) + float(p.get("duration_time", 0))
        except (KeyError, ValueError):
            continue
        ends[kind] = max(ends.get(kind, 0.0), end)
    return ends


def fragment_share(path):
    """Bytes of moof boxes and mdat headers against the file's size."""
    overhead = 0
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        at = 0
        while at + 8 <= size:
            f.seek(at)
            header = f.read(16)
            box, kind = struct.unpack(">I4s", header[:8])
            head = 8
            if box == 1:
                box = struct.unpack(">Q", header[8:16])[0]
                head = 16
            if box == 0:
                box = size - at
            if box < 8:
                break
            if kind == b"moof":
                overhead += box
            elif kind == b"mdat":
                overhead += head
            at += box
    return overhead / size if size else float("nan")


def kill_one(env, recordings, source, profile, seconds):
    from console_driver import Console
    console = Console(env)
    try:
        console.call("ping")
        pid = console.proc.pid
        before = cpu_seconds(pid)
        call = console.send("start_recording", {
            "sourceKind": "window", "sourceId": source, "includeMicrophone": True,
            "includeSystemAudio": True, "qualityProfile": profile, "crop": None})
        answer = console.wait(call, timeout=60)
        if "ok" not in answer:
            raise RuntimeError(answer.get("err"))
        started = console.arrived_at(call)
        time.sleep(seconds)
        cpu = cpu_seconds(pid) - before
        killed = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        console.proc.wait()
    finally:
        console.close()
    wall = killed - started
    partial = [os.path.join(recordings, n) for n in os.listdir(recordings) if n.endswith(".partial.mp4")]
    if len(partial) != 1:
        raise RuntimeError("expected one interrupted file, found %s" % partial)
    ends = track_ends(partial[0])
    row = {"profile": profile, "wall_s": wall,
           "video_loss_s": wall - ends.get("video", 0.0), "audio_loss_s": wall - ends.get("audio", 0.0),
           "cpu_per_s": cpu / wall, "kB_per_s": os.path.getsize(partial[0]) / 1000 / wall,
           "fragment_share": fragment_share(partial[0])}
    os.remove(partial[0])
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--console", help="the console to kill (default: the build's)")
    parser.add_argument("--kills", type=int, default=10, help="kills per profile")
    parser.add_argument("--profiles", default="720-30,1080-30")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY (run it under scripts/with-desktop.sh)")
    console_path = options.console or os.path.join(options.build, "trelvanix-console-headless")
    if not os.path.exists(console_path):
        sys.exit("%s is not built" % console_path)
    import console_driver
    console_driver.CONSOLE = os.path.abspath(console_path)

    home = tempfile.mkdtemp(prefix="trelvanix-kill-")
    env = dict(os.environ, HOME=home)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"):
        env.pop(name, None)
    recordings = os.path.join(home, "Videos", "Trelvanix")
    display = x11_windows.TestDisplay()
    monitors = display.monitors()
    width = max(m[2] + m[4] for m in monitors)
    height = max(m[3] + m[5] for m in monitors)
    display.warp_pointer(width - 1, height - 1)
    pace = random.Random(options.seed)
    animator = subprocess.Popen([sys.executable, os.path.join(DESKTOP, "x11_windows.py"), "animate",
                                 str(width), str(height), "bars"], stdout=subprocess.PIPE, text=True)
    rows = []
    try:
        source = "window:%d" % int(animator.stdout.readline().split()[1])
        for profile in options.profiles.split(","):
            for _ in range(options.kills):
                row = kill_one(env, recordings, source, profile, pace.uniform(3, 6))
                rows.append(row)
                print(json.dumps(row), flush=True)
    finally:
        animator.kill()
        animator.wait()
        animator.stdout.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)

    print()
    print("%-8s %5s %17s %17s %6s %8s %7s" % ("profile", "kills", "video loss med/max",
                                             "audio loss med/max", "cpu/s", "kB/s", "frag %"))
    for profile in options.profiles.split(",") + ["all"]:
        chosen = [r for r in rows if profile in ("all", r["profile"])]
        if not chosen:
            continue
        video = [r["video_loss_s"] for r in chosen]
        audio = [r["audio_loss_s"] for r in chosen]
        print("%-8s %5d %8.2f /%6.2f s %8.2f /%6.2f s %6.2f %8.0f %7.2f" % (
            profile, len(chosen), statistics.median(video), max(video), statistics.median(audio),
            max(audio), statistics.mean(r["cpu_per_s"] for r in chosen),
            statistics.mean(r["kB_per_s"] for r in chosen),
            100 * statistics.mean(r["fragment_share"] for r in chosen)))


if __name__ == "__main__":
    main()
