#pragma once

// The frame pool and the session of one running capture, opened, polled,
// re-sized and closed as every user of a capture does.

#include <memory>

#include "graphics_capture/capture_items.hpp"

namespace trelvanix::graphics_capture {

// One picture is held by the conversion (rows handed on in place stay in
// their grab buffer until the next picture), the next one is grabbed.
inline constexpr int32_t kRecordingFrameBuffers = 2;
inline constexpr int32_t kProbeFrameBuffers = 2;

class ActiveCapture {
 public:
  // CreateFreeThreaded (BGRA, `buffers`, `size`) and CreateCaptureSession.
  static Outcome<ActiveCapture> open(pc::CapturePlatform& platform, const CaptureDevice& device,
                                     const std::shared_ptr<pc::GraphicsCaptureItem>& item,
                                     int32_t buffers, pc::SizeInt32 size);

  Outcome<void> start();
  // The next waiting frame or null; a failed poll counts as no frame yet.
  std::unique_ptr<pc::CaptureFrame> try_take_frame();
  // Recreate with the same buffer count; the new size becomes the current one.
  Outcome<void> recreate(pc::SizeInt32 size);
  // Closes the session, then the pool, ignoring both results.
  void close();

  pc::SizeInt32 size() const { return size_; }

 private:
  ActiveCapture() = default;
  std::shared_ptr<pc::Direct3DDevice> winrt_device_;
  std::unique_ptr<pc::CaptureFramePool> pool_;
  std::shared_ptr<pc::CaptureSession> session_;
  int32_t buffers_ = 0;
  pc::SizeInt32 size_;
};

// A frame's ContentSize that asks for a re-created pool: both sides above 0
// and other than the pool's.
inline bool is_size_change(pc::SizeInt32 content, pc::SizeInt32 pool) {
  return content.width > 0 && content.height > 0 && content != pool;
}

}  // namespace trelvanix::graphics_capture
