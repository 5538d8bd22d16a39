#pragma once

// One capture of a source as every user opens it: the runtime on this thread,
// the support check, the item and its size; then the device, the frame pool
// and the session; then the start and the wait for a first frame. Members are
// released in the reverse order of their making.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "graphics_capture/active_capture.hpp"
#include "graphics_capture/capture_items.hpp"

namespace trelvanix::graphics_capture {

class SourceCapture {
 public:
  // The runtime (when asked for), the support check, the item and its size;
  // a size of 0 or less gives `invalid_size_text`.
  static Outcome<SourceCapture> resolve(CaptureBackend& backend, SourceKind kind,
                                        std::string_view source_id,
                                        std::string_view invalid_size_text,
                                        bool with_runtime = true);

  // The device, then the frame pool of `buffers` at the item's size and its session.
  Outcome<void> open(int32_t buffers);
  Outcome<void> start() { return capture_->start(); }

  // A frame of the pool's size and its surface.
  struct Frame {
    std::unique_ptr<pc::CaptureFrame> frame;
    std::shared_ptr<pc::Direct3DSurface> surface;
  };
  // Polls every 2 ms until a frame with a surface arrives; a frame without a
  // surface is skipped. With `on_resize`, a frame of another size re-creates
  // the pool (then `on_resize` with the new size) and is dropped; without,
  // any picture will do (the preview's single look). At the deadline the
  // session and pool are closed and the answer is empty.
  Outcome<std::optional<Frame>> wait_for_frame(
      CaptureClock::TimePoint deadline,
      const std::function<void(pc::SizeInt32)>& on_resize = nullptr);

  pc::GraphicsCaptureItem& item() const { return *item_; }
  pc::SizeInt32 item_size() const { return item_size_; }
  const CaptureDevice& device() const { return *device_; }
  ActiveCapture& capture() { return *capture_; }

 private:
  explicit SourceCapture(CaptureBackend& backend) : backend_(&backend) {}

  std::optional<WindowsRuntimeScope> runtime_;
  CaptureBackend* backend_;
  std::shared_ptr<pc::GraphicsCaptureItem> item_;
  pc::SizeInt32 item_size_;
  std::optional<CaptureDevice> device_;
  std::optional<ActiveCapture> capture_;
};

}  // namespace trelvanix::graphics_capture
