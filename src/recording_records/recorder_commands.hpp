#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/channel.hpp"
#include "recording_records/records.hpp"

// What the recorder thread is told and what bounds its run: the controller in
// recording_state sends, the loop in graphics_capture obeys, neither includes
// the other.

namespace trelvanix {

// Messages to the recorder thread, in their declared order.
struct PauseCommand {};
struct ResumeCommand {};
struct UpdateCropCommand {
  CaptureCrop crop;
};
struct AddStrokeCommand {
  AnnotationStroke stroke;
};
struct ClearStrokesCommand {};
struct StopCommand {};
using RecorderCommand = std::variant<PauseCommand, ResumeCommand, UpdateCropCommand,
                                     AddStrokeCommand, ClearStrokesCommand, StopCommand>;

// Success (no text) once the first frame is converted, or the text that ended the thread.
using StartReport = std::optional<std::string>;

using CommandChannel = platform::runtime::Channel<RecorderCommand>;
using ReadyChannel = platform::runtime::Channel<StartReport>;

// What bounds one run of the recording loop.
struct RecordingLimits {
  std::optional<std::chrono::milliseconds> duration;
  std::optional<CommandChannel::Receiver> commands;
  std::optional<ReadyChannel::Sender> ready;
  // Told the finished file's path when the loop ends with an error after
  // its file was completed, so the user can still keep what was recorded.
  std::function<void(std::string)> file_left;
};

using RecordingResult = std::expected<RecordingSummary, std::string>;
using RecordingLoop = std::function<RecordingResult(RecordingRequest, RecordingLimits)>;

}  // namespace trelvanix
