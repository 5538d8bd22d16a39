"""Solid-colour test windows on the test display, made through libX11 itself.

The server paints a window's background pixel on its own, so a window of a
known colour needs no drawing code and stays correct while covered, moved or
captured. Windows are override-redirect: no window manager places or frames
them, so their root position is the one asked for.
"""

import ctypes
import ctypes.util
import os
import re
import subprocess
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Display_p = ctypes.c_void_p
XID = ctypes.c_ulong


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("background_pixmap", XID), ("background_pixel", ctypes.c_ulong),
        ("border_pixmap", XID), ("border_pixel", ctypes.c_ulong),
        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
        ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("colormap", XID), ("cursor", XID),
    ]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
        ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", XID), ("c_class", ctypes.c_int),
        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", XID),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


_x11.XOpenDisplay.restype = Display_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [Display_p]
_x11.XDefaultRootWindow.restype = XID
_x11.XDefaultRootWindow.argtypes = [Display_p]
_x11.XCreateWindow.restype = XID
_x11.XCreateWindow.argtypes = [Display_p, XID, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_void_p, ctypes.c_ulong,
                               ctypes.POINTER(XSetWindowAttributes)]
_x11.XMapRaised.argtypes = [Display_p, XID]
_x11.XUnmapWindow.argtypes = [Display_p, XID]
_x11.XDestroyWindow.argtypes = [Display_p, XID]
_x11.XResizeWindow.argtypes = [Display_p, XID, ctypes.c_uint, ctypes.c_uint]
_x11.XStoreName.argtypes = [Display_p, XID, ctypes.c_char_p]
_x11.XInternAtom.restype = XID
_x11.XInternAtom.argtypes = [Display_p, ctypes.c_char_p, ctypes.c_int]
_x11.XChangeProperty.argtypes = [Display_p, XID, XID, XID, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_char_p, ctypes.c_int]
_x11.XSync.argtypes = [Display_p, ctypes.c_int]
_x11.XWarpPointer.argtypes = [Display_p, XID, XID, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_int, ctypes.c_int]
_x11.XGetWindowAttributes.argtypes = [Display_p, XID, ctypes.POINTER(XWindowAttributes)]
_x11.XSetWindowBackground.argtypes = [Display_p, XID, ctypes.c_ulong]
_x11.XClearWindow.argtypes = [Display_p, XID]
_x11.XCreateGC.restype = ctypes.c_void_p
_x11.XCreateGC.argtypes = [Display_p, XID, ctypes.c_ulong, ctypes.c_void_p]
_x11.XSetForeground.argtypes = [Display_p, ctypes.c_void_p, ctypes.c_ulong]
_x11.XFillRectangle.argtypes = [Display_p, XID, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint]

_x11.XQueryTree.argtypes = [Display_p, XID, ctypes.POINTER(XID), ctypes.POINTER(XID),
                            ctypes.POINTER(ctypes.POINTER(XID)), ctypes.POINTER(ctypes.c_uint)]
_x11.XGetWindowProperty.argtypes = [Display_p, XID, XID, ctypes.c_long, ctypes.c_long,
                                    ctypes.c_int, XID, ctypes.POINTER(XID),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
_x11.XFree.argtypes = [ctypes.c_void_p]
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, Display_p, ctypes.c_void_p)
_x11.XSetErrorHandler.restype = ctypes.c_void_p
_x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
# Windows of other processes may go at any moment: an error about one is no failure.
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)

_CW_BACK_PIXEL = 1 << 1
_CW_OVERRIDE_REDIRECT = 1 << 9
_IS_VIEWABLE = 2
_PROP_MODE_REPLACE = 0


