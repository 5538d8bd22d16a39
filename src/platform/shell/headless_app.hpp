#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/shell/app.hpp"

namespace trelvanix::platform::shell {

// The application without a display: no windows; events go to a sink. Used by
// the command console on a machine without X.
class HeadlessApp : public App {
 public:
  using EventSink = std::function<void(std::string_view event, const std::string& payload)>;
  explicit HeadlessApp(EventSink sink) : sink_(std::move(sink)) {}

  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowSpec&) override {
    return std::unexpected("nenhuma tela disponível para criar janelas");
  }
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    if (sink_) sink_(event, payload);
    return {};
  }
  bool request_exit(int) override { return false; }
  bool on_event_loop() const override { return std::this_thread::get_id() == loop_thread_; }

 private:
  EventSink sink_;
  std::thread::id loop_thread_ = std::this_thread::get_id();
};

}  // namespace trelvanix::platform::shell
