#!/usr/bin/env python3
"""A ScreenCast back-end of xdg-desktop-portal for the headless test desktop.

The wlroots back-end of the portal serves a stream only where the compositor
renders into DMA-BUF (a GPU's render node); a headless machine without one has
only the software renderer. This back-end stands in for it there: the real
xdg-desktop-portal front-end talks to it as to any back-end (so the program's
whole route through the portal, its restore tokens and its PipeWire remote are
the real ones), and the stream it offers carries the compositor's own output,
read through wlr-screencopy in shared memory by the stream tool
(build/trelvanix-screencopy_stream), a picture each time the output changes.

    screencopy_portal.py STREAM_TOOL OUTPUT_NAME WIDTH HEIGHT
"""

import select
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.trelvanixtest"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.impl.portal.ScreenCast"


def log(*words):
    print("screencopy-portal:", *words, file=sys.stderr, flush=True)


class Source:
    """A video source node of the output, one for each session: the stream
    tool, which sends a picture each time the output changes."""

    def __init__(self, tool, output):
        # Its complaints go to this back-end's log, read or not.
        self.process = subprocess.Popen([tool, output], stdout=subprocess.PIPE, text=True)
        try:
            self.node = self.read_node()
        except BaseException:
            self.stop()
            raise

    def read_node(self):
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else ""
        if not line.strip().isdigit():
            self.process.kill()
            raise RuntimeError("the stream tool gave no PipeWire node within 30 s (its "
                               "messages are in this back-end's log)")
        return int(line)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.source = None

    @dbus.service.method("org.freedesktop.impl.portal.Session", in_signature="", out_signature="")
    def Close(self):
        if self.source:
            self.source.stop()
            self.source = None
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass


class ScreenCast(dbus.service.Object):
    def __init__(self, bus, tool, output, width, height):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.tool, self.output, self.width, self.height = tool, output, width, height
        self.sessions = {}

    @dbus.service.method(SCREEN_CAST, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self.bus, session_handle)
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(SCREEN_CAST, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        types = int(options.get("types", 1))
        if not types & 1:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(SCREEN_CAST, in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        session.source = Source(self.tool, self.output)
        stream = dbus.Struct((dbus.UInt32(session.source.node), dbus.Dictionary({
            "position": dbus.Struct((dbus.Int32(0), dbus.Int32(0))),
            "size": dbus.Struct((dbus.Int32(self.width), dbus.Int32(self.height))),
            "source_type": dbus.UInt32(1),
        }, signature="sv")), signature="ua{sv}")
        results = {
            "streams": dbus.Array([stream], signature="(ua{sv})"),
            "persist_mode": dbus.UInt32(2),
            "restore_data": dbus.Struct(("trelvanix-test", dbus.UInt32(1),
                                         dbus.String(self.output, variant_level=1)),
                                        signature="suv"),
        }
        return dbus.UInt32(0), dbus.Dictionary(results, signature="sv")

    def properties(self):
        return {"AvailableSourceTypes": dbus.UInt32(1), "AvailableCursorModes": dbus.UInt32(3),
                "version": dbus.UInt32(4)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties() if interface == SCREEN_CAST else {},
                               signature="sv")


def main():
    tool, output, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = ScreenCast(bus, tool, output, width, height)
    name = dbus.service.BusName(BUS_NAME, bus)  # held for the back-end's life
    log("serving", output)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    try:
        loop.run()
    finally:
        for session in portal.sessions.values():
            if session.source:
                session.source.stop()
    del name, portal


if __name__ == "__main__":
    main()
