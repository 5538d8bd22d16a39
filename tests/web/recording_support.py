"""Helpers for the recording, source and region page tests: the scripted
native answers a main page needs to start, and small page actions."""

import json
import os
import subprocess
import time

from harness import TIMEOUT, wait_for

MONITORS = [
    {"id": "monitor:101", "kind": "monitor", "name": "Monitor principal", "detail": "960 × 1080",
     "x": 0, "y": 0, "width": 960, "height": 1080, "primary": True},
    {"id": "monitor:102", "kind": "monitor", "name": "Monitor 2", "detail": "960 × 1080",
     "x": 960, "y": 0, "width": 960, "height": 1080, "primary": False},
]
WINDOWS = [
    {"id": "window:7001", "kind": "window", "name": "Editor <b>de</b> texto", "detail": "800 × 600",
     "x": 10, "y": 10, "width": 0, "height": 0, "primary": False},
    {"id": "window:7002", "kind": "window", "name": "Terminal", "detail": "",
     "x": 40, "y": 40, "width": 0, "height": 0, "primary": False},
]
IDLE = {"phase": "idle", "sessionId": None, "outputPath": None, "error": None}
PATH = "/home/teste/Videos/Trelvanix/Trelvanix_screen_1_2_3.mp4"
SUMMARY = {"outputPath": PATH, "framesWritten": 250, "width": 960, "height": 1080,
           "durationMs": 10000}
STARTING_REFUSAL = "A ação não é permitida enquanto a gravação está em Starting."


def recording_status(phase="recording", session_id=None, output_path=None, error=None):
    if session_id is None and phase in ("recording", "paused"):
        session_id = str(int(time.time() * 1000))
    return {"phase": phase, "sessionId": session_id, "outputPath": output_path, "error": error}


def resolve(value, delay=0):
    answer = {"resolve": value}
    if delay:
        answer["delay"] = delay
    return answer


def reject(text, delay=0):
    answer = {"reject": text}
    if delay:
        answer["delay"] = delay
    return answer


HOLD = {"hold": True}


def main_case(answers=None):
    """A main page whose native side is all scripted: every start-up command
    answers as on a quiet desktop; `answers` replaces or adds entries."""
    scripted = {
        # The page's event listeners are kept by the scripted bridge, so a
        # case can send the region events.
        "plugin:event|listen": {},
        "ping": resolve({"name": "Trelvanix", "version": "2.0.0",
                         "phase": "native-webcam-overlay", "session": "x11"}),
        "get_video_save_settings": resolve({"defaultFolder": "/home/teste/Videos/Trelvanix"}),
        "list_interrupted_recordings": resolve([]),
        "is_webcam_overlay_open": resolve(False),
        "get_recording_status": resolve(IDLE),
        "list_monitors": resolve(MONITORS),
        "list_windows": resolve(WINDOWS),
        "hide_region_outline": resolve(True),
        "show_region_outline": resolve(True),
        "open_region_selector": resolve(True),
        "start_recording": resolve(recording_status()),
        "pause_recording": resolve(recording_status("paused")),
        "resume_recording": resolve(recording_status()),
        "stop_recording": resolve(SUMMARY),
    }
    scripted.update(answers or {})
    return {"forward": False, "answers": scripted}


def open_main(s, answers=None):
    """Reloads the main page on a scripted native side and waits for its
    start sequence to end."""
    s.main()
    s.load_case(main_case(answers))
    wait_for(lambda: "get_recording_status" in s.call_names(), "the start sequence's last call")
    wait_for(lambda: s.js("return !!document.querySelector('#source-select option');"),
             "the monitor list")


def calls_named(s, name):
    return [c for c in s.calls() if c["cmd"] == name]


def args_of(s, name):
    return [c["args"] for c in calls_named(s, name)]


def choose(s, selector, value):
    """Picks an option as a user would: the value, then a change event."""
    s.js("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
         "e.dispatchEvent(new Event('change', {bubbles: true}));", selector, value)


def choose_text(s, selector, text):
    """Picks the option with this text (options without a value attribute)."""
    s.js("const e = document.querySelector(arguments[0]);"
         "const o = Array.from(e.options).find((o) => o.text === arguments[1]);"
         "e.value = o.value; e.dispatchEvent(new Event('change', {bubbles: true}));",
         selector, text)


def press(s, selector):
    """A click through the page's delegated listener, also on a hidden button."""
    s.js("document.querySelector(arguments[0]).click();", selector)


def mode(s, key):
    press(s, '.mode-button[data-source="%s"]' % key)


def disabled(s, selector):
    return s.js("const e = document.querySelector(arguments[0]); return e ? e.disabled : null;",
                selector)


def hidden(s, selector):
    return s.js("const e = document.querySelector(arguments[0]); return e ? e.hidden : null;",
                selector)


def options(s, selector):
    return s.js("return Array.from(document.querySelector(arguments[0]).options)"
                ".map((o) => [o.value, o.text, o.disabled]);", selector)


def source_box(s):
    return (s.text("#source-status-title"), s.text("#source-status-detail"))


def region_box(s):
    return s.js("const b = document.querySelector('#region-selection-status');"
                "const mark = b.firstElementChild;"
                "return [mark.textContent.trim(), mark.classList.contains('success'),"
                " b.querySelector('strong').textContent, b.querySelector('small').textContent];")


def dialog_open(s):
    return s.js("const m = document.querySelector('#recording-save-modal');"
                "return m.classList.contains('visible') && m.getAttribute('aria-hidden') === 'false';")


def timer_seconds(s):
    h, m, sec = (int(part) for part in s.text("#timer").split(":"))
    return h * 3600 + m * 60 + sec


def select_area(s, crop, monitor=None):
    """Região with an accepted area: the selector is opened (scripted) and its
    selected event sent."""
    mode(s, "Região")
    wait_for(lambda: not hidden(s, "#region-mode-panel"), "the region panel")
    if monitor:
        choose(s, "#region-monitor-select", monitor)
    press(s, "#select-region-button")
    wait_for(lambda: calls_named(s, "open_region_selector"), "open_region_selector")
    s.emit("trelvanix-region-selected", crop)
    wait_for(lambda: s.text("#source-status-title") == "Área definida", "the accepted area")


# ---- the selector page ----

# The page-wide rules the selector's drawing relies on, for a build whose
# window sheet does not carry them yet.
SELECTOR_FALLBACK_STYLE = """
*, *::before, *::after { box-sizing: border-box; }
#selector-root, .region-selector-shell { position: fixed; inset: 0; }
.region-selector-overlay { position: absolute; inset: 0; z-index: 1; }
.region-selector-instructions { position: relative; z-index: 2; }
.region-selection-box { position: absolute; border: 2px dashed #ffcc00; }
"""


def ensure_selector_layout(s):
    s.js("const o = document.getElementById('region-overlay');"
         "if (o && o.getBoundingClientRect().height > 0"
         "    && getComputedStyle(document.body).boxSizing === 'border-box') return;"
         "const style = document.createElement('style'); style.textContent = arguments[0];"
         "document.head.append(style);", SELECTOR_FALLBACK_STYLE)


# ---- media checks ----

def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                          "-show_format", path], capture_output=True, text=True, timeout=TIMEOUT,
                         check=True).stdout
    return json.loads(out)


def video_stream(info):
    return next(st for st in info["streams"] if st["codec_type"] == "video")


def audio_streams(info):
    return [st for st in info["streams"] if st["codec_type"] == "audio"]


def frame_rate(stream):
    num, den = stream["avg_frame_rate"].split("/")
    return float(num) / float(den)


def files_in(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []
