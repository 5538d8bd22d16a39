/*
 * Names a recording phase by using its enum value as array index (kPaused, 3, gives "Paused"), so
 * both orders must match.
 */
#include "recording_records/records.hpp"

#include <array>
#include <string_view>

namespace trelvanix {

std::string capitalised_phase_name(RecordingPhase p) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Idle", "Starting", "Recording", "Paused", "Stopping", "Completed", "Failed"};
  return std::string(kNames[static_cast<size_t>(p)]);
}

}  // namespace trelvanix
