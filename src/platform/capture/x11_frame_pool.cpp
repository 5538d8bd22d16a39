#include "platform/capture/x11_frame_pool.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/capture/x11_source_grabber.hpp"
#include "platform/runtime/thread_name.hpp"

namespace trelvanix::platform::capture {

namespace {

// Shared by the pool, its session and nothing else; the pool is polled by
// one thread at a time, the lock only keeps a stray second thread safe.
struct PoolState {
  std::mutex mutex;
  SizeInt32 size;
  int32_t buffer_count = 0;
  std::vector<std::shared_ptr<GrabBuffer>> buffers;
  std::unique_ptr<SourceGrabber> grabber;
  // The grabber's start, begun with the session: the server redirects the
  // window while the caller sets up the rest, and start_capture takes the
  // outcome. Nothing else touches the grabber while it runs.
  std::future<PlatformResult<void>> starting;
  bool closed = false;

  // The early start's outcome, once it has ended; none when there was none.
  std::optional<PlatformResult<void>> settle_start() {
    if (!starting.valid()) return std::nullopt;
    return starting.get();
  }
};

class X11Surface final : public Direct3DSurface {
 public:
  X11Surface(std::shared_ptr<GrabBuffer> pixels, SizeInt32 size)
      : pixels_(std::move(pixels)), size_(size) {}
  PlatformResult<std::shared_ptr<Texture2D>> texture() override {
    TextureDesc desc;
    desc.width = uint32_t(size_.width);
    desc.height = uint32_t(size_.height);
    return std::make_shared<CpuTexture>(desc, pixels_);
  }

 private:
  std::shared_ptr<GrabBuffer> pixels_;
  SizeInt32 size_;
};

class X11Frame final : public CaptureFrame {
 public:
  X11Frame(std::shared_ptr<GrabBuffer> pixels, SizeInt32 pool_size, SizeInt32 content_size)
      : pixels_(std::move(pixels)), pool_size_(pool_size), content_size_(content_size) {}
  PlatformResult<SizeInt32> content_size() override { return content_size_; }
  PlatformResult<std::shared_ptr<Direct3DSurface>> surface() override {
    return std::make_shared<X11Surface>(pixels_, pool_size_);
  }

 private:
  // Holding the buffer keeps the pool from grabbing into it.
  std::shared_ptr<GrabBuffer> pixels_;
  SizeInt32 pool_size_;
  SizeInt32 content_size_;
};

class X11Session final : public CaptureSession {
 public:
  explicit X11Session(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  ~X11Session() override = default;

  PlatformResult<void> start_capture() override {
    std::lock_guard lock(state_->mutex);
    if (session_closed_ || state_->closed || !state_->grabber) return closed();
    if (auto early = state_->settle_start()) return *early;
    if (state_->grabber->started()) return illegal_call();
    return state_->grabber->start();
  }

  PlatformResult<void> close() override {
    std::lock_guard lock(state_->mutex);
    session_closed_ = true;
    (void)state_->settle_start();
    if (state_->grabber) state_->grabber->stop();
    return {};
  }

 private:
  std::shared_ptr<PoolState> state_;
  bool session_closed_ = false;
};

class X11FramePool final : public CaptureFramePool {
 public:
  X11FramePool(int32_t buffers, SizeInt32 size) : state_(std::make_shared<PoolState>()) {
    state_->buffer_count = buffers;
    state_->size = size;
  }

  PlatformResult<std::shared_ptr<CaptureSession>> create_capture_session(
      const std::shared_ptr<GraphicsCaptureItem>& item) override {
    auto x11_item = std::dynamic_pointer_cast<X11CaptureItem>(item);
    if (!x11_item) return invalid_argument();
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return closed();
    if (state_->grabber) return illegal_call();
    auto grabber = SourceGrabber::create(*x11_item);
    if (!grabber) return std::unexpected(grabber.error());
    state_->grabber = std::move(*grabber);
    // The item's Closed, raised while the pool is polled.
    std::weak_ptr<GraphicsCaptureItem> weak_item = item;
    state_->grabber->set_closed_notice([weak_item] {
      if (auto closed = weak_item.lock()) closed->raise_closed();
    });
    SourceGrabber* starting = state_->grabber.get();
    try {
      state_->starting = std::async(std::launch::async, [starting] {
        runtime::name_current_thread("tvx-grab-start");
        return starting->start();
      });
    } catch (const std::system_error&) {
      // No thread to spare: start_capture starts it itself.
    }
    return std::make_shared<X11Session>(state_);
  }

  PlatformResult<std::unique_ptr<CaptureFrame>> try_get_next_frame() override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return closed();
    SourceGrabber* grabber = state_->grabber.get();
    // Not started yet (or still starting): no frame.
    if (grabber == nullptr || state_->starting.valid()) return nullptr;
    // No error trap around the poll: its requests take their errors with
    // their answers, so the poll waits for the server once, not three times.
    std::optional<PlatformError> failure;
    auto take_buffer = [&]() -> std::shared_ptr<GrabBuffer> {
      // One grab at a time: a picture whose rows are still coming in is the
      // newest there is, and a second grab behind it would take a buffer more
      // (33 MB at 4K, kept to the end) for a picture a moment newer.
      for (auto& held : state_->buffers) {
        if (held.use_count() > 1 && held->arriving() != nullptr) return nullptr;
      }
      for (auto& candidate : state_->buffers) {
        // Free when no frame, texture or unfinished read holds it.
        if (candidate.use_count() == 1) return candidate;
      }
      if (state_->buffers.size() >= size_t(state_->buffer_count)) return nullptr;
      auto made = grabber->make_buffer(state_->size);
      if (!made) {
        failure = made.error();
        return nullptr;
      }
      state_->buffers.push_back(*made);
      return std::move(*made);
    };
    std::shared_ptr<GrabBuffer> buffer = grabber->poll(take_buffer);
    if (failure) return std::unexpected(*failure);
    if (!buffer) return nullptr;
    const SizeInt32 content = grabber->content_size();
    return std::make_unique<X11Frame>(std::move(buffer), state_->size, content);
  }

  PlatformResult<void> recreate(Direct3DDevice&, DirectXPixelFormat format, int32_t buffers,
                                SizeInt32 size) override {
    if (format != DirectXPixelFormat::kB8G8R8A8UIntNormalized || buffers < 1 || size.width <= 0 ||
        size.height <= 0 || uint32_t(size.width) > kMaxTextureSide ||
        uint32_t(size.height) > kMaxTextureSide) {
      return invalid_argument();
    }
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return closed();
    state_->size = size;
    state_->buffer_count = buffers;
    // Buffers still held by frames go when their frames do.
    state_->buffers.clear();
    // A start still running owes its first picture anyway.
    if (state_->grabber && !state_->starting.valid()) state_->grabber->owe_frame();
    return {};
  }

  PlatformResult<void> close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    (void)state_->settle_start();
    state_->grabber.reset();
    state_->buffers.clear();
    return {};
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

PlatformResult<std::unique_ptr<CaptureFramePool>> create_x11_frame_pool(int32_t buffers,
                                                                        SizeInt32 size) {
  return std::make_unique<X11FramePool>(buffers, size);
}

}  // namespace trelvanix::platform::capture
