/*
 * Reads and sets the level of the default capture endpoint and reads its mute state. Reading and
 * setting take the same path: enter the multithreaded apartment, open the endpoint's volume
 * interface, then work on it. The first step that fails ends the call with its error text. Nothing
 * is kept between calls, so each one looks up the default microphone again.
 */
#include "graphics_capture/microphone_volume.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "graphics_capture/audio_endpoint.hpp"

namespace trelvanix::graphics_capture {

namespace audio = platform::audio;

namespace {

constexpr std::string_view kNoMicrophonePrefix =
    "Nenhum microfone padrão está disponível no servidor de som: ";
constexpr std::string_view kOutOfRangeText = "O volume do microfone deve estar entre 0 e 100.";

std::unexpected<std::string> refused(const platform::PlatformError& error) {
  return std::unexpected(audio_failure(kAudioAccessRefusedPrefix, error));
}

}  // namespace

uint8_t volume_percent_from_scalar(float scalar) {
  // Clamping lets NaN through, and casting it to an integer is undefined, so it is caught first. A
  // scalar of 0.125 gives 12.5 and comes out as 13.
  if (std::isnan(scalar)) return 0;
  float percent = std::round(std::clamp(scalar, 0.0f, 1.0f) * 100.0f);
  return static_cast<uint8_t>(std::clamp(percent, 0.0f, 255.0f));
}

std::expected<ComApartment, std::string> init_com_multithreaded(audio::AudioSystem& system) {
  if (auto entered = system.co_initialize_multithreaded(); !entered) {
    return refused(entered.error());
  }
  // Made only after a successful entry, so a failed one is never paired with an uninitialize.
  return ComApartment(system);
}

std::expected<std::unique_ptr<audio::AudioEndpointVolume>, std::string>
open_microphone_endpoint_volume(audio::AudioSystem& system) {
  auto endpoint = open_default_endpoint(system, audio::DataFlow::kCapture, kNoMicrophonePrefix);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return take_interface(endpoint->device->activate_endpoint_volume(), kAudioAccessRefusedPrefix);
}

std::expected<MicrophoneStatus, std::string> get_microphone_volume(audio::AudioSystem& system) {
  auto apartment = init_com_multithreaded(system);
  if (!apartment) return std::unexpected(std::move(apartment.error()));
  // Declared after the apartment, so the interface is released before the thread leaves it.
  auto volume = open_microphone_endpoint_volume(system);
  if (!volume) return std::unexpected(std::move(volume.error()));
  auto level = (*volume)->get_master_volume_level_scalar();
  if (!level) return refused(level.error());
  auto muted = (*volume)->get_mute();
  if (!muted) return refused(muted.error());
  return MicrophoneStatus{.volume_percent = volume_percent_from_scalar(*level), .muted = *muted};
}

std::expected<MicrophoneStatus, std::string> set_microphone_volume(uint8_t volume_percent,
                                                                   audio::AudioSystem& system) {
  // The type holds up to 255; larger values are refused before the system is touched.
  if (volume_percent > 100) return std::unexpected(std::string(kOutOfRangeText));
  auto apartment = init_com_multithreaded(system);
  if (!apartment) return std::unexpected(std::move(apartment.error()));
  auto volume = open_microphone_endpoint_volume(system);
  if (!volume) return std::unexpected(std::move(volume.error()));
  if (auto set =
          (*volume)->set_master_volume_level_scalar(static_cast<float>(volume_percent) / 100.0f);
      !set) {
    return refused(set.error());
  }
  // A failure from here on is returned although the new level is already set.
  auto muted = (*volume)->get_mute();
  if (!muted) return refused(muted.error());
  return MicrophoneStatus{.volume_percent = volume_percent, .muted = *muted};
}

}  // namespace trelvanix::graphics_capture
