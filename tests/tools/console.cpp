// The headless command console: the real dispatch and back-ends, one JSON call
// per line on stdin, one JSON answer or event per line on stdout.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "graphics_capture/recording_loop.hpp"
#include "lib/dispatch.hpp"
#include "lib/json_value.hpp"
#include "lib/json_writer.hpp"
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
    lib::append_json_string(line, text);
    print_line(line + "}");
    pending_.done();
  }

 private:
  std::string id_json_;
  Pending& pending_;
};

void print_error(const std::string& id_json, const std::string& text) {
  std::string line = "{\"id\":" + id_json + ",\"err\":";
  lib::append_json_string(line, text);
  print_line(line + "}");
}

}  // namespace

int main() {
  Pending pending;
  auto app = std::make_shared<platform::shell::HeadlessApp>(
      [](std::string_view event, const std::string& payload) {
        std::string line = "{\"event\":";
        lib::append_json_string(line, event);
        print_line(line + ",\"payload\":" + (payload.empty() ? "null" : payload) + "}");
      });
  app->manage(std::make_shared<recording_state::RecordingState>(graphics_capture::run_recording_loop));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = lib::parse_json(line);
    if (!parsed || parsed->kind() != lib::JsonValue::Kind::kObject) {
      print_error("null", parsed ? "a linha deve ser um objeto JSON" : "JSON inválido: " + parsed.error());
      continue;
    }
    if (const auto* sleep = parsed->find("sleep")) {
      if (sleep->is_number()) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<int64_t>(sleep->number_as_double())));
      }
      continue;
    }
    const auto* id = parsed->find("id");
    std::string id_json = id ? lib::write_json(*id) : "null";
    const auto* cmd = parsed->find("cmd");
    if (cmd == nullptr || cmd->kind() != lib::JsonValue::Kind::kString) {
      print_error(id_json, "falta o campo \"cmd\" (texto)");
      continue;
    }
    const auto* args = parsed->find("args");
    platform::shell::CallRequest call{
        .command = cmd->as_string(),
        .args = args ? *args : lib::JsonValue::object({}),
        .app = app,
        .window = nullptr,
        .answer = platform::shell::AnswerChannel(
            std::make_shared<ConsoleResponder>(id_json, pending)),
    };
    if (!lib::dispatch_command(call)) {
      std::move(call.answer).reject(lib::command_not_found_text(call.command));
    }
  }
  pending.wait_all();
  return 0;
}
