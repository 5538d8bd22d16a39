"""The stage's play control follows its video, however the video comes to
play or stop: its own end, a pause or a seek from outside the control."""

import os
import subprocess
import tempfile
import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from presentation_support import action, choose_file, make_video, select_presentation_mode
from recording_support import open_main

PLAY, PAUSE = "▶", "Ⅱ"


@skip_unless_runnable
class VideoControls(PageTest):

    @classmethod
    def setUpClass(cls):
        if subprocess.run(["which", "ffmpeg"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("ffmpeg is not installed")
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-video-controls-")
        cls.clip = make_video(os.path.join(cls.folder, "curto.mp4"), seconds=3)
        super().setUpClass()

    def face(self):
        return self.s.js("return document.querySelector('[data-presentation-action=\"play\"]')"
                         ".textContent;")

    def video(self):
        return self.s.js("const v = document.getElementById('presentation-video');"
                         "return {t: v.currentTime, paused: v.paused, ended: v.ended};")

    def test_the_play_control_follows_the_video(self):
        s = self.s
        open_main(s)
        select_presentation_mode(s)
        choose_file(s, self.clip)
        s.wait_status("Apresentação pronta")
        wait_for(lambda: s.js("return document.getElementById('presentation-video').readyState;")
                 >= 1, "the video's metadata")
        self.assertEqual(self.face(), PLAY)

        # Played to its end: the control offers play again.
        action(s, "play", user=True)
        wait_for(lambda: not self.video()["paused"], "playback")
        self.assertEqual(self.face(), PAUSE)
        wait_for(lambda: self.video()["ended"], "the end of the video")
        wait_for(lambda: self.face() == PLAY, "play shown at the end (face %r)" % self.face())

        # Play at the end starts it again from the start.
        action(s, "play", user=True)
        wait_for(lambda: not self.video()["paused"], "playback again")
        self.assertEqual(self.face(), PAUSE)

        # Paused and sought from outside the control.
        s.js("document.getElementById('presentation-video').pause();")
        wait_for(lambda: self.face() == PLAY, "play shown after a pause (face %r)" % self.face())
        s.js("document.getElementById('presentation-video').currentTime = 1.5;")
        wait_for(lambda: abs(self.video()["t"] - 1.5) < 0.05, "the seek")
        self.assertEqual(self.face(), PLAY)
        self.assertTrue(self.video()["paused"])

        # Playing, then sought to its end: it ends, and the control follows.
        action(s, "play", user=True)
        wait_for(lambda: not self.video()["paused"], "playback from 1.5 s")
        self.assertEqual(self.face(), PAUSE)
        s.js("const v = document.getElementById('presentation-video'); v.currentTime = v.duration;")
        wait_for(lambda: self.video()["ended"], "the end after the seek")
        wait_for(lambda: self.face() == PLAY, "play shown after the seek to the end")


if __name__ == "__main__":
    unittest.main()
