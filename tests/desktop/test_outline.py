"""The four region-outline lines on the virtual desktop."""
import os
import re
import shutil
import subprocess
import time
import unittest

from console_driver import Console, private_home


def outline_windows():
    """(x, y, width, height, mapped) of every window of the outline's class."""
    out = subprocess.run(["xdotool", "search", "--class", "TrelvanixRegionOutline"],
                         capture_output=True, text=True).stdout.split()
    result = []
    for wid in out:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        grab = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        result.append((grab("Absolute upper-left X"), grab("Absolute upper-left Y"),
                       grab("Width"), grab("Height"), "IsViewable" in info))
    return sorted(result)


def settled(check, timeout=10):
    """The outline windows once `check` holds for them: the program's X requests
    reach the server a moment after its answer."""
    deadline = time.monotonic() + timeout
    while True:
        windows = outline_windows()
        if check(windows) or time.monotonic() >= deadline:
            return windows
        time.sleep(0.05)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display")
class RegionOutline(unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home()

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_show_places_four_lines_and_hide_hides_them(self):
        with Console(self.env) as c:
            self.assertEqual(c.call("hide_region_outline")["ok"], False)
            monitors = c.call("list_monitors")["ok"]
            right = max(monitors, key=lambda m: m["x"])
            crop = {"x": 0.25, "y": 0.5, "width": 0.5, "height": 0.25}
            self.assertEqual(c.call("show_region_outline", {"sourceId": right["id"], "crop": crop})["ok"], True)
            left = right["x"] + round(0.25 * right["width"])
            top = right["y"] + round(0.5 * right["height"])
            w, h = round(0.5 * right["width"]), round(0.25 * right["height"])
            expected = sorted([(left, top - 2, w, 2, True), (left + w, top, 2, h, True),
                               (left, top + h, w, 2, True), (left - 2, top, 2, h, True)])
            self.assertEqual(settled(lambda found: found == expected), expected)
            # Moved, not made again.
            self.assertEqual(c.call("show_region_outline", {"sourceId": right["id"],
                                                            "crop": {"x": 0, "y": 0, "width": 1, "height": 1}})["ok"], True)
            self.assertEqual(len(settled(lambda found: len(found) == 4)), 4)
            self.assertEqual(c.call("hide_region_outline")["ok"], True)
            hidden = lambda found: all(not mapped for *_, mapped in found)
            self.assertTrue(hidden(settled(hidden)))
            self.assertEqual(c.call("show_region_outline", {"sourceId": "monitor:1", "crop": crop})["err"],
                             "O monitor da área selecionada não foi encontrado.")
            self.assertEqual(c.call("show_region_outline", {"sourceId": right["id"],
                                                            "crop": {"x": 0, "y": 0, "width": 0, "height": 1}})["err"],
                             "A área selecionada possui coordenadas inválidas.")


if __name__ == "__main__":
    unittest.main()
