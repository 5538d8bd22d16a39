#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace trelvanix::platform::shell {

// A device or feature a page asks to use.
enum class PermissionKind {
  kCamera,
  kMicrophone,
  kCameraAndMicrophone,
  kDisplayCapture,
  kDeviceInfo,  // the names of media devices
  kGeolocation,
  kNotifications,
  kClipboard,
  kOther,
};

struct PermissionRequest {
  PermissionKind kind;
  std::string page_uri;
};

enum class PermissionDecision { kAllow, kDeny, kAsk };

// A window's own answer to its page's requests; kAsk leaves the request to the
// shell's default, which asks the user.
using PermissionHandler = std::function<PermissionDecision(const PermissionRequest&)>;

// A picture a window shows under its page, from its top-left corner: 0xAARRGGBB
// pixels, row after row.
struct WindowBackdrop {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// Settings of a window built at run time; every one a page or command uses.
struct WindowSpec {
  std::string label;
  std::string page;  // asset path, such as "overlay.html"
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  std::optional<std::pair<double, double>> min_size;
  bool center = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool shadow = true;
  bool always_on_top = false;
  // A sheet over one whole monitor (the region selector). In a Wayland session
  // the compositor keeps a managed window of XWayland below a full-screen one,
  // so there it is a popup, drawn above every window where it is placed, that
  // takes the keyboard while shown; elsewhere an ordinary window.
  bool monitor_sheet = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool content_protected = false;
  bool context_menu = true;  // the web engine's own right-click menu
  // Visible windows only: opens on its page's background colour, never on a
  // white view (first_paint.hpp).
  bool page_background_first = false;
  // Drawn under a transparent window's page (none: what lies behind the window).
  std::shared_ptr<const WindowBackdrop> backdrop;
  std::string initialization_script;     // top frame, document start; empty for none
  PermissionHandler permission_handler;  // empty: the shell's default
};

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kUnfocused, kResized, kMoved };

struct WindowEvent {
  WindowEventKind kind;
};

// A labelled window hosting one web view. Requests may be sent from any thread;
// they run on the event loop in the order sent and answer success or the
// shell's own description of the failure.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Same as the user closing the window; always posted, takes effect later.
  virtual std::expected<void, std::string> close() = 0;
  // No close request is raised first; always posted.
  virtual std::expected<void, std::string> destroy() = 0;
  // A close or destroy was asked and the window is not gone yet (a page lets go
  // of its camera first); any thread.
  virtual bool closing() const { return false; }
  virtual std::expected<void, std::string> set_size(uint32_t width, uint32_t height) = 0;
  virtual std::expected<void, std::string> set_position(int32_t x, int32_t y) = 0;
  virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
  virtual std::expected<void, std::string> set_skip_taskbar(bool skip) = 0;
  // The native window handle (the X11 window id).
  virtual std::expected<int64_t, std::string> native_handle() = 0;
  // Runs f on the event loop with the native web view (WebKitWebView*).
  virtual std::expected<void, std::string> with_webview(std::function<void(void*)> f) = 0;
  // Runs f on the event loop once the window has drawn on the screen what its
  // page has drawn so far (a capture of the window then shows it); f runs in
  // any case, also when no paint comes or the window is gone, with whether
  // the paint came. At once where nothing is drawn.
  virtual void after_next_paint(std::function<void(bool painted)> f) { f(true); }
};

class App;

// Called on the event loop for every event of every window.
using WindowEventHandler = std::function<void(App& app, Window& window, const WindowEvent& event)>;

// The application handle: windows by label, events, exit, and the managed state.
class App {
 public:
  virtual ~App() = default;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::expected<std::shared_ptr<Window>, std::string> build_window(
      const WindowSpec& spec) = 0;
  // Sends an event with a JSON payload to every page.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string payload_json) = 0;
  // Asks the event loop to end with a status; false when it cannot be delivered.
  virtual bool request_exit(int status) = 0;
  // True on the event-loop thread.
  virtual bool on_event_loop() const = 0;
  // The shell's clean-up, then the end of the process with this status; for
  // when an exit request cannot be delivered.
  [[noreturn]] virtual void exit_process(int status);

  // Managed state, at most one object per type.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace trelvanix::platform::shell
