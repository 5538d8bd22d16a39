#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"

namespace trelvanix::platform::shell {

class GtkWindowHost;

// What a window needs of the application that hosts it.
class WindowSite {
 public:
  virtual ~WindowSite() = default;
  // Runs the task on the event loop after the current handler, in the order posted.
  virtual void post(std::function<void()> task) = 0;
  // Runs f on the event loop and waits for it (at once on the loop itself).
  virtual std::expected<void, std::string> run_on_loop(std::function<void()> f) = 0;
  virtual bool loop_ended() const = 0;
  // On the event loop. A destroyed window is forgotten before its event.
  virtual void forget_window(const std::string& label) = 0;
  virtual void window_event(GtkWindowHost& host, WindowEventKind kind) = 0;
};

// How every web view starts.
struct WebViewSetup {
  WebKitWebContext* web_context = nullptr;
  bool automation = false;            // the view is controlled by automation
  std::string automation_script;      // every page at document start, before the bridge
  bool mock_capture_devices = false;  // the web engine's fake camera and microphone
  std::string program_name;           // the title of the pages' dialogs
  // Where windows remember their page's background for the next start.
  std::filesystem::path window_state_folder;
};

// One labelled GTK window with its web view. GTK objects are touched only on
// the event loop; requests from other threads are posted there.
class GtkWindowHost : public Window, public std::enable_shared_from_this<GtkWindowHost> {
 public:
  GtkWindowHost(WindowSite& site, WindowSpec spec) : site_(site), spec_(std::move(spec)) {}

  // Builds the window and its web view, with the bridge's scripts but no
  // page yet; on the event loop.
  static std::shared_ptr<GtkWindowHost> create(WindowSite& site, const WindowSpec& spec,
                                               const WebViewSetup& setup);
  // Loads the spec's page and shows the window as the spec asks.
  void open();

  const std::string& label() const override { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }

  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  bool closing() const override { return close_asked && alive; }
  std::expected<void, std::string> set_size(uint32_t width, uint32_t height) override;
  std::expected<void, std::string> set_position(int32_t x, int32_t y) override;
  std::expected<void, std::string> set_always_on_top(bool on) override;
  std::expected<void, std::string> set_skip_taskbar(bool skip) override;
  std::expected<int64_t, std::string> native_handle() override;
  std::expected<void, std::string> with_webview(std::function<void(void*)> f) override;
  void after_next_paint(std::function<void(bool)> f) override;
  // How long after_next_paint waits for the page's frames and the paint: a
  // hidden page draws none, and a busy machine takes a good part of it.
  static constexpr guint kPaintWaitMs = 1000;

  // Starts a move of the window by the pointer, as a press on a title bar.
  std::expected<void, std::string> start_dragging();

  // Closes as the user would, after the page's beforeunload has run (the
  // webcam page stops its camera there): the view's "close" signal ends it. A
  // page that does not let go in time is closed anyway.
  void close_page_first(GtkWidget* w);
  // Asks the window as a close from its title bar would, then destroys it;
  // nothing once it is gone. Event loop only.
  void close_now();

  static constexpr guint kPageCloseGraceMs = 2000;

  // Event loop only; both null once the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_closing = false;  // event loop only
  // How often the page has been loaded again since its top document last was
  // the page, and the look at that document still waiting; event loop only.
  int returns_to_page = 0;
  guint return_to_page_timer = 0;
  static constexpr int kMostReturnsToPage = 5;
  static constexpr guint kReturnCheckMs = 1000;
  std::atomic<bool> alive{true};
  std::atomic<bool> close_asked{false};

  // The page bridge's event listeners of the document shown; event loop only.
  struct Listener {
    std::string event;
    uint64_t handler;
    uint64_t id;
  };
  std::vector<Listener> listeners;

 private:
  template <class F>
  std::expected<void, std::string> on_window(F&& f);
  // Close and destroy take effect after the current handler, from any thread.
  template <class F>
  std::expected<void, std::string> post_to_window(F f);

  WindowSite& site_;
  WindowSpec spec_;
};

// The live windows by label; any thread.
class WindowRegistry {
 public:
  bool contains(std::string_view label) const;
  void add(std::shared_ptr<GtkWindowHost> host);
  void remove(const std::string& label);
  std::shared_ptr<GtkWindowHost> find(std::string_view label) const;
  std::vector<std::shared_ptr<GtkWindowHost>> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHost>, std::less<>> windows_;
};

std::string loop_gone_text();
std::string window_gone_text(std::string_view label);

}  // namespace trelvanix::platform::shell
