"""cmake --install: the program, its menu entry and its icons in a prefix, and
the installed program started from elsewhere with the checkout out of reach."""

import configparser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from test_shell import (BUILD, HAVE_DISPLAY, TIMEOUT, accent_pixels, geometry, isolated_environment,
                        request_close, wait_for, windows_named)

CHECKOUT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP_ID = "br.com.trelvanix.desktop"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


def can_hide_folders():
    """Whether a private mount namespace can lay empty folders over others."""
    probe = hide_folders_command([tempfile.gettempdir()], ["true"])
    return subprocess.run(probe, capture_output=True).returncode == 0


def hide_folders_command(folders, command):
    """command, run where each of the folders is an empty one."""
    folders = [f for f in folders
               if not any(f != other and f.startswith(other.rstrip("/") + "/") for other in folders)]
    mounts = " && ".join("mount -t tmpfs none %s" % shlex_quote(f) for f in folders)
    flags = ["--mount"] if os.geteuid() == 0 else ["--mount", "--map-root-user"]
    return ["unshare"] + flags + ["sh", "-c", mounts + ' && exec "$@"', "hide"] + command


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix_parent = tempfile.mkdtemp(prefix="trelvanix-install-")
        # A space in the prefix: the entry's Exec must quote the path.
        cls.prefix = os.path.join(cls.prefix_parent, "my programs")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        cls.program = os.path.join(cls.prefix, "bin", "trelvanix")
        cls.entry_path = os.path.join(cls.prefix, "share", "applications", APP_ID + ".desktop")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix_parent, ignore_errors=True)

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.entry_path, encoding="utf-8")
        return parser["Desktop Entry"]

    def test_the_program_and_a_menu_entry_the_validator_accepts(self):
        self.assertTrue(os.access(self.program, os.X_OK), self.program)
        checked = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        entry = self.entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Trelvanix")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["Exec"], '"%s"' % self.program)
        self.assertEqual(entry["TryExec"], self.program)
        self.assertIn("Gravador de tela", entry["GenericName"])
        self.assertTrue(entry["Comment"].startswith("Grave a tela"), entry["Comment"])
        self.assertLessEqual({"AudioVideo", "Recorder"}, set(entry["Categories"].split(";")))
        self.assertEqual(entry["Terminal"], "false")

    def test_the_icon_at_every_size_and_scalable(self):
        icons = os.path.join(self.prefix, "share", "icons", "hicolor")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = os.path.join(icons, "%dx%d" % (size, size), "apps", APP_ID + ".png")
                self.assertEqual(png_size(path), (size, size))
        root = ElementTree.parse(os.path.join(icons, "scalable", "apps", APP_ID + ".svg")).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(root.get("viewBox"), "0 0 256 256")

    @unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
    def test_the_installed_program_shows_its_main_page_with_the_checkout_out_of_reach(self):
        env = isolated_environment(self)
        elsewhere = tempfile.mkdtemp(prefix="trelvanix-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        command = [self.program]
        hidden = [CHECKOUT, os.path.realpath(BUILD)]
        if can_hide_folders():
            command = hide_folders_command(hidden, command)
        else:
            print("note: no mount namespace here; the checkout stays reachable")
        process = subprocess.Popen(command, env=env, cwd=elsewhere, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        xid = wait_for(lambda: windows_named("Trelvanix 2.0") or process.poll() is not None,
                       what="the installed program's main window")
        if process.poll() is not None:
            self.fail("the installed program ended with %s: %s" % (process.returncode, process.stderr.read()))
        x, y, width, height = geometry(xid[0])
        wait_for(lambda: accent_pixels(x, y, width, height) > 500,
                 what="the main page in the installed program's window")
        request_close(xid[0])
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
