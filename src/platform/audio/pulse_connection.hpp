#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace trelvanix::platform::audio {

// One client connection to the sound server, served by its own threaded main
// loop. Everything that touches the context or its streams holds the loop's lock
// (PulseLock); callbacks run on the loop's thread and only wake the waiter.
class PulseConnection {
 public:
  // Connects to the server named by PULSE_SERVER, else the session's default.
  static PlatformResult<std::shared_ptr<PulseConnection>> connect();

  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }

  // With the lock held: runs `op` to its end, or fails when the connection breaks.
  PlatformResult<void> await(pa_operation* op);
  // With the lock held: sleeps until a callback signals.
  void wait() { pa_threaded_mainloop_wait(mainloop_); }
  bool context_usable() const;
  // The context's last failure as a platform error.
  PlatformError context_error() const;

  // With the lock held: `listener` runs on the loop's thread, lock held, each time
  // the server's defaults change or a sink or source comes or goes, until it is
  // removed.
  int add_change_listener(std::function<void()> listener);
  void remove_change_listener(int id);

  // Wakes the waiter; usable as any callback's last step.
  static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

 private:
  struct Passkey {};

 public:
  explicit PulseConnection(Passkey) {}

 private:
  static void on_subscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* self);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool subscribed_ = false;
  int next_listener_ = 0;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
};

class PulseLock {
 public:
  explicit PulseLock(const PulseConnection& connection) : loop_(connection.mainloop()) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The outcome of a call whose callback reports success; the callback wakes the waiter.
struct SuccessWait {
  pa_threaded_mainloop* loop;
  bool success = false;
};

// A context operation's callback, with its SuccessWait as data.
void on_context_success(pa_context*, int success, void* data);

// A library error number as the platform error of the same meaning.
PlatformError pulse_error(int pa_errno);

// What the engine needs to know of a source or a sink, read with the lock held.
struct PulseSourceFacts {
  std::string name;
  bool is_monitor = false;
  pa_cvolume volume{};
  bool muted = false;
};
PlatformResult<PulseSourceFacts> query_source(PulseConnection& connection, const std::string& name);

struct PulseSinkFacts {
  std::string name;
  std::string monitor_source;
};
PlatformResult<PulseSinkFacts> query_sink(PulseConnection& connection, const std::string& name);

// With the lock held: the source a record stream of `render` (the default sink's
// monitor) or else of the default microphone reads now; empty when there is none.
std::string default_record_source(PulseConnection& connection, bool render);

// The name the server gives its stand-in device when it has none.
inline constexpr const char* kPlaceholderDevice = "auto_null";

}  // namespace trelvanix::platform::audio
