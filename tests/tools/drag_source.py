#!/usr/bin/env python3
"""A window to drag a link from, as a browser's address bar would: it offers
the link as text/uri-list and as text over the X drag and drop protocol.

    drag_source.py URL

It prints one JSON line per event of the drag, so a test can tell whether the
drop reached a window and which one:
    {"ready": xid}                    shown, with its own window id
    {"begin": true}                   the drag started
    {"action": n}                     the destination's answer changed (0: refused)
    {"data": target, "to": xid}       the destination asked for the link
    {"failed": result}                the drag ended without a drop taken
    {"end": true}                     the drag is over
It ends at the end of its input.
"""

import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402


def report(**fields):
    print(json.dumps(fields), flush=True)


def main():
    url = sys.argv[1]
    window = Gtk.Window(title="drag-source")
    window.set_default_size(160, 80)
    window.set_keep_above(True)
    window.move(10, 10)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=url))
    window.add(box)

    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [],
                        Gdk.DragAction.COPY | Gdk.DragAction.LINK)
    box.drag_source_add_uri_targets()
    box.drag_source_add_text_targets()

    def on_begin(_widget, context):
        report(begin=True)
        context.connect("action-changed", lambda _c, action: report(action=int(action)))

    def on_data_get(_widget, context, selection, _info, _time):
        target = selection.get_target().name()
        if target == "text/uri-list":
            selection.set_uris([url])
        else:
            selection.set_text(url, -1)
        dest = context.get_dest_window()
        report(data=target, to=dest.get_xid() if isinstance(dest, GdkX11.X11Window) else None)

    def on_failed(_widget, _context, result):
        report(failed=int(result))
        return True  # no animation of the link flying back

    box.connect("drag-begin", on_begin)
    box.connect("drag-data-get", on_data_get)
    box.connect("drag-failed", on_failed)
    box.connect("drag-end", lambda *_: report(end=True))
    window.connect("map-event", lambda w, _e: report(ready=w.get_window().get_xid()))
    window.connect("destroy", Gtk.main_quit)

    def on_input(fd, _condition):
        if os.read(fd, 4096):
            return True
        Gtk.main_quit()
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(),
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
