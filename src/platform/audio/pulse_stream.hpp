#pragma once

#include <memory>
#include <string>

#include "platform/audio/core_audio.hpp"
#include "platform/audio/pulse_connection.hpp"

namespace trelvanix::platform::audio {

// A record stream on `source`: the device itself for a capture endpoint, the
// sink's monitor for a render endpoint (which only a loopback stream may use).
std::unique_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseConnection> connection,
                                                     DataFlow endpoint_flow, std::string source);

}  // namespace trelvanix::platform::audio
