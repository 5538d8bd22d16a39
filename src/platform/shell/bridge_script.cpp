#include "platform/shell/bridge_script.hpp"

#include "json/json_writer.hpp"

namespace trelvanix::platform::shell {

namespace {

// Calls go out as one JSON text; the answer comes back as {"ok": value} or
// {"err": text}, so a refusal rejects with the plain text. The page's own
// world has no way to the native side: a call is handed to the relay of the
// shell's isolated world as an event on the top document, which no frame of
// another origin can reach.
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__TRELVANIX_INTERNALS__) return;
  const callbacks = new Map();
  let nextCallback = 1;
  const pending = new Map();
  let nextCall = 1;
  const label = __LABEL__;
  const doc = document;
  doc.addEventListener('__CALL_EVENT__:reply', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(text.slice(cut + 1));
  });
  const post = (message) => new Promise((resolve) => {
    const id = nextCall++;
    pending.set(id, resolve);
    doc.dispatchEvent(new CustomEvent('__CALL_EVENT__', { detail: id + '\n' + message }));
  });
  const internals = {
    metadata: { currentWindow: { label }, currentWebview: { label } },
    invoke(cmd, args = {}) {
      let message;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const view = args instanceof ArrayBuffer ? new Uint8Array(args)
              : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          message = JSON.stringify({ cmd, bytes: Array.from(view) });
        } else {
          message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
        }
      } catch (error) {
        return Promise.reject(String(error));
      }
      return post(message).then((reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
        return answer.ok;
      });
    },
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
})();
)JS";

// Runs in the shell's isolated world of every frame: the one way to the
// native handler. Ahead of each call it names the frame's own document,
// whether that is the window's top document, and how many frames of the page
// share the top document's origin and hold anything (each of those could
// reach its bridge).
// The page's scripts cannot change any of it from their world.
constexpr std::string_view kRelay = R"JS((() => {
  const handler = window.webkit.messageHandlers.__PAGE_HANDLER__;
  const doc = document;
  const main = window.top === window;
  const ownFrames = () => {
    let count = 0;
    const visit = (w, depth) => {
      for (let i = 0; i < w.length; ++i) {
        const child = w[i];
        try {
          // A frame left empty (its load refused by the content policy) runs nothing.
          const d = child.document;
          const empty = child.location.href === 'about:blank' && !!d &&
              !d.querySelector('script, iframe, frame, object, embed') &&
              !(d.body && d.body.childNodes.length);
          if (!empty) ++count;
        } catch (e) { /* another origin */ }
        if (depth < 64) visit(child, depth + 1);
      }
    };
    try { visit(window, 0); } catch (e) { return -1; }
    return count;
  };
  doc.addEventListener('__CALL_EVENT__', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    const id = text.slice(0, cut);
    const frame = (main ? 'main ' : 'frame ') + (main ? ownFrames() : 0);
    handler.postMessage(location.href + '\n' + frame + '\n' + text.slice(cut + 1)).then((reply) => {
      doc.dispatchEvent(new CustomEvent('__CALL_EVENT__:reply', { detail: id + '\n' + reply }));
    });
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string label;
  json::append_json_string(label, window_label);
  std::string script(kBridgeScript);
  replace_all(script, "__CALL_EVENT__", kCallEvent);
  script.replace(script.find("__LABEL__"), 9, label);
  return script;
}

std::string bridge_relay_script() {
  std::string script(kRelay);
  replace_all(script, "__PAGE_HANDLER__", kPageMessageHandler);
  replace_all(script, "__CALL_EVENT__", kCallEvent);
  return script;
}

}  // namespace trelvanix::platform::shell
