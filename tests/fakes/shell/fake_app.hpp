#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"

namespace trelvanix::fakes::shell {

// A scripted shell: windows that record every request into one shared journal
// ("destroy webcam-overlay", "exit 0", ...) and fail the requests a test names.
// Like the real shell it takes requests from any thread: the journal and the
// window table are kept under `mutex`. A test that runs other threads against
// it reads them through journal_copy(), has_window() and wait_for_journal();
// a test with one thread may read the fields directly.
class FakeApp;

class FakeWindow : public platform::shell::Window {
 public:
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override { return record("show"); }
  std::expected<void, std::string> set_focus() override { return record("focus"); }
  std::expected<void, std::string> close() override { return record("close"); }
  std::expected<void, std::string> destroy() override;
  std::expected<void, std::string> set_size(uint32_t w, uint32_t h) override {
    return record("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  std::expected<void, std::string> set_position(int32_t x, int32_t y) override {
    return record("position " + std::to_string(x) + "," + std::to_string(y));
  }
  std::expected<void, std::string> set_always_on_top(bool on) override {
    return record(std::string("always-on-top ") + (on ? "on" : "off"));
  }
  std::expected<void, std::string> set_skip_taskbar(bool skip) override {
    return record(std::string("skip-taskbar ") + (skip ? "on" : "off"));
  }
  std::expected<int64_t, std::string> native_handle() override;
  std::expected<void, std::string> with_webview(std::function<void(void*)> f) override {
    auto done = record("webview");
    static int stand_in_view;  // no real web view here; only its presence counts
    if (done) f(webview_missing ? nullptr : &stand_in_view);
    return done;
  }
  bool webview_missing = false;
  // What closing() answers.
  std::atomic<bool> is_closing{false};
  bool closing() const override { return is_closing; }

  // The failure text a request answers instead of success, by request name.
  std::map<std::string, std::string> failures;
  int64_t handle = 0x1234;

 private:
  std::expected<void, std::string> record(const std::string& what);

  FakeApp& app_;
  std::string label_;
};

class FakeApp : public platform::shell::App {
 public:
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto window = std::make_shared<FakeWindow>(*this, label);
    std::lock_guard lock(mutex);
    windows[label] = window;
    return window;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex);
    windows.erase(label);
  }
  bool has_window(const std::string& label) const {
    std::lock_guard lock(mutex);
    return windows.contains(label);
  }

  std::shared_ptr<platform::shell::Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::expected<std::shared_ptr<platform::shell::Window>, std::string> build_window(
      const platform::shell::WindowSpec& spec) override;
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    note("emit " + std::string(event) + " " + payload);
    std::lock_guard lock(mutex);
    if (emit_failure) return std::unexpected(*emit_failure);
    return {};
  }
  bool request_exit(int status) override {
    note("exit " + std::to_string(status));
    std::lock_guard lock(mutex);
    return exit_deliverable;
  }
  bool on_event_loop() const override { return true; }
  // Records instead of ending the test program.
  [[noreturn]] void exit_process(int status) override {
    note("exit-process " + std::to_string(status));
    throw ProcessExit{status};
  }

  struct ProcessExit {
    int status;
  };

  // Appends one entry to the journal and wakes whoever waits for it.
  void note(std::string entry) {
    {
      std::lock_guard lock(mutex);
      journal.push_back(std::move(entry));
    }
    journal_changed_.notify_all();
  }
  std::vector<std::string> journal_copy() const {
    std::lock_guard lock(mutex);
    return journal;
  }
  // Waits until the journal satisfies `done`; false when it has not by the deadline.
  bool wait_for_journal(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return journal_changed_.wait_for(lock, timeout, [&] { return done(journal); });
  }

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<platform::shell::WindowSpec> built;
  std::vector<std::string> journal;
  std::optional<std::string> emit_failure;
  std::optional<std::string> build_failure;
  // Given to the next window built.
  std::map<std::string, std::string> next_window_failures;
  bool next_window_webview_missing = false;
  bool exit_deliverable = true;

 private:
  std::condition_variable journal_changed_;
};

}  // namespace trelvanix::fakes::shell
