"""How long the kernel kept threads waiting for a CPU (/proc/.../schedstat).

A loaded machine can keep the recorder from running at a moment that leaves no
trace in the file (before its first tick, while paused, before the stop it
waits for); the time it spent runnable but not running, and the time the X
server it waits on did, bound what such moments can cost a recording.
"""

import os


def _waited(stat_path):
    try:
        with open(stat_path) as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def _tasks(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def _comm(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def of_first_thread(pid, name):
    """Seconds the first thread of `pid` called `name` has waited. Threads it starts
    inherit its name (the encoder's): the first one made is the one named."""
    named = [int(tid) for tid in _tasks(pid)
             if _comm("/proc/%d/task/%s/comm" % (pid, tid)) == name]
    return _waited("/proc/%d/task/%d/schedstat" % (pid, min(named))) if named else 0.0


def of_process(pid):
    return sum(_waited("/proc/%d/task/%s/schedstat" % (pid, tid)) for tid in _tasks(pid))


def _parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def display_server():
    """The pid of the Xvfb that the virtual desktop around this process started, or None."""
    ancestors = set()
    pid = os.getpid()
    while pid > 1:
        ancestors.add(pid)
        pid = _parent(pid)
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _comm("/proc/%s/comm" % entry) == "Xvfb":
            if _parent(int(entry)) in ancestors:
                return int(entry)
    return None


class Recorder:
    """The waiting of a console's recorder thread and of the display server,
    from the moment this is made."""

    THREAD = "tvx-recorder"  # the recorder thread's name

    def __init__(self, console_pid):
        self.console_pid = console_pid
        self.server = display_server()
        self.server_at_start = of_process(self.server) if self.server else 0.0

    def waited(self):
        """Seconds waited so far: the recorder thread's whole life (it is new for
        each recording) and the display server's since this was made."""
        server = of_process(self.server) - self.server_at_start if self.server else 0.0
        return of_first_thread(self.console_pid, self.THREAD) + server
