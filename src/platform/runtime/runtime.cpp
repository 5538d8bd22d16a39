#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/developer_log.hpp"
#include "platform/runtime/thread_name.hpp"

namespace trelvanix::platform::runtime {

namespace {
constexpr auto kIdlePoolThreadLifetime = std::chrono::seconds(10);
}

void fatal_error(std::string text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  throw FatalError(std::move(text));
}

Runtime::Runtime(size_t workers) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && jobs_.empty() && busy_ == 0; });
  end_threads(lock, false);
}

void Runtime::end_threads(std::unique_lock<std::mutex>& lock, bool let_busy_go) {
  stopping_ = true;
  task_ready_.notify_all();
  job_ready_.notify_all();
  // Idle threads leave at once: a pool thread moves its handle to finished_,
  // a worker notes its id. What remains is busy.
  auto all_left = [this] { return pool_.empty() && left_workers_.size() == workers_.size(); };
  auto only_busy_left = [this] { return idle_pool_threads_ == 0 && idle_workers_ == 0; };
  if (let_busy_go) {
    idle_.wait(lock, only_busy_left);
  } else {
    idle_.wait(lock, all_left);
  }
  std::vector<std::thread> pool = std::move(finished_);
  finished_.clear();
  for (auto& t : pool_) t.detach();  // busy: ends with its body
  pool_.clear();
  std::vector<std::thread> workers;
  for (auto& t : workers_) {
    bool left = false;
    for (auto id : left_workers_) left = left || id == t.get_id();
    if (left) {
      workers.push_back(std::move(t));
    } else {
      t.detach();  // busy: ends with its task
    }
  }
  workers_.clear();
  // The joins wait only for threads that are out of their loops, so the lock
  // can go; nothing starts a thread once stopping_ is set.
  lock.unlock();
  for (auto& t : pool) t.join();
  for (auto& t : workers) t.join();
  lock.lock();
}

void Runtime::end_at_exit() {
  std::unique_lock lock(mutex_);
  // Queued work will not start; the process is ending.
  tasks_.clear();
  jobs_.clear();
  end_threads(lock, true);
}

Runtime& Runtime::global() {
  static Runtime* instance = [] {
    auto* runtime = new Runtime(2);  // never freed: a busy thread may still use it
    std::atexit([] { global().end_at_exit(); });
    return runtime;
  }();
  return *instance;
}

void Runtime::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_ready_.notify_one();
}

size_t Runtime::pool_threads() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

void Runtime::run_blocking(std::move_only_function<void()> job, Finish finish) {
  std::lock_guard lock(mutex_);
  // A job after the end would start a thread that nobody joins.
  if (stopping_) return;
  // Threads that left for idleness are out of their loop: joining them is quick.
  for (auto& t : finished_) t.join();
  finished_.clear();
  jobs_.push_back(Job{next_job_id_++, std::move(job), std::move(finish)});
  if (jobs_.size() > idle_pool_threads_) {
    pool_.emplace_back([this] { pool_loop(); });
  } else {
    job_ready_.notify_one();
  }
}

void Runtime::worker_loop() {
  name_current_thread("tvx-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    task_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_workers_;
    if (stopping_) {
      left_workers_.push_back(std::this_thread::get_id());
      idle_.notify_all();
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      warning_log(LogArea::kRuntime, std::string("a task ended with a failure: ") + e.what());
    } catch (...) {
      warning_log(LogArea::kRuntime, "a task ended with a failure");
    }
    task = nullptr;
    lock.lock();
    --busy_;
    idle_.notify_all();
  }
}

void Runtime::pool_loop() {
  name_current_thread("tvx-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_pool_threads_;
    bool woke = job_ready_.wait_for(lock, kIdlePoolThreadLifetime,
                                    [this] { return stopping_ || !jobs_.empty(); });
    --idle_pool_threads_;
    if (!woke || stopping_) {
      // Idle too long, or stopping: hand our own handle over to be joined.
      auto self = std::this_thread::get_id();
      for (auto it = pool_.begin(); it != pool_.end(); ++it) {
        if (it->get_id() == self) {
          finished_.push_back(std::move(*it));
          pool_.erase(it);
          break;
        }
      }
      idle_.notify_all();
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();

    std::optional<JobFailure> failure;
    try {
      job.run();
    } catch (const std::exception& e) {
      failure = JobFailure{"tarefa " + std::to_string(job.id) + " terminou com falha: " + e.what()};
    } catch (...) {
      failure = JobFailure{"tarefa " + std::to_string(job.id) + " terminou com falha"};
    }
    job.run = nullptr;
    // The continuation runs as a task, so this thread is free for the next job.
    spawn([finish = std::move(job.finish), failure = std::move(failure)]() mutable {
      finish(std::move(failure));
    });

    lock.lock();
    --busy_;
    idle_.notify_all();
  }
}

}  // namespace trelvanix::platform::runtime
