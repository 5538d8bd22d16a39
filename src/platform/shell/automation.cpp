/*
 * Reads the settings of an automated run from the environment and connects WebDriver sessions to
 * the program's views. The SessionView pointer given to allow_automation travels as signal data
 * through both callbacks and is called when a session asks for its view.
 */
#include "platform/shell/automation.hpp"

#include <fstream>
#include <iterator>

namespace trelvanix::platform::shell {

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return (*static_cast<SessionView*>(data))();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Trelvanix");
  webkit_application_info_set_version(info, 2, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

AutomationSettings automation_settings_from_environment() {
  AutomationSettings settings;
  // An empty variable counts as unset, here and for the two below.
  if (const char* path = g_getenv("TRELVANIX_AUTOMATION_SCRIPT"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    settings.page_script.assign(std::istreambuf_iterator<char>(in), {});
    // A file that cannot be opened leaves the stream failed, which gives an empty script rather
    // than an error.
    if (!in.good() && !in.eof()) settings.page_script.clear();
  }
  // Only a driven program reads this.
  if (const char* policy = g_getenv("TRELVANIX_AUTOMATION_PAGE_POLICY"); policy && *policy) {
    settings.page_policy = policy;
  }
  // The value itself is not read: any non-empty text, even "0", turns the fake devices on.
  if (const char* mock = g_getenv("TRELVANIX_MOCK_CAMERAS"); mock && *mock) {
    settings.mock_capture_devices = true;
  }
  return settings;
}

void allow_automation(WebKitWebContext* context, SessionView* session_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), session_view);
}

}  // namespace trelvanix::platform::shell
