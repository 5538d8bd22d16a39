// Drives real pages in the real web engine, in-process: builds the application
// as the program does, then reads one JSON request per line on stdin and
// prints one JSON answer per line:
//   {"id":..,"js":"async function body","window":"main"}  -> {"id":..,"ok":value} /
//   {"id":..,"err":".."}
//   {"id":..,"open":{"label":..,"page":..,"transparent":bool,"visible":bool}} ->
//   {"id":..,"ok":true}
//   {"id":..,"emit":"event","payload":value}               -> {"id":..,"ok":true}
//   {"id":..,"close":"label"} / {"id":..,"destroy":"label"} -> {"id":..,"ok":true}
//   {"id":..,"exists":"label"}                             -> {"id":..,"ok":bool}
//   {"id":..,"handle":"label"}                             -> {"id":..,"ok":xid}
//   {"id":..,"mock_devices":"label"}                       -> the web engine's fake camera
//   {"id":..,"page_policy":"text"}  the content policy of pages served from now on ("": none)
//   {"id":..,"hold_thread":true}  starts a thread that never ends, owned by a
//                                 managed object whose destructor would join it
// With TRELVANIX_MOCK_CAMERAS set, every window has the fake camera from its
// first page on.
// It prints {"ready":true} once the configured windows exist and ends with
// status 0 at the end of its input. Without a display it prints {"error":..}
// and exits 77.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "lib/application.hpp"
#include "tools/support/web_view_hooks.hpp"

namespace {

using namespace trelvanix;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_ok(const std::string& id, const std::string& json) {
  print_line("{\"id\":" + id + ",\"ok\":" + json + "}");
}

void print_err(const std::string& id, const std::string& text) {
  std::string line = "{\"id\":" + id + ",\"err\":";
  json::append_json_string(line, text);
  print_line(line + "}");
}

// Stands for a recording in progress: its thread runs until the process ends,
// and destroying the object would wait for it forever.
struct BusyThread {
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }};
  ~BusyThread() { thread.join(); }
};

const std::string* text_of(const json::JsonValue* v) {
  if (v == nullptr || v->kind() != json::JsonValue::Kind::kString) return nullptr;
  return &v->as_string();
}

bool bool_of(const json::JsonValue& object, std::string_view key, bool fallback) {
  const auto* v = object.find(key);
  return v != nullptr && v->kind() == json::JsonValue::Kind::kBool ? v->as_bool() : fallback;
}

void serve(platform::shell::DesktopApp& app, const std::function<void(std::string)>& set_policy) {
  (void)app.run_on_loop([] {});
  print_line("{\"ready\":true}");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::parse_json(line);
    if (!request || request->kind() != json::JsonValue::Kind::kObject) {
      print_err("null", "a linha deve ser um objeto JSON");
      continue;
    }
    const auto* id_value = request->find("id");
    std::string id = id_value ? json::write_json(*id_value) : "null";
    auto window_named = [&](const std::string& label) { return app.get_window(label); };

    if (const auto* js = text_of(request->find("js"))) {
      const auto* label = text_of(request->find("window"));
      auto window = window_named(label ? *label : "main");
      if (!window) {
        print_err(id, "no such window");
        continue;
      }
      auto result = test_tools::run_page_function(*window, *js);
      result ? print_ok(id, *result) : print_err(id, result.error());
    } else if (const auto* open = request->find("open")) {
      platform::shell::WindowSpec spec;
      const auto* label = text_of(open->find("label"));
      const auto* page = text_of(open->find("page"));
      spec.label = label ? *label : "";
      spec.page = page ? *page : "index.html";
      spec.title = spec.label;
      spec.transparent = bool_of(*open, "transparent", false);
      spec.decorations = bool_of(*open, "decorations", true);
      spec.visible = bool_of(*open, "visible", true);
      spec.width = 400;
      spec.height = 300;
      auto built = app.build_window(spec);
      built ? print_ok(id, "true") : print_err(id, built.error());
    } else if (const auto* event = text_of(request->find("emit"))) {
      const auto* payload = request->find("payload");
      auto sent = app.emit(*event, payload ? json::write_json(*payload) : "null");
      sent ? print_ok(id, "true") : print_err(id, sent.error());
    } else if (const auto* closing = text_of(request->find("close"))) {
      auto window = window_named(*closing);
      auto done = window ? window->close() : std::unexpected(std::string("no such window"));
      done ? print_ok(id, "true") : print_err(id, done.error());
    } else if (const auto* destroying = text_of(request->find("destroy"))) {
      auto window = window_named(*destroying);
      auto done = window ? window->destroy() : std::unexpected(std::string("no such window"));
      done ? print_ok(id, "true") : print_err(id, done.error());
    } else if (const auto* exists = text_of(request->find("exists"))) {
      (void)app.run_on_loop([] {});
      print_ok(id, window_named(*exists) ? "true" : "false");
    } else if (const auto* handle = text_of(request->find("handle"))) {
      auto window = window_named(*handle);
      auto xid = window ? window->native_handle() : std::unexpected(std::string("no such window"));
      xid ? print_ok(id, std::to_string(*xid)) : print_err(id, xid.error());
    } else if (const auto* mock = text_of(request->find("mock_devices"))) {
      auto window = window_named(*mock);
      auto done = window ? test_tools::use_mock_capture_devices(*window)
                         : std::unexpected(std::string("no such window"));
      done ? print_ok(id, "true") : print_err(id, done.error());
    } else if (const auto* policy = text_of(request->find("page_policy"))) {
      set_policy(*policy);
      print_ok(id, "true");
    } else if (request->find("hold_thread")) {
      app.manage(std::make_shared<BusyThread>());
      print_ok(id, "true");
    } else {
      print_err(id, "unknown request");
    }
  }
  // End of input: the program ends as after a normal exit request.
  if (!app.request_exit(0)) app.exit_process(0);
}

}  // namespace

int main() {
  auto app = lib::make_application();
  auto context = lib::build_context_on_startup_thread(lib::context_thread_main);
  auto shell = lib::shell_context_from(context);
  auto set_policy = test_tools::switchable_page_policy(shell);
  auto built = app->build(std::move(shell));
  if (!built) {
    std::string line = "{\"error\":";
    json::append_json_string(line, built.error());
    print_line(line + "}");
    return 77;
  }
  if (const char* mock = std::getenv("TRELVANIX_MOCK_CAMERAS"); mock && *mock) {
    test_tools::use_mock_capture_devices_in_new_views();
  }
  std::thread([app, set_policy] { serve(*app, set_policy); }).detach();
  app->run();
}
