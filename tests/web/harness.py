"""Page tests in the program's own web engine.

A Session starts WebKitWebDriver on a free port, which starts
`build/trelvanix --automation`; every window of the program is then a window
handle with its page's title. Each session runs with a private HOME and XDG
folders (a Profile), so stored preferences and recordings stay apart; a
profile can be kept across a restart of the program.

The scripted bridge (scripted_bridge.js, added by the program to every page in
automation mode) replaces the shell's bridge for a case written to the page's
sessionStorage before a reload: `session.load_case({...})`. It records every
call, answers or rejects as scripted, with delays or held until settled, and
sends events to the page's listeners. Unscripted calls go to the real native
side unless the case says `forward: False`.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("TRELVANIX_BUILD", os.path.join(ROOT, "build")))
PROGRAM = os.path.join(BUILD, "trelvanix")
DRIVER = "/usr/bin/WebKitWebDriver"
BRIDGE_SCRIPT = os.path.join(HERE, "scripted_bridge.js")
ARTEFACTS = os.path.join(BUILD, "test-artefacts", "web")
CASE_KEY = "trelvanix.test.case"

MAIN_TITLE = "Trelvanix 2.0"
WEBCAM_TITLE = "Webcam Trelvanix"
SELECTOR_TITLE = "Selecionar área - Trelvanix"

# Generous: a loaded 2-core machine starts a web engine slowly. Every wait
# ends as soon as its condition holds.
TIMEOUT = 60
# A WebDriver command that gets no answer in this time fails its test instead
# of hanging the run; it must outlast the longest script wait (TIMEOUT).
COMMAND_TIMEOUT = 2 * TIMEOUT


def have_selenium():
    try:
        import selenium  # noqa: F401
        return True
    except ImportError:
        return False


def can_run():
    """Why page tests cannot run here, or None."""
    if not os.environ.get("DISPLAY"):
        return "no X display (run under scripts/with-desktop.sh)"
    if not os.path.exists(PROGRAM):
        return "program not built: %s" % PROGRAM
    if not os.path.exists(DRIVER):
        return "WebKitWebDriver is not installed"
    if not have_selenium():
        return "selenium is not installed for this python"
    return None


def skip_unless_runnable(cls):
    reason = can_run()
    return unittest.skip(reason)(cls) if reason else cls


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout=TIMEOUT, interval=0.05):
    """condition() until it answers something true; fails naming `what` (a
    text, or a function that describes the state at the time-out)."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except AssertionError:
            raise
        except Exception as error:  # the page may be reloading
            last_error = error
        if time.monotonic() > deadline:
            detail = " (last error: %s)" % last_error if last_error else ""
            if callable(what):
                try:
                    what = what()
                except Exception as error:  # noqa: BLE001 - the description only
                    what = "(no description: %s)" % error
            raise AssertionError("timed out after %ss waiting for %s%s" % (timeout, what, detail))
        time.sleep(interval)


