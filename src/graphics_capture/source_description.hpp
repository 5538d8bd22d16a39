#pragma once

#include <string>

#include "graphics_capture/capture_items.hpp"

namespace trelvanix::graphics_capture {

// Names and measures a source without capturing it (runs on the event loop,
// so the Windows Runtime is not started here).
Outcome<SourceDescription> describe_source(CaptureBackend& backend, SourceKind kind,
                                           const std::string& source_id);
Outcome<SourceDescription> describe_source(SourceKind kind, const std::string& source_id);

// The item's size as the users of a capture check it: both sides above 0.
Outcome<pc::SizeInt32> checked_item_size(pc::GraphicsCaptureItem& item,
                                         std::string_view invalid_size_text);

inline constexpr std::string_view kInvalidCaptureSizeText =
    "A fonte selecionada não possui dimensões válidas para captura.";

}  // namespace trelvanix::graphics_capture
