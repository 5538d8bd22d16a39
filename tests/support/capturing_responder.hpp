#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/call.hpp"

namespace trelvanix::testing {

// Records the single answer of a call; wait() blocks until it arrives.
class CapturingResponder : public platform::shell::Responder {
 public:
  void resolve(std::string json) override { set("ok", std::move(json)); }
  void reject(std::string text) override { set("err", std::move(text)); }

  // "ok:<json>" or "err:<text>", or nothing after the timeout.
  std::optional<std::string> wait(int seconds = 30) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return answer_.has_value(); });
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void set(const char* kind, std::string value) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!answer_) answer_ = std::string(kind) + ":" + value;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
  int count_ = 0;
};

}  // namespace trelvanix::testing
