"""Drives build/trelvanix-console: JSON calls in, one JSON answer or event per line out."""
import json
import os
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("TRELVANIX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
CONSOLE = os.path.join(BUILD, "trelvanix-console")
# The same without a window mode, so without the toolkit's and web engine's
# libraries: what the benchmarks weigh against other recorders.
HEADLESS_CONSOLE = os.path.join(BUILD, "trelvanix-console-headless")


def private_home():
    """A temporary HOME with nothing from the real user's environment."""
    home = tempfile.mkdtemp(prefix="trelvanix-desktop-")
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"):
        env.pop(name, None)
    env["HOME"] = home
    return home, env


def wait_for_first_fragment(home, timeout=60):
    """Until the running recording of this HOME has a fragment on the disk, so
    at least one frame: a stop that comes before the first tick records
    nothing, and a loaded machine may take its time to that tick."""
    folder = os.path.join(home, "Videos", "Trelvanix")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if name.endswith(".partial.mp4"):
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        if b"moof" in f.read():
                            return
                except OSError:
                    pass
        time.sleep(0.05)
    raise AssertionError("no fragment of the recording in %s after %s s" % (folder, timeout))


class Console:
    """A running console; call() sends one command and waits for its answer."""

    def __init__(self, env=None, args=(), program=None):
        self.proc = subprocess.Popen([program or CONSOLE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.next_id = 1
        self.answers = {}
        self.arrivals = {}  # call id -> time.monotonic() when its answer was read
        self.events = []
        self.cv = threading.Condition()
        self.send_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.cv:
                if "event" in message:
                    self.events.append(message)
                else:
                    key = json.dumps(message.get("id"))
                    self.answers[key] = message
                    self.arrivals[key] = time.monotonic()
                self.cv.notify_all()

    def send(self, cmd, args=None, raw=None):
        """Sends a call without waiting; returns its id. Safe from several threads."""
        with self.send_lock:
            call_id = self.next_id
            self.next_id += 1
            if raw is not None:
                line = raw
            else:
                message = {"id": call_id, "cmd": cmd}
                if args is not None:
                    message["args"] = args
                line = json.dumps(message)
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        return call_id

    def answered(self, call_id):
        """Whether the call's answer has arrived (without taking it)."""
        with self.cv:
            return json.dumps(call_id) in self.answers

    def arrived_at(self, call_id):
        """time.monotonic() at which the answer of a call was read."""
        with self.cv:
            return self.arrivals[json.dumps(call_id)]

    def wait(self, call_id, timeout=60):
        key = json.dumps(call_id)
        with self.cv:
            if not self.cv.wait_for(lambda: key in self.answers, timeout=timeout):
                raise TimeoutError(f"no answer for call {call_id}")
            return self.answers.pop(key)

    def call(self, cmd, args=None, timeout=60):
        return self.wait(self.send(cmd, args), timeout)

    def wait_event(self, name, timeout=60):
        with self.cv:
            found = lambda: next((e for e in self.events if e["event"] == name), None)
            if not self.cv.wait_for(lambda: found() is not None, timeout=timeout):
                raise TimeoutError(f"no event {name}")
            event = found()
            self.events.remove(event)
            return event

    def wait_for_main_window(self, display):
        """Waits until the console shows its main window (as the program does,
        with a display): without a window manager it is mapped above whatever is
        already there, so windows that must stay in view are made after it."""
        return display.wait_for_shown_window_of(self.proc.pid)

    def close(self, timeout=120):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(timeout=5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe and not self.reader.is_alive():
                pipe.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
