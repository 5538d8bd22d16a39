"""Helpers of the audio and storage settings tests: the microphone test's
instruments, the sound server's source and the GTK dialogs driven with xdotool."""

import os
import re
import shutil
import subprocess
import time

from harness import TIMEOUT, wait_for

SOURCE = "trelvanix_sine"  # the virtual desktop's microphone
FOLDER_TITLE = "Escolha a pasta padrão para os vídeos"
SAVE_TITLE = "Salvar gravação do Trelvanix"
PERMISSION_TITLE = "Permissão solicitada"

# Keeps what the page's microphone test makes: every stream getUserMedia gave
# (with the constraints asked) and every audio context. With `signal`, the
# stream is a generated one and the analysers read that signal (one period of
# samples, repeated), so the meter's arithmetic is exact. With
# `start_suspended`, every new context is suspended at once.
INSTRUMENT_JS = r"""
const signal = arguments[0];
const startSuspended = arguments[1];
const t = window.__micTest = {asked: [], streams: [], contexts: []};
const media = navigator.mediaDevices;
const realGetUserMedia = media.getUserMedia.bind(media);
const RealContext = window.AudioContext;
window.AudioContext = class extends RealContext {
  constructor(...args) {
    super(...args);
    t.contexts.push(this);
    // As an engine that keeps a context made outside a user gesture suspended.
    if (startSuspended) this.suspend();
  }
};
if (signal) {
  const generator = new RealContext();
  AnalyserNode.prototype.getFloatTimeDomainData = function (buffer) {
    for (let i = 0; i < buffer.length; i += 1) buffer[i] = signal[i % signal.length];
  };
  media.getUserMedia = async (constraints) => {
    t.asked.push(constraints);
    const stream = generator.createMediaStreamDestination().stream;
    t.streams.push(stream);
    return stream;
  };
} else {
  media.getUserMedia = async (constraints) => {
    t.asked.push(constraints);
    const stream = await realGetUserMedia(constraints);
    t.streams.push(stream);
    return stream;
  };
}
"""


def instrument_microphone(session, signal=None, start_suspended=False):
    session.js(INSTRUMENT_JS, signal, start_suspended)


def microphone_test_objects(session):
    """[track readyState...] of every stream and [state...] of every context."""
    return session.js(
        "const t = window.__micTest;"
        "return {tracks: t.streams.flatMap((s) => s.getTracks().map((k) => k.readyState)),"
        " contexts: t.contexts.map((c) => c.state), asked: t.asked};")


def meter(session):
    """(lit LEDs, dB text, button text) of the microphone test."""
    return tuple(session.js(
        "return [document.querySelectorAll('#microphone-meter > .active').length,"
        " document.getElementById('microphone-db').textContent,"
        " document.getElementById('microphone-test').textContent];"))


READ_VOLUME_LINE = (
    "const st = document.getElementById('microphone-system-volume-status');"
    "return {value: s.value, disabled: s.disabled,"
    " shown: document.getElementById('microphone-system-volume-value').textContent,"
    " status: st.textContent, warning: st.classList.contains('warning')};")


def volume_line(session):
    """The microphone level line: slider value, disabled, value text, status, warning."""
    return session.js("const s = document.getElementById('microphone-system-volume');"
                      + READ_VOLUME_LINE)


def move_slider(session, *values):
    """The slider's input events as a drag over these values gives them; answers
    the level line as the last event left it, read in the same script, before
    any of the page's timers can run. window.__lastSliderMove is the time just
    before the last event, which starts the page's timer."""
    return session.js(
        "const s = document.getElementById('microphone-system-volume');"
        "for (const v of arguments[0]) { s.value = String(v);"
        " window.__lastSliderMove = performance.now();"
        " s.dispatchEvent(new Event('input', {bubbles: true})); }" + READ_VOLUME_LINE, list(values))


def wait_past_volume_delay(session):
    """Returns once the page's 120 ms slider timer started before it has run: a
    page timer of a longer delay, started later, fires after it."""
    session.js_async("await new Promise((done) => setTimeout(done, 125));")


# ---- the sound server ----

def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=TIMEOUT,
                          check=True, env=dict(os.environ, LC_ALL="C")).stdout


def source_volume_percent(source=SOURCE):
    """The loudest channel's percent, as pactl shows it."""
    return max(int(p) for p in re.findall(r"(\d+)%", pactl("get-source-volume", source)))


def source_outputs():
    """Recording streams open on the sound server, as lines."""
    return [line for line in pactl("list", "source-outputs", "short").splitlines() if line]


# ---- GTK dialogs, answered as a user would ----

def have_xdotool():
    return shutil.which("xdotool") is not None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)


def windows_titled(title):
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(title)).stdout.split()


def focus_window_titled(title, timeout=TIMEOUT):
    """The visible window with this title, once it is there; focused for typing."""
    window = wait_for(lambda: windows_titled(title)[-1:], "a window titled %r" % title,
                      timeout)[0]
    if xdotool("windowactivate", "--sync", window).returncode != 0:
        xdotool("windowfocus", "--sync", window)
    return window


def key(*keys):
    xdotool("key", "--clearmodifiers", *keys)


def type_text(text):
    xdotool("type", "--delay", "15", text)


def choose_folder_in_dialog(folder):
    focus_window_titled(FOLDER_TITLE)
    key("ctrl+l")
    type_text(folder + "/")
    key("Return")


def cancel_dialog(title):
    focus_window_titled(title)
    key("Escape")


def answer_permission(allow=True):
    """Answers the shell's permission question; its default button blocks."""
    focus_window_titled(PERMISSION_TITLE)
    if allow:
        # The buttons read "Bloquear" (focused, the default) then "Permitir".
        key("Tab")
        key("space")
    else:
        key("Escape")


def fake_program(folder, name, log):
    """An executable `name` in `folder` that writes its arguments, one a line, to `log`."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.tmp' && mv '%s.tmp' '%s'\n"
                % (log, log, log))
    os.chmod(path, 0o755)
    return path


def read_when_written(path, timeout=TIMEOUT):
    def read():
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return None
    return wait_for(read, "the file %s" % path, timeout)


def sample_meter(session, count, interval=0.03):
    """`count` readings of the meter, a little apart."""
    readings = []
    for _ in range(count):
        readings.append(meter(session))
        time.sleep(interval)
    return readings
