/*
 * Reaches through the shell's window and context into WebKitGTK so that tests can fake capture
 * devices, change the content policy and run scripts. Device settings are applied either to one
 * existing view or, through a GTK signal hook, to views as they are placed in a window. The policy
 * is shared between a wrapped asset handler and the setter returned to the caller. Script results
 * come back from a WebKit callback through a promise on which the caller blocks.
 */
#include "tools/support/web_view_hooks.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace trelvanix::test_tools {

std::expected<void, std::string> use_mock_capture_devices(platform::shell::Window& window) {
  return window.with_webview([](void* native) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(native));
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  });
}

void use_mock_capture_devices_in_new_views() {
  // The shell puts each new view into its window before loading its page.
  // The widget class holds the signal, so it must exist first.
  g_type_class_ref(GTK_TYPE_WIDGET);
  // The lookup finds nothing until the class is initialised. The reference taken above is kept, so
  // the class and its signal stay for the hook.
  guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(
      parent_set, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        // The hook sees this signal from every GTK widget, with the emitting widget as the first
        // value, so other kinds are filtered out.
        auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
        if (WEBKIT_IS_WEB_VIEW(widget)) {
          WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget));
          webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        }
        return TRUE;  // stays for every later view
      },
      nullptr, nullptr);
}

std::function<void(std::string)> switchable_page_policy(platform::shell::ShellContext& context) {
  struct Policy {
    std::mutex mutex;
    std::string text;
  };
  auto policy = std::make_shared<Policy>();
  policy->text = std::move(context.page_policy);
  // A moved-from string has no guaranteed content, so it is emptied explicitly. A policy left here
  // could be sent beside the switchable one, and browsers enforce both together.
  context.page_policy.clear();
  context.serve = [policy,
                   serve = std::move(context.serve)](const platform::shell::AssetRequest& request) {
    // This 500 reply stands when the context had no handler of its own.
    platform::shell::AssetReply reply{500, "text/plain", {}, {}};
    if (serve) reply = serve(request);
    // Taken only after the handler has answered, so a slow asset does not block the setter. A new
    // text affects later answers; a loaded page keeps the policy it came with.
    std::lock_guard lock(policy->mutex);
    if (!policy->text.empty()) reply.headers.emplace_back("Content-Security-Policy", policy->text);
    return reply;
  };
  return [policy](std::string text) {
    std::lock_guard lock(policy->mutex);
    policy->text = std::move(text);
  };
}

std::expected<std::string, std::string> run_page_function(platform::shell::Window& window,
                                                          std::string body) {
  using Result = std::promise<std::expected<std::string, std::string>>;
  // Shared with the callback, so an answer that arrives after the wait has been given up still
  // finds a live promise. Call this off the GTK main thread: the callback needs that thread's
  // loop, which the wait would block.
  auto result = std::make_shared<Result>();
  auto future = result->get_future();
  auto started = window.with_webview([&body, result](void* native) {
    auto* view = WEBKIT_WEB_VIEW(native);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back the heap-allocated pointer passed as user data, so it is freed on both ways
          // out.
          std::unique_ptr<std::shared_ptr<Result>> promise(
              static_cast<std::shared_ptr<Result>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            (*promise)->set_value(std::unexpected(error ? error->message : "script failed"));
            // The message was copied into the result before this frees it.
            if (error) g_error_free(error);
            return;
          }
          // JSON has no undefined, so a function that returns nothing yields "null", as does a
          // value that cannot be converted.
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*promise)->set_value(std::move(json));
        },
        new std::shared_ptr<Result>(result));
  });
  if (!started) return std::unexpected(started.error());
  // A page replaced while its function runs may never answer: an error, not a hang.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return std::unexpected(std::string("the page gave no answer in 60 s"));
  }
  return future.get();
}

}  // namespace trelvanix::test_tools
