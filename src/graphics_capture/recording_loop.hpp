#pragma once

#include "recording_state/recording_state.hpp"

namespace trelvanix::graphics_capture {

// Records one source until Stop, the duration limit or a failure, and finishes
// the MP4 file. Runs on the thread that calls it.
recording_state::RecordingResult run_recording_loop(RecordingRequest request,
                                                    recording_state::RecordingLimits limits);

}  // namespace trelvanix::graphics_capture
