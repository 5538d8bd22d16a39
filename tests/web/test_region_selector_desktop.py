"""The region selector on the real desktop, over a red window: with no
compositing manager (openbox alone) and with one (xcompmgr), what lies under
the selector shows through its veil, darkened but never black."""

import ctypes
import ctypes.util
import subprocess
import unittest

import harness
import webcam_support as ws
from harness import PageTest, skip_unless_runnable, wait_for

RED = (255, 0, 0)


class X11:
    """A connection of the test's own: a plain red window, and whether a
    compositing manager owns the screen's selection."""

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        lib.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        lib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib = lib
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise unittest.SkipTest("no X display")
        self.windows = []

    def red_window(self, x, y, width, height, title):
        lib = self.lib
        window = lib.XCreateSimpleWindow(self.display, lib.XDefaultRootWindow(self.display),
                                         x, y, width, height, 0, 0, 0xFF0000)
        lib.XStoreName(self.display, window, title.encode())
        lib.XMapRaised(self.display, window)
        lib.XMoveWindow(self.display, window, x, y)
        lib.XSync(self.display, 0)
        self.windows.append(window)
        return window

    def compositing(self):
        atom = self.lib.XInternAtom(self.display, b"_NET_WM_CM_S0", 0)
        return self.lib.XGetSelectionOwner(self.display, atom) != 0

    def close(self):
        for window in self.windows:
            self.lib.XDestroyWindow(self.display, window)
        self.lib.XCloseDisplay(self.display)


def pixel_at(x, y):
    return tuple(ws.grab(x, y, 1, 1)[:3])


def veiled_red(pixel):
    """The red window under the selector's veil (a translucent black): red
    darkened, the other channels near zero."""
    r, g, b = pixel
    return 70 <= r <= 220 and g <= 40 and b <= 40


@skip_unless_runnable
class SelectorOverTheDesktop(PageTest):

    def setUp(self):
        super().setUp()
        if subprocess.run(["which", "import"], capture_output=True).returncode != 0:
            self.skipTest("ImageMagick's import is not installed")
        self.x11 = X11()
        self.addCleanup(self.x11.close)

    def close_selector(self):
        s = self.s
        if ws.window_ids(harness.SELECTOR_TITLE):
            try:
                s.switch_to(harness.SELECTOR_TITLE)
                # After the answer: the page closes its own window.
                s.js("setTimeout(() => document.getElementById('cancel-region-selection').click(), 0);")
            except Exception:  # gone by itself meanwhile (its own time limit)
                pass
            wait_for(lambda: not ws.window_ids(harness.SELECTOR_TITLE), "the selector to close")
        s.main()

    def test_what_lies_under_the_selector_shows_through_its_veil(self):
        s = self.s
        monitors = ws.invoke(s, "list_monitors")
        self.assertIn("ok", monitors, monitors)
        monitor = monitors["ok"][0]
        x, y = monitor["x"] + 200, monitor["y"] + 300
        self.x11.red_window(x, y, 320, 240, "vermelho")
        spot = (x + 160, y + 120)
        compositor = ws.Compositor()
        self.addCleanup(compositor.stop)
        for with_compositor in (False, True):
            with self.subTest(compositor=with_compositor):
                if with_compositor:
                    compositor.start()
                    if compositor.process is None:
                        self.skipTest("xcompmgr is not installed")
                    wait_for(self.x11.compositing, "xcompmgr to own the screen")
                else:
                    self.assertFalse(self.x11.compositing(), "a compositing manager already runs")
                wait_for(lambda: pixel_at(*spot) == RED, "the red window on the screen (now %r)"
                         % (pixel_at(*spot),))
                answer = ws.invoke(s, "open_region_selector", {"sourceId": monitor["id"]})
                self.assertEqual(answer, {"ok": True})
                self.addCleanup(self.close_selector)
                wait_for(lambda: ws.window_ids(harness.SELECTOR_TITLE), "the selector on screen")
                wait_for(lambda: veiled_red(pixel_at(*spot)),
                         "the red window veiled under the selector (now %r)" % (pixel_at(*spot),))
                name = "region-selector-%s" % ("xcompmgr" if with_compositor else "no-compositor")
                ws.save_screen(name, monitor["x"], monitor["y"], monitor["width"], monitor["height"])
                self.close_selector()
                wait_for(lambda: pixel_at(*spot) == RED, "the red window again after the selector")


if __name__ == "__main__":
    unittest.main()
