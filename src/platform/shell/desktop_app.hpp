#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/call.hpp"

namespace trelvanix::platform::shell {

// One request of a web view for the application's own scheme.
struct AssetRequest {
  std::string uri;
  std::string page_origin;  // origin of the requesting window's pages
};

struct AssetReply {
  uint16_t status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
};

// Where a calling page was loaded from.
struct CallOrigin {
  bool local = true;  // the application's own pages
  std::string url;    // the page's address otherwise
};

using AssetServer = std::function<AssetReply(const AssetRequest&)>;
// The test of one page call; the refusal text otherwise.
using CallGate = std::function<std::expected<void, std::string>(
    std::string_view name, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin)>;
// False when the name is not one of the program's commands (left unanswered).
using CommandHandler = std::function<bool(CallRequest& call)>;

struct IconPixels {
  std::span<const uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  uint32_t width = 0, height = 0;
};

// The application's own origin, which the shell serves from the asset table.
inline constexpr std::string_view kShellScheme = "trelvanix";
inline constexpr std::string_view kShellOrigin = "trelvanix://localhost";

// The content policy of every page the shell serves: scripts, workers and
// frames of the program's own origin only (blob: workers and frames are made
// by its own scripts), no data: frames, WebAssembly allowed; inline style,
// data:/blob: pictures, blob: and camera streams and the program's fonts.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob: mediastream:; font-src 'self' data:; "
    "connect-src 'self' blob: data:; frame-src 'self' blob:; child-src 'self' blob:; "
    "frame-ancestors 'self'; object-src 'none'; base-uri 'self'; form-action 'self'";

// What the shell is told about the program once, before its loop runs.
struct ShellContext {
  std::vector<WindowSpec> windows;  // created when the event loop starts
  AssetServer serve;
  CallGate gate;
  std::optional<IconPixels> default_window_icon;
  // Persistent web storage; empty for the web engine's default folder.
  std::filesystem::path data_directory;
  // The content policy of the pages served; the empty text sends none.
  std::string page_policy{kPagePolicy};
  // The program's name, the title of the pages' dialogs.
  std::string program_name;
};

// "Command {name} not found"
std::string shell_not_found_text(std::string_view name);

// The desktop application: GTK windows each hosting one WebKit web view.
class DesktopApp : public App {
 public:
  // On the main thread, which becomes the event-loop thread.
  static std::shared_ptr<DesktopApp> create();
  ~DesktopApp() override;

  // The builder's part, before build().
  void set_command_handler(CommandHandler handler);
  void add_window_event_handler(WindowEventHandler handler);
  // Sees every event sent to the pages (the command console prints them).
  void set_event_observer(
      std::function<void(std::string_view event, const std::string& payload)> observer);
  // Lets a WebDriver session drive the program (its --automation mode): every
  // web view is controlled by automation and the session is answered with the
  // first configured window's view. With TRELVANIX_AUTOMATION_SCRIPT naming a
  // file, its script runs in every page at document start, before the bridge;
  // with TRELVANIX_MOCK_CAMERAS set, every window has the fake camera.
  void enable_automation();

  // Opens the display and sets up the web engine; fails without a display.
  std::expected<void, std::string> build(ShellContext context);

  // Creates the configured windows and runs the event loop; ends the process
  // with the status of the exit request.
  [[noreturn]] void run();

  // Runs f on the event loop and waits for it (at once on the loop itself).
  std::expected<void, std::string> run_on_loop(std::function<void()> f);

  // Hands a call to the bridge as if the page in `window` made it.
  void submit_call(const std::shared_ptr<Window>& window, std::string name,
                   std::variant<json::JsonValue, BytesPayload> args, AnswerChannel answer);

  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowSpec& spec) override;
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  bool request_exit(int status) override;
  bool on_event_loop() const override;

 private:
  struct Impl;
  DesktopApp();
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelvanix::platform::shell
