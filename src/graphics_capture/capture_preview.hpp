#pragma once

// One picture of a source, fitted into 960 × 540 and turned top-down RGBA.

#include <string>

#include "graphics_capture/capture_items.hpp"
#include "graphics_capture/texture_readback.hpp"

namespace trelvanix::graphics_capture {

Outcome<PreviewImage> grab_preview_frame(CaptureBackend& backend, SourceKind kind,
                                         const std::string& source_id);

// Nearest-neighbour fit of the read-back picture into 960 × 540, never enlarged.
Outcome<PreviewImage> downscale_preview(const TextureReadback& readback);

// The blocking body of capture_source_preview, on the real back-end.
Outcome<PreviewImage> capture_source_preview_blocking(SourceKind kind, std::string source_id);

}  // namespace trelvanix::graphics_capture
