/*
 * Keeps at most one controlled recording, run by a loop on its own thread, and the status that
 * callers read. A start spawns the thread, waits for its first report and stores a controller;
 * pause, resume, crop and stroke commands go through that controller's channel; a stop takes the
 * controller out, joins the thread and turns its outcome into the final status. Where both locks
 * are held, the controller lock comes first, so no code may ask for the controller while it holds
 * the status.
 */
#include "recording_state/recording_state.hpp"

#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_name.hpp"
#include "platform/shell/app.hpp"

namespace trelvanix::recording_state {

namespace {

// Governs set_recording_phase only. The start and stop sessions write some phases straight into
// the status, such as starting to failed, which no case here permits.
bool phase_change_permitted(RecordingPhase current, RecordingPhase requested) {
  using P = RecordingPhase;
  // Repeats pass, so of two overlapping stops neither is refused for its phase; one of them finds
  // no controller and fails there.
  if (current == requested) return true;
  switch (current) {
    case P::kIdle:
    case P::kCompleted:
    case P::kFailed:
      return requested == P::kStarting;
    case P::kStarting:
      return requested == P::kRecording;
    case P::kRecording:
      return requested != P::kStarting;
    case P::kPaused:
      return requested == P::kRecording || requested == P::kStopping;
    case P::kStopping:
      return false;
  }
  return false;
}

std::string unix_millis_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 would give a negative count; it reads as 0.
  return std::to_string(ms < 0 ? 0 : ms);
}

constexpr const char* kControllerUnavailable = "O controlador está indisponível.";
constexpr const char* kStateUnavailable = "O estado está indisponível.";
constexpr const char* kNoActiveRecording = "Não existe gravação ativa.";

}  // namespace

std::string format_recording_phase(RecordingPhase phase) {
  return capitalised_phase_name(phase);
}

std::string phase_refusal_text(RecordingPhase phase) {
  return "A ação não é permitida enquanto a gravação está em " + format_recording_phase(phase) +
         ".";
}

// Shared with the recorder threads, which may outlive the state.
struct RecordingState::Listeners {
  std::mutex mutex;
  LoopEndedListener loop_ended;

  void tell_loop_ended(const std::optional<std::string>& error) {
    LoopEndedListener listener;
    {
      // Only the copy is made under the mutex, so the listener may itself set a new listener
      // without blocking.
      std::lock_guard lock(mutex);
      listener = loop_ended;
    }
    if (listener) listener(error);
  }
};

// The recorder thread's result, collected when it is joined.
struct RecordingState::ThreadOutcome {
  std::optional<RecordingResult> result;  // empty: the thread ended abnormally
  std::optional<std::string> file_left;   // a finished file a failed loop left

  // Whether the loop's end is the recording's own: it had started (its
  // controller is stored) and nobody asked it to stop. Whichever of the
  // thread's end and the start's storing comes second tells.
  std::mutex mutex;
  bool started = false;
  bool stop_requested = false;
  bool ended = false;

  // Marks one of the three; true when the end is now known to be the loop's own.
  bool mark(bool ThreadOutcome::*which) {
    std::lock_guard lock(mutex);
    // Before and after are compared under one lock, so at most one caller gets true: with started
    // set, marking ended answers true, and marking it again answers false. Once stop_requested is
    // set, no later mark answers true.
    const bool before = started && ended && !stop_requested;
    this->*which = true;
    return !before && started && ended && !stop_requested;
  }
  // Takes no lock: the thread stores result before it marks ended, so a caller whose mark answered
  // true can read it.
  std::optional<std::string> error() const {
    if (result && !*result) return result->error();
    if (!result) return std::string("A thread de gravação foi encerrada inesperadamente.");
    return std::nullopt;
  }
};

RecordingState::RecordingState(RecordingLoop loop)
    : loop_(std::move(loop)), listeners_(std::make_shared<Listeners>()) {}

// Listeners is shared with the threads, so a listener set during a recording also hears of that
// recording's end.
void RecordingState::set_loop_ended_listener(LoopEndedListener listener) {
  std::lock_guard lock(listeners_->mutex);
  listeners_->loop_ended = std::move(listener);
}

RecordingState::~RecordingState() {
  // Destroying a joinable std::thread terminates the process, hence the detach; the thread goes on
  // with the shared objects it captured.
  if (auto guard = controller_.lock(); guard && **guard && (**guard)->thread.joinable()) {
    (**guard)->thread.detach();
  }
}

