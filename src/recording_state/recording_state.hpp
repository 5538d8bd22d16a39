#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/runtime/poisonable_mutex.hpp"
#include "recording_records/recorder_commands.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::platform::shell {
class App;
}

namespace trelvanix::recording_state {

// The controller lock and the status lock, and the recording they control.
class RecordingState {
 public:
  // The loop the recorder thread runs; tests give a scripted one.
  explicit RecordingState(RecordingLoop loop);
  // A recorder thread still running ends with the process; never joined here.
  ~RecordingState();

  std::expected<RecordingStatus, RecordingPhase> set_recording_phase(RecordingPhase phase);
  RecordingStatus recording_status_snapshot();
  std::expected<void, std::string> send_recorder_command(RecorderCommand command);

  std::expected<RecordingStatus, std::string> start_recording_session(RecordingRequest request);
  RecordingResult stop_recording_session();
  std::expected<RecordingStatus, std::string> pause_recording_session();
  std::expected<RecordingStatus, std::string> resume_recording_session();
  std::expected<RecordingStatus, std::string> update_recording_crop_session(CaptureCrop crop);
  std::expected<RecordingStatus, std::string> clear_annotation_strokes_session();

  // Told, on the recorder thread, when a recording that had started ends by
  // itself (its loop failed) instead of at a stop: the loop's text, or none
  // when it ended with a summary. The status keeps its phase until the stop
  // collects the outcome; this only lets the pages know that they may.
  using LoopEndedListener = std::function<void(const std::optional<std::string>& error)>;
  void set_loop_ended_listener(LoopEndedListener listener);

  // For tests: poison a lock as a failed holder would.
  void poison_controller_for_test() { controller_.poison(); }
  void poison_status_for_test() { status_.poison(); }

  static constexpr std::chrono::milliseconds kStartReportTimeout{5000};
  // The recorder thread's own name, as `ps -T` shows it.
  static constexpr const char* kRecorderThreadName = "tvx-recorder";

 private:
  struct ThreadOutcome;
  struct RecorderController {
    CommandChannel::Sender commands;
    std::thread thread;
    std::shared_ptr<ThreadOutcome> outcome;
  };

  struct Listeners;

  RecordingLoop loop_;
  std::shared_ptr<Listeners> listeners_;
  platform::runtime::PoisonableMutex<std::optional<RecorderController>> controller_;
  platform::runtime::PoisonableMutex<RecordingStatus> status_;
};

// "A ação não é permitida enquanto a gravação está em {Phase}."
std::string phase_refusal_text(RecordingPhase phase);
std::string format_recording_phase(RecordingPhase phase);

// The blocking bodies of the two asynchronous commands.
std::expected<RecordingStatus, std::string> start_recording_blocking(
    const std::shared_ptr<platform::shell::App>& app, RecordingRequest request,
    std::function<void(std::chrono::milliseconds)> sleep = nullptr);
RecordingResult stop_recording_blocking(const std::shared_ptr<platform::shell::App>& app);

}  // namespace trelvanix::recording_state
