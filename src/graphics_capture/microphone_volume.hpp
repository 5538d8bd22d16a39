#pragma once

// The level and mute state of the default microphone, the system's own setting
// for every program. Each call enters the apartment itself and leaves it again.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "platform/audio/core_audio.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::graphics_capture {

std::expected<MicrophoneStatus, std::string> get_microphone_volume(
    platform::audio::AudioSystem& system = platform::audio::default_audio_system());

// Sets the level (the mute state is left alone) and answers the level as asked.
std::expected<MicrophoneStatus, std::string> set_microphone_volume(
    uint8_t volume_percent,
    platform::audio::AudioSystem& system = platform::audio::default_audio_system());

// The thread's stay in the multithreaded apartment, left when this is destroyed.
class ComApartment {
 public:
  explicit ComApartment(platform::audio::AudioSystem& system) : system_(&system) {}
  ComApartment(ComApartment&& other) noexcept : system_(std::exchange(other.system_, nullptr)) {}
  ComApartment& operator=(ComApartment&&) = delete;
  ~ComApartment() {
    if (system_ != nullptr) system_->co_uninitialize();
  }

 private:
  platform::audio::AudioSystem* system_;
};

std::expected<ComApartment, std::string> init_com_multithreaded(
    platform::audio::AudioSystem& system);

std::expected<std::unique_ptr<platform::audio::AudioEndpointVolume>, std::string>
open_microphone_endpoint_volume(platform::audio::AudioSystem& system);

// A level scalar as a whole percentage: clamped to 0..1, halves away from zero,
// single precision throughout; not a number reads as 0.
uint8_t volume_percent_from_scalar(float scalar);

}  // namespace trelvanix::graphics_capture
