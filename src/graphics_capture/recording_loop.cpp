#include "graphics_capture/recording_loop.hpp"

namespace trelvanix::graphics_capture {

recording_state::RecordingResult run_recording_loop(RecordingRequest, recording_state::RecordingLimits) {
  return std::unexpected("Comando ainda não disponível: start_recording");
}

}  // namespace trelvanix::graphics_capture
