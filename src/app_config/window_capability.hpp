#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/label_pattern.hpp"

namespace trelvanix::app_config {

// Where a calling page comes from: the embedded pages (local) or a URL.
struct PageOrigin {
  bool local = true;
  std::string url;  // only for a remote page

  static PageOrigin local_pages() { return {true, {}}; }
  static PageOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct GrantContext {
  bool local = true;
  std::optional<LabelPattern> remote_url;  // for a remote grant
};

struct OperationGrant {
  GrantContext context;
  std::vector<LabelPattern> window_labels;
  std::vector<LabelPattern> webview_labels;
  std::optional<uint64_t> scope;
};

// Which pages may call each of the shell's built-in operations, by the label
// of the window hosting them.
struct WindowCapability {
  std::map<std::string, std::vector<OperationGrant>> allowed;
  std::map<std::string, std::vector<OperationGrant>> denied;
  std::map<uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  bool governs_own_commands = false;
};

// The seven labels every grant names, in their order.
inline constexpr std::string_view kGrantedLabels[] = {"main",
                                                      "region-outline-bottom",
                                                      "region-outline-left",
                                                      "region-outline-right",
                                                      "region-outline-top",
                                                      "region-selector",
                                                      "webcam-overlay"};

// The 104 granted operation keys, ascending.
std::vector<std::string> granted_operation_keys();

// Fails only when a label pattern does not compile.
std::expected<WindowCapability, std::string> build_window_capability();

// "Command {name} not allowed by ACL"
std::string acl_refusal_text(std::string_view name);

// The test of one page call before it runs: the grants that allow it (empty
// for one of the program's own commands from the embedded pages), or the
// refusal text.
std::expected<std::vector<const OperationGrant*>, std::string> check_page_call(
    const WindowCapability& capability, std::string_view name, std::string_view window_label,
    std::string_view webview_label, const PageOrigin& origin);

}  // namespace trelvanix::app_config
