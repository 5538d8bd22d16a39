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
  Object.defineProperty(window, '__trelvanixConsole', { value: consoleLines });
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
  if (!text) return;
  const testCase = JSON.parse(text);

  const native = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.trelvanix;

  if (testCase.bridge === 'absent') {
    // The shell's bridge script then fails to define its object: no bridge.
    Object.defineProperty(window, '__TRELVANIX_INTERNALS__', { value: undefined });
    // Counts any message that still reaches the native side.
    window.__trelvanixNativeMessages = 0;
    if (native) {
      const post = native.postMessage.bind(native);
      const counting = (message) => {
        window.__trelvanixNativeMessages += 1;
        return post(message);
      };
      try {
        native.postMessage = counting;
      } catch {
        // left unwrapped: __trelvanixNativeWrapped says so
      }
      window.__trelvanixNativeWrapped = native.postMessage === counting;
    }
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
    if (!native) return Promise.reject(`scripted bridge: no native side for ${cmd}`);
    return native.postMessage(JSON.stringify({ cmd, args })).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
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
    return new Promise((resolve, reject) => settleWith(record, answer, cmd, copy, resolve, reject));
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
  Object.defineProperty(window, '__TRELVANIX_INTERNALS__', { value: Object.freeze(internals) });
  Object.defineProperty(window, 'isTrelvanix', { value: true });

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