class TestDisplay:
    """One connection to $DISPLAY owning the test windows it makes."""

    def __init__(self):
        self.display = _x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open display " + os.environ.get("DISPLAY", ""))
        self.root = _x11.XDefaultRootWindow(self.display)

    def close(self):
        if self.display:
            _x11.XCloseDisplay(self.display)
            self.display = None

    def sync(self):
        _x11.XSync(self.display, 0)

    def create_window(self, x, y, width, height, rgb, title=None, utf8_title=None, mapped=True,
                      managed=False):
        """A window of one colour; `managed` lets a window manager frame it."""
        attributes = XSetWindowAttributes()
        attributes.background_pixel = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]
        attributes.override_redirect = 0 if managed else 1
        window = _x11.XCreateWindow(self.display, self.root, x, y, width, height, 0, 0, 1, None,
                                    _CW_BACK_PIXEL | _CW_OVERRIDE_REDIRECT,
                                    ctypes.byref(attributes))
        if title is not None:
            _x11.XStoreName(self.display, window, title.encode("latin-1"))
        if utf8_title is not None:
            data = utf8_title.encode("utf-8")
            _x11.XChangeProperty(self.display, window,
                                 _x11.XInternAtom(self.display, b"_NET_WM_NAME", 0),
                                 _x11.XInternAtom(self.display, b"UTF8_STRING", 0), 8,
                                 _PROP_MODE_REPLACE, data, len(data))
        if mapped:
            self.map(window)
        self.sync()
        return int(window)

    def set_property(self, window, name, type_name, values):
        """Replaces a 32-bit property (CARDINAL numbers, or ATOM names) of a window."""
        if type_name == "ATOM":
            values = [_x11.XInternAtom(self.display, v.encode(), 0) for v in values]
        data = (ctypes.c_long * len(values))(*values)
        _x11.XChangeProperty(self.display, window,
                             _x11.XInternAtom(self.display, name.encode(), 0),
                             _x11.XInternAtom(self.display, type_name.encode(), 0), 32,
                             _PROP_MODE_REPLACE, ctypes.cast(data, ctypes.c_char_p), len(values))
        self.sync()

    def map(self, window):
        _x11.XMapRaised(self.display, window)
        self.sync()
        deadline = time.monotonic() + 10
        attributes = XWindowAttributes()
        while time.monotonic() < deadline:
            _x11.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
            if attributes.map_state == _IS_VIEWABLE:
                return
            time.sleep(0.01)
        raise RuntimeError("window 0x%x never became viewable" % window)

    def unmap(self, window):
        _x11.XUnmapWindow(self.display, window)
        self.sync()

    def resize(self, window, width, height):
        _x11.XResizeWindow(self.display, window, width, height)
        self.sync()

    def set_colour(self, window, rgb):
        """Repaints the whole window in another colour, at once."""
        _x11.XSetWindowBackground(self.display, window, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
        _x11.XClearWindow(self.display, window)
        self.sync()

    def destroy(self, window):
        _x11.XDestroyWindow(self.display, window)
        self.sync()

    def warp_pointer(self, x, y):
        _x11.XWarpPointer(self.display, 0, self.root, 0, 0, 0, 0, x, y)
        self.sync()

    def _children(self, window):
        root, parent = XID(), XID()
        children = ctypes.POINTER(XID)()
        count = ctypes.c_uint()
        if not _x11.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _x11.XFree(children)
        return found

    def _pid_of(self, window):
        atom = _x11.XInternAtom(self.display, b"_NET_WM_PID", 0)
        actual, fmt = XID(), ctypes.c_int()
        items, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if _x11.XGetWindowProperty(self.display, window, atom, 0, 1, 0, 6, ctypes.byref(actual),
                                   ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                   ctypes.byref(data)) != 0:
            return None
        pid = None
        if data and items.value == 1 and fmt.value == 32:
            pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        if data:
            _x11.XFree(data)
        return pid

    def _shown_window_of(self, pid):
        attributes = XWindowAttributes()
        for top in self._children(self.root):
            for window in [top] + self._children(top):
                if self._pid_of(window) != pid:
                    continue
                if not _x11.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
                    continue
                if attributes.map_state == _IS_VIEWABLE and attributes.width > 10:
                    return int(window)
        return None

    def wait_for_shown_window_of(self, pid, timeout=60):
        """Waits until process `pid` shows a window of its own (a top-level, or one
        a window manager framed) and answers it; fails when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            self.sync()
            previous = _x11.XSetErrorHandler(ctypes.cast(_ignore_errors, ctypes.c_void_p))
            try:
                found = self._shown_window_of(pid)
                self.sync()
            finally:
                _x11.XSetErrorHandler(previous)
            if found:
                return found
            if time.monotonic() >= deadline:
                raise AssertionError("process %d showed no window within %d s" % (pid, timeout))
            time.sleep(0.02)

    def monitors(self):
        """[(id, name, x, y, width, height)] of the XRandR monitors, in the server's order."""
        out = subprocess.run(["xrandr", "--listmonitors"], check=True, capture_output=True,
                             text=True).stdout
        found = []
        for line in out.splitlines()[1:]:
            match = re.match(r"\s*\d+:\s+[+*]*(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", line)
            if not match:
                continue
            name = match.group(1)
            atom = _x11.XInternAtom(self.display, name.encode(), 1)
            found.append(("monitor:%d" % atom, name, int(match.group(4)), int(match.group(5)),
                          int(match.group(2)), int(match.group(3))))
        return found


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def request_close(xid):
    """What a title bar or a window manager sends to close a window: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    event = _ClientMessage()
    event.type = 33  # ClientMessage
    event.window = xid
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def _animate(width, height, bars=False):
    """Keeps a window of width × height changing colour, for capture benchmarks;
    with `bars`, coloured bars also scroll across it, so an encoder has edges
    and motion to work on.

    Prints "pid window-id" once the window is mapped; runs until killed.
    """
    x = TestDisplay()
    window = x.create_window(0, 0, width, height, (0, 0, 0))
    print(os.getpid(), window, flush=True)
    gc = _x11.XCreateGC(x.display, window, 0, None) if bars else None
    shade = 0
    offset = 0
    while True:
        shade = (shade + 37) & 0xFF
        _x11.XSetWindowBackground(x.display, window, (shade << 16) | (255 - shade))
        _x11.XClearWindow(x.display, window)
        if bars:
            offset = (offset + 7) % 80
            for i, left in enumerate(range(-80 + offset, width, 80)):
                _x11.XSetForeground(x.display, gc, (i * 0x3F1D27 + shade * 0x10101) & 0xFFFFFF)
                _x11.XFillRectangle(x.display, window, gc, left, (i * 37) % 200, 40,
                                    height - 200)
        x.sync()
        time.sleep(0.02)


if __name__ == "__main__":
    import sys
    if len(sys.argv) in (4, 5) and sys.argv[1] == "animate":
        _animate(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:] == ["bars"])
