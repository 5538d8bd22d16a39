#include "platform/shell/bridge_script.hpp"

#include "lib/json_writer.hpp"

namespace trelvanix::platform::shell {

namespace {

// Calls go out as one JSON text; the answer comes back as {"ok": value} or
// {"err": text}, so a refusal rejects with the plain text.
constexpr std::string_view kScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.trelvanix;
  if (!handler || window.__TRELVANIX_INTERNALS__) return;
  const callbacks = new Map();
  let nextCallback = 1;
  const label = __LABEL__;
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
      return handler.postMessage(message).then((reply) => {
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

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string label;
  lib::append_json_string(label, window_label);
  std::string script(kScript);
  script.replace(script.find("__LABEL__"), 9, label);
  return script;
}

}  // namespace trelvanix::platform::shell
