/*
 * Carries calls from a window's pages to the program, and answers and events back. on_message
 * receives the text, handle_message parses it, and route_call works out the origin, asks the gate
 * and picks built_in_operation or the command handler. The AnswerChannel is moved along this path
 * and ends in a PageResponder, which replies on the main thread. deliver_event goes the other way
 * and runs script in the windows whose listeners asked for the event. The signal links hold a raw
 * pointer to the bridge, so it must outlive the connections attach() makes.
 */
#include "platform/shell/page_bridge.hpp"

#include <webkit2/webkit2.h>

#include "json/json_writer.hpp"
#include "platform/shell/asset_scheme.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/navigation_policy.hpp"

namespace trelvanix::platform::shell {

namespace {

// Runs f on the main thread through g_main_context_invoke (at once when the
// caller is the main thread).
void invoke_on_main(std::function<void()> f) {
  // On the heap because this call can return before f runs; the destroy notifier frees it after
  // the run.
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's pending promise. Answers go back on the main thread, whichever
// thread finished the work; the page side turns the envelope into a
// resolution or a rejection with the plain text.
class PageResponder : public Responder {
 public:
  // Takes its own references, since the signal only lends the reply and the context, while the
  // answer may come long after the handler has returned.
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last owner may be a worker thread, so the references are dropped on the main thread. The
  // pointers are copied out because this object is gone by the time a queued release runs.
  ~PageResponder() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    invoke_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // The text is pasted in unescaped, so it must already be valid JSON: "null" gives {"ok":null}.
  // reject() takes plain text and escapes it: no gives {"err":"no"}.
  void resolve(std::string json) override { send("{\"ok\":" + json + "}"); }
  void reject(std::string text) override {
    std::string envelope = "{\"err\":";
    json::append_json_string(envelope, text);
    send(envelope + "}");
  }

 private:
  // Each sending holds its own pair of references, so the responder may be destroyed while the
  // answer is still queued.
  void send(std::string envelope) {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    invoke_on_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// What the bridge's signal handlers get; `relay` for the isolated world's
// handler, which alone carries the program's own pages.
struct BridgeLink {
  // Weak, so that a signal connection on the view does not keep the window host alive.
  std::weak_ptr<GtkWindowHost> host;
  PageBridge* bridge;
  bool relay = false;
};

// The relay sends "address of the calling document\nmain|frame N\n" + call;
// the pages' own world of any frame sends the call alone and is never a
// program page.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  // Each path returns TRUE, which tells WebKit that the message is handled here and that the reply
  // may follow later.
  auto* link = static_cast<BridgeLink*>(data);
  AnswerChannel answer(std::make_shared<PageResponder>(reply, jsc_value_get_context(value)));
  auto host = link->host.lock();
  if (!host) return TRUE;
  if (!jsc_value_is_string(value)) {
    std::move(answer).reject("invalid IPC message: expected a JSON text");
    return TRUE;
  }
  char* chars = jsc_value_to_string(value);
  const std::string text = chars ? chars : "";
  g_free(chars);
  if (!link->relay) {
    // The first field marks the call as foreign, and no document is named, so route_call can never
    // take it for a local one.
    link->bridge->handle_message(host, text, CallFrame{true, {}}, std::move(answer));
    return TRUE;
  }
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  RelayedFrame relayed;
  if (second == std::string::npos ||
      !parse_relayed_frame(std::string_view(text).substr(first + 1, second - first - 1), relayed)) {
    std::move(answer).reject("invalid IPC message: expected {\"cmd\": name}");
    return TRUE;
  }
  CallFrame frame{false, text.substr(0, first), relayed.main, relayed.own_frames};
  link->bridge->handle_message(host, std::string_view(text).substr(second + 1), frame,
                               std::move(answer));
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document drops the old page's listeners with its callbacks.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* link = static_cast<BridgeLink*>(data);
  if (auto host = link->host.lock()) host->listeners.clear();
}

// Connects the handler with its own link, freed with the connection.
void connect_with_link(gpointer instance, const std::string& signal, GCallback handler,
                       BridgeLink link) {
  // Each connection gets its own copy of the link; the closure notifier deletes it when the
  // handler is disconnected or the instance is finalized.
  g_signal_connect_data(
      instance, signal.c_str(), handler, new BridgeLink(std::move(link)),
      [](gpointer data, GClosure*) { delete static_cast<BridgeLink*>(data); }, GConnectFlags(0));
}

std::string missing_key_text(std::string_view op, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(op) + "`: command " +
         std::string(op) + " missing required key " + std::string(key);
}

}  // namespace

// Needs the host's web view to exist. Both handlers share on_message, and only the link's relay
// flag tells it which world a message came from, so the flag must match the handler name it is
// connected with.
void PageBridge::attach(const std::shared_ptr<GtkWindowHost>& host) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(host->view);
  // The page handler exists only in the isolated world of the relay; the
  // handler of the pages' own world, which every frame reaches, answers each
  // call as from a page of another origin.
  const std::string world(kBridgeWorld);
  const std::string page_handler(kPageMessageHandler);
  const std::string frame_handler(kFrameMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, page_handler.c_str(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, frame_handler.c_str(), nullptr);
  connect_with_link(content, "script-message-with-reply-received::" + page_handler,
                    G_CALLBACK(on_message), {host, this, true});
  connect_with_link(content, "script-message-with-reply-received::" + frame_handler,
                    G_CALLBACK(on_message), {host, this, false});
  // The relay flag keeps its default here, as on_load_changed does not read it.
  connect_with_link(host->view, "load-changed", G_CALLBACK(on_load_changed), {host, this});
}

// A message is a JSON object with a text "cmd" and, optionally, "bytes" or "args". Anything else
// is rejected before the gate is asked.
void PageBridge::handle_message(const std::shared_ptr<GtkWindowHost>& host, std::string_view text,
                                const CallFrame& frame, AnswerChannel answer) {
  auto message = json::parse_json(text);
  const json::JsonValue* cmd = message ? message->find("cmd") : nullptr;
  if (!message || message->kind() != json::JsonValue::Kind::kObject || cmd == nullptr ||
      cmd->kind() != json::JsonValue::Kind::kString) {
    std::move(answer).reject("invalid IPC message: expected {\"cmd\": name}");
    return;
  }
  // With neither key the command gets an empty object. An array under "bytes" wins over "args"; a
  // "bytes" of another kind is passed over.
  std::variant<json::JsonValue, BytesPayload> args = json::JsonValue::object({});
  if (const auto* bytes = message->find("bytes");
      bytes != nullptr && bytes->kind() == json::JsonValue::Kind::kArray) {
    BytesPayload payload;
    for (const auto& b : bytes->as_array()) {
      // An element that is not an unsigned number becomes 0, so the others keep their positions.
      // Larger numbers keep their low eight bits: 300 becomes 44.
      payload.bytes.push_back(
          b.kind() == json::JsonValue::Kind::kUnsigned ? static_cast<uint8_t>(b.as_unsigned()) : 0);
    }
    args = std::move(payload);
  } else if (const auto* a = message->find("args")) {
    args = *a;
  }
  route_call(host, cmd->as_string(), std::move(args), frame, std::move(answer));
}

void PageBridge::route_call(const std::shared_ptr<GtkWindowHost>& host, std::string name,
                            std::variant<json::JsonValue, BytesPayload> args,
                            const CallFrame& frame, AnswerChannel answer) {
  // Local: one of the program's pages, in the view's top document, calling
  // through the relay. A frame, a page holding frames of its own origin, or
  // a document the view has left, is not.
  CallOrigin origin;
  // The view's present address is read here, not taken from the message. Both it and the calling
  // document must be local, so a call that arrives after the view has moved to another address
  // does not count as local.
  const char* uri = host->view ? webkit_web_view_get_uri(host->view) : nullptr;
  std::string page = uri ? uri : "";
  const std::string& caller = frame.document ? *frame.document : page;
  // An own_frames of -1, meaning unknown, fails the comparison with 0 just as a positive count
  // does.
  origin.local = !frame.foreign && frame.main && frame.own_frames == 0 && is_local_uri(page) &&
                 is_local_uri(caller);
  // A foreign call carries an empty address, because the frame it came from is not known; the
  // view's address would name the wrong page.
  if (!origin.local) origin.url = frame.foreign ? std::string() : caller;
  // Asked ahead of both branches below, so built-in operations and the program's commands pass the
  // same test. The label is given twice because a window and its one web view share it.
  if (gate) {
    auto allowed = gate(name, host->label(), host->label(), origin);
    if (!allowed) {
      std::move(answer).reject(std::move(allowed.error()));
      return;
    }
  }
  if (name.starts_with("plugin:")) {
    // A byte payload has no keys, so operations see an empty object and report their required keys
    // as missing.
    static const json::JsonValue kEmpty = json::JsonValue::object({});
    const auto* object = std::get_if<json::JsonValue>(&args);
    built_in_operation(host, name, object ? *object : kEmpty, std::move(answer));
    return;
  }
  CallRequest call{
      .command = std::move(name),
      .args = std::move(args),
      .app = app.lock(),
      .window = host,
      .answer = std::move(answer),
  };
  // A handler that returns false must leave the answer unused, since it is rejected here. The name
  // is read from the call because it was moved there.
  if (!command || !command(call)) {
    std::move(call.answer).reject(shell_not_found_text(call.command));
  }
}

// Answers the operations under "plugin:" itself. Required keys are checked before anything is
// changed, so a rejected call leaves listeners and windows as they were.
void PageBridge::built_in_operation(const std::shared_ptr<GtkWindowHost>& host,
                                    const std::string& name, const json::JsonValue& args,
                                    AnswerChannel answer) {
  auto answer_result = [&answer](const std::expected<void, std::string>& done) {
    if (done) {
      std::move(answer).resolve("null");
    } else {
      std::move(answer).reject(done.error());
    }
  };
  // The window an operation acts on: the one named, else the caller's own.
  auto target = [&]() -> std::shared_ptr<GtkWindowHost> {
    const auto* label = args.find("label");
    if (label == nullptr || label->kind() != json::JsonValue::Kind::kString) return host;
    // An unknown label gives null, which the caller turns into "window not found" instead of
    // acting on the caller's own window.
    return windows_.find(label->as_string());
  };

  if (name == "plugin:event|listen") {
    const auto* event = args.find("event");
    const auto* handler = args.find("handler");
    if (event == nullptr || event->kind() != json::JsonValue::Kind::kString) {
      std::move(answer).reject(missing_key_text(name, "event"));
      return;
    }
    if (handler == nullptr || handler->kind() != json::JsonValue::Kind::kUnsigned) {
      std::move(answer).reject(missing_key_text(name, "handler"));
      return;
    }
    // The counter belongs to the bridge, not to a window, so listeners of different windows never
    // share an id. The page gets the id back as the answer and passes it to unlisten as "eventId".
    uint64_t id = next_event_id_++;
    host->listeners.push_back({event->as_string(), handler->as_unsigned(), id});
    std::move(answer).resolve(std::to_string(id));
    return;
  }
  if (name == "plugin:event|unlisten") {
    const auto* id = args.find("eventId");
    if (id == nullptr || id->kind() != json::JsonValue::Kind::kUnsigned) {
      std::move(answer).reject(missing_key_text(name, "eventId"));
      return;
    }
    // Searches only the calling window's listeners, so a page cannot drop another window's. An id
    // that is not found still resolves with null.
    std::erase_if(host->listeners, [&](const auto& l) { return l.id == id->as_unsigned(); });
    std::move(answer).resolve("null");
    return;
  }
  if (name == "plugin:event|emit") {
    // One page telling the others (the webcam window what its camera does);
    // the events the native side sends cannot be sent from a page.
    const auto* event = args.find("event");
    if (event == nullptr || event->kind() != json::JsonValue::Kind::kString) {
      std::move(answer).reject(missing_key_text(name, "event"));
      return;
    }
    // The prefix keeps page events apart from the native ones, so a page cannot pass off its own
    // message as one of those.
    if (!event->as_string().starts_with(kPageEventPrefix)) {
      std::move(answer).reject("A page event is named " + std::string(kPageEventPrefix) + "…");
      return;
    }
    const auto* payload = args.find("payload");
    // Reaches the listeners of all live windows, the sender's included. A missing payload is
    // delivered as null.
    deliver_event(event->as_string(), payload ? json::write_json(*payload) : "null");
    std::move(answer).resolve("null");
    return;
  }
  // These three share the lookup of their target, so a page can act on another window by its
  // label. The window's own result becomes the answer.
  if (name == "plugin:window|set_always_on_top" || name == "plugin:window|start_dragging" ||
      name == "plugin:window|close") {
    auto window = target();
    if (!window) {
      std::move(answer).reject("window not found");
      return;
    }
    if (name == "plugin:window|close") {
      answer_result(window->close());
    } else if (name == "plugin:window|start_dragging") {
      answer_result(window->start_dragging());
    } else {
      const auto* value = args.find("value");
      if (value == nullptr || value->kind() != json::JsonValue::Kind::kBool) {
        std::move(answer).reject(missing_key_text(name, "value"));
        return;
      }
      answer_result(window->set_always_on_top(value->as_bool()));
    }
    return;
  }
  // Other "plugin:" names end here and are never offered to the command handler.
  std::move(answer).reject("Command " + name + " is not available in this shell");
}

// Belongs on the main thread, as it runs script in the web views and reads the listener lists
// without a lock. The payload is pasted into the script as it stands, so it must be valid JSON.
// The observer is told first, even when no window listens.
void PageBridge::deliver_event(std::string_view event, const std::string& payload) {
  if (event_observer) event_observer(event, payload);
  std::string event_json;
  json::append_json_string(event_json, event);
  for (const auto& host : windows_.all()) {
    if (!host->alive || host->view == nullptr) continue;
    std::string script;
    for (const auto& listener : host->listeners) {
      if (listener.event != event) continue;
      // A listener with handler 7 and id 3 for the event "page" adds
      // runCallback(7,{event:"page",id:3,payload:...}). All matching listeners of a window go into
      // one script, in the order they were registered.
      script += "window.__TRELVANIX_INTERNALS__.runCallback(" + std::to_string(listener.handler) +
                ",{event:" + event_json + ",id:" + std::to_string(listener.id) +
                ",payload:" + payload + "});";
    }
    if (script.empty()) continue;
    // The test keeps the script from throwing in a document where the bridge object does not
    // exist.
    script = "if(window.__TRELVANIX_INTERNALS__){" + script + "}";
    // No callback is passed, so delivery does not wait for the page, and an error in a listener is
    // not reported back here.
    webkit_web_view_evaluate_javascript(host->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace trelvanix::platform::shell
