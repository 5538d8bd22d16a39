#!/usr/bin/python3
"""Answers GNOME's Screen Share dialog as a person does, on the headless GNOME
desktop of scripts/with-gnome.sh, and takes pictures of that screen.

    gnome_dialog.py answer share|cancel [--delay S] [--timeout S] [--shot PNG]
    gnome_dialog.py screenshot PNG

`answer` waits for the portal's back-end to be asked to start a screen cast
(the moment its dialog opens), then for the dialog on the screen, waits DELAY
seconds more, and clicks: the first monitor's row where none is chosen yet,
then Share; or Cancel. It prints "waiting" once it watches (the caller asks the
portal after that), then "shared" or "cancelled" as the portal was answered,
and exits 0 when that is what was asked; a wait that runs out fails with a
message that names what it waited for. --shot keeps the screen with the
dialog open as a PNG; `screenshot` keeps the screen as it is now.

It sees and types through the compositor's own D-Bus interfaces, which ask
nothing: org.gnome.Mutter.ScreenCast shows the screen as a PipeWire stream,
org.gnome.Mutter.RemoteDesktop (its session linked to that screen cast) takes
the pointer's moves and clicks.
"""

import argparse
import struct
import sys
import threading
import time
import zlib

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

MUTTER_RD = ("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
MUTTER_SC = ("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast")
BACKEND_SCREEN_CAST = "org.freedesktop.impl.portal.ScreenCast"
BACKEND_REQUEST = "org.freedesktop.impl.portal.Request"
BACKEND_SESSION = "org.freedesktop.impl.portal.Session"
BTN_LEFT = 0x110  # evdev's left button


class Failure(Exception):
    pass


def wait_until(what, condition, timeout, *args):
    deadline = time.monotonic() + timeout
    while True:
        value = condition(*args)
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("%s: not within %g s" % (what, timeout))
        time.sleep(0.05)


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                    0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


class Screen:
    """The first monitor as the compositor shows it, and a keyboard on it."""

    def __init__(self, timeout=30):
        Gst.init(None)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.node = None
        self.frame = None
        self.serial = 0
        self.pipeline = None
        self.rd_session = self.call(*MUTTER_RD, "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                    None)[0]
        try:
            session_id = self.call("org.gnome.Mutter.RemoteDesktop", self.rd_session,
                                   "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session",
                                                         "SessionId")))[0]
            sc_session = self.call(*MUTTER_SC, "org.gnome.Mutter.ScreenCast", "CreateSession",
                                   GLib.Variant("(a{sv})", ({
                                       "remote-desktop-session-id": GLib.Variant("s", session_id),
                                       # The dialog then opens at once where it stays.
                                       "disable-animations": GLib.Variant("b", True)},)))[0]
            # "" is the primary monitor; without the pointer, which would
            # stand over the pixels looked at.
            self.stream = self.call("org.gnome.Mutter.ScreenCast", sc_session,
                                    "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                    GLib.Variant("(sa{sv})", ("", {})))[0]
            self.bus.signal_subscribe("org.gnome.Mutter.ScreenCast",
                                      "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                                      self.stream, None, Gio.DBusSignalFlags.NONE,
                                      self.on_stream_added)
            self.thread.start()
            self.call("org.gnome.Mutter.RemoteDesktop", self.rd_session,
                      "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
            wait_until("mutter's PipeWire stream of the monitor", lambda: self.node is not None,
                       timeout)
            # Mutter's own pixels, kept as they come (only the newest) and read
            # where looked at: on a loaded machine this tool keeps up.
            self.pipeline = Gst.parse_launch(
                "pipewiresrc path=%d always-copy=true ! video/x-raw,format={BGRx,BGRA} ! "
                "appsink name=sink max-buffers=1 drop=true sync=false" % self.node)
            self.sink = self.pipeline.get_by_name("sink")
            self.pipeline.set_state(Gst.State.PLAYING)
            wait_until("the first picture of the monitor", self.latest, timeout)
        except BaseException:
            self.close()
            raise

    def call(self, name, path, interface, method, args):
        try:
            return self.bus.call_sync(name, path, interface, method, args, None,
                                      Gio.DBusCallFlags.NONE, 30000, None).unpack()
        except GLib.Error as e:
            raise Failure("%s.%s: %s" % (interface, method, e.message)) from e

    def on_stream_added(self, _bus, _sender, _path, _interface, _signal, params):
        self.node = params.unpack()[0]

    def latest(self):
        """The newest picture (a Frame), or None before the first."""
        sample = self.sink.emit("try-pull-sample", 0)
        if sample is not None:
            self.serial += 1
            self.frame = Frame(self.serial, sample)
        return self.frame

    def save(self, path):
        frame = self.latest()
        write_png(path, frame.width, frame.height, frame.rgb())

    def click(self, x, y):
        # As a person's pointer: over the widget until it shows it (its hover
        # colour), then the press; a press at once on a new window may miss.
        before = pixel(self.latest(), x, y)
        self.call("org.gnome.Mutter.RemoteDesktop", self.rd_session,
                  "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
                  GLib.Variant("(sdd)", (self.stream, x, y)))
        try:
            wait_until("the hover colour", lambda: pixel(self.latest(), x, y) != before, 2)
        except Failure:
            pass  # a widget without one
        for pressed in (True, False):
            self.call("org.gnome.Mutter.RemoteDesktop", self.rd_session,
                      "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerButton",
                      GLib.Variant("(ib)", (BTN_LEFT, pressed)))

    def close(self):
        if self.pipeline is not None:
            self.pipeline.set_state(Gst.State.NULL)
            self.pipeline = None
        try:
            self.call("org.gnome.Mutter.RemoteDesktop", self.rd_session,
                      "org.gnome.Mutter.RemoteDesktop.Session", "Stop", None)
        except Failure:
            pass
        self.loop.quit()


class Frame:
    """One picture of the monitor: 4 bytes a pixel, blue first."""

    def __init__(self, serial, sample):
        caps = sample.get_caps().get_structure(0)
        self.serial = serial
        self.width, self.height = caps.get_value("width"), caps.get_value("height")
        self.buffer = sample.get_buffer()
        self.stride = self.buffer.get_size() // self.height

    def rgb(self):
        data = self.buffer.extract_dup(0, self.buffer.get_size())
        if self.stride != self.width * 4:
            data = b"".join(data[y * self.stride:y * self.stride + self.width * 4]
                            for y in range(self.height))
        rgb = bytearray(self.width * self.height * 3)
        for channel in range(3):
            rgb[channel::3] = data[2 - channel::4]
        return bytes(rgb)


def pixel(frame, x, y):
    b, g, r = frame.buffer.extract_dup(y * frame.stride + x * 4, 3)
    return r, g, b


def desktop(rgb):
    # The desktop's background is a dark blue; the dialog is greys, white and
    # a lighter blue.
    r, _, b = rgb
    return r < 40 and b > r + 50


def found(condition):
    """A wait_until condition giving the dialog's Layout once it holds."""
    def check(screen):
        layout = Layout.find(screen.latest())
        return layout if layout and condition(layout) else None
    return check


class Layout:
    """Where the dialog's parts are in a picture (None where the middle of the
    screen is not the dialog): it opens there, a light box with a header bar
    (Cancel at its left, Share at its right) over the list of monitors."""

    HEADER = 23  # from the dialog's top to the middle of its header bar
    INSET = 12  # from the dialog's side into a header button

    @classmethod
    def find(cls, frame):
        width, height = frame.width, frame.height
        cx, cy = width // 2, height // 2
        if min(pixel(frame, cx, cy)) < 200:
            return None

        def edge(x, y, dx, dy):
            while 0 < x < width - 1 and 0 < y < height - 1 and not desktop(pixel(frame, x, y)):
                x, y = x + dx, y + dy
            return x - dx, y - dy
        left, right = edge(cx, cy, -1, 0)[0], edge(cx, cy, 1, 0)[0]
        top, bottom = edge(cx, cy, 0, -1)[1], edge(cx, cy, 0, 1)[1]
        if right - left < 200 or bottom - top < 150:
            return None
        return cls(frame, left, top, right, bottom)

    def __init__(self, frame, left, top, right, bottom):
        self.frame = frame
        self.left, self.top, self.right, self.bottom = left, top, right, bottom
        self.share = (right - self.INSET, top + self.HEADER)
        self.cancel = (left + self.INSET + 20, top + self.HEADER)

    def share_shown(self):
        r, _, b = pixel(self.frame, *self.share)
        return b > r + 40

    def share_sensitive(self):
        # The accent blue; greyed out, it is much paler.
        r, _, b = pixel(self.frame, *self.share)
        return b > r + 40 and r < 100

    def first_row(self):
        """The middle of the lowest row of the list (its only one here): up
        from the dialog's bottom, the body's colour, then the row's."""
        x, y = (self.left + self.right) // 2, self.bottom - 4
        body = pixel(self.frame, x, y)
        while y > self.top + 2 * self.HEADER and pixel(self.frame, x, y) == body:
            y -= 1
        row_bottom = y
        while y > self.top + 2 * self.HEADER and pixel(self.frame, x, y) != body:
            y -= 1
        if row_bottom - y < 20:
            return None
        return x, (row_bottom + y) // 2


class PortalWatch:
    """The portal's calls to its back-end's ScreenCast.Start, and their answers
    (or "closed" where the caller gave up first, closing its request or
    session), seen on a monitoring connection to the session bus."""

    def __init__(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.lock = threading.Lock()
        self.starts = {}  # serial of a Start call -> its answer's code, or None
        self.paths = {}  # serial of a Start call -> its request's and session's paths
        self.filter = self.bus.add_filter(self.on_message)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                           GLib.Variant("(asu)", ([
                               "type='method_call',interface='%s',member='Start'"
                               % BACKEND_SCREEN_CAST,
                               "type='method_call',interface='%s',member='Close'"
                               % BACKEND_REQUEST,
                               "type='method_call',interface='%s',member='Close'"
                               % BACKEND_SESSION,
                               "type='method_return'", "type='error'"], 0)),
                           None, Gio.DBusCallFlags.NONE, 30000, None)

    def on_message(self, _bus, message, incoming):
        if not incoming:
            return message
        kind = message.get_message_type()
        with self.lock:
            if (kind == Gio.DBusMessageType.METHOD_CALL
                    and message.get_interface() == BACKEND_SCREEN_CAST
                    and message.get_member() == "Start"):
                self.starts[message.get_serial()] = None
                handle, session = message.get_body().unpack()[:2]
                self.paths[message.get_serial()] = (handle, session)
            elif kind == Gio.DBusMessageType.METHOD_CALL:
                for serial, paths in self.paths.items():
                    if message.get_path() in paths and self.starts[serial] is None:
                        self.starts[serial] = "closed"
            elif self.starts.get(message.get_reply_serial(), "") is None:
                if kind == Gio.DBusMessageType.ERROR:
                    self.starts[message.get_reply_serial()] = "error"
                else:
                    body = message.get_body()
                    self.starts[message.get_reply_serial()] = body.unpack()[0] if body else None
        # Only the answer to BecomeMonitor is this connection's own.
        return message if message.get_destination() == self.bus.get_unique_name() else None

    def close(self):
        self.bus.remove_filter(self.filter)
        self.bus.close_sync(None)

    def pending(self):
        with self.lock:
            return [serial for serial, code in self.starts.items() if code is None]

    def answer(self, serial):
        with self.lock:
            return self.starts.get(serial)


def answer(choice, delay, timeout, shot):
    watch = PortalWatch()
    try:
        screen = Screen(timeout)
        try:
            # From here on no request is missed: the caller may ask the portal.
            print("waiting", flush=True)
            serial = wait_until("a ScreenCast request to GNOME's portal back-end (its dialog)",
                                lambda: (watch.pending() or [None])[0], timeout)
            def open_and(condition):
                def check(screen):
                    if watch.answer(serial) == "closed":
                        raise Failure("the caller closed its request before the dialog was "
                                      "answered")
                    return condition(screen)
                return check
            layout = wait_until("GNOME's Screen Share dialog on the screen",
                                open_and(found(Layout.share_shown)), timeout, screen)
            if delay > 0:
                time.sleep(delay)
            if shot:
                screen.save(shot)
            if choice == "share":
                if not layout.share_sensitive():
                    # No monitor chosen yet (Share greyed out): the first row.
                    row = layout.first_row()
                    if row is None:
                        raise Failure("no monitor's row in the dialog")
                    screen.click(*row)
                    layout = wait_until("the Share button, once the monitor is chosen",
                                        open_and(found(Layout.share_sensitive)), timeout, screen)
                screen.click(*layout.share)
            else:
                screen.click(*layout.cancel)
            wait_until("the dialog's answer to the portal", lambda: watch.answer(serial) is not None,
                       timeout)
            return watch.answer(serial)
        finally:
            screen.close()
    finally:
        watch.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    a = sub.add_parser("answer")
    a.add_argument("choice", choices=("share", "cancel"))
    a.add_argument("--delay", type=float, default=0)
    a.add_argument("--timeout", type=float, default=60)
    a.add_argument("--shot")
    s = sub.add_parser("screenshot")
    s.add_argument("png")
    args = parser.parse_args()
    try:
        if args.what == "screenshot":
            screen = Screen()
            try:
                screen.save(args.png)
            finally:
                screen.close()
            return 0
        code = answer(args.choice, args.delay, args.timeout, args.shot)
        print({0: "shared", 1: "cancelled", "closed": "closed by the caller"}.get(
            code, "ended (%s)" % code), flush=True)
        return 0 if code == {"share": 0, "cancel": 1}[args.choice] else 1
    except Failure as e:
        print("gnome_dialog: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