class Profile:
    """A private HOME with its own XDG folders; removed by remove()."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="trelvanix-web-")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.cache = os.path.join(self.home, ".cache")
        for path in (self.config, self.data, self.cache):
            os.makedirs(path, exist_ok=True)

    @property
    def videos(self):
        """The program's recordings folder in this profile."""
        return os.path.join(self.home, "Videos", "Trelvanix")

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("XDG_VIDEOS_DIR", "XDG_STATE_HOME", "GTK_THEME"):
            env.pop(name, None)
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   XDG_CACHE_HOME=self.cache, TRELVANIX_AUTOMATION_SCRIPT=BRIDGE_SCRIPT,
                   # No accessibility bus on the virtual desktop.
                   NO_AT_BRIDGE="1")
        if extra:
            env.update(extra)
        return env

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Session:
    """One WebDriver session on one run of the program."""

    def __init__(self, profile=None, env=None, args=("--automation",)):
        self.profile = profile or Profile()
        self.args = list(args)
        self.session_made = False
        self.extra_env = dict(env or {})
        self.driver = None
        self.service = None
        self.log_path = None

    # ---- start and stop ----

    def start(self):
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        from selenium.webdriver.webkitgtk.options import Options

        RemoteConnection.set_timeout(COMMAND_TIMEOUT)

        os.makedirs(ARTEFACTS, exist_ok=True)
        self.log_path = os.path.join(self.profile.home, "webdriver.log")
        # Another test may take the free port first: then try another one.
        for attempt in range(3):
            port = free_port()
            with open(self.log_path, "ab") as log:
                self.service = subprocess.Popen(
                    [DRIVER, "--host=127.0.0.1", "--port=%d" % port], stdout=log,
                    stderr=subprocess.STDOUT, env=self.profile.env(self.extra_env))
            url = "http://127.0.0.1:%d" % port
            try:
                wait_for(lambda: self._driver_ready(url), "WebKitWebDriver on port %d" % port)
                break
            except AssertionError:
                self._stop_service()
                if attempt == 2:
                    raise
        options = Options()
        options.binary_location = PROGRAM
        for arg in self.args:
            options.add_argument(arg)
        # The program names itself so to the driver (not MiniBrowser).
        options.set_capability("browserName", "Trelvanix")
        try:
            with warnings.catch_warnings():
                # Selenium's WebKitGTK defaults still carry the old "platform" key.
                warnings.filterwarnings("ignore", "platform is not a w3c capability")
                self.driver = webdriver.Remote(command_executor=url, options=options)
        except Exception:
            self._stop_service()
            raise
        self.driver.set_script_timeout(TIMEOUT)
        self.switch_to(MAIN_TITLE)
        # The title is there as soon as the head is read; the markup comes
        # with the page's script.
        wait_for(lambda: self.js("return document.readyState === 'complete';"),
                 "the main page loaded")
        return self

    def _driver_ready(self, url):
        if self.service.poll() is not None:
            raise AssertionError("WebKitWebDriver ended: %s" % self.driver_log())
        try:
            with urllib.request.urlopen(url + "/status", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def driver_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def runtime_log(self):
        """The program's runtime log as it stands ("" before it exists)."""
        path = os.path.join(self.profile.data, "Trelvanix", "trelvanix-runtime.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def alive(self):
        """The WebDriver session still answers."""
        if self.driver is None:
            return False
        try:
            self.driver.window_handles
            return True
        except Exception:
            return False

    def stop(self, keep_profile=False):
        self.session_made = self.driver is not None
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        self._stop_service()
        if not keep_profile:
            self.profile.remove()

    def _children(self):
        """The processes the driver started (the program)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.service.pid and fields[0] != "Z":
                found.append(int(entry))
        return found

    def _stop_service(self):
        if self.service is None:
            return
        # The program ends by itself once its session's window closes (give it
        # the time to write its storage); one the driver could not hand a
        # session to is still running.
        if self.session_made:
            try:
                wait_for(lambda: not self._children(), "the program to end", timeout=20)
            except AssertionError:
                pass
        for pid in self._children():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        self.service = None

    def restart(self, env=None):
        """Ends the program and starts it again on the same profile."""
        self.stop(keep_profile=True)
        if env is not None:
            self.extra_env = dict(env)
        return self.start()

    # ---- windows ----

    def switch_to(self, title, timeout=TIMEOUT):
        """Makes the window with this page title the current one."""
        driver = self.driver

        from selenium.common.exceptions import WebDriverException

        def find():
            # A window that is closing, or that the driver cannot read just
            # now, is passed over: it must not hide the others.
            failure = None
            for handle in driver.window_handles:
                try:
                    driver.switch_to.window(handle)
                    if driver.title == title:
                        return handle
                except WebDriverException as error:
                    failure = error
            if failure is not None:
                raise failure
            return None

        return wait_for(find, "a window titled %r" % title, timeout)

    def main(self):
        return self.switch_to(MAIN_TITLE)

    def titles(self):
        """The page titles of the program's windows (one closing is left out)."""
        from selenium.common.exceptions import NoSuchWindowException
        found = []
        current = self.driver.current_window_handle
        for handle in self.driver.window_handles:
            try:
                self.driver.switch_to.window(handle)
                found.append(self.driver.title)
            except NoSuchWindowException:
                pass
        self.driver.switch_to.window(current)
        return found

    # ---- pages ----

    def js(self, script, *args):
        try:
            return self.driver.execute_script(script, *args)
        except Exception:
            self.fail_if_lost()
            raise

    def fail_if_lost(self):
        """A session that is gone fails at once, with the program's log: a wait
        would only time out on it."""
        if not self.alive():
            raise AssertionError("the program's WebDriver session was lost; its log ends:\n%s"
                                 % self.driver_log())

    def js_async(self, body, *args):
        """Runs an async function body; its return value (awaited) is answered."""
        script = ("const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((v) => done({ok: v === undefined ? null : v}),"
                  " (e) => done({err: String(e && e.message || e)}));")
        try:
            answer = self.driver.execute_async_script(script, *args)
        except Exception:
            self.fail_if_lost()
            raise
        if "err" in answer:
            raise AssertionError("page script failed: %s" % answer["err"])
        return answer["ok"]

    def wait(self, script, what, timeout=TIMEOUT, *args):
        """Waits until the page expression (a function body's return) is true."""
        return wait_for(lambda: self.js(script, *args), what, timeout)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;", selector)

    def _when_interactable(self, selector, action, what):
        """Runs action(element) once the element takes it (a styled page
        slides and fades its panels in)."""
        from selenium.common.exceptions import (ElementClickInterceptedException,
                                                ElementNotInteractableException)
        from selenium.webdriver.common.by import By

        # A panel that still slides moves its controls away from where the
        # driver aims; a user clicks what stands still.
        still = ("const [e, done] = arguments;"
                 "const at = () => { const r = e.getBoundingClientRect();"
                 " return [r.x, r.y, r.width, r.height].join(); };"
                 "const first = at();"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(at() === first)));"
                 # A view that draws no frames (hidden) has nothing moving either.
                 "setTimeout(() => done(at() === first), 500);")

        def attempt():
            element = self.driver.find_element(By.CSS_SELECTOR, selector)
            try:
                if not self.driver.execute_async_script(still, element):
                    return False
                action(element)
            except (ElementNotInteractableException, ElementClickInterceptedException):
                return False
            return True
        wait_for(attempt, "%s %s" % (what, selector))

    def click(self, selector):
        """A user's click on the element, once it can be clicked."""
        self._when_interactable(selector, lambda e: e.click(), "a click on")

    def choose(self, selector, value=None, text=None):
        """Chooses an option of a select as a user would."""
        from selenium.webdriver.support.ui import Select

        def pick(element):
            select = Select(element)
            if text is not None:
                select.select_by_visible_text(text)
            else:
                select.select_by_value(value)
        self._when_interactable(selector, pick, "a choice in")

    def status(self):
        """The main window's status message: (title, subtitle, top word)."""
        return (self.text("#record-title"), self.text("#record-subtitle"),
                self.text("#top-status-text"))

    def wait_status(self, title, timeout=TIMEOUT):
        return wait_for(lambda: self.status()[0] == title and self.status(),
                        "the status %r (now %r)" % (title, self.status()), timeout)

    def reload(self):
        self.driver.refresh()

    # ---- the scripted bridge ----

    def load_case(self, case=None):
        """Reloads the current window's page with the scripted bridge of this
        case (None: the real bridge again)."""
        text = "" if case is None else json.dumps(case)
        # The storage a reload reads may lag behind the write: the page is
        # loaded again until it took this case.
        for _ in range(5):
            if case is None:
                self.js("sessionStorage.removeItem(arguments[0]);", CASE_KEY)
            else:
                self.js("sessionStorage.setItem(arguments[0], arguments[1]);", CASE_KEY, text)
            self.js("window.__trelvanixLoadedCase = undefined;")
            self.reload()
            try:
                wait_for(lambda: self.js("return window.__trelvanixLoadedCase;") == text,
                         "the page with its case", timeout=10)
                return
            except AssertionError:
                continue
        raise AssertionError("the page never loaded with its case")

    def calls(self, with_built_ins=True):
        calls = self.js("return window.__trelvanixTest ? window.__trelvanixTest.calls : null;")
        if calls is None:
            raise AssertionError("the page has no scripted bridge")
        if with_built_ins:
            return calls
        return [c for c in calls if not c["cmd"].startswith("plugin:")]

    def call_names(self, with_built_ins=False):
        return [c["cmd"] for c in self.calls(with_built_ins)]

    def script_answer(self, key, answer):
        self.js("window.__trelvanixTest.script(arguments[0], arguments[1]);", key, answer)

    def settle(self, index, answer):
        if not self.js("return window.__trelvanixTest.settle(arguments[0], arguments[1]);",
                       index, answer):
            raise AssertionError("call %d is not held" % index)

    def emit(self, event, payload=None):
        """Sends an event to the page's listeners; answers how many got it."""
        return self.js("return window.__trelvanixTest.emit(arguments[0], arguments[1]);",
                       event, payload)

    def console(self, level=None):
        lines = self.js("return window.__trelvanixConsole || [];")
        return [l for l in lines if level is None or l["level"] == level]

    def wait_console(self, start, level=None, timeout=TIMEOUT):
        """The first console line beginning with `start`, once written."""
        def find():
            for line in self.console(level):
                if line["text"].startswith(start):
                    return line
            return None
        return wait_for(find, "a console line starting %r" % start, timeout)

    def source_function(self, module, name, *args):
        """Calls a pure function of a page source module (web/src/<module>,
        without imports) in the page's engine, with JSON arguments."""
        with open(os.path.join(ROOT, "web", "src", module), encoding="utf-8") as f:
            source = f.read()
        if "\nimport " in "\n" + source:
            raise AssertionError("%s imports other modules" % module)
        body = source.replace("export ", "") + "\nreturn %s(...arguments);" % name
        return self.js("return (function () {" + body + "}).apply(null, arguments);", *args)

    # ---- artefacts ----

    def screenshot(self, name):
        """The current page as PNG under the build's test artefacts. The
        engine takes a screenshot after the page's next paint, and a page
        drawn without GL compositing paints only what changed: a transparent
        dot changes each frame until the shot is taken, so a still page
        paints too (and looks the same)."""
        path = os.path.join(ARTEFACTS, name + ".png")
        self.js(SHOT_PAINTS, TIMEOUT * 1000)
        try:
            self.driver.save_screenshot(path)
        finally:
            self.js("window.__trelvanixShotPaints = false;")
        return path


