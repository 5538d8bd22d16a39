// Page tests: added by the program in --automation mode to every page at
// document start, before the shell's own bridge. It does nothing unless the
// page's sessionStorage holds a case under "trelvanix.test.case" (the harness
// writes it and reloads), so a window without a case keeps the real bridge.
//
// A case: {
//   bridge: "scripted" (default) | "absent" (no bridge at all: outside the shell),
//   forward: true|false   unscripted calls go to the real native side (default
//                         true) or reject with "scripted bridge: <cmd> not scripted",
//   answers: { "<cmd>" or "<cmd>:<event>": answer or [answer, ...] },
// }
// An answer: {resolve: value} | {reject: text} | {forward: true} | {hold: true},
// each with an optional delay (ms). A list is used in order, its last answer
// staying for every later call. A held call waits for __trelvanixTest.settle.
(() => {
  // The page's console, for tests (WebKitWebDriver has no log endpoint).
  const consoleLines = [];
  window.__trelvanixConsole = consoleLines;
  const show = (value) => {
    if (value instanceof Error) return value.message;
    if (typeof value === 'string') return value;
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  };
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      consoleLines.push({ level, text: args.map(show).join(' ') });
      original(...args);
    };
  }

  let text;
  try {
    text = window.sessionStorage.getItem('trelvanix.test.case');
  } catch {
    return;
  }
  // Which case this load took, so a test can tell a fresh page from the last.
  window.__trelvanixLoadedCase = text || '';
  if (!text) return;
  const testCase = JSON.parse(text);

  // The shell's bridge script runs right after this one and defines its
  // object on window. That definition is taken over: the case's bridge takes
  // its place and forwards to it, whatever way it reaches the native side.
  const absent = testCase.bridge === 'absent';
  const defineProperty = Object.defineProperty;
  let real = null;
  let installed = false;
  let scripted = null;
  const install = () => {
    if (installed) return;
    installed = true;
    if (absent) return; // outside the shell: no bridge at all
    defineProperty(window, '__TRELVANIX_INTERNALS__', { value: scripted });
    defineProperty(window, 'isTrelvanix', { value: true });
  };
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === '__TRELVANIX_INTERNALS__') {
      real = descriptor ? descriptor.value : null;
      window.__trelvanixRealBridgeHidden = true;
      install();
      return target;
    }
    if (target === window && key === 'isTrelvanix') return target;
    return defineProperty(target, key, descriptor);
  };
  // Page scripts run once parsing is done; the shell's bridge has run by then.
  document.addEventListener('readystatechange', () => {
    Object.defineProperty = defineProperty;
    install();
  }, { once: true });
  if (absent) {
    // Counts any call that would still reach the shell's relay.
    window.__trelvanixNativeMessages = 0;
    document.addEventListener('trelvanix:call', () => {
      window.__trelvanixNativeMessages += 1;
    }, true);
    window.__trelvanixNativeWrapped = true;
    return;
  }

  const label = testCase.label || 'main';
  const answers = testCase.answers || {};
  const used = {};
  const calls = [];
  const held = new Map();
  const callbacks = new Map();
  const listeners = [];
  let nextCallback = 1;
  let nextListener = 1;

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function forwardCall(cmd, args) {
    if (!real) return Promise.reject(`scripted bridge: no native side for ${cmd}`);
    return real.invoke(cmd, args);
  }

  function answerFor(cmd, args) {
    const keys = [];
    if (args && typeof args.event === 'string') keys.push(`${cmd}:${args.event}`);
    keys.push(cmd);
    for (const key of keys) {
      const entry = answers[key];
      if (entry === undefined) continue;
      if (!Array.isArray(entry)) return entry;
      const index = used[key] || 0;
      used[key] = index + 1;
      return entry[Math.min(index, entry.length - 1)];
    }
    if (testCase.forward !== false) return { forward: true };
    // Listening needs no native side of its own.
    if (cmd === 'plugin:event|listen') return {};
    if (cmd === 'plugin:event|unlisten') return { resolve: null };
    return { reject: `scripted bridge: ${cmd} not scripted` };
  }

  function settleWith(record, answer, cmd, args, resolve, reject) {
    const finish = () => {
      if (answer.hold) {
        held.set(record.index, { resolve, reject, cmd, args, record });
        return;
      }
      let result;
      if (answer.forward) {
        result = forwardCall(cmd, args);
      } else if (Object.prototype.hasOwnProperty.call(answer, 'reject')) {
        result = Promise.reject(answer.reject);
      } else {
        result = Promise.resolve(clone(answer.resolve === undefined ? null : answer.resolve));
      }
      result.then(
        (value) => {
          record.outcome = { resolved: clone(value) };
          resolve(value);
        },
        (error) => {
          record.outcome = { rejected: String(error) };
          reject(error);
        });
    };
    if (answer.delay > 0) setTimeout(finish, answer.delay);
    else finish();
  }

  function invoke(cmd, args = {}) {
    const copy = clone(args === undefined ? {} : args);
    const record = { index: calls.length, cmd, args: copy, at: performance.now(), outcome: null };
    calls.push(record);
    let answer = answerFor(cmd, copy);
    if (cmd === 'plugin:event|listen' && !answer.hold &&
        !Object.prototype.hasOwnProperty.call(answer, 'reject')) {
      // Keep the listener so the test can send the event; forwarded too when
      // the real side answers, so native events still arrive.
      const id = nextListener++;
      listeners.push({ event: copy.event, handler: copy.handler, id });
      if (!answer.forward && !Object.prototype.hasOwnProperty.call(answer, 'resolve')) {
        answer = { ...answer, resolve: id };
      }
    }
    // Forwarded as the page passed them (byte payloads included).
    const original = args === undefined ? {} : args;
    return new Promise((resolve, reject) =>
      settleWith(record, answer, cmd, original, resolve, reject));
  }

  const internals = {
    metadata: { currentWindow: { label }, currentWebview: { label } },
    invoke,
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      const fn = callbacks.get(id);
      if (fn) fn(data);
    },
  };
  scripted = Object.freeze(internals);

  // What the test reaches through execute_script.
  window.__trelvanixTest = {
    calls,
    // Command names in call order, without the shell's built-in operations
    // unless asked.
    names(withBuiltIns = false) {
      return calls.filter((c) => withBuiltIns || !c.cmd.startsWith('plugin:')).map((c) => c.cmd);
    },
    // Replaces the answer of a command for the calls still to come.
    script(key, answer) {
      answers[key] = answer;
      delete used[key];
    },
    // Settles a held call (by its index in calls) with an answer.
    settle(index, answer) {
      const pending = held.get(index);
      if (!pending) return false;
      held.delete(index);
      settleWith(pending.record, { ...answer, hold: false }, pending.cmd, pending.args,
                 pending.resolve, pending.reject);
      return true;
    },
    held() {
      return Array.from(held.keys());
    },
    // Sends an event to the page's listeners of that name, as the shell would.
    emit(event, payload) {
      let count = 0;
      for (const l of listeners) {
        if (l.event !== event) continue;
        internals.runCallback(l.handler, { event, id: l.id, payload: clone(payload) });
        count += 1;
      }
      return count;
    },
    listeners() {
      return listeners.map((l) => l.event);
    },
  };
})();
