/*
 * Answers shell requests in memory: the request goes into the journal first, then gets the failure
 * a test scripted for it or success. build_window() adds to the window table and a successful
 * destroy() removes from it. note(), add_window() and remove_window() lock the app's mutex
 * themselves, so none of them may be called while it is held.
 */
#include "fakes/shell/fake_app.hpp"

namespace trelvanix::fakes::shell {

std::expected<void, std::string> FakeWindow::record(const std::string& what) {
  app_.note(what + " " + label_);
  // Failures are looked up by the first word alone: "size 640x480" is found under "size", and
  // "show", having no space, is taken whole.
  std::string request = what.substr(0, what.find(' '));
  std::lock_guard lock(app_.mutex);
  if (auto it = failures.find(request); it != failures.end()) return std::unexpected(it->second);
  return {};
}

std::expected<void, std::string> FakeWindow::destroy() {
  auto done = record("destroy");
  // The fake carries the request out at once.
  if (done) app_.remove_window(label_);
  return done;
}

std::expected<int64_t, std::string> FakeWindow::native_handle() {
  auto done = record("handle");
  if (!done) return std::unexpected(done.error());
  std::lock_guard lock(app_.mutex);
  return handle;
}

std::expected<std::shared_ptr<platform::shell::Window>, std::string> FakeApp::build_window(
    const platform::shell::WindowSpec& spec) {
  note("build " + spec.label);
  std::map<std::string, std::string> failures;
  bool webview_missing = false;
  {
    std::lock_guard lock(mutex);
    if (build_failure) return std::unexpected(*build_failure);
    if (windows.contains(spec.label)) {
      return std::unexpected("a window with label `" + spec.label + "` already exists");
    }
    built.push_back(spec);
    failures = next_window_failures;
    webview_missing = next_window_webview_missing;
  }
  // The scope above ends first because add_window() takes the same non-recursive mutex.
  auto window = add_window(spec.label);
  {
    std::lock_guard lock(mutex);
    window->failures = failures;
    window->webview_missing = webview_missing;
  }
  return std::shared_ptr<platform::shell::Window>(window);
}

}  // namespace trelvanix::fakes::shell
