"""scripts/with-desktop.sh: the desktop it makes, and that it leaves nothing behind."""
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_DESKTOP = os.path.join(HERE, "..", "..", "scripts", "with-desktop.sh")
TIMEOUT = 180

# Runs inside the desktop: reports what it sees, then exits with status 7.
PROBE = textwrap.dedent("""\
    echo "display=$DISPLAY"
    echo "pulse=$PULSE_SERVER"
    xrandr --listmonitors
    LC_ALL=C pactl info | grep '^Default'
    echo "helpers=$(pgrep -P $PPID | grep -v "^$$\\$" | tr '\\n' ' ')"
    exit 7
""")


def missing_tools(wm):
    for tool in ["Xvfb", "xrandr", "pulseaudio", "pactl", "pgrep"] + (["openbox"] if wm else []):
        if shutil.which(tool) is None:
            return tool
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of another parent still answers; it no longer runs.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class WithDesktop(unittest.TestCase):
    def run_probe(self, wm):
        tool = missing_tools(wm)
        if tool:
            self.skipTest("%s is not installed" % tool)
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("PULSE_SERVER", None)
        command = [WITH_DESKTOP] + (["--wm"] if wm else []) + ["bash", "-c", PROBE]
        result = subprocess.run(command, env=env, capture_output=True, timeout=TIMEOUT)
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 7, out + result.stderr.decode())
        self.assertRegex(out, r"display=:\d+\n")
        self.assertRegex(out, r"pulse=unix:/\S+\n")
        self.assertIn("Monitors: 2\n", out)
        self.assertRegex(out, r" 0: \*LEFT 960/254x1080/286\+0\+0")
        self.assertRegex(out, r" 1: RIGHT 960/254x1080/286\+960\+0")
        self.assertIn("Default Sink: trelvanix_null\n", out)
        self.assertIn("Default Source: trelvanix_sine\n", out)
        helpers = [int(p) for p in re.search(r"^helpers=(.*)$", out, re.M).group(1).split()]
        # Xvfb, pulseaudio, and openbox when asked for.
        self.assertEqual(len(helpers), 3 if wm else 2, out)
        deadline = time.monotonic() + 30
        while any(alive(p) for p in helpers) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse([p for p in helpers if alive(p)], "left running")
        self.assertEqual(os.listdir(home), [], "the user's home was written to")

    def test_without_window_manager(self):
        self.run_probe(wm=False)

    def test_with_window_manager(self):
        self.run_probe(wm=True)


if __name__ == "__main__":
    unittest.main()
