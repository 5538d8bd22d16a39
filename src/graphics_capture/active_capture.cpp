/*
 * Wraps the frame pool and session of one capture. open() makes the pool first, because the
 * session is created from it; start() then lets frames arrive, which the caller polls for with
 * try_take_frame(). When the content changes size, recreate() refits the same pool.
 */
#include "graphics_capture/active_capture.hpp"

namespace trelvanix::graphics_capture {

Outcome<ActiveCapture> ActiveCapture::open(pc::CapturePlatform& platform,
                                           const CaptureDevice& device,
                                           const std::shared_ptr<pc::GraphicsCaptureItem>& item,
                                           int32_t buffers, pc::SizeInt32 size) {
  ActiveCapture capture;
  // Kept because recreate() has to pass the device again.
  capture.winrt_device_ = device.winrt_device;
  capture.buffers_ = buffers;
  capture.size_ = size;
  auto pool = platform.create_free_threaded_frame_pool(
      *device.winrt_device, pc::DirectXPixelFormat::kB8G8R8A8UIntNormalized, buffers, size);
  if (!pool) return std::unexpected(capture_error(pool.error()));
  // A call can succeed and still hand back no object; this becomes an error so that later calls
  // need no null test.
  if (!*pool) return std::unexpected(capture_error(missing_object_error()));
  capture.pool_ = std::move(*pool);
  auto session = capture.pool_->create_capture_session(item);
  if (!session) return std::unexpected(capture_error(session.error()));
  if (!*session) return std::unexpected(capture_error(missing_object_error()));
  capture.session_ = std::move(*session);
  return capture;
}

Outcome<void> ActiveCapture::start() {
  auto started = session_->start_capture();
  if (!started) return std::unexpected(capture_error(started.error()));
  return {};
}

std::unique_ptr<pc::CaptureFrame> ActiveCapture::try_take_frame() {
  auto frame = pool_->try_get_next_frame();
  if (!frame) return nullptr;
  return std::move(*frame);
}

Outcome<void> ActiveCapture::recreate(pc::SizeInt32 size) {
  auto recreated = pool_->recreate(*winrt_device_, pc::DirectXPixelFormat::kB8G8R8A8UIntNormalized,
                                   buffers_, size);
  if (!recreated) return std::unexpected(capture_error(recreated.error()));
  // Set only after success, so a failed attempt leaves the old size and the next comparison still
  // reports a change.
  size_ = size;
  return {};
}

void ActiveCapture::close() {
  (void)session_->close();
  (void)pool_->close();
}

}  // namespace trelvanix::graphics_capture
