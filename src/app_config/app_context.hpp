#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_config/web_asset_table.hpp"
#include "app_config/window_capability.hpp"

namespace trelvanix::app_config {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWebcamOverlayLabel = "webcam-overlay";
inline constexpr std::string_view kRegionSelectorLabel = "region-selector";

// One window the shell creates at start. Only the keys this shell acts on.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // an application page, or an outside address
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

struct Url {
  std::string scheme, host;
  std::optional<uint16_t> port;
  std::string path;
  std::string text;
};
std::expected<Url, std::string> parse_url(std::string_view text);

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<std::string> capabilities;
  bool isolation = false;
  bool freeze_prototype = false;
  bool dangerous_disable_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // application section
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool global_bridge_object = false;
  bool macos_private_api = false;
  bool identifier_as_gtk_application_id = false;
  // build section
  Url dev_url;
  std::string frontend_dist;
  // packaging section
  std::vector<std::string> icons;
  // plugin settings, none
  std::map<std::string, std::string> plugins;
};

struct PackageData {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::span<const uint8_t> rgba;  // constant data of the program, not a copy
  uint32_t width = 0, height = 0;
};

// The constant configuration handed to the shell, built once per process.
struct AppContext {
  ApplicationConfig config;
  PackageData package_data;
  std::optional<std::vector<uint8_t>> app_icon;
  std::optional<WindowIcon> default_window_icon;
  WindowCapability window_capability;
  std::unique_ptr<const WebAssetTable> assets;
};

// The 256 x 256 RGBA picture of the application icon (generated at build).
std::span<const uint8_t> default_window_icon_pixels();

// Builds the context around the page table. A parse failure of its constants is
// a fatal error (it throws after writing the text to stderr).
AppContext build_app_context(WebAssetTable assets);

}  // namespace trelvanix::app_config
