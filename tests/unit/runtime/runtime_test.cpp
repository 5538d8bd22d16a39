#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <stdexcept>

#include "capturing_responder.hpp"
#include "lib/async_command.hpp"
#include "lib/json_value.hpp"
#include "platform/runtime/poisonable_mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/headless_app.hpp"

namespace trelvanix {
namespace {

using platform::runtime::JobOutcome;
using platform::runtime::Runtime;

TEST(Runtime, BlockingJobsPassTheirValueOrTheirFailure) {
  Runtime runtime(1);
  std::promise<std::string> value, thrown, fatal;
  runtime.spawn_blocking<int>([] { return 42; },
                              [&](JobOutcome<int> r) { value.set_value(std::to_string(*r)); });
  runtime.spawn_blocking<int>([]() -> int { throw std::runtime_error("disk on fire"); },
                              [&](JobOutcome<int> r) { thrown.set_value(r.error().description); });
  runtime.spawn_blocking<int>(
      []() -> int { platform::runtime::fatal_error("recording state poisoned"); },
      [&](JobOutcome<int> r) { fatal.set_value(r.error().description); });
  EXPECT_EQ(value.get_future().get(), "42");
  std::string t = thrown.get_future().get();
  EXPECT_TRUE(t.starts_with("tarefa ")) << t;
  EXPECT_TRUE(t.ends_with(" terminou com falha: disk on fire")) << t;
  EXPECT_TRUE(fatal.get_future().get().ends_with(": recording state poisoned"));
}

TEST(Runtime, PoolGrowsSoBlockedBodiesNeverStarveEachOther) {
  Runtime runtime(1);
  constexpr int kJobs = 6;
  std::latch all_running(kJobs);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kJobs; ++i) {
    runtime.spawn_blocking<int>(
        [&] {
          all_running.arrive_and_wait();  // only returns once every job runs at once
          return 0;
        },
        [&](JobOutcome<int>) {
          if (++done == kJobs) finished.set_value();
        });
  }
  finished.get_future().wait();
}

TEST(Runtime, WaitingTasksHoldNoWorker) {
  Runtime runtime(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> body_done;
  runtime.spawn_blocking<int>(
      [released] {
        released.wait();
        return 1;
      },
      [&](JobOutcome<int>) { body_done.set_value(); });
  // The only worker is free while the body blocks.
  std::promise<void> other_task;
  runtime.spawn([&] { other_task.set_value(); });
  other_task.get_future().wait();
  release.set_value();
  body_done.get_future().wait();
}

// The asynchronous command sequence, on a private runtime.
struct Args {
  int n;
};

std::string run_command(Runtime& runtime, const std::string& args_json,
                        std::function<std::expected<int, std::string>(Args)> body,
                        std::vector<std::string>* steps = nullptr) {
  auto responder = std::make_shared<testing::CapturingResponder>();
  platform::shell::CallRequest call{"probe_capture_source", *lib::parse_json(args_json),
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
  EXPECT_EQ(responder->answers(), 1);
  return answer.value_or("none");
}

TEST(AsyncCommand, AnswersOnceWithValueErrorOrPrefixedFailure) {
  Runtime runtime(2);
  std::vector<std::string> steps;
  EXPECT_EQ(run_command(runtime, R"({"n":4})", [](Args a) { return a.n * 2; }, &steps), "ok:8");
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
