#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdio>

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
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && jobs_.empty() && busy_ == 0; });
    stopping_ = true;
  }
  task_ready_.notify_all();
  job_ready_.notify_all();
  for (auto& t : workers_) t.join();
  // Pool threads leave once they see stopping_; each moves itself to finished_.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pool_.empty(); });
  for (auto& t : finished_) t.join();
  finished_.clear();
}

Runtime& Runtime::global() {
  static Runtime* instance = new Runtime(2);  // never destroyed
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
  std::unique_lock lock(mutex_);
  for (;;) {
    task_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarefa terminou com falha: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarefa terminou com falha\n");
    }
    task = nullptr;
    lock.lock();
    --busy_;
    idle_.notify_all();
  }
}

void Runtime::pool_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_pool_threads_;
    bool woke = job_ready_.wait_for(lock, kIdlePoolThreadLifetime,
                                    [this] { return stopping_ || !jobs_.empty(); });
    --idle_pool_threads_;
    if (!woke || jobs_.empty()) {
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
