#pragma once

// A short capture of a source that reports what arrived: frames, size, and
// the byte count and checksum of the first three read back.

#include <chrono>
#include <string>

#include "graphics_capture/capture_items.hpp"

namespace trelvanix::graphics_capture {

inline constexpr std::chrono::nanoseconds kProbeDuration =
    std::chrono::seconds(1) + std::chrono::nanoseconds(250000000);

Outcome<CaptureProbe> probe_source(CaptureBackend& backend, SourceKind kind,
                                   const std::string& source_id, std::chrono::nanoseconds duration);

// The blocking body of probe_capture_source: 1.25 s on the real back-end.
Outcome<CaptureProbe> probe_capture_source_blocking(SourceKind kind, std::string source_id);

}  // namespace trelvanix::graphics_capture
