#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace trelvanix::platform::shell {

// What a program driven by WebDriver (its --automation mode) reads from its
// environment.
struct AutomationSettings {
  // The file TRELVANIX_AUTOMATION_SCRIPT names, for every page at document
  // start before the bridge; empty when unset or unreadable.
  std::string page_script;
  // TRELVANIX_AUTOMATION_PAGE_POLICY: a content policy in place of the
  // program's, for page tests whose preludes build functions at run time.
  std::optional<std::string> page_policy;
  // TRELVANIX_MOCK_CAMERAS: the web engine's fake devices in every window.
  bool mock_capture_devices = false;
};

AutomationSettings automation_settings_from_environment();

// The web view a new WebDriver session gets; null when there is none.
using SessionView = std::function<WebKitWebView*()>;

// Lets WebDriver sessions drive the context's web views; `session_view`
// must outlive the context.
void allow_automation(WebKitWebContext* context, SessionView* session_view);

}  // namespace trelvanix::platform::shell
