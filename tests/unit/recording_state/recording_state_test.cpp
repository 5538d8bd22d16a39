/*
 * Drives a RecordingState through starts, commands, stops and failures with a scripted recording
 * loop in place of a real capture. A test fills in a ScriptedLoop, hands its loop() to the state
 * and calls the session methods; the loop then runs on a thread of its own, reports through the
 * ready channel, takes commands from the other one and ends with a summary, an error or an
 * exception. Its settings are plain fields and must be in place before the start that reads them,
 * while results shared during a run sit behind a mutex or an atomic. The last test goes through
 * start_recording_blocking instead, to count attempts and waits.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/headless_app.hpp"
#include "recording_state/recording_state.hpp"

namespace trelvanix::recording_state {
namespace {

using namespace std::chrono_literals;
using P = RecordingPhase;

// Spins until `done` holds; false after a deadline far beyond any loaded
// machine's delay, so a hanging subject fails with a message.
template <class Done>
bool spin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The condition is tested before the deadline, so it runs at least once. It is called again and
  // again on the test's thread and may have effects: one test sends a command on every pass.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A scripted recording loop: reports as told, records the commands it receives
// and ends on Stop with a summary (or as told).
struct ScriptedLoop : std::enable_shared_from_this<ScriptedLoop> {
  // kFail and kThrow end the loop before it reports, kSilent keeps it alive without a report, and
  // only kSucceed reaches the report and the command loop.
  enum class Start { kSucceed, kFail, kSilent, kThrow };
  Start start = Start::kSucceed;
  // Returned only for kFail; an end after the report uses a fixed text of its own.
  std::string failure = "Nenhum quadro chegou nos primeiros dois segundos.";
  bool fail_after_start = false;            // the loop ends by itself with an error after reporting
  std::string left_file;                    // with fail_after_start: the finished file it reports
  std::chrono::milliseconds fail_delay{0};  // with fail_after_start: how long it records first
  bool throw_at_stop = false;
  // A default-made future is not valid, so without a gate Stop goes on at once.
  std::shared_future<void> stop_gate;  // when valid, Stop waits for it
  // Raised on entry, before the outcome is chosen, so failed and throwing runs count too. It adds
  // up over all runs of one script.
  std::atomic<int> runs{0};
  // Guards `received` and `thread_name`, which the loop's thread writes and the test reads.
  std::mutex mutex;
  std::vector<std::string> received;
  std::string thread_name;  // the name of the thread the loop last ran on

  // The script must already be owned by a shared_ptr, as shared_from_this throws otherwise; hence
  // make_shared in the tests. The returned callable can run more than once, and `received` is not
  // emptied between runs.
  RecordingLoop loop() {
    // The thread of a failed start runs on by itself: it keeps the script alive.
    return [this, self = shared_from_this()](RecordingRequest request,
                                             RecordingLimits limits) -> RecordingResult {
      ++runs;
      {
        // Linux limits a thread name to 15 characters and a terminator, so 32 bytes hold it. The
        // zeroed array leaves an empty name if the call fails.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        thread_name = name;
      }
      switch (start) {
        case Start::kFail:
          return std::unexpected(failure);
        case Start::kThrow:
          throw std::runtime_error("crash");
        case Start::kSilent: {
          // Never reports; ends at its first look at the channel after the start gave up.
          for (;;) {
            // The wait is longer than the five seconds after which the start gives up. A timeout
            // only goes round again; any other status ends the run.
            auto [status, command] = limits.commands->recv_timeout(10s);
            if (status != CommandChannel::RecvStatus::kTimeout) return std::unexpected("parado");
          }
        }
        case Start::kSucceed:
          break;
      }
      // This report makes the start succeed, so it has to precede the branch below: an error
      // returned after it is a recording that broke off, not a failed start.
      limits.ready->send(StartReport{});
      limits.ready.reset();
      if (fail_after_start) {
        // With 0ms the loop's end races with the start that is still returning; a longer delay
        // lets the start finish first.
        std::this_thread::sleep_for(fail_delay);
        // Handed over before the return, so the path is already known when the error is collected.
        // An empty left_file means that no file is reported.
        if (!left_file.empty() && limits.file_left) limits.file_left(left_file);
        return std::unexpected("Falha durante a gravação.");
      }
      for (;;) {
        auto [status, command] = limits.commands->recv_timeout(30s);
        // Here a timeout ends the run as well, unlike in the silent branch, so a test that never
        // sends Stop cannot keep the loop alive for good. The check also guards the `*command`
        // below.
        if (status != CommandChannel::RecvStatus::kValue) return std::unexpected("sem comando");
        // Whatever type is not listed falls through to "stop" and ends the loop, so a new command
        // type needs its own line here.
        std::string name = std::visit(
            [](const auto& c) -> std::string {
              using T = std::decay_t<decltype(c)>;
              if constexpr (std::is_same_v<T, PauseCommand>) return "pause";
              if constexpr (std::is_same_v<T, ResumeCommand>) return "resume";
              if constexpr (std::is_same_v<T, UpdateCropCommand>) return "crop";
              if constexpr (std::is_same_v<T, AddStrokeCommand>) return "stroke";
              if constexpr (std::is_same_v<T, ClearStrokesCommand>) return "clear";
              return "stop";
            },
            *command);
        {
          std::lock_guard lock(mutex);
          // Recorded before the gate below, so a test can see "stop" in commands() while the
          // thread is still held.
          received.push_back(name);
        }
        if (name == "stop") {
          // The gate comes before the throw: a test can look at the state while the stop is
          // pending and then let the crash happen.
          if (stop_gate.valid()) stop_gate.wait();
          if (throw_at_stop) throw std::runtime_error("crash at stop");
          // The path carries the request's source_id, so "monitor:first" gives
          // "/v/Trelvanix_screen_monitor:first.mp4" and a test can tell which recording a path
          // came from.
          return RecordingSummary{"/v/Trelvanix_screen_" + request.source_id + ".mp4", 12, 1280,
                                  720, 400};
        }
      }
    };
  }
  // Returns a copy made under the lock, so callers can compare it while the loop goes on adding.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex);
    return received;
  }
};

RecordingRequest request(std::string id = "monitor:1") {
  RecordingRequest r;
  r.source_id = std::move(id);
  r.quality_profile = "720-30";
  return r;
}

// Tries all 49 pairs, each on a fresh state, so one accepted change cannot influence the next
// check. `current` picks both the table row and the path leading there: for 3 (Paused) and 2
// (Recording), row "--yyy--" has 'y' at index 2, so the change must be accepted. Rows, columns and
// paths all rely on the declared order of the enum.
TEST(PhaseRule, MatchesTheTable) {
  // Rows: current; columns: requested, in declared order.
  const char* table[7] = {"yy-----", "-yy----", "y-yyyyy", "--yyy--",
                          "----y--", "-y---y-", "-y----y"};
  for (int current = 0; current < 7; ++current) {
    for (int requested = 0; requested < 7; ++requested) {
      auto script = std::make_shared<ScriptedLoop>();
      RecordingState state(script->loop());
      // Reach the current phase through permitted steps.
      const std::vector<std::vector<P>> paths = {{},
                                                 {P::kStarting},
                                                 {P::kStarting, P::kRecording},
                                                 {P::kStarting, P::kRecording, P::kPaused},
                                                 {P::kStarting, P::kRecording, P::kStopping},
                                                 {P::kStarting, P::kRecording, P::kCompleted},
                                                 {P::kStarting, P::kRecording, P::kFailed}};
      // An assertion, because a step refused here would leave the state in another phase and make
      // the table check meaningless.
      for (P step : paths[current]) ASSERT_TRUE(state.set_recording_phase(step));
      auto changed = state.set_recording_phase(static_cast<P>(requested));
      EXPECT_EQ(changed.has_value(), table[current][requested] == 'y')
          << current << " -> " << requested;
      if (!changed) {
        // A refusal carries the phase the state is still in, not the one requested.
        EXPECT_EQ(changed.error(), static_cast<P>(current));
      }
    }
  }
  EXPECT_EQ(phase_refusal_text(P::kStopping),
            "A ação não é permitida enquanto a gravação está em Stopping.");
}

TEST(RecordingState, FullCourseWithCommands) {
  auto script = std::make_shared<ScriptedLoop>();
  RecordingState state(script->loop());
  // With nothing recorded the two calls are refused on different grounds: the pause because no
  // recording is active, the stop because of the phase.
  EXPECT_EQ(state.pause_recording_session().error(), "Não existe gravação ativa.");
  EXPECT_EQ(state.stop_recording_session().error(),
            "A ação não é permitida enquanto a gravação está em Idle.");

  auto started = state.start_recording_session(request());
  // gtest evaluates the streamed error() only when the assertion fails, which matters because an
  // expected that holds a value has no error to read.
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->phase, P::kRecording);
  ASSERT_TRUE(started->session_id);
  EXPECT_FALSE(started->session_id->empty());
  EXPECT_EQ(state.start_recording_session(request()).error(),
            "Já existe uma gravação em andamento.");

  EXPECT_EQ(state.pause_recording_session()->phase, P::kPaused);
  // Pausing twice is accepted and not swallowed: both commands reach the loop, as the list of
  // received commands below shows. The same holds for resuming.
  EXPECT_EQ(state.pause_recording_session()->phase, P::kPaused);
  EXPECT_EQ(state.update_recording_crop_session({0.1, 0.1, 0.5, 0.5})->phase, P::kPaused);
  EXPECT_EQ(state.resume_recording_session()->phase, P::kRecording);
  EXPECT_EQ(state.resume_recording_session()->phase, P::kRecording);
  ASSERT_TRUE(state.send_recorder_command(AddStrokeCommand{}));
  EXPECT_EQ(state.clear_annotation_strokes_session()->phase, P::kRecording);

  auto summary = state.stop_recording_session();
  ASSERT_TRUE(summary) << summary.error();
  // The list can be compared right after the stop, since "stop" is recorded before the loop
  // returns the summary the stop handed back.
  EXPECT_EQ(script->commands(), (std::vector<std::string>{"pause", "pause", "crop", "resume",
                                                          "resume", "stroke", "clear", "stop"}));
  {
    // Whole, as `ps -T` shows it to whoever looks for the recorder.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->thread_name, RecordingState::kRecorderThreadName);
  }
  auto status = state.recording_status_snapshot();
  EXPECT_EQ(status.phase, P::kCompleted);
  EXPECT_EQ(status.output_path, summary->output_path);
  EXPECT_EQ(status.session_id, started->session_id);
  EXPECT_EQ(state.stop_recording_session().error(),
            "A ação não é permitida enquanto a gravação está em Completed.");
  EXPECT_EQ(state.clear_annotation_strokes_session().error(), "Não existe gravação ativa.");

  // A failed start afterwards keeps the finished recording's path and session.
  script->start = ScriptedLoop::Start::kFail;
  EXPECT_EQ(state.start_recording_session(request()).error(), script->failure);
  status = state.recording_status_snapshot();
  EXPECT_EQ(status.phase, P::kFailed);
  EXPECT_EQ(status.error, script->failure);
  // Only a start that succeeds drops the earlier path; AFailedRecordingKeepsThePathOfTheFileItLeft
  // checks that side.
  EXPECT_EQ(status.output_path, summary->output_path);
  EXPECT_EQ(status.session_id, started->session_id);
}

TEST(RecordingState, StartFailures) {
  {
    auto script = std::make_shared<ScriptedLoop>();
    script->start = ScriptedLoop::Start::kThrow;
    RecordingState state(script->loop());
    // The exception must come back as this fixed answer instead of ending the process; its own
    // text "crash" is not passed on.
    EXPECT_EQ(state.start_recording_session(request()).error(),
              "A thread de captura foi encerrada antes do primeiro quadro.");
  }
  {
    auto script = std::make_shared<ScriptedLoop>();
    script->start = ScriptedLoop::Start::kSilent;
    RecordingState state(script->loop());
    std::promise<std::expected<RecordingStatus, std::string>> result;
    // The start blocks until the loop reports or time runs out, so it needs a thread of its own
    // for the test to look at the state meanwhile.
    std::thread starter([&] { result.set_value(state.start_recording_session(request())); });
    // Meanwhile: the snapshot answers at once and a stop is refused as Starting.
    if (!spin_until([&] { return state.recording_status_snapshot().phase == P::kStarting; })) {
      // FAIL returns from the test, and destroying a std::thread that is still joinable terminates
      // the process, so the join comes first.
      starter.join();  // the start gives up by itself after five seconds
      FAIL() << "the start never reached Starting";
    }
    EXPECT_EQ(state.stop_recording_session().error(),
              "A ação não é permitida enquanto a gravação está em Starting.");
    // Waits for the start to give up, which makes this test last about five seconds.
    auto answer = result.get_future().get();
    starter.join();
    EXPECT_EQ(answer.error(), "A captura não recebeu o primeiro quadro em até cinco segundos.");
    EXPECT_EQ(state.recording_status_snapshot().phase, P::kFailed);
    // The next start is accepted.
    script->start = ScriptedLoop::Start::kSucceed;
    ASSERT_TRUE(state.start_recording_session(request()));
    ASSERT_TRUE(state.stop_recording_session());
  }
}

TEST(RecordingState, LoopThatFailsWhileRecordingKeepsItsControllerUntilStop) {
  auto script = std::make_shared<ScriptedLoop>();
  script->fail_after_start = true;
  RecordingState state(script->loop());
  ASSERT_TRUE(state.start_recording_session(request()));
  // Wait for the thread's end to show in the channel.
  std::expected<void, std::string> sent;
  // The send is itself the probe: commands are accepted until the loop's end closes the channel,
  // and `sent` keeps the first refusal for the check below.
  ASSERT_TRUE(spin_until([&] { return !(sent = state.send_recorder_command(PauseCommand{})); }))
      << "the loop's end never showed in its channel";
  EXPECT_EQ(sent.error(), "A gravação foi interrompida antes do comando.");
  EXPECT_EQ(state.pause_recording_session().error(),
            "A gravação foi interrompida antes do comando.");
  EXPECT_EQ(state.recording_status_snapshot().phase, P::kRecording);
  EXPECT_EQ(state.start_recording_session(request()).error(),
            "Já existe uma gravação em andamento.");
  // The stop is what delivers the loop's own error and moves the status on; until then the phase
  // stays Recording and blocks a new start.
  EXPECT_EQ(state.stop_recording_session().error(), "Falha durante a gravação.");
  EXPECT_EQ(state.recording_status_snapshot().error, "Falha durante a gravação.");
}

// The pages hear of a loop that ended by itself, whether it ended before or
// after the start stored its controller; never of a stop's end or a failed start.
TEST(RecordingState, TheLoopsOwnEndIsToldOnce) {
  // `told` says whether the listener must hear of the loop's end in that case.
  struct Case {
    const char* name;
    ScriptedLoop::Start start;
    bool fail_after_start;
    std::chrono::milliseconds fail_delay;
    bool told;
  };
  const Case cases[] = {
      {"fails at once", ScriptedLoop::Start::kSucceed, true, 0ms, true},
      {"fails while recording", ScriptedLoop::Start::kSucceed, true, 50ms, true},
      {"stopped", ScriptedLoop::Start::kSucceed, false, 0ms, false},
      {"start fails", ScriptedLoop::Start::kFail, false, 0ms, false},
      {"start throws", ScriptedLoop::Start::kThrow, false, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedLoop>();
    script->start = c.start;
    script->fail_after_start = c.fail_after_start;
    script->fail_delay = c.fail_delay;
    RecordingState state(script->loop());
    std::mutex mutex;
    std::vector<std::optional<std::string>> told;
    // Set before the start, because in the 0ms case the loop may end before the start has
    // returned.
    state.set_loop_ended_listener([&](const std::optional<std::string>& error) {
      std::lock_guard lock(mutex);
      told.push_back(error);
    });
    auto told_count = [&] {
      std::lock_guard lock(mutex);
      return told.size();
    };
    auto started = state.start_recording_session(request());
    if (c.told) {
      ASSERT_TRUE(started);
      ASSERT_TRUE(spin_until([&] { return told_count() > 0; })) << "the loop's end was not told";
      // Told while the status still shows the recording; the stop collects it.
      EXPECT_EQ(state.recording_status_snapshot().phase, P::kRecording);
      EXPECT_EQ(state.stop_recording_session().error(), "Falha durante a gravação.");
      std::lock_guard lock(mutex);
      // Compared after the stop, so a second notice caused by collecting the thread would show up
      // as an extra element.
      EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"Falha durante a gravação."}));
    } else {
      if (started) {
        EXPECT_TRUE(state.stop_recording_session());
      }
      // A failed start's thread runs out by itself; its end must not be told.
      ASSERT_TRUE(spin_until([&] { return script->runs.load() == 1; }));
      // An absent notice cannot be waited for, and `runs` shows only that the loop was entered, so
      // a short pause gives a wrong notice time to arrive.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(told_count(), 0u);
    }
  }
}

TEST(RecordingState, AFailedRecordingKeepsThePathOfTheFileItLeft) {
  struct Case {
    const char* name;
    std::string left_file;
    std::optional<std::string> expected_path;
  };
  const Case cases[] = {
      {"file left", "/v/Trelvanix_screen_left.mp4", "/v/Trelvanix_screen_left.mp4"},
      // The start cleared the earlier recording's path; nothing new was left.
      {"no file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedLoop>();
    RecordingState state(script->loop());
    // A first complete recording leaves a path behind, so the "no file" case can prove that this
    // old path is not reported again.
    ASSERT_TRUE(state.start_recording_session(request("monitor:first")));
    ASSERT_TRUE(state.stop_recording_session());
    ASSERT_EQ(state.recording_status_snapshot().output_path,
              "/v/Trelvanix_screen_monitor:first.mp4");

    script->fail_after_start = true;
    script->left_file = c.left_file;
    auto started = state.start_recording_session(request());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->output_path, std::nullopt);
    // Collects the loop's end, so file_left has already been called when the status is read below.
    EXPECT_EQ(state.stop_recording_session().error(), "Falha durante a gravação.");
    auto status = state.recording_status_snapshot();
    EXPECT_EQ(status.phase, P::kFailed);
    EXPECT_EQ(status.error, "Falha durante a gravação.");
    EXPECT_EQ(status.session_id, started->session_id);
    EXPECT_EQ(status.output_path, c.expected_path);
  }
}

TEST(RecordingState, AbnormalThreadEndAndOverlappingStops) {
  auto script = std::make_shared<ScriptedLoop>();
  script->throw_at_stop = true;
  std::promise<void> gate;
  script->stop_gate = gate.get_future().share();
  RecordingState state(script->loop());
  ASSERT_TRUE(state.start_recording_session(request()));
  std::string first_answer;
  // Calling error() directly relies on the stop failing, which throw_at_stop ensures.
  // `first_answer` is read only after the join.
  std::thread first([&] { first_answer = state.stop_recording_session().error(); });
  // The first stop holds the thread.
  if (!spin_until([&] { return !script->commands().empty(); })) {
    // The gate has to open before the join; otherwise a loop waiting at it would keep the first
    // stop, and so the join, from ending.
    gate.set_value();
    first.join();
    FAIL() << "the first stop never reached the loop";
  }
  EXPECT_EQ(state.recording_status_snapshot().phase, P::kStopping);
  // The phase table permits Stopping to Stopping, so the phase alone would not refuse this second
  // stop; it is refused because no active recording is left to take.
  EXPECT_EQ(state.stop_recording_session().error(), "Não existe gravação ativa.");
  EXPECT_EQ(state.pause_recording_session().error(), "Não existe gravação ativa.");
  gate.set_value();
  first.join();
  EXPECT_EQ(first_answer, "A thread de gravação foi encerrada inesperadamente.");
  auto status = state.recording_status_snapshot();
  EXPECT_EQ(status.phase, P::kFailed);
  EXPECT_EQ(status.error, "A thread de gravação foi encerrada inesperadamente.");
}

// The two locks fail differently: a poisoned controller gives an ordinary error answer, a poisoned
// status throws FatalError.
TEST(RecordingState, PoisonedLocks) {
  auto script = std::make_shared<ScriptedLoop>();
  {
    RecordingState state(script->loop());
    state.poison_controller_for_test();
    EXPECT_EQ(state.start_recording_session(request()).error(), "O controlador está indisponível.");
    EXPECT_EQ(state.pause_recording_session().error(), "O controlador está indisponível.");
  }
  {
    RecordingState state(script->loop());
    ASSERT_TRUE(state.start_recording_session(request()));
    // Has to come before the poisoning, while the status can still be changed.
    ASSERT_TRUE(state.set_recording_phase(P::kStopping));
    state.poison_status_for_test();
    // The stop collects the thread but cannot record the outcome.
    EXPECT_THROW(state.stop_recording_session(), platform::runtime::FatalError);
    EXPECT_THROW(state.recording_status_snapshot(), platform::runtime::FatalError);
  }
}

// The loop fails on every run, so the number of runs shows how often the start was tried: the
// first text allows one repeat and then returns the same error, the second allows none.
TEST(StartBlocking, RepeatsOnceAfterTheTransientCaptureFailure) {
  for (const auto& [failure, attempts] :
       std::vector<std::pair<std::string, int>>{{"Falhou (0x80070424)", 2}, {"Outra falha.", 1}}) {
    auto script = std::make_shared<ScriptedLoop>();
    script->start = ScriptedLoop::Start::kFail;
    script->failure = failure;
    auto app = std::make_shared<platform::shell::HeadlessApp>(nullptr);
    // start_recording_blocking receives only the app, so the state has to be managed there first.
    app->manage(std::make_shared<RecordingState>(script->loop()));
    std::vector<std::chrono::milliseconds> sleeps;
    // The passed function notes the wait instead of sleeping, so the test can check its length
    // without spending the time.
    auto answer = start_recording_blocking(
        app, request(), [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    EXPECT_EQ(answer.error(), failure);
    EXPECT_EQ(script->runs.load(), attempts);
    // Waits lie only between attempts: two attempts give one wait, a single attempt none.
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(attempts - 1));
    if (!sleeps.empty()) {
      EXPECT_EQ(sleeps[0], 350ms);
    }
  }
}

}  // namespace
}  // namespace trelvanix::recording_state
