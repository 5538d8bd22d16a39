"""list_windows and list_monitors on a real X desktop, driven through the console.

The windows come from trelvanix-test_windows. A case that needs a desktop the
current one is not (a window manager running or not, the two test monitors)
runs itself again on a private one made by scripts/with-desktop.sh, so the
shared desktop is never changed.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from console_driver import BUILD, CONSOLE, Console, private_home, wait_for_first_fragment

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_DESKTOP = os.path.join(HERE, "..", "..", "scripts", "with-desktop.sh")
TOOL = os.path.join(BUILD, "trelvanix-test_windows")
NESTED = os.environ.get("TRELVANIX_SOURCES_NESTED") == "1"
TIMEOUT = 120


def desktop_missing():
    if not os.environ.get("DISPLAY"):
        return "no DISPLAY"
    for path in (CONSOLE, TOOL):
        if not os.access(path, os.X_OK):
            return "%s is not built" % path
    return None


def window_manager_running():
    result = subprocess.run([TOOL, "--wm"], timeout=TIMEOUT)
    if result.returncode not in (0, 1):
        raise RuntimeError("trelvanix-test_windows cannot reach the display")
    return result.returncode == 0


def call_console(command):
    with Console() as console:
        return console.call(command, {}, timeout=TIMEOUT)


class Windows:
    """Windows of another process, kept until close()."""

    def __init__(self, plans):
        self.process = subprocess.Popen([TOOL, json.dumps(plans)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.reports = read_reports(self.process, len(plans))

    def id(self, index):
        return "window:%d" % self.reports[index]["id"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=TIMEOUT)
        self.process.stdout.close()


def read_reports(process, count):
    reports = []
    while True:
        line = process.stdout.readline()
        if not line:
            raise AssertionError("trelvanix-test_windows ended early (status %s)" % process.wait())
        report = json.loads(line)
        if report.get("ready"):
            break
        reports.append(report)
    assert len(reports) == count
    return reports


def rerun_on_private_desktop(test, wm):
    """Runs this very test on a new virtual desktop, with or without openbox."""
    env = dict(os.environ, TRELVANIX_SOURCES_NESTED="1", TRELVANIX_BUILD=BUILD)
    name = "test_sources.%s.%s" % (type(test).__name__, test._testMethodName)
    command = [WITH_DESKTOP] + (["--wm"] if wm else []) + [sys.executable, "-m", "unittest", name]
    result = subprocess.run(command, cwd=HERE, env=env, capture_output=True, timeout=TIMEOUT * 3)
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    test.assertNotIn("skipped", result.stderr.decode(errors="replace"))


def listed(answer, windows):
    """The entries of the answer that name windows of this test, in list order."""
    ours = {windows.id(i): i for i in range(len(windows.reports))}
    return [(ours[e["id"]], e) for e in answer["ok"] if e["id"] in ours]


# Windows of another program, in the order they are stacked (the last on top).
COMMON_PLANS = [
    {"title": "beta", "x": 40, "y": 30},                 # 0
    {"title": "Alpha", "width": 80, "height": 60},       # 1  the smallest size listed
    {"title": "alpha", "x": 300, "y": 200},              # 2  same lower case, above 1
    {"title": "Éclair"},                                 # 3  U+00E9 sorts after every letter
    {"title": "zeta"},                                   # 4
    {"title": "alphabet"},                               # 5
    {"title": "estreita", "width": 79, "height": 60},    # 6  too narrow
    {"title": "baixa", "width": 80, "height": 59},       # 7  too low
    {"title": "utilitária", "type": "utility"},          # 8  tool windows
    {"title": "barra", "type": "toolbar"},               # 9
    {"title": "menu", "type": "menu"},                   # 10
    {"title": "diálogo", "type": "dialog"},              # 11 an application window
    {"title": ""},                                       # 12 empty title
    {},                                                  # 13 no title at all
    {"legacy_title": "Legado çã"},                       # 14 WM_NAME only, Latin-1
    {"title": "escondida", "map": False},                # 15 never shown
]
# Listed, in the order of the list: by lower-cased title, then top-most first.
COMMON_LISTED = [2, 1, 5, 0, 11, 14, 4, 3]


class WindowListChecks:
    wm = None
    extra_plans = []

    def setUp(self):
        missing = desktop_missing()
        if missing:
            self.skipTest(missing)
        self.nested = window_manager_running() != self.wm
        if self.nested and NESTED:
            self.fail("the private desktop has the wrong window manager state")

    def test_filters_and_order(self):
        if self.nested:
            return rerun_on_private_desktop(self, self.wm)
        plans = COMMON_PLANS + self.extra_plans
        windows = Windows(plans)
        try:
            answer = call_console("list_windows")
        finally:
            windows.close()
        self.assertIn("ok", answer, answer)
        entries = listed(answer, windows)
        self.assertEqual([i for i, _ in entries], COMMON_LISTED,
                         [e["name"] for _, e in entries])
        for index, entry in entries:
            plan, report = plans[index], windows.reports[index]
            # What a recording of it holds: its inside (a manager's frame
            # left out), made even.
            x, y, width, height = report["inner"]
            width, height = max(width & ~1, 2), max(height & ~1, 2)
            if not self.wm:
                self.assertEqual((width, height), (plan.get("width", 200), plan.get("height", 150)))
            self.assertEqual(entry, {
                "id": windows.id(index),
                "kind": "window",
                "name": plan.get("title", plan.get("legacy_title")),
                "detail": "%d × %d" % (width, height),
                "x": x,
                "y": y,
                "width": width,
                "height": height,
                "primary": False,
            })

    def test_own_windows_left_out(self):
        if self.nested:
            return rerun_on_private_desktop(self, self.wm)
        others = Windows([{"title": "alheia"}])
        try:
            # The console becomes the process that owns "própria".
            own = subprocess.Popen([TOOL, json.dumps([{"title": "própria"}]), "--", CONSOLE],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            own_id = "window:%d" % read_reports(own, 1)[0]["id"]
            out, _ = own.communicate(b'{"id":1,"cmd":"list_windows","args":{}}\n',
                                     timeout=TIMEOUT)
        finally:
            others.close()
        answer = json.loads(out.decode().strip().splitlines()[-1])
        ids = [e["id"] for e in answer["ok"]]
        self.assertIn(others.id(0), ids)
        self.assertNotIn(own_id, ids)


class WindowListWithoutWindowManager(WindowListChecks, unittest.TestCase):
    wm = False
    # Menus and tooltips that bypass a window manager are root children too.
    extra_plans = [{"title": "sobreposta", "override_redirect": True}]


class WindowListWithWindowManager(WindowListChecks, unittest.TestCase):
    wm = True
    # The manager keeps these managed but off the screen.
    extra_plans = [{"title": "minimizada", "iconify": True},
                   {"title": "outra área", "desktop": 1}]

    def test_listed_size_is_the_recorded_size(self):
        if self.nested:
            return rerun_on_private_desktop(self, self.wm)
        # Framed by the manager; insides of even and odd sizes.
        windows = Windows([{"title": "gravada par", "width": 486, "height": 289, "x": 50, "y": 40},
                           {"title": "gravada ímpar", "width": 333, "height": 251, "x": 600,
                            "y": 300}])
        home, env = private_home()
        try:
            with Console(env) as console:
                answer = console.call("list_windows", {}, timeout=TIMEOUT)
                self.assertIn("ok", answer, answer)
                for index, entry in listed(answer, windows):
                    frame = (windows.reports[index]["x"], windows.reports[index]["y"])
                    self.assertNotEqual((entry["x"], entry["y"]), frame, "the frame is listed")
                    started = console.call("start_recording", {
                        "sourceKind": "window", "sourceId": entry["id"],
                        "includeMicrophone": False, "includeSystemAudio": False,
                        "qualityProfile": "720-30", "crop": None}, timeout=TIMEOUT)
                    self.assertIn("ok", started, started)
                    wait_for_first_fragment(home)
                    stopped = console.call("stop_recording", None, timeout=TIMEOUT)
                    self.assertIn("ok", stopped, stopped)
                    path = stopped["ok"]["outputPath"]
                    probe = subprocess.run(
                        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                         "stream=width,height", "-of", "csv=p=0", path],
                        capture_output=True, text=True, timeout=TIMEOUT)
                    os.remove(path)
                    recorded = tuple(int(v) for v in probe.stdout.strip().split(","))
                    self.assertEqual(recorded, (entry["width"], entry["height"]), entry)
                    self.assertEqual(entry["detail"], "%d × %d" % recorded)
        finally:
            windows.close()
            shutil.rmtree(home, ignore_errors=True)


def two_test_monitors():
    result = subprocess.run(["xrandr", "--listmonitors"], capture_output=True, timeout=TIMEOUT)
    lines = result.stdout.decode().splitlines()
    return (len(lines) == 3 and lines[0] == "Monitors: 2" and
            lines[1].startswith(" 0: *LEFT 960/254x1080/286+0+0") and
            lines[2].startswith(" 1: RIGHT 960/254x1080/286+960+0"))


class MonitorList(unittest.TestCase):
    def setUp(self):
        missing = desktop_missing()
        if missing:
            self.skipTest(missing)

    def test_two_monitors_primary_first(self):
        if not two_test_monitors():
            if NESTED:
                self.fail("the private desktop lacks the two test monitors")
            return rerun_on_private_desktop(self, wm=False)
        first = call_console("list_monitors")
        self.assertIn("ok", first, first)
        entries = first["ok"]
        self.assertEqual(len(entries), 2, entries)
        for entry in entries:
            self.assertRegex(entry["id"], re.compile(r"^monitor:[1-9][0-9]*$"))
        self.assertNotEqual(entries[0]["id"], entries[1]["id"])
        common = {"kind": "monitor", "detail": "960 × 1080", "y": 0, "width": 960,
                  "height": 1080}
        self.assertEqual(entries[0], dict(common, id=entries[0]["id"], name="Monitor principal",
                                          x=0, primary=True))
        self.assertEqual(entries[1], dict(common, id=entries[1]["id"], name="Monitor 2", x=960,
                                          primary=False))
        # The handles stay the same while the server runs.
        self.assertEqual(call_console("list_monitors"), first)


if __name__ == "__main__":
    unittest.main()
