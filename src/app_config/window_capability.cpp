/*
 * Decides whether a page may run a named command. build_window_capability() turns the fixed
 * operation groups into keys such as "plugin:app|version" and gives each key one grant for the
 * known window labels. check_page_call() then looks a call's name up in that capability and tests
 * the page's origin and labels against the key's grants. It returns the grants that fit or a
 * refusal text, and changes nothing.
 */
#include "app_config/window_capability.hpp"

#include <algorithm>
#include <array>

namespace trelvanix::app_config {

namespace {

// The name is the part of a key between "plugin:" and '|', and each operation is the part after
// it.
struct Group {
  std::string_view name;
  std::vector<std::string_view> operations;
};

// The default grant set of every group plus the operations granted singly.
const std::vector<Group>& granted_groups() {
  // Built on the first call and kept for the life of the program; the views point at literals.
  static const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
        "create_webview_window"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
        // granted singly
        "center", "close", "create", "set_always_on_top", "set_position", "set_resizable",
        "set_size", "set_skip_taskbar", "show", "start_dragging", "start_resize_dragging"}},
  };
  return groups;
}

// An empty list matches nothing, so a grant without webview labels can only be reached through its
// window labels.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelPattern& p) { return p.matches(label); });
}

// A local grant serves only the embedded pages and a remote grant only remote ones. A remote grant
// without a URL pattern fits no page.
bool context_matches(const GrantContext& context, const PageOrigin& origin) {
  if (context.local) return origin.local;
  return !origin.local && context.remote_url && context.remote_url->matches(origin.url);
}

}  // namespace

std::vector<std::string> granted_operation_keys() {
  std::vector<std::string> keys;
  for (const auto& group : granted_groups()) {
    for (auto op : group.operations) {
      keys.push_back("plugin:" + std::string(group.name) + "|" + std::string(op));
    }
  }
  // The groups are not wholly in order themselves ("create_webview_window" comes last in its
  // group), so the ascending order is made here.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::expected<WindowCapability, std::string> build_window_capability() {
  WindowCapability capability;
  for (const auto& key : granted_operation_keys()) {
    // The context keeps its default, local, so these grants do not reach remote pages. With 104
    // keys and seven labels, 728 patterns are compiled, and the first that fails ends the build
    // with its error.
    OperationGrant grant;
    for (auto label : kGrantedLabels) {
      auto pattern = LabelPattern::compile(label);
      if (!pattern) return std::unexpected(pattern.error());
      grant.window_labels.push_back(std::move(*pattern));
    }
    capability.allowed[key].push_back(std::move(grant));
  }
  return capability;
}

std::string acl_refusal_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::expected<std::vector<const OperationGrant*>, std::string> check_page_call(
    const WindowCapability& capability, std::string_view name, std::string_view window_label,
    std::string_view webview_label, const PageOrigin& origin) {
  bool built_in = name.starts_with("plugin:");
  // The program's own commands pass here without a grant as long as the capability does not govern
  // them. From a remote page they go on to the look-up, where the built capability has no key for
  // them and so refuses.
  if (!built_in && origin.local && !capability.governs_own_commands) {
    return std::vector<const OperationGrant*>{};
  }
  std::string key(name);
  // A denial is tested before any grant and wins over it. The key's presence is enough: the labels
  // and context stored under it are not read.
  if (capability.denied.contains(key)) return std::unexpected(acl_refusal_text(name));
  auto it = capability.allowed.find(key);
  if (it == capability.allowed.end()) return std::unexpected(acl_refusal_text(name));
  std::vector<const OperationGrant*> matched;
  for (const auto& grant : it->second) {
    if (!context_matches(grant.context, origin)) continue;
    // One fitting label, of the webview or of the window, is enough.
    if (any_matches(grant.webview_labels, webview_label) ||
        any_matches(grant.window_labels, window_label)) {
      // The pointers lead into the capability, which must stay alive and unchanged while the
      // caller uses them.
      matched.push_back(&grant);
    }
  }
  // An empty list would read as permission for an own command, so a call that no grant fits must
  // become an error here.
  if (matched.empty()) return std::unexpected(acl_refusal_text(name));
  return matched;
}

}  // namespace trelvanix::app_config
