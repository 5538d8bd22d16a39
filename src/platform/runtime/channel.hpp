#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvanix::platform::runtime {

// An unbounded multi-producer queue with one receiver. A send fails once the
// receiver is gone; a receive tells a time-out from a channel whose senders are
// all gone.
template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    Sender(const Sender& other) {
      if (other.shared_) *this = Sender(other.shared_);
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!shared_) return false;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) return false;
        shared_->queue.push_back(std::move(value));
      }
      shared_->ready.notify_one();
      return true;
    }
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->ready.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  enum class RecvStatus { kValue, kTimeout, kClosed, kEmpty };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Without waiting: a value, kEmpty, or kClosed when empty and no sender is left.
    std::pair<RecvStatus, std::optional<T>> try_recv() {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->queue.empty()) return {RecvStatus::kValue, pop()};
      return {shared_->senders == 0 ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
    }

    template <class Rep, class Period>
    std::pair<RecvStatus, std::optional<T>> recv_timeout(
        std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(shared_->mutex);
      bool ready = shared_->ready.wait_for(lock, timeout, [&] { return ready_locked(); });
      if (!shared_->queue.empty()) return {RecvStatus::kValue, pop()};
      return {ready ? RecvStatus::kClosed : RecvStatus::kTimeout, std::nullopt};
    }

    // Waits up to `timeout` for a value or for the last sender to go, and
    // takes nothing: true when a receive would no longer wait.
    template <class Rep, class Period>
    bool wait_ready(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(shared_->mutex);
      return shared_->ready.wait_for(lock, timeout, [&] { return ready_locked(); });
    }

   private:
    bool ready_locked() const { return !shared_->queue.empty() || shared_->senders == 0; }
    std::optional<T> pop() {
      std::optional<T> value(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      return value;
    }
    void release() {
      if (!shared_) return;
      // Held past the lock's release: the last reference may be this one.
      auto shared = std::move(shared_);
      std::lock_guard lock(shared->mutex);
      shared->receiver_alive = false;
      shared->queue.clear();
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace trelvanix::platform::runtime
