/*
 * Finds the default audio device for a data flow and builds the failure texts the audio steps
 * share. Each step's result passes through take_interface, so an error and a null interface both
 * end as prefix plus cause.
 */
#include "graphics_capture/audio_endpoint.hpp"

namespace trelvanix::graphics_capture {

namespace audio = platform::audio;

// Borrows the null-pointer error code so this text has the same form as a real platform error.
std::string missing_interface_cause() {
  return platform::PlatformError{audio::errors::kPointer, "nenhuma interface foi devolvida"}.text();
}

std::string audio_failure(std::string_view prefix, const platform::PlatformError& error) {
  return std::string(prefix) + error.text();
}

std::expected<DefaultEndpoint, std::string> open_default_endpoint(
    audio::AudioSystem& system, audio::DataFlow flow, std::string_view no_device_prefix) {
  DefaultEndpoint endpoint;
  auto enumerator = take_interface(system.create_device_enumerator(), kAudioAccessRefusedPrefix);
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  endpoint.enumerator = std::move(*enumerator);
  // Only this step uses the caller's prefix, since a failure here means no default device was
  // found.
  auto device =
      take_interface(endpoint.enumerator->get_default_audio_endpoint(flow, audio::Role::kConsole),
                     no_device_prefix);
  if (!device) return std::unexpected(std::move(device.error()));
  endpoint.device = std::move(*device);
  return endpoint;
}

}  // namespace trelvanix::graphics_capture
