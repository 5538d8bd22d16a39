#!/usr/bin/env python3
"""A ScreenCast back-end of xdg-desktop-portal for the headless test desktop.

The wlroots back-end of the portal serves a stream only where the compositor
renders into DMA-BUF (a GPU's render node); a headless machine without one has
only the software renderer. This back-end stands in for it there: the real
xdg-desktop-portal front-end talks to it as to any back-end (so the program's
whole route through the portal, its restore tokens and its PipeWire remote are
the real ones), and the stream it offers carries the compositor's own output,
read through wlr-screencopy in shared memory (grim) and published by a
GStreamer pipewiresink.

    screencopy_portal.py OUTPUT_NAME WIDTH HEIGHT WORKDIR
"""

import json
import os
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.trelvanixtest"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.impl.portal.ScreenCast"


def log(*words):
    print("screencopy-portal:", *words, file=sys.stderr, flush=True)


class Feed:
    """Keeps WORKDIR/frame.png the output's newest picture."""

    def __init__(self, output, width, height, workdir):
        self.output, self.width, self.height = output, width, height
        self.frame = os.path.join(workdir, "frame.png")
        self.running = True
        self.readers = 0
        self.grab()  # a source needs a first picture
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def grab(self):
        part = self.frame + ".part"
        done = subprocess.run(["grim", "-o", self.output, "-t", "png", "-l", "0", part],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
        if done.returncode == 0:
            os.replace(part, self.frame)
        else:
            log("grim failed:", done.stderr.decode(errors="replace").strip())

    def loop(self):
        # Only while a session reads it: an idle loop would take the CPU a
        # starting session needs.
        while self.running:
            if self.readers > 0:
                try:
                    self.grab()
                except subprocess.TimeoutExpired:
                    log("grim took more than 10 s")
            time.sleep(0.05)


class Source:
    """A video source node (a pipewiresink) that reads the feed's picture
    over and over, one for each session."""

    def __init__(self, feed, name):
        self.name = name
        caps = "image/png,framerate=15/1"
        self.sink = subprocess.Popen(
            ["gst-launch-1.0", "-q", "multifilesrc", "location=" + feed.frame, "loop=true",
             "caps=" + caps, "!", "pngdec", "!", "videoconvert", "!",
             "video/x-raw,format=BGRx,width=%d,height=%d" % (feed.width, feed.height), "!",
             "pipewiresink", "mode=provide",
             "stream-properties=props,media.class=Video/Source,node.name=" + name])
        try:
            self.node = self.find_node()
        except BaseException:
            self.stop()
            raise

    def find_node(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.sink.poll() is not None:
                raise RuntimeError("the pipewiresink ended with status %d" % self.sink.returncode)
            dump = subprocess.run(["pw-dump"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  timeout=10).stdout
            try:
                objects = json.loads(dump or b"[]")
            except ValueError:
                objects = []
            for obj in objects:
                props = (obj.get("info") or {}).get("props") or {}
                if obj.get("type") == "PipeWire:Interface:Node" and props.get("node.name") == self.name:
                    return int(obj["id"])
            time.sleep(0.2)
        raise RuntimeError("no PipeWire node %s within 30 s" % self.name)

    def stop(self):
        self.sink.terminate()
        try:
            self.sink.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.sink.kill()


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.source = None
        self.feed = None

    @dbus.service.method("org.freedesktop.impl.portal.Session", in_signature="", out_signature="")
    def Close(self):
        if self.source:
            self.source.stop()
            self.source = None
            self.feed.readers -= 1
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass


class ScreenCast(dbus.service.Object):
    def __init__(self, bus, feed):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.feed = feed
        self.sessions = {}
        self.count = 0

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
        self.count += 1
        self.feed.grab()  # the screen of now, not of the last session
        session.source = Source(self.feed, "trelvanix_test_screen_%d" % self.count)
        session.feed = self.feed
        self.feed.readers += 1
        stream = dbus.Struct((dbus.UInt32(session.source.node), dbus.Dictionary({
            "position": dbus.Struct((dbus.Int32(0), dbus.Int32(0))),
            "size": dbus.Struct((dbus.Int32(self.feed.width), dbus.Int32(self.feed.height))),
            "source_type": dbus.UInt32(1),
        }, signature="sv")), signature="ua{sv}")
        results = {
            "streams": dbus.Array([stream], signature="(ua{sv})"),
            "persist_mode": dbus.UInt32(2),
            "restore_data": dbus.Struct(("trelvanix-test", dbus.UInt32(1),
                                         dbus.String(self.feed.output, variant_level=1)),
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
    output, width, height, workdir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    feed = Feed(output, width, height, workdir)
    portal = ScreenCast(bus, feed)
    name = dbus.service.BusName(BUS_NAME, bus)  # held for the back-end's life
    log("serving", output)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    try:
        loop.run()
    finally:
        feed.running = False
        for session in portal.sessions.values():
            if session.source:
                session.source.stop()
    del name, portal


if __name__ == "__main__":
    main()
