#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json/json_value.hpp"

namespace trelvanix::platform::shell {

class App;
class Window;

// Where a call's single answer goes: the page's pending promise, or a console line.
class Responder {
 public:
  virtual ~Responder() = default;
  // A command's value as compact JSON text.
  virtual void resolve(std::string json) = 0;
  // A refusal; the page's promise rejects with this text.
  virtual void reject(std::string text) = 0;
};

// One-shot: the first answer consumes it, so no path can answer twice. Usable
// from any thread; a channel dropped unanswered rejects nothing (the call stays
// pending, as when the process ends).
class AnswerChannel {
 public:
  AnswerChannel() = default;
  explicit AnswerChannel(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}
  AnswerChannel(AnswerChannel&&) noexcept = default;
  AnswerChannel& operator=(AnswerChannel&&) noexcept = default;
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;

  void resolve(std::string json) && {
    if (auto r = std::move(responder_)) r->resolve(std::move(json));
  }
  void reject(std::string text) && {
    if (auto r = std::move(responder_)) r->reject(std::move(text));
  }
  explicit operator bool() const { return responder_ != nullptr; }

 private:
  std::shared_ptr<Responder> responder_;
};

// Arguments that arrived as raw bytes rather than a JSON object.
struct BytesPayload {
  std::vector<uint8_t> bytes;
};

// A page's call as the bridge hands it over.
struct CallRequest {
  std::string command;
  std::variant<json::JsonValue, BytesPayload> args;
  std::shared_ptr<App> app;
  std::shared_ptr<Window> window;  // the calling page's window; may be empty in the console
  AnswerChannel answer;
};

}  // namespace trelvanix::platform::shell
