#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/core_audio.hpp"

namespace trelvanix::graphics_capture {

// Shared by the capture streams and the microphone level.
inline constexpr std::string_view kAudioAccessRefusedPrefix =
    "O servidor de som recusou o acesso ao volume do microfone: ";

// The cause given when a call succeeds but hands back no interface.
std::string missing_interface_cause();

// A failed step: its prefix and the cause.
std::string audio_failure(std::string_view prefix, const platform::PlatformError& error);

// The interface a step handed back, or the step's failure text.
template <class T>
std::expected<std::unique_ptr<T>, std::string> take_interface(
    platform::PlatformResult<std::unique_ptr<T>> result, std::string_view prefix) {
  if (!result) return std::unexpected(audio_failure(prefix, result.error()));
  if (*result == nullptr) return std::unexpected(std::string(prefix) + missing_interface_cause());
  return std::move(*result);
}

// The enumerator and the default device of one data flow, console role; both are
// released together once the device has been activated.
struct DefaultEndpoint {
  std::unique_ptr<platform::audio::DeviceEnumerator> enumerator;
  std::unique_ptr<platform::audio::Device> device;
};

std::expected<DefaultEndpoint, std::string> open_default_endpoint(
    platform::audio::AudioSystem& system, platform::audio::DataFlow flow,
    std::string_view no_device_prefix);

}  // namespace trelvanix::graphics_capture
