#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell/call.hpp"
#include "platform/shell/desktop_app.hpp"
#include "platform/shell/window_host.hpp"

namespace trelvanix::platform::shell {

// Who sent a page call: a frame the shell cannot vouch for, or a frame at the
// address its relay gave (submitted calls: the view's page). Only the top
// document of a page that holds no other frame of its origin speaks for the
// window.
struct CallFrame {
  bool foreign = false;
  std::optional<std::string> document;
  bool main = true;
  int own_frames = 0;
};

// Calls from the pages to the native side and events back into them. The
// calls come through the relay of the shell's isolated world; whatever any
// frame sends in the pages' own world is answered as from another origin.
// Everything runs on the event loop.
class PageBridge {
 public:
  explicit PageBridge(WindowRegistry& windows) : windows_(windows) {}

  // Set while the application is built.
  std::weak_ptr<App> app;
  CommandHandler command;
  CallGate gate;
  std::function<void(std::string_view event, const std::string& payload)> event_observer;

  // Takes the calls of the window's pages; each new document drops the
  // listeners of the one before.
  void attach(const std::shared_ptr<GtkWindowHost>& host);

  // A call's JSON text: {"cmd": name, "args": {..}} or {"cmd": name, "bytes": [..]}.
  void handle_message(const std::shared_ptr<GtkWindowHost>& host, std::string_view text,
                      const CallFrame& frame, AnswerChannel answer);
  // Tests where the call comes from against the gate, then runs a built-in
  // operation or hands it to the command handler.
  void route_call(const std::shared_ptr<GtkWindowHost>& host, std::string name,
                  std::variant<json::JsonValue, BytesPayload> args, const CallFrame& frame,
                  AnswerChannel answer);
  // Runs the callbacks the pages listen to the event with.
  void deliver_event(std::string_view event, const std::string& payload);

  // How the events a page sends to the others begin ("plugin:event|emit").
  static constexpr std::string_view kPageEventPrefix = "trelvanix-page-";

 private:
  void built_in_operation(const std::shared_ptr<GtkWindowHost>& host, const std::string& name,
                          const json::JsonValue& args, AnswerChannel answer);

  WindowRegistry& windows_;
  uint64_t next_event_id_ = 1;
};

}  // namespace trelvanix::platform::shell
