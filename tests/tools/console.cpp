// The command console: the real dispatch and back-ends, one JSON call per line
// on stdin, one JSON answer or event per line on stdout. With a display it
// builds the application as the program does, window "main" included, and its
// calls are calls of the main window's page; without one it runs headless.
// Built with TRELVANIX_CONSOLE_HEADLESS_ONLY it has no window mode.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app_config/asset_response.hpp"
#include "app_config/window_capability.hpp"
#include "graphics_capture/recording_loop.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "lib/application.hpp"
#include "lib/dispatch.hpp"
#include "platform/shell/headless_app.hpp"
#include "recording_state/recording_state.hpp"

namespace {

using namespace trelvanix;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Counts calls not answered yet, so end of input waits for them.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class ConsoleResponder : public platform::shell::Responder {
 public:
  ConsoleResponder(std::string id_json, Pending& pending)
      : id_json_(std::move(id_json)), pending_(pending) {
    pending_.add();
  }
  void resolve(std::string json) override {
    print_line("{\"id\":" + id_json_ + ",\"ok\":" + json + "}");
    pending_.done();
  }
  void reject(std::string text) override {
    std::string line = "{\"id\":" + id_json_ + ",\"err\":";
    json::append_json_string(line, text);
    print_line(line + "}");
    pending_.done();
  }

 private:
  std::string id_json_;
  Pending& pending_;
};

void print_error(const std::string& id_json, const std::string& text) {
  std::string line = "{\"id\":" + id_json + ",\"err\":";
  json::append_json_string(line, text);
  print_line(line + "}");
}

void print_event(std::string_view event, const std::string& payload) {
  std::string line = "{\"event\":";
  json::append_json_string(line, event);
  print_line(line + ",\"payload\":" + (payload.empty() ? "null" : payload) + "}");
}

// {"asset": "/path"}: how the page table answers that request.
void answer_asset(const app_config::AppContext& context, const std::string& id_json,
                  const json::JsonValue& path) {
  if (path.kind() != json::JsonValue::Kind::kString) {
    print_error(id_json, "\"asset\" deve ser um texto");
    return;
  }
  std::string url(app_config::kAppOrigin);
  if (!path.as_string().starts_with('/')) url += '/';
  auto answer = app_config::answer_asset_request(*context.assets, url + path.as_string());
  std::string line =
      "{\"id\":" + id_json + ",\"status\":" + std::to_string(answer.status) + ",\"mime\":";
  json::append_json_string(line, answer.mime);
  print_line(line + ",\"length\":" + std::to_string(answer.body.size()) + "}");
}

// {"acl": {"name", "window", "origin"}}: the grants test of one page call.
void answer_acl(const app_config::AppContext& context, const std::string& id_json,
                const json::JsonValue& acl) {
  bool is_object = acl.kind() == json::JsonValue::Kind::kObject;
  const auto* name = is_object ? acl.find("name") : nullptr;
  const auto* window = is_object ? acl.find("window") : nullptr;
  const auto* origin = is_object ? acl.find("origin") : nullptr;
  auto is_text = [](const json::JsonValue* v) {
    return v != nullptr && v->kind() == json::JsonValue::Kind::kString;
  };
  if (!is_text(name) || !is_text(window)) {
    print_error(id_json, "\"acl\" precisa de \"name\" e \"window\" (textos)");
    return;
  }
  auto page = !is_text(origin) || origin->as_string() == "local"
                  ? app_config::PageOrigin::local_pages()
                  : app_config::PageOrigin::remote(origin->as_string());
  auto checked = app_config::check_page_call(context.window_capability, name->as_string(),
                                             window->as_string(), window->as_string(), page);
  if (checked) {
    print_line("{\"id\":" + id_json + ",\"ok\":true}");
  } else {
    print_error(id_json, checked.error());
  }
}

// Reads stdin to its end; `call` hands over one page call.
void read_calls(const app_config::AppContext& context, Pending& pending,
                const std::function<void(platform::shell::CallRequest)>& call) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = json::parse_json(line);
    if (!parsed || parsed->kind() != json::JsonValue::Kind::kObject) {
      print_error("null",
                  parsed ? "a linha deve ser um objeto JSON" : "JSON inválido: " + parsed.error());
      continue;
    }
    if (const auto* sleep = parsed->find("sleep")) {
      // At most a minute, so a wild number cannot overflow the duration.
      if (double ms = sleep->is_number() ? sleep->number_as_double() : 0; ms > 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, 60000.0))));
      }
      continue;
    }
    const auto* id = parsed->find("id");
    std::string id_json = id ? json::write_json(*id) : "null";
    if (const auto* asset = parsed->find("asset")) {
      answer_asset(context, id_json, *asset);
      continue;
    }
    if (const auto* acl = parsed->find("acl")) {
      answer_acl(context, id_json, *acl);
      continue;
    }
    const auto* cmd = parsed->find("cmd");
    if (cmd == nullptr || cmd->kind() != json::JsonValue::Kind::kString) {
      print_error(id_json, "falta o campo \"cmd\" (texto)");
      continue;
    }
    const auto* args = parsed->find("args");
    call(platform::shell::CallRequest{
        .command = cmd->as_string(),
        .args = args ? *args : json::JsonValue::object({}),
        .app = nullptr,
        .window = nullptr,
        .answer =
            platform::shell::AnswerChannel(std::make_shared<ConsoleResponder>(id_json, pending)),
    });
  }
  pending.wait_all();
}

}  // namespace

int main() {
  Pending pending;
  auto context = lib::build_context_on_startup_thread(lib::context_thread_main);

#ifndef TRELVANIX_CONSOLE_HEADLESS_ONLY
  // TRELVANIX_CONSOLE_HEADLESS keeps the window away from a display that is
  // only there to be captured (benchmarks).
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0' &&
      std::getenv("TRELVANIX_CONSOLE_HEADLESS") == nullptr) {
    auto app = lib::make_application();
    app->set_event_observer(print_event);
    if (lib::build_application(*app, context)) {
      std::thread([app, context, &pending] {
        // The configured windows exist once the loop has run the request that
        // makes them, which run() posts and which may come after this thread's first.
        std::shared_ptr<platform::shell::Window> main_window;
        for (int tries = 0; tries < 3000 && !main_window; ++tries) {
          if (!app->run_on_loop([] {})) break;
          main_window = app->get_window(app_config::kMainLabel);
          if (!main_window) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        read_calls(*context, pending, [&](platform::shell::CallRequest call) {
          if (!main_window) {
            std::move(call.answer).reject("a janela principal não existe");
            return;
          }
          app->submit_call(main_window, std::move(call.command), std::move(call.args),
                           std::move(call.answer));
        });
        if (!app->request_exit(0)) app->exit_process(0);
      }).detach();
      app->run();
    }
  }
#endif

  auto app = std::make_shared<platform::shell::HeadlessApp>(print_event);
  lib::manage_recording_state(app);
  read_calls(*context, pending, [&](platform::shell::CallRequest call) {
    call.app = app;
    if (!lib::dispatch_command(call)) {
      std::move(call.answer).reject(lib::command_not_found_text(call.command));
    }
  });
  return 0;
}
