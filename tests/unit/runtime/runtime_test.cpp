#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "capturing_responder.hpp"
#include "json/json_value.hpp"
#include "lib/async_command.hpp"
#include "platform/runtime/poisonable_mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_name.hpp"
#include "platform/shell/headless_app.hpp"

namespace trelvanix {
namespace {

using platform::runtime::JobOutcome;
using platform::runtime::Runtime;

// Far beyond what any of these waits takes on a loaded machine; a subject that
// hangs fails the test with a message instead of running into ctest's time-out.
constexpr auto kDeadline = std::chrono::seconds(30);

template <class T>
std::optional<T> within_deadline(std::future<T> future) {
  if (future.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(Runtime, BlockingJobsPassTheirValueOrTheirFailure) {
  Runtime runtime(1);
  auto value = std::make_shared<std::promise<std::string>>();
  auto thrown = std::make_shared<std::promise<std::string>>();
  auto fatal = std::make_shared<std::promise<std::string>>();
  auto value_f = value->get_future(), thrown_f = thrown->get_future(),
       fatal_f = fatal->get_future();
  runtime.spawn_blocking<int>([] { return 42; },
                              [value](JobOutcome<int> r) { value->set_value(std::to_string(*r)); });
  runtime.spawn_blocking<int>(
      []() -> int { throw std::runtime_error("disk on fire"); },
      [thrown](JobOutcome<int> r) { thrown->set_value(r.error().description); });
  runtime.spawn_blocking<int>(
      []() -> int { platform::runtime::fatal_error("recording state poisoned"); },
      [fatal](JobOutcome<int> r) { fatal->set_value(r.error().description); });
  EXPECT_EQ(within_deadline(std::move(value_f)).value_or("no outcome"), "42");
  std::string t = within_deadline(std::move(thrown_f)).value_or("no outcome");
  EXPECT_TRUE(t.starts_with("tarefa ")) << t;
  EXPECT_TRUE(t.ends_with(" terminou com falha: disk on fire")) << t;
  std::string f = within_deadline(std::move(fatal_f)).value_or("no outcome");
  EXPECT_TRUE(f.ends_with(": recording state poisoned")) << f;
}

// A thread's name is what `ps -T` and a debugger tell a stuck thread by: the
// workers, the pool and a thread named by hand each carry theirs whole.
TEST(Runtime, ItsThreadsCarryTheirNames) {
  auto name_here = [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::promise<std::string> worker, pool, continuation;
  auto worker_f = worker.get_future(), pool_f = pool.get_future();
  auto continuation_f = continuation.get_future();
  Runtime runtime(1);  // ends before the promises its tasks fill
  runtime.spawn([&] { worker.set_value(name_here()); });
  runtime.spawn_blocking<std::string>(name_here, [&](JobOutcome<std::string> r) {
    pool.set_value(r.value_or("failed"));
    continuation.set_value(name_here());
  });
  EXPECT_EQ(within_deadline(std::move(worker_f)).value_or("no answer"), "tvx-worker");
  EXPECT_EQ(within_deadline(std::move(pool_f)).value_or("no answer"), "tvx-blocking");
  EXPECT_EQ(within_deadline(std::move(continuation_f)).value_or("no answer"), "tvx-worker");

  std::string named;
  std::thread([&] {
    platform::runtime::name_current_thread("fifteen-bytes-x");
    named = name_here();
  }).join();
  EXPECT_EQ(named, "fifteen-bytes-x");
}

// A gate that opens once `count` parties have arrived; a party gives up at the
// deadline, so a pool that never runs them all at once fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, kDeadline, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

TEST(Runtime, PoolGrowsSoBlockedBodiesNeverStarveEachOther) {
  Runtime runtime(1);
  constexpr int kJobs = 6;
  // Shared with the jobs, which may outlive a failed test's stack frame.
  struct Shared {
    Rendezvous all_running{kJobs};
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    int met = 0;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kJobs; ++i) {
    runtime.spawn_blocking<bool>(
        [shared] { return shared->all_running.arrive_and_wait(); },  // true once all run at once
        [shared](JobOutcome<bool> r) {
          std::lock_guard lock(shared->mutex);
          ++shared->done;
          if (r && *r) ++shared->met;
          shared->cv.notify_all();
        });
  }
  std::unique_lock lock(shared->mutex);
  ASSERT_TRUE(shared->cv.wait_for(lock, 2 * kDeadline, [&] { return shared->done == kJobs; }))
      << shared->done << " of " << kJobs << " jobs finished";
  EXPECT_EQ(shared->met, kJobs) << "the blocked bodies never all ran at once";
}

TEST(Runtime, WaitingTasksHoldNoWorker) {
  Runtime runtime(1);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto body_done = std::make_shared<std::promise<bool>>();
  auto body_finished = body_done->get_future();
  runtime.spawn_blocking<bool>(
      [released] { return released.wait_for(kDeadline) == std::future_status::ready; },
      [body_done](JobOutcome<bool> r) { body_done->set_value(r && *r); });
  // The only worker is free while the body blocks.
  auto other_task = std::make_shared<std::promise<void>>();
  auto other_ran = other_task->get_future();
  runtime.spawn([other_task] { other_task->set_value(); });
  const bool ran = other_ran.wait_for(kDeadline) == std::future_status::ready;
  release->set_value();
  EXPECT_TRUE(ran) << "a task waited behind a blocked body: the body holds the only worker";
  ASSERT_EQ(body_finished.wait_for(kDeadline), std::future_status::ready)
      << "the blocked body never finished";
  EXPECT_TRUE(body_finished.get()) << "the body was never released";
}

// Threads of this process: the entries of /proc/self/task.
size_t process_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The kernel drops a joined thread's entry a moment after the join returns.
bool threads_back_to(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (process_threads() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Runtime, EndingJoinsWorkersAndPoolThreadsItStarted) {
  const size_t before = process_threads();
  {
    Runtime runtime(2);
    // Three bodies at once: three pool threads beside the two workers.
    auto all_running = std::make_shared<Rendezvous>(3);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
      runtime.spawn_blocking<bool>([all_running] { return all_running->arrive_and_wait(); },
                                   [done](JobOutcome<bool> r) {
                                     if (r && *r) ++*done;
                                   });
    }
    runtime.spawn([] {});
  }
  EXPECT_TRUE(threads_back_to(before))
      << process_threads() - before << " threads outlived the runtime";
}

size_t g_threads_before_runtime = 0;

// At exit the process-wide runtime ends: its idle threads are joined before
// the handlers registered ahead of it run (this one exits with the count of
// threads it left); a body still blocked does not hold the exit.
[[noreturn]] void exit_with_runtime(bool blocked_body) {
  alarm(60);  // a hung exit dies of SIGALRM instead of the expected status
  // A sanitizer starts a helper thread of its own with the first thread made.
  std::thread([] {}).join();
  g_threads_before_runtime = process_threads();
  if (blocked_body) {
    // The blocked body's thread stays; only that the exit gets here matters.
    std::atexit([] { std::_Exit(4); });
  } else {
    std::atexit([] { std::_Exit(threads_back_to(g_threads_before_runtime) ? 0 : 3); });
  }
  auto& runtime = Runtime::global();
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  runtime.spawn_blocking<int>(
      [started, blocked_body] {
        started->set_value();
        while (blocked_body) pause();
        return 1;
      },
      [](JobOutcome<int>) {});
  running.wait();
  std::exit(1);
}

TEST(RuntimeDeathTest, TheGlobalRuntimeJoinsItsIdleThreadsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_runtime(false), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, ABodyStillBlockedAtExitDoesNotHoldTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_runtime(true), ::testing::ExitedWithCode(4), "");
}

// The asynchronous command sequence, on a private runtime.
struct Args {
  int n;
};

std::string run_command(Runtime& runtime, const std::string& args_json,
                        std::function<std::expected<int, std::string>(Args)> body,
                        std::vector<std::string>* steps = nullptr) {
  auto responder = std::make_shared<testing::CapturingResponder>();
  platform::shell::CallRequest call{"probe_capture_source", *json::parse_json(args_json),
                                    std::make_shared<platform::shell::HeadlessApp>(nullptr),
                                    nullptr, platform::shell::AnswerChannel(responder)};
  auto steps_mutex = std::make_shared<std::mutex>();
  lib::start_async_command<Args, int>(
      std::move(call),
      {.name = "probe_capture_source",
       .failed_job_prefix = "O worker de captura foi interrompido: ",
       .read = [](const lib::CommandArgs& a,
                  const platform::shell::CallRequest&) -> std::expected<Args, std::string> {
         auto n = a.byte("n");
         if (!n) return std::unexpected(n.error());
         return Args{*n};
       },
       .body = std::move(body),
       .write = [](const int& v) { return std::to_string(v); },
       .before_body =
           [steps](const Args&) {
             if (steps) steps->push_back("before");
           },
       .after_body =
           [steps](const std::expected<int, std::string>& r) {
             if (steps) steps->push_back(r ? "after:value" : "after:" + r.error());
           }},
      runtime);
  auto answer = responder->wait();
  EXPECT_TRUE(answer) << "the command was never answered";
  EXPECT_EQ(responder->answers(), 1);
  return answer.value_or("none");
}

TEST(AsyncCommand, AnswersOnceWithValueErrorOrPrefixedFailure) {
  Runtime runtime(2);
  std::vector<std::string> steps;
  EXPECT_EQ(run_command(
                runtime, R"({"n":4})", [](Args a) { return a.n * 2; }, &steps),
            "ok:8");
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "after:value"}));

