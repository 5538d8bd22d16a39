#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvanix::platform::runtime {

// Why a job on the blocking pool produced no value.
struct JobFailure {
  std::string description;
};

template <class T>
using JobOutcome = std::expected<T, JobFailure>;

// The "fatal error" of the engine: written to stderr, then thrown so that it
// ends the job (or thread) that meets it.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};
[[noreturn]] void fatal_error(std::string text);

// Task workers for the asynchronous commands, and a pool for blocking bodies that
// grows on demand (a dialog may hold a thread for minutes). A task that waits for
// its body holds no thread: the body's outcome is handed to a continuation that
// runs on a worker.
//
// Ending joins every thread the runtime started in one order: first the pool's
// threads (those that left for idleness before included), then the workers.
class Runtime {
 public:
  explicit Runtime(size_t workers = 2);
  // Waits for every queued task and job, then ends and joins all threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never freed, so that
  // process exit never waits for a body still running: at exit its idle
  // threads end and are joined, queued work is dropped, and a thread still
  // inside a task or body is let go to end with the process.
  static Runtime& global();

  void spawn(std::move_only_function<void()> task);

  template <class T>
  void spawn_blocking(std::move_only_function<T()> body,
                      std::move_only_function<void(JobOutcome<T>)> then) {
    auto result = std::make_shared<std::optional<JobOutcome<T>>>();
    run_blocking([body = std::move(body), result]() mutable { result->emplace(body()); },
                 [then = std::move(then), result](std::optional<JobFailure> failure) mutable {
                   if (failure) {
                     then(std::unexpected(std::move(*failure)));
                   } else {
                     then(std::move(**result));
                   }
                 });
  }

  // Counters for tests.
  size_t pool_threads() const;

 private:
  using Finish = std::move_only_function<void(std::optional<JobFailure>)>;
  void run_blocking(std::move_only_function<void()> job, Finish finish);
  void worker_loop();
  void pool_loop();
  // With the lock held: stops every thread and joins the ones that leave; with
  // `let_busy_go` the threads inside a task or body are detached instead of
  // waited for.
  void end_threads(std::unique_lock<std::mutex>& lock, bool let_busy_go);
  void end_at_exit();

  struct Job {
    uint64_t id;
    std::move_only_function<void()> run;
    Finish finish;
  };

  mutable std::mutex mutex_;
  std::condition_variable task_ready_;
  std::condition_variable job_ready_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> pool_;
  std::vector<std::thread> finished_;          // exited pool threads, not yet joined
  std::vector<std::thread::id> left_workers_;  // workers out of their loop
  size_t idle_pool_threads_ = 0;
  size_t idle_workers_ = 0;
  size_t busy_ = 0;  // tasks and jobs running
  uint64_t next_job_id_ = 1;
  bool stopping_ = false;
};

}  // namespace trelvanix::platform::runtime
