"""Microphone and system sound on a real PulseAudio server.

Needs PULSE_SERVER naming a test daemon whose default sink is a null sink and
whose default source is module-sine-source; the daemon's settings are put back
after each test. Tests that need a server without devices start a private one.
"""

import array
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from console_driver import BUILD, CONSOLE, Console

PROBE = os.path.join(BUILD, "trelvanix-audio_probe")
RATE = 48000

REFUSED = "O servidor de som recusou o acesso ao volume do microfone: "
OUT_OF_RANGE = "O volume do microfone deve estar entre 0 e 100."


def pactl(*args, env=None, check=True):
    done = subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=30, env=env)
    if check and done.returncode != 0:
        raise AssertionError(f"pactl {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def server_reachable(env=None):
    if shutil.which("pactl") is None:
        return False
    try:
        return subprocess.run(["pactl", "info"], capture_output=True, timeout=10, env=env).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def status(env=None):
    with Console(env) as c:
        return c.call("get_microphone_system_status")


def set_volume(value, env=None):
    with Console(env) as c:
        return c.call("set_microphone_system_volume", {"volumePercent": value})


def tone_fraction(samples, frequency):
    """Share of the signal's RMS carried by one frequency: about 1 for a pure tone."""
    n = len(samples)
    step = 2 * math.pi * frequency / RATE
    re_sum = im_sum = energy = 0.0
    for k, s in enumerate(samples):
        re_sum += s * math.cos(step * k)
        im_sum += s * math.sin(step * k)
        energy += s * s
    if energy == 0:
        return 0.0
    amplitude = 2 * math.hypot(re_sum, im_sum) / n
    return (amplitude / math.sqrt(2)) / math.sqrt(energy / n)


def read_pcm(path):
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def source_volume(name, env=None):
    """The source's level in percent and its raw value, as the daemon reports them."""
    text = pactl("get-source-volume", name, env=env)
    match = re.search(r"(\d+) /\s*(\d+)%", text)
    return int(match.group(2)), int(match.group(1))


def source_muted(name, env=None):
    return "yes" in pactl("get-source-mute", name, env=env)


@unittest.skipUnless(os.environ.get("PULSE_SERVER"), "PULSE_SERVER not set")
class AudioOnTestDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not server_reachable():
            raise unittest.SkipTest("no PulseAudio server at PULSE_SERVER")
        for program in (CONSOLE, PROBE):
            if not os.path.exists(program):
                raise unittest.SkipTest(f"{program} not built")
        cls.source = pactl("get-default-source").strip()
        cls.sink = pactl("get-default-sink").strip()

    def setUp(self):
        self.saved_volume = source_volume(self.source)[1]
        self.saved_mute = source_muted(self.source)

    def tearDown(self):
        pactl("set-source-volume", self.source, str(self.saved_volume))
        pactl("set-source-mute", self.source, "1" if self.saved_mute else "0")

    def sine_frequency(self):
        """The frequency of the default source when module-sine-source serves it."""
        for line in pactl("list", "sources", "short").splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and fields[1] == self.source and "sine" in fields[2]:
                break
        else:
            self.skipTest("the default source is not a sine source")
        for line in pactl("list", "modules", "short").splitlines():
            if "module-sine-source" in line:
                match = re.search(r"frequency=(\d+)", line)
                return int(match.group(1)) if match else 440
        return 440

    def probe(self, which, ms, *options):
        pcm = tempfile.NamedTemporaryFile(suffix=".pcm", delete=False)
        pcm.close()
        self.addCleanup(os.unlink, pcm.name)
        process = subprocess.Popen([PROBE, which, str(ms), "--pcm", pcm.name, *options],
                                   stdout=subprocess.PIPE, text=True)
        return process, pcm.name

    def finish_probe(self, process, pcm):
        try:
            out, _ = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("the probe did not finish")
        lines = out.splitlines()
        stats = json.loads(lines[-1])
        self.assertNotIn("err", stats, stats.get("err"))
        return stats, read_pcm(pcm)

    def test_microphone_stream_holds_the_sine_tone(self):
        frequency = self.sine_frequency()
        pactl("set-source-volume", self.source, "100%")
        pactl("set-source-mute", self.source, "0")
        process, pcm = self.probe("microphone", 1000)
        stats, samples = self.finish_probe(process, pcm)
        self.assertEqual(len(samples), RATE)
        self.assertTrue(stats["contiguous"])
        self.assertGreater(stats["rms"], 1000)
        self.assertGreater(tone_fraction(samples, frequency), 0.9)
        self.assertLess(tone_fraction(samples, 1000 if frequency != 1000 else 700), 0.1)

    def test_system_sound_stream_holds_a_tone_played_into_the_default_sink(self):
        if shutil.which("paplay") is None:
            self.skipTest("paplay missing")
        frequency = 1000
        tone = array.array("h", (int(9000 * math.sin(2 * math.pi * frequency * k / RATE))
                                 for k in range(RATE * 20)))
        with tempfile.NamedTemporaryFile(suffix=".raw", delete=False) as f:
            f.write(tone.tobytes())
        self.addCleanup(os.unlink, f.name)

        process, pcm = self.probe("system", 1000, "--after-silence", "--timeout-ms", "40000")
        started = json.loads(process.stdout.readline())
        self.assertEqual(started, {"started": True})
        player = subprocess.Popen(["paplay", "--raw", "--format=s16le", "--channels=1",
                                   f"--rate={RATE}", f"--device={self.sink}", f.name])
        try:
            stats, samples = self.finish_probe(process, pcm)
        finally:
            player.kill()
            player.wait()
        self.assertEqual(len(samples), RATE)
        self.assertTrue(stats["contiguous"])
        self.assertGreater(tone_fraction(samples, frequency), 0.9)
        self.assertLess(tone_fraction(samples, 440), 0.1)

    def test_reading_answers_the_daemons_level_and_mute_state(self):
        for percent, muted in ((42, False), (87, True), (0, False), (100, True)):
            pactl("set-source-volume", self.source, f"{percent}%")
            pactl("set-source-mute", self.source, "1" if muted else "0")
            self.assertEqual(source_volume(self.source)[0], percent)
            self.assertEqual(status(), {"id": 1, "ok": {"volumePercent": percent, "muted": muted}})
        # Calls in flight together each get their own answer.
        with Console() as c:
            ids = [c.send("get_microphone_system_status") for _ in range(3)]
            for call_id in ids:
                self.assertEqual(c.wait(call_id)["ok"], {"volumePercent": 100, "muted": True})

    def test_setting_33_then_reading_answers_33(self):
        pactl("set-source-mute", self.source, "1")
        self.assertEqual(set_volume(33), {"id": 1, "ok": {"volumePercent": 33, "muted": True}})
        self.assertEqual(source_volume(self.source)[0], 33)
        self.assertEqual(status(), {"id": 1, "ok": {"volumePercent": 33, "muted": True}})
        # Setting never touches the mute state.
        self.assertTrue(source_muted(self.source))

    def test_levels_the_device_cannot_take_are_refused_without_touching_it(self):
        pactl("set-source-volume", self.source, "47%")
        before = source_volume(self.source)
        for value in (101, 255):
            self.assertEqual(set_volume(value), {"id": 1, "err": OUT_OF_RANGE})
        for value in (256, -1, 12.5, "50"):
            answer = set_volume(value)
            self.assertIn("err", answer)
            self.assertIn("volumePercent", answer["err"])
        self.assertEqual(source_volume(self.source), before)


@unittest.skipUnless(os.environ.get("PULSE_SERVER"), "PULSE_SERVER not set")
class AudioWithoutDevices(unittest.TestCase):
    """A private server with no microphone, first with its stand-in output only."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("pulseaudio") is None or shutil.which("pactl") is None:
            raise unittest.SkipTest("pulseaudio missing")
        for program in (CONSOLE, PROBE):
            if not os.path.exists(program):
                raise unittest.SkipTest(f"{program} not built")
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-pulse-")
        runtime = os.path.join(cls.folder, "run")
        home = os.path.join(cls.folder, "home")
        os.makedirs(runtime)
        os.makedirs(home)
        socket = os.path.join(runtime, "native")
        script = os.path.join(cls.folder, "daemon.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={socket}\n"
                    "load-module module-null-sink sink_name=auto_null\n"
                    "load-module module-null-sink sink_name=speakers\n"
                    "set-default-sink auto_null\n"
                    "set-default-source auto_null.monitor\n")
        daemon_env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home)
        daemon_env.pop("PULSE_SERVER", None)
        cls.daemon = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script],
            env=daemon_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.env = dict(os.environ, PULSE_SERVER=f"unix:{socket}")
        deadline = time.monotonic() + 30
        while not server_reachable(cls.env):
            if cls.daemon.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise unittest.SkipTest("the private PulseAudio server did not start")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.terminate()
        try:
            cls.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.daemon.kill()
            cls.daemon.wait()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def defaults(self, sink, source):
        pactl("set-default-sink", sink, env=self.env)
        pactl("set-default-source", source, env=self.env)

    def probe_error(self, which, env):
        done = subprocess.run([PROBE, which, "100"], capture_output=True, text=True, timeout=60, env=env)
        return json.loads(done.stdout.splitlines()[-1]).get("err")

    def test_a_monitor_or_the_stand_in_is_no_device(self):
        cause = "No such entity (0x80070490)"
        for sink, source in (("auto_null", "auto_null.monitor"), ("speakers", "speakers.monitor")):
            self.defaults(sink, source)
            self.assertEqual(status(env=self.env),
                             {"id": 1, "err": "Nenhum microfone padrão está disponível no servidor de som: " + cause})
            self.assertEqual(set_volume(30, env=self.env),
                             {"id": 1, "err": "Nenhum microfone padrão está disponível no servidor de som: " + cause})
            self.assertEqual(self.probe_error("microphone", self.env),
                             "Nenhum microfone padrão está disponível: " + cause)
        self.defaults("auto_null", "auto_null.monitor")
        self.assertEqual(self.probe_error("system", self.env),
                         "Nenhuma saída de áudio padrão está disponível: " + cause)
        # A real output's monitor can be recorded.
        self.defaults("speakers", "speakers.monitor")
        self.assertIsNone(self.probe_error("system", self.env))

    def test_an_unreachable_server_refuses_access(self):
        env = dict(os.environ, PULSE_SERVER=f"unix:{os.path.join(self.folder, 'nobody-here')}")
        expected = REFUSED + "Connection refused (0x88890010)"
        self.assertEqual(status(env=env), {"id": 1, "err": expected})
        self.assertEqual(self.probe_error("microphone", env), expected)
        self.assertEqual(self.probe_error("system", env), expected)


if __name__ == "__main__":
    unittest.main()