  steps.clear();
  EXPECT_EQ(run_command(
                runtime, R"({"n":4})",
                [](Args) -> std::expected<int, std::string> { return std::unexpected("Falhou."); },
                &steps),
            "err:Falhou.");
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "after:Falhou."}));

  steps.clear();
  std::string failed = run_command(
      runtime, R"({"n":4})",
      [](Args) -> std::expected<int, std::string> { throw std::logic_error("boom"); }, &steps);
  EXPECT_TRUE(failed.starts_with("err:O worker de captura foi interrompido: tarefa ")) << failed;
  EXPECT_TRUE(failed.ends_with("boom"));
  EXPECT_EQ(steps, (std::vector<std::string>{"before"}));  // no outcome step on a failed job

  // A refused argument: no step, no body.
  steps.clear();
  std::atomic<bool> ran{false};
  EXPECT_EQ(run_command(
                runtime, "{}",
                [&](Args) -> std::expected<int, std::string> {
                  ran = true;
                  return 0;
                },
                &steps),
            "err:invalid args `n` for command `probe_capture_source`: command "
            "probe_capture_source missing required key n");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(steps.empty());

  // The pool survives failures: later calls are answered.
  EXPECT_EQ(run_command(runtime, R"({"n":1})", [](Args a) { return a.n; }), "ok:1");
}

TEST(PoisonableMutex, AnExceptionInsideTheGuardPoisonsIt) {
  platform::runtime::PoisonableMutex<int> m(5);
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    **guard = 6;
  }
  EXPECT_EQ(**m.lock(), 6);
  try {
    auto guard = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonableMutex, GuardsSerialiseThreads) {
  platform::runtime::PoisonableMutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++**m.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 4000);
}

}  // namespace
}  // namespace trelvanix
