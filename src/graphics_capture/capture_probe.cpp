/*
 * Runs a real capture for a given time to find out whether a source delivers frames that can be
 * read. One loop polls for frames, follows size changes, reads back the first few textures and
 * counts the rest. The totals are judged only after the capture is closed, and a run without
 * frames or without a readable texture is an error.
 */
#include "graphics_capture/capture_probe.hpp"

#include "graphics_capture/source_capture.hpp"
#include "graphics_capture/source_description.hpp"
#include "graphics_capture/texture_readback.hpp"

namespace trelvanix::graphics_capture {

namespace {

constexpr uint64_t kTexturesToRead = 3;
constexpr auto kPollSleep = std::chrono::milliseconds(2);

}  // namespace

Outcome<CaptureProbe> probe_source(CaptureBackend& backend, SourceKind kind,
                                   const std::string& source_id,
                                   std::chrono::nanoseconds duration) {
  auto session = SourceCapture::resolve(backend, kind, source_id, kInvalidCaptureSizeText);
  if (!session) return std::unexpected(session.error());
  if (auto opened = session->open(kProbeFrameBuffers); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto started = session->start(); !started) return std::unexpected(started.error());
  ActiveCapture& capture = session->capture();
  const CaptureDevice& device = session->device();

  const CaptureClock::TimePoint start = backend.clock.now();
  CaptureProbe probe;
  probe.source_id = source_id;
  TextureReadback readback;
  // Time is checked between frames only, so the measured duration_ms can exceed the requested one.
  // A duration of zero skips the loop and ends in the no-frame error.
  while (backend.clock.now() - start < duration) {
    auto frame = capture.try_take_frame();
    if (!frame) {
      backend.clock.sleep_for(kPollSleep);
      continue;
    }
    auto content = frame->content_size();
    if (!content) return std::unexpected(capture_error(content.error()));
    if (is_size_change(*content, capture.size())) {
      // The old frame is let go before the capture is recreated at the new size, and readback is
      // reset so that nothing sized for the old picture is used again.
      frame.reset();
      if (auto recreated = capture.recreate(*content); !recreated) {
        return std::unexpected(recreated.error());
      }
      readback.reset();
      continue;  // the frame that showed the new size does not count
    }
    if (probe.textures_read < kTexturesToRead) {
      // A frame without a usable surface is not an error here: it still counts as received, and a
      // later frame may fill the quota. A read that fails does end the probe.
      if (auto surface = frame->surface(); surface && *surface) {
        auto read = read_frame_texture(**surface, *device.device, *device.context, readback, true);
        if (!read) return std::unexpected(read.error());
        probe.textures_read += 1;
        probe.bytes_read += readback.bytes_read;
        // XOR makes the combined value independent of the order in which the textures were read.
        probe.checksum ^= readback.checksum;
      }
    }
    frame.reset();
    probe.frames_received += 1;
  }
  probe.duration_ms = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(backend.clock.now() - start).count());
  capture.close();

  if (probe.frames_received == 0) {
    return std::unexpected(
        "A sessão iniciou, mas nenhum frame chegou. A fonte pode estar protegida, fechada ou "
        "indisponível.");
  }
  // Reached when frames came but none of them gave a surface.
  if (probe.textures_read == 0) {
    return std::unexpected(
        "Frames chegaram, mas nenhuma textura pôde ser copiada da GPU para a CPU.");
  }
  // This is the size after the last recreate, not necessarily the one the capture began with.
  probe.width = uint32_t(capture.size().width);
  probe.height = uint32_t(capture.size().height);
  return probe;
}

Outcome<CaptureProbe> probe_capture_source_blocking(SourceKind kind, std::string source_id) {
  CaptureBackend backend = CaptureBackend::system();
  return probe_source(backend, kind, source_id, kProbeDuration);
}

}  // namespace trelvanix::graphics_capture