std::expected<RecordingStatus, RecordingPhase> RecordingState::set_recording_phase(
    RecordingPhase phase) {
  auto status = status_.lock();
  if (!status) platform::runtime::fatal_error("recording state poisoned");
  // A refusal hands back the current phase and leaves the status untouched; an accepted change,
  // even a repeat, also clears the last error.
  if (!phase_change_permitted((*status)->phase, phase)) return std::unexpected((*status)->phase);
  (*status)->phase = phase;
  (*status)->error.reset();
  return **status;
}

RecordingStatus RecordingState::recording_status_snapshot() {
  auto status = status_.lock();
  if (!status) platform::runtime::fatal_error("recording state poisoned");
  return **status;
}

std::expected<void, std::string> RecordingState::send_recorder_command(RecorderCommand command) {
  // Held across the send, so a stop cannot take the controller between the check and the send.
  // Success does not mean that the loop has acted on the command yet.
  auto controller = controller_.lock();
  if (!controller) return std::unexpected(kControllerUnavailable);
  if (!**controller) return std::unexpected(kNoActiveRecording);
  if (!(**controller)->commands.send(std::move(command))) {
    return std::unexpected("A gravação foi interrompida antes do comando.");
  }
  return {};
}

std::expected<RecordingStatus, std::string> RecordingState::start_recording_session(
    RecordingRequest request) {
  // Held until the return, including the wait for the first frame: other starts and commands block
  // meanwhile, while a stop is refused because the phase is starting.
  auto controller = controller_.lock();
  if (!controller) return std::unexpected(kControllerUnavailable);
  // A loop that ended by itself leaves its controller here, so a stop must collect it before the
  // next start.
  if (**controller) return std::unexpected("Já existe uma gravação em andamento.");
  if (auto changed = set_recording_phase(RecordingPhase::kStarting); !changed) {
    return std::unexpected(phase_refusal_text(changed.error()));
  }

  auto [command_sender, command_receiver] = CommandChannel::create();
  auto [ready_sender, ready_receiver] = ReadyChannel::create();
  auto outcome = std::make_shared<ThreadOutcome>();

  std::thread thread;
  try {
    // Captures copies, moved values and shared pointers but not this, because the thread may
    // outlive the state. The loop gets one ready sender; the other reports a failure that the loop
    // only returns.
    thread = std::thread([loop = loop_, request = std::move(request),
                          commands = std::move(command_receiver), loop_ready = ready_sender,
                          thread_ready = ready_sender, outcome, listeners = listeners_]() mutable {
      platform::runtime::name_current_thread(kRecorderThreadName);
      try {
        RecordingLimits limits{std::nullopt, std::move(commands), std::move(loop_ready),
                               [outcome](std::string path) { outcome->file_left = path; }};
        RecordingResult result = loop(std::move(request), std::move(limits));
        if (!result) thread_ready.send(StartReport(result.error()));
        outcome->result = std::move(result);
      } catch (...) {
        // Abnormal end: no result; the waiting start sees its channel close.
      }
      // Marked after result is stored, since whoever gets true reads it at once. The listener must
      // not throw: an exception leaving a thread function terminates the process.
      if (outcome->mark(&ThreadOutcome::ended)) listeners->tell_loop_ended(outcome->error());
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Não foi possível iniciar a thread de gravação: ") +
                           e.what());
  }
  // Only the thread holds ready senders now.
  { auto drop = std::move(ready_sender); }

  // With the local sender dropped, a thread that ends silently closes the channel and ends this
  // wait before the full 5000 ms.
  auto [status, report] = ready_receiver.recv_timeout(kStartReportTimeout);
  std::optional<std::string> failure;
  if (status == ReadyChannel::RecvStatus::kValue && !report->has_value()) {
    **controller = RecorderController{std::move(command_sender), std::move(thread), outcome};
    RecordingStatus started;
    {
      auto state = status_.lock();
      if (!state) return std::unexpected(kStateUnavailable);
      (*state)->phase = RecordingPhase::kRecording;
      (*state)->session_id = unix_millis_text();
      (*state)->output_path.reset();
      (*state)->error.reset();
      started = **state;
    }
    // A loop that failed right after its first frame is told now.
    if (outcome->mark(&ThreadOutcome::started)) listeners_->tell_loop_ended(outcome->error());
    return started;
  }
  if (status == ReadyChannel::RecvStatus::kValue) {
    failure = **report;
  } else if (status == ReadyChannel::RecvStatus::kTimeout) {
    failure = "A captura não recebeu o primeiro quadro em até cinco segundos.";
  } else {
    failure = "A thread de captura foi encerrada antes do primeiro quadro.";
  }
  // No controller was stored, so nothing could stop or join this thread later. It is told to stop
  // and then detached, and the caller does not wait for a loop that may be slow to end.
  command_sender.send(StopCommand{});
  thread.detach();
  auto state = status_.lock();
  if (!state) return std::unexpected(kStateUnavailable);
  (*state)->phase = RecordingPhase::kFailed;
  (*state)->error = *failure;
  return std::unexpected(*failure);
}

RecordingResult RecordingState::stop_recording_session() {
  if (auto changed = set_recording_phase(RecordingPhase::kStopping); !changed) {
    return std::unexpected(phase_refusal_text(changed.error()));
  }
  std::optional<RecorderController> taken;
  {
    auto controller = controller_.lock();
    if (!controller) return std::unexpected(kControllerUnavailable);
    // Moving from an optional leaves it engaged; the reset is what lets a later start pass. The
    // join below runs without this lock, so commands sent meanwhile get kNoActiveRecording.
    taken = std::move(**controller);
    (*controller)->reset();
  }
  if (!taken) return std::unexpected(kNoActiveRecording);
  // Marked before the command goes out; the other way round, the loop could end because of the
  // stop and be told as having ended by itself.
  taken->outcome->mark(&ThreadOutcome::stop_requested);
  taken->commands.send(StopCommand{});
  taken->thread.join();

  auto state = status_.lock();
  if (!state) return std::unexpected(kStateUnavailable);
  // After the join the thread no longer touches the outcome, so its result can be moved out.
  RecordingResult result =
      taken->outcome->result
          ? std::move(*taken->outcome->result)
          : RecordingResult(std::unexpected("A thread de gravação foi encerrada inesperadamente."));
  if (result) {
    (*state)->phase = RecordingPhase::kCompleted;
    (*state)->output_path = result->output_path;
    (*state)->error.reset();
  } else {
    (*state)->phase = RecordingPhase::kFailed;
    (*state)->error = result.error();
    // The start cleared the path, so a path here is this recording's file.
    if (taken->outcome->file_left) (*state)->output_path = *taken->outcome->file_left;
  }
  return result;
}

std::expected<RecordingStatus, std::string> RecordingState::pause_recording_session() {
  // Sent before the phase changes, so a missing or ended recording leaves the status as it was. A
  // resume keeps the same order.
  if (auto sent = send_recorder_command(PauseCommand{}); !sent)
    return std::unexpected(sent.error());
  auto changed = set_recording_phase(RecordingPhase::kPaused);
  if (!changed) return std::unexpected(phase_refusal_text(changed.error()));
  return *changed;
}

std::expected<RecordingStatus, std::string> RecordingState::resume_recording_session() {
  if (auto sent = send_recorder_command(ResumeCommand{}); !sent) {
    return std::unexpected(sent.error());
  }
  auto changed = set_recording_phase(RecordingPhase::kRecording);
  if (!changed) return std::unexpected(phase_refusal_text(changed.error()));
  return *changed;
}

std::expected<RecordingStatus, std::string> RecordingState::update_recording_crop_session(
    CaptureCrop crop) {
  // No phase is checked, so the crop can change during a pause too.
  if (auto sent = send_recorder_command(UpdateCropCommand{crop}); !sent) {
    return std::unexpected(sent.error());
  }
  return recording_status_snapshot();
}

std::expected<RecordingStatus, std::string> RecordingState::clear_annotation_strokes_session() {
  if (auto sent = send_recorder_command(ClearStrokesCommand{}); !sent) {
    return std::unexpected(sent.error());
  }
  return recording_status_snapshot();
}

namespace {

std::shared_ptr<RecordingState> state_of(const std::shared_ptr<platform::shell::App>& app) {
  auto state = app ? app->state<RecordingState>() : nullptr;
  if (!state) platform::runtime::fatal_error("state not managed: RecordingState");
  return state;
}

}  // namespace

std::expected<RecordingStatus, std::string> start_recording_blocking(
    const std::shared_ptr<platform::shell::App>& app, RecordingRequest request,
    std::function<void(std::chrono::milliseconds)> sleep) {
  auto state = state_of(app);
  auto first = state->start_recording_session(request);
  // Retried once, and only when the error text holds this code. A start whose loop reported the
  // failure left the phase at failed, from which starting is permitted again; the first try copied
  // the request so that it is still whole here.
  if (first || first.error().find("0x80070424") == std::string::npos) return first;
  if (sleep) {
    sleep(std::chrono::milliseconds(350));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  return state->start_recording_session(std::move(request));
}

RecordingResult stop_recording_blocking(const std::shared_ptr<platform::shell::App>& app) {
  return state_of(app)->stop_recording_session();
}

}  // namespace trelvanix::recording_state
