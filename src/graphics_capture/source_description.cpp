/*
 * Measures a capture item and fills a SourceDescription from a source that is resolved but never
 * opened. describe_source goes through SourceCapture::resolve, which itself calls
 * checked_item_size, so an invalid size ends the call before any field is filled.
 */
#include "graphics_capture/source_description.hpp"

#include "graphics_capture/source_capture.hpp"

namespace trelvanix::graphics_capture {

Outcome<pc::SizeInt32> checked_item_size(pc::GraphicsCaptureItem& item,
                                         std::string_view invalid_size_text) {
  auto size = item.size();
  if (!size) return std::unexpected(capture_error(size.error()));
  // The sides are signed, so negative values are refused along with 0; this is what makes the
  // casts to uint32_t in describe_source lossless.
  if (size->width <= 0 || size->height <= 0) {
    return std::unexpected(std::string(invalid_size_text));
  }
  return *size;
}

Outcome<SourceDescription> describe_source(CaptureBackend& backend, SourceKind kind,
                                           const std::string& source_id) {
  // Only the item: no runtime scope, no device, nothing started.
  auto session = SourceCapture::resolve(backend, kind, source_id, kInvalidCaptureSizeText,
                                        /*with_runtime=*/false);
  if (!session) return std::unexpected(session.error());
  const pc::SizeInt32 size = session->item_size();
  auto name = session->item().display_name();
  SourceDescription description;
  description.id = source_id;
  description.kind = kind;
  // A name that cannot be read does not fail the call; a fixed label stands in.
  description.display_name = name ? hstring_to_string(std::move(*name)) : "Fonte selecionada";
  description.width = uint32_t(size.width);
  description.height = uint32_t(size.height);
  // resolve returns an error when the support check fails, so this point is reached only with
  // support.
  description.capture_supported = true;
  return description;
}

Outcome<SourceDescription> describe_source(SourceKind kind, const std::string& source_id) {
  CaptureBackend backend = CaptureBackend::system();
  return describe_source(backend, kind, source_id);
}

}  // namespace trelvanix::graphics_capture
