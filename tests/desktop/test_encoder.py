"""The MP4 encoder on the real media platform (FFmpeg). Needs no display or
sound server: the files it writes are measured with ffprobe and ffmpeg."""

import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("TRELVANIX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
CONSOLE = os.path.join(BUILD, "trelvanix-console")
FEED = os.path.join(BUILD, "trelvanix-encoder_feed")
TIMEOUT = 300  # seconds; generous, a loaded 2-core machine encodes slowly


def probe(path, *entries, count=False):
    """ffprobe's streams and format of a file, as JSON."""
    args = ["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format"]
    if count:
        args.append("-count_frames")
    out = subprocess.run(args + [path], capture_output=True, text=True, timeout=TIMEOUT, check=True)
    return json.loads(out.stdout)


def video_packets(path):
    """(pts, duration) of every video packet, in seconds."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
         "packet=pts_time,duration_time", "-of", "csv=p=0", path],
        capture_output=True, text=True, timeout=TIMEOUT, check=True)
    return [tuple(float(x) for x in line.split(",")[:2]) for line in out.stdout.split()]


def decoded_audio(path):
    """The audio decoded to 16-bit mono samples."""
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-"],
        capture_output=True, timeout=TIMEOUT, check=True)
    return struct.unpack("<%dh" % (len(out.stdout) // 2), out.stdout)


@unittest.skipUnless(shutil.which("ffprobe") and shutil.which("ffmpeg"), "needs ffprobe and ffmpeg")
class EncoderFiles(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="trelvanix-encoder-")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        self.env.pop("XDG_VIDEOS_DIR", None)
        self.folder = os.path.join(self.home, "Videos", "Trelvanix")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def feed(self, *args):
        """Runs the feed tool to its end; answers its JSON lines."""
        out = subprocess.run([FEED, *args], env=self.env, capture_output=True, text=True,
                             timeout=TIMEOUT)
        lines = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return lines

    def test_encoder_test_video_through_the_console(self):
        calls = "".join(json.dumps({"id": i, "cmd": "create_encoder_test_video", "args": {}}) + "\n"
                        for i in (1, 2))
        out = subprocess.run([CONSOLE], input=calls, env=self.env, capture_output=True, text=True,
                             timeout=TIMEOUT)
        answers = {a["id"]: a for a in map(json.loads, out.stdout.splitlines()) if "id" in a}
        self.assertEqual(sorted(answers), [1, 2], out.stdout + out.stderr)
        counters = []
        for answer in answers.values():
            self.assertIn("ok", answer, answer)
            summary = answer["ok"]
            self.assertEqual((summary["framesWritten"], summary["width"], summary["height"],
                              summary["durationMs"]), (90, 640, 360, 2999))
            path = summary["outputPath"]
            self.assertEqual(os.path.dirname(path), self.folder)
            name = os.path.basename(path)
            self.assertTrue(name.startswith("Trelvanix_encoder_test_") and name.endswith(".mp4"), name)
            self.assertFalse(name.endswith(".partial.mp4"), name)
            self.assertTrue(os.path.isfile(path))
            counters.append(name[: -len(".mp4")].split("_")[-1])
            info = probe(path, count=True)
            self.assertEqual(len(info["streams"]), 1)
            video = info["streams"][0]
            self.assertEqual((video["codec_name"], video["width"], video["height"]), ("h264", 640, 360))
            self.assertEqual(int(video["nb_read_frames"]), 90)
            self.assertAlmostEqual(float(info["format"]["duration"]), 3.0, delta=1 / 30)
        self.assertNotEqual(counters[0], counters[1])
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted(os.path.basename(a["ok"]["outputPath"]) for a in answers.values()))

    def test_recording_with_audio(self):
        for width, height, fps, seconds in ((320, 240, 30, 2), (640, 360, 60, 1.5)):
            with self.subTest(f"{width}x{height}@{fps}"):
                lines = self.feed("--width", str(width), "--height", str(height), "--fps", str(fps),
                                  "--seconds", str(seconds), "--audio")
                end = lines[-1]
                summary = end["summary"]
                frames = round(seconds * fps)
                self.assertEqual(summary["framesWritten"], frames)
                path = summary["outputPath"]
                self.assertFalse(os.path.exists(lines[0]["partial"]))
                info = probe(path, count=True)
                kinds = {s["codec_type"]: s for s in info["streams"]}
                self.assertEqual(sorted(kinds), ["audio", "video"])
                video, audio = kinds["video"], kinds["audio"]
                self.assertEqual((video["codec_name"], video["width"], video["height"]),
                                 ("h264", width, height))
                self.assertEqual(int(video["nb_read_frames"]), frames)
                self.assertEqual(video.get("has_b_frames", 0), 0)
                last_end = summary["durationMs"] / 1000
                self.assertAlmostEqual(float(video["duration"]), last_end, delta=1 / fps)
                self.assertAlmostEqual(float(info["format"]["duration"]), last_end, delta=1 / fps)
                self.assertEqual((audio["codec_name"], audio["profile"], int(audio["sample_rate"]),
                                  audio["channels"]), ("aac", "LC", 48000, 1))
                written = end["audioSamples"]
                self.assertAlmostEqual(float(audio["duration"]), written / 48000, delta=0.002)
                self.assertAlmostEqual(float(audio["start_time"]), 0, delta=0.001)
                # Every sample comes back, none is made up beyond one frame of padding,
                # and it is still the 440 Hz tone (byte order, gain, no gaps).
                pcm = decoded_audio(path)
                self.assertGreaterEqual(len(pcm), written)
                self.assertLess(len(pcm), written + 1024)
                body = pcm[4800:written - 4800]
                crossings = sum(1 for a, b in zip(body, body[1:]) if a < 0 <= b)
                self.assertAlmostEqual(crossings / (len(body) / 48000), 440, delta=5)
                peak = max(abs(x) for x in body)
                self.assertTrue(6000 < peak < 10000, peak)

    def test_late_frames_keep_their_time(self):
        lines = self.feed("--width", "320", "--height", "240", "--seconds", "1",
                          "--start-ms", "1500", "--gap-after", "9:500")
        summary = lines[-1]["summary"]
        self.assertEqual(summary["durationMs"], 1500 + 500 + 999)
        packets = video_packets(summary["outputPath"])
        self.assertEqual(len(packets), 30)
        # The first picture is shown from the start, up to the second one's time.
        self.assertAlmostEqual(packets[0][0], 0, delta=1e-6)
        self.assertAlmostEqual(packets[1][0], 1.5 + 1 / 30, delta=1e-4)
        self.assertAlmostEqual(packets[10][0], 1.5 + 10 / 30 + 0.5, delta=1e-4)
        self.assertAlmostEqual(packets[9][1], 1 / 30 + 0.5, delta=1e-4)
        end = packets[-1][0] + packets[-1][1]
        self.assertAlmostEqual(end, summary["durationMs"] / 1000, delta=0.001)

    def test_an_unfinished_encoder_completes_its_file_when_destroyed(self):
        lines = self.feed("--width", "320", "--height", "240", "--seconds", "1", "--audio", "--no-finish")
        partial = lines[0]["partial"]
        final = partial[: -len(".partial.mp4")] + ".mp4"
        self.assertFalse(os.path.exists(partial))
        info = probe(final, count=True)
        video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual(int(video["nb_read_frames"]), 30)

    def test_a_killed_writer_leaves_a_file_that_plays_up_to_about_its_last_second(self):
        process = subprocess.Popen([FEED, "--width", "640", "--height", "360", "--seconds", "600",
                                    "--audio", "--realtime"], env=self.env, stdout=subprocess.PIPE,
                                   text=True)
        try:
            partial = json.loads(process.stdout.readline())["partial"]
            reported = 0
            deadline = time.monotonic() + TIMEOUT
            while reported < 4000 and time.monotonic() < deadline:
                line = process.stdout.readline()
                self.assertTrue(line, "the writer ended early")
                reported = json.loads(line).get("videoEndMs", reported)
            process.send_signal(signal.SIGKILL)
        finally:
            process.kill()
            process.wait(timeout=TIMEOUT)
            process.stdout.close()
        self.assertGreaterEqual(reported, 4000)
        self.assertEqual(os.listdir(self.folder), [os.path.basename(partial)])
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", partial, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        info = probe(partial, count=True)
        kinds = {s["codec_type"]: s for s in info["streams"]}
        frames = int(kinds["video"]["nb_read_frames"])
        # What was written up to the last report, less about a second (the
        # pictures inside the encoder and the fragment being filled).
        self.assertGreaterEqual(frames / 30, reported / 1000 - 1.5)
        self.assertGreater(float(kinds["audio"]["duration"]), reported / 1000 - 1.5)


if __name__ == "__main__":
    unittest.main()
