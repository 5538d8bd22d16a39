"""What a recorded file holds, read back with ffprobe and ffmpeg."""

import json
import math
import shutil
import struct
import subprocess

TIMEOUT = 300  # seconds; a loaded 2-core machine decodes slowly
RATE = 48000
TICKS = 10_000_000  # the files' video time base: 100 ns


def tools_present():
    return shutil.which("ffprobe") is not None and shutil.which("ffmpeg") is not None


def probe(path):
    """ffprobe's streams and format, as JSON; raises when ffprobe refuses the file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams",
                          "-show_format", path],
                         capture_output=True, text=True, timeout=TIMEOUT, check=True)
    return json.loads(out.stdout)


def stream(info, kind):
    found = [s for s in info["streams"] if s["codec_type"] == kind]
    return found[0] if found else None


def video_packets(path):
    """(pts, duration) of every video packet in 100-ns units, in presentation order
    (duration None where the file does not say)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=pts,duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=TIMEOUT, check=True)
    packets = []
    for line in out.stdout.split():
        pts, duration = line.split(",")[:2]
        packets.append((int(pts), int(duration) if duration.isdigit() else None))
    return sorted(packets)


def frames_small(path, width, height):
    """Every decoded frame scaled to width × height RGB, in presentation order."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode",
                          "passthrough", "-vf", "scale=%d:%d" % (width, height), "-pix_fmt",
                          "rgb24", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=TIMEOUT, check=True)
    size = width * height * 3
    return [out.stdout[i:i + size] for i in range(0, len(out.stdout) - size + 1, size)]


def frame_at(path, seconds, width, height):
    """The frame shown at `seconds`, full size, as RGB bytes (rows top-down)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-ss", "%.3f" % seconds, "-i", path, "-map",
                          "0:v", "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=TIMEOUT, check=True)
    if len(out.stdout) != width * height * 3:
        raise AssertionError("no frame at %.3f s (%d bytes)" % (seconds, len(out.stdout)))
    return out.stdout


def rgb_at(frame, width, x, y):
    offset = (y * width + x) * 3
    return tuple(frame[offset:offset + 3])


def near(colour, expected, tolerance=24):
    """Equal but for what the YUV round trip changes."""
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def mean_brightness(frame):
    return sum(frame) / len(frame)


def audio_samples(path):
    """The audio track decoded to 16-bit mono samples at 48 kHz."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                          "-ac", "1", "-ar", str(RATE), "-"],
                         capture_output=True, timeout=TIMEOUT, check=True)
    return struct.unpack("<%dh" % (len(out.stdout) // 2), out.stdout)


def tone_amplitude(samples, frequency, start=0, count=None):
    """Amplitude of one frequency in samples[start:start+count] (a pure tone of
    amplitude A gives about A)."""
    if count is None:
        count = len(samples) - start
    step = 2 * math.pi * frequency / RATE
    re_sum = im_sum = 0.0
    for k in range(count):
        s = samples[start + k]
        re_sum += s * math.cos(step * k)
        im_sum += s * math.sin(step * k)
    return 2 * math.hypot(re_sum, im_sum) / count if count else 0.0


def tone_onset(samples, frequency, amplitude, begin, end, window=240, hop=24):
    """First sample in [begin, end) where a tone of `amplitude` starts: where half
    of a window holds it. None when it never does."""
    for start in range(max(begin, 0), min(end, len(samples)) - window, hop):
        if tone_amplitude(samples, frequency, start, window) >= amplitude / 2:
            return start + window // 2
    return None
