#pragma once

// A PipeWire video stream on a remote the ScreenCast portal opened: the
// monitor's pictures as 32-bit blue, green, red (alpha or padding) in shared
// memory, each copied on PipeWire's own thread into the newest of a few
// capture buffers, which the recording takes without waiting.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/cpu_device.hpp"
#include "platform/capture/graphics_capture.hpp"

namespace trelvanix::platform::capture {

class PipeWireStream {
 public:
  // Connects to `node` on the remote `fd` (taken over) and waits until the
  // stream has agreed on a format or failed.
  static PlatformResult<std::unique_ptr<PipeWireStream>> connect(int fd, uint32_t node,
                                                                 int32_t buffers, SizeInt32 size);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // The newest picture since the last call, in a buffer of the pool's size,
  // and the monitor's size when it was taken; none when none came.
  struct Picture {
    std::shared_ptr<HeapPixels> pixels;
    SizeInt32 content;
  };
  std::optional<Picture> take_picture();
  // New buffers of `size` from now on (held ones go with their frames); the
  // newest picture waits again in one of them.
  void resize_pool(int32_t buffers, SizeInt32 size);
  // The agreed format carries alpha (else its fourth byte is padding).
  bool bgra() const { return bgra_; }
  // The failure that ended the stream, if one did.
  std::optional<std::string> failure() const;

  struct Loop;

 private:
  PipeWireStream() = default;
  friend struct Loop;
  void on_picture(const uint8_t* data, uint32_t stride, SizeInt32 content);

  std::unique_ptr<Loop> loop_;
  mutable std::mutex mutex_;
  int32_t buffer_count_ = 3;
  SizeInt32 pool_size_;
  std::vector<std::shared_ptr<HeapPixels>> buffers_;
  std::shared_ptr<HeapPixels> ready_;
  SizeInt32 ready_content_;
  // The newest picture, for a re-size: a compositor that sends a picture
  // only when the screen changes may send none for a while.
  std::weak_ptr<HeapPixels> last_;
  SizeInt32 last_content_;
  std::optional<std::string> failure_;
  bool bgra_ = false;
};

}  // namespace trelvanix::platform::capture