# A transparent dot at the page's corner that changes each frame while
# __trelvanixShotPaints holds (at most the given milliseconds).
SHOT_PAINTS = """
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;' +
  'z-index:2147483647';
document.documentElement.appendChild(dot);
window.__trelvanixShotPaints = true;
const end = performance.now() + arguments[0];
let odd = false;
const step = () => {
  odd = !odd;
  dot.style.backgroundColor = odd ? 'rgba(0, 0, 0, 0)' : 'rgba(255, 255, 255, 0)';
  if (window.__trelvanixShotPaints && performance.now() < end) requestAnimationFrame(step);
  else dot.remove();
};
requestAnimationFrame(step);
"""


def desktop_screenshot(name):
    """The whole virtual screen (window frames included) as PNG."""
    os.makedirs(ARTEFACTS, exist_ok=True)
    path = os.path.join(ARTEFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=TIMEOUT,
                   capture_output=True)
    return path


class PageTest(unittest.TestCase):
    """One program and WebDriver session for every test of a class."""

    session_env = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(env=cls.session_env).start()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        if not self.session.alive():
            # A web process that ended takes its WebDriver session along: the
            # rest of the class gets a program of its own, and the log says why.
            sys.stderr.write("the program's session was lost; its log ends:\n%s\n"
                             % self.session.driver_log())
            self.session.stop()
            type(self).session = Session(env=self.session_env).start()
        self.s = self.session
        self.s.main()
