/*
 * Takes one frame of a source and turns it into a small RGBA picture. A session is resolved,
 * opened and started in that order, the first frame is awaited for up to two seconds, its texture
 * is read back to memory, and that copy is scaled on the CPU. A failure at any step ends the grab
 * with its text.
 */
#include "graphics_capture/capture_preview.hpp"

#include <algorithm>
#include <cmath>

#include "graphics_capture/source_capture.hpp"
#include "graphics_capture/source_description.hpp"

namespace trelvanix::graphics_capture {

namespace {

constexpr auto kPreviewWait = std::chrono::seconds(2);

uint32_t preview_side(double value) {
  const double rounded = std::round(value);
  // Written as a negated test so that NaN is caught along with zero. A very flat source needs
  // this: 10000 × 2 has factor 0.096, its height rounds from 0.192 to 0, and 1 is used instead.
  if (!(rounded >= 1)) return 1;
  if (rounded >= 4294967295.0) return 4294967295u;
  return uint32_t(rounded);
}

}  // namespace

Outcome<PreviewImage> downscale_preview(const TextureReadback& readback) {
  const uint32_t width = readback.width;
  const uint32_t height = readback.height;
  if (width == 0 || height == 0 || readback.buffer.size() < size_t{width} * height * 4) {
    return std::unexpected("A textura da prévia está vazia.");
  }
  // The tighter side decides, and the 1.0 prevents enlarging. For 800 × 600 the candidates are
  // 1.2, 0.9 and 1.0, which gives 720 × 540.
  const double factor = std::min({960.0 / width, 540.0 / height, 1.0});
  PreviewImage image;
  image.width = preview_side(width * factor);
  image.height = preview_side(factor * height);
  image.rgba.resize(size_t{image.width} * image.height * 4);
  const uint8_t* source = readback.buffer.data();
  uint8_t* out = image.rgba.data();
  for (uint32_t r = 0; r < image.height; ++r) {
    // The read-back rows run bottom-up, so output row 0 takes the last row in memory. From 1080
    // rows to 540, row 1 reads 1079 - 2 = 1077.
    const uint32_t source_row = height - 1 - (r * height / image.height);
    const uint8_t* line = source + size_t{source_row} * width * 4;
    for (uint32_t c = 0; c < image.width; ++c) {
      const uint8_t* pixel = line + size_t{c * width / image.width} * 4;
      out[0] = pixel[2];
      out[1] = pixel[1];
      out[2] = pixel[0];
      out[3] = 255;
      out += 4;
    }
  }
  return image;
}

Outcome<PreviewImage> grab_preview_frame(CaptureBackend& backend, SourceKind kind,
                                         const std::string& source_id) {
  auto session = SourceCapture::resolve(backend, kind, source_id, kInvalidCaptureSizeText);
  if (!session) return std::unexpected(session.error());
  if (auto opened = session->open(kProbeFrameBuffers); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto started = session->start(); !started) return std::unexpected(started.error());

  TextureReadback readback;
  auto frame = session->wait_for_frame(backend.clock.now() + kPreviewWait);
  if (!frame) return std::unexpected(frame.error());
  // An empty frame without an error means that the deadline passed.
  if (!*frame) return std::unexpected("A fonte não enviou uma imagem para a prévia.");
  const CaptureDevice& device = session->device();
  auto read =
      read_frame_texture(*(*frame)->surface, *device.device, *device.context, readback, false);
  if (!read) return std::unexpected(read.error());
  // The pixels are in readback by now, so the frame is let go before the scaling.
  frame->reset();
  auto image = downscale_preview(readback);
  if (!image) return std::unexpected(image.error());
  session->capture().close();
  return image;
}

Outcome<PreviewImage> capture_source_preview_blocking(SourceKind kind, std::string source_id) {
  CaptureBackend backend = CaptureBackend::system();
  return grab_preview_frame(backend, kind, source_id);
}

}  // namespace trelvanix::graphics_capture
