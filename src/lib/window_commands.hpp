#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::lib {

inline constexpr const char* kWebcamLabel = "webcam-overlay";
inline constexpr const char* kRegionSelectorLabel = "region-selector";

// The webcam window's start-up script: the device and mirroring written into
// the page's query and into window.__TRELVANIX_WEBCAM_CONFIG__.
std::string build_webcam_overlay_script(const std::optional<std::string>& device_id, bool mirrored);
// A text as a double-quoted script literal that nothing in it can leave.
std::string script_string_literal(std::string_view text);

// The webcam page's own camera request is granted; everything else asks the user.
platform::shell::PermissionDecision allow_camera_permission(
    const platform::shell::PermissionRequest& request);

// A window still closing is waited for (up to `close_wait`, then destroyed and
// waited for again) and a new one made.
std::expected<WebcamOverlayStatus, std::string> open_webcam_overlay(
    platform::shell::App& app, const std::optional<std::string>& device_id, bool mirrored,
    std::chrono::milliseconds close_wait = std::chrono::seconds(4));
std::expected<void, std::string> show_webcam_overlay(platform::shell::App& app);
std::expected<bool, std::string> close_webcam_overlay(platform::shell::App& app);
bool is_webcam_overlay_open(platform::shell::App& app);
std::expected<bool, std::string> set_webcam_overlay_always_on_top(platform::shell::App& app,
                                                                  bool enabled);

inline constexpr const char* kWebcamClosedEvent = "trelvanix-webcam-closed";
// However the webcam window went (its page, its title bar, the window
// manager, a command), the pages are told so the main window's toggles follow.
void handle_webcam_window_event(platform::shell::App& app, platform::shell::Window& window,
                                const platform::shell::WindowEvent& event);

// Opens the selector over a monitor (or raises the one that is open) and starts
// its watcher, which closes that selector after `watch` if it is still open.
std::expected<void, std::string> open_region_selector(
    const std::shared_ptr<platform::shell::App>& app, const std::string& source_id,
    std::chrono::milliseconds watch = std::chrono::seconds(20));
// What a new selector shows under its veil, for its monitor: nothing (the
// desktop behind it), or a still picture of the monitor.
using SelectorBackdrop = std::function<std::shared_ptr<const platform::shell::WindowBackdrop>(
    const CaptureSourceEntry& monitor)>;
// A still of the monitor where no compositing manager runs on X11 (a
// translucent window shows black there), else nothing.
std::shared_ptr<const platform::shell::WindowBackdrop> desktop_still_without_compositor(
    const CaptureSourceEntry& monitor);

// The same on a monitor list already taken (what the first form lists).
std::expected<void, std::string> open_region_selector_on(
    const std::shared_ptr<platform::shell::App>& app,
    std::expected<std::vector<CaptureSourceEntry>, std::string> monitors,
    const std::string& source_id, std::chrono::milliseconds watch,
    const SelectorBackdrop& backdrop = {});
std::expected<void, std::string> region_selection_completed(platform::shell::App& app,
                                                            const CaptureCrop& crop);
std::expected<void, std::string> region_selection_cancelled(platform::shell::App& app);

// The program's own window as a capture source.
std::expected<CaptureSourceEntry, std::string> app_window_capture_source(
    platform::shell::Window* calling_window);

}  // namespace trelvanix::lib
