#!/usr/bin/env python3
"""What the main page's looks cost the web engine while a recording runs.

Run on the virtual desktop (not part of ctest; it reports and never fails):

    bash scripts/with-desktop.sh --wm /usr/bin/python3 bench/page_cpu.py \\
        [--build build] [--seconds 10] [--size 1440x900]

It starts build/trelvanix-webpage (the application as the program builds it,
main window included), starts a real recording of the first monitor through
the page's own bridge, and measures the CPU seconds (user + system) of the
web process per wall-clock second over two phases of the same recording:

  idle page       the page as it rests (no data-state on the body)
  recording page  data-state "recording" on the body (both dots pulse) and
                  the dock's timer text changing once a second, as it does
                  during a recording
  still dots      the recording page with the two dots' pulse paused: what
                  the recording page costs besides the animation
  idle again      the resting page once more, after the recording looks

There is no GPU here: the engine draws the blurs of the top bar and the dock,
the shadows and the pulse on the CPU, so the difference between the phases is
what the recording look costs. Each phase waits one second before it counts,
so the switch itself is left out.
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            child = int(path.split("/")[2])
            found.append(child)
            found.extend(children(child))
    return found


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Webpage:
    def __init__(self, tool, env):
        self.proc = subprocess.Popen([tool], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        first = json.loads(self.proc.stdout.readline())
        if first != {"ready": True}:
            raise SystemExit("page tool did not start: %s" % first)
        self.next_id = 0

    def request(self, **fields):
        self.next_id += 1
        fields["id"] = self.next_id
        self.proc.stdin.write(json.dumps(fields) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "err" in answer:
            raise SystemExit("page script failed: %s" % answer["err"])
        return answer["ok"]

    def js(self, body):
        return self.request(js=body, window="main")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def bridge_module(build):
    for path in glob.glob(os.path.join(build, "web", "dist", "assets", "event-*.js")):
        with open(path, encoding="utf-8") as f:
            if "as invoke" in f.read():
                return "/assets/" + os.path.basename(path)
    raise SystemExit("no bridge module in " + build)


INVOKE = ("const bridge = await import(%s);"
          "try { return {ok: await bridge.invoke(%s, %s)}; } catch (e) { return {err: String(e)}; }")

# Puts the page into one of the two looks. The timer text changes as the
# recording page's own timer would.
LOOK = """
clearInterval(window.__benchTimer);
for (const dot of document.querySelectorAll('.app-status-dot, .dock-record-dot')) {
  dot.style.animationPlayState = %s ? 'paused' : '';
}
const body = document.body;
if (%s) {
  body.dataset.state = 'recording';
  const timer = document.getElementById('timer');
  let seconds = 0;
  window.__benchTimer = setInterval(() => {
    seconds += 1;
    if (timer) timer.textContent = '00:00:' + String(seconds %% 60).padStart(2, '0');
  }, 1000);
} else {
  delete body.dataset.state;
}
return true;
"""


def measure(web_pids, seconds):
    time.sleep(1.0)
    start_cpu = sum(cpu_seconds(p) for p in web_pids)
    start = time.monotonic()
    time.sleep(seconds)
    used = sum(cpu_seconds(p) for p in web_pids) - start_cpu
    return used / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--size", default="1440x900", help="inner size of the main window")
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs an X display: run it under scripts/with-desktop.sh")
    build = os.path.abspath(options.build)
    width, height = (int(v) for v in options.size.split("x"))

    home = tempfile.mkdtemp(prefix="trelvanix-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    page = Webpage(os.path.join(build, "trelvanix-webpage"), env)
    module = json.dumps(bridge_module(build))

    def invoke(cmd, args=None):
        answer = page.js(INVOKE % (module, json.dumps(cmd), json.dumps(args or {})))
        if "err" in answer:
            raise SystemExit("%s refused: %s" % (cmd, answer["err"]))
        return answer["ok"]

    try:
        wait_for(lambda: page.js("return document.readyState === 'complete'"
                                 " && !!document.querySelector('.app-shell')"), "the main page")
        # The window manager may have fitted the window to one monitor.
        if page.js("return [innerWidth, innerHeight];") != [width, height] and shutil.which("xdotool"):
            subprocess.run(["xdotool", "search", "--name", "^Trelvanix 2.0$", "windowsize", "--sync",
                            str(width), str(height)], capture_output=True, timeout=30)
            time.sleep(1.0)
        web_pids = wait_for(lambda: [p for p in children(page.proc.pid)
                                     if command_name(p).startswith("WebKitWebProces")],
                            "the web process")
        inner = page.js("return [innerWidth, innerHeight];")
        monitor = invoke("list_monitors")[0]
        invoke("start_recording", {"sourceKind": "monitor", "sourceId": monitor["id"],
                                   "includeMicrophone": False, "includeSystemAudio": False,
                                   "qualityProfile": "720-30", "crop": None})
        try:
            # Let the page's start-up calls and first paints finish first.
            time.sleep(3.0)
            phases = []
            for name, recording, still in (("idle page", False, False), ("recording page", True, False),
                                           ("still dots", True, True), ("idle again", False, False)):
                page.js(LOOK % (json.dumps(still), json.dumps(recording)))
                phases.append((name, measure(web_pids, options.seconds)))
            page.js(LOOK % ("false", "false"))
        finally:
            summary = invoke("stop_recording")
            invoke("discard_recording", {"sourcePath": summary["outputPath"]})
    finally:
        page.stop()
        shutil.rmtree(home, ignore_errors=True)

    print("main page %dx%d, %d web process(es), %.0f s per phase, recording monitor %s"
          % (inner[0], inner[1], len(web_pids), options.seconds, monitor["id"]))
    print("%-16s %8s" % ("page", "cpu/s"))
    for name, value in phases:
        print("%-16s %8.3f" % (name, value))
    print("%-16s %8.3f" % ("pulse costs", phases[1][1] - phases[2][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
