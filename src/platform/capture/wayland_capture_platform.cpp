// Capture in a Wayland session: monitors through the ScreenCast portal and
// its PipeWire stream; windows of X11 programs through XWayland, as on X11.
// Everything a client of the X server alone would see of the screen there
// is black, so a monitor never goes that way.

#include <mutex>

#include "platform/capture/cpu_device.hpp"
#include "platform/capture/graphics_capture.hpp"
#include "platform/capture/pipewire_stream.hpp"
#include "platform/capture/portal_screencast.hpp"
#include "platform/capture/x11_capture_items.hpp"
#include "platform/desktop/wayland_outputs.hpp"
#include "platform/developer_log.hpp"
#include "platform/session_type.hpp"

namespace trelvanix::platform::capture {

namespace {

// Bounds shared by a new pool and recreate(): BGRA only, at least one buffer, and sides from 1 to
// kMaxTextureSide. The sign is tested before the cast, since a side of -1 would turn into
// 4294967295.
bool valid_pool(DirectXPixelFormat format, int32_t buffers, SizeInt32 size) {
  return format == DirectXPixelFormat::kB8G8R8A8UIntNormalized && buffers >= 1 && size.width > 0 &&
         size.height > 0 && uint32_t(size.width) <= kMaxTextureSide &&
         uint32_t(size.height) <= kMaxTextureSide;
}

// A monitor of the compositor, recorded through the portal.
class PortalMonitorItem final : public GraphicsCaptureItem {
 public:
  explicit PortalMonitorItem(desktop::WaylandOutput output) : output_(std::move(output)) {}
  const desktop::WaylandOutput& output() const { return output_; }

  // Looks the monitor up again by its handle, so a size changed since the item was made is
  // reported. If the list fails or the handle is gone, the last known values stay and the call
  // still succeeds.
  PlatformResult<SizeInt32> size() override {
    auto outputs = desktop::wayland_outputs();
    if (outputs) {
      for (const auto& output : *outputs) {
        if (output.handle == output_.handle) output_ = output;
      }
    }
    return SizeInt32{output_.width, output_.height};
  }
  PlatformResult<std::u16string> display_name() override { return utf8_to_utf16(output_.name); }

 private:
  desktop::WaylandOutput output_;
};

// Turns a handle into an item of one of two kinds. The kind decides later, in
// create_capture_session(), which back-end delivers the frames.
class WaylandItemInterop final : public GraphicsCaptureItemInterop {
 public:
  PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_window(int64_t window) override {
    auto x11 = x11_capture_platform().capture_item_interop();
    if (!x11) {
      return platform_failure(hresult::kInvalidWindowHandle,
                              "A janela não pode ser capturada: esta sessão Wayland não tem "
                              "XWayland (" +
                                  x11.error().message + ")");
    }
    return (*x11)->create_for_window(window);
  }

  PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_monitor(
      int64_t monitor) override {
    auto outputs = desktop::wayland_outputs();
    if (!outputs) {
      return platform_failure(hresult::kNotImplemented,
                              "Nesta sessão Wayland a tela não pode ser gravada: " +
                                  outputs.error().message + " (WAYLAND_DISPLAY).");
    }
    for (const auto& output : *outputs) {
      if (output.handle != monitor) continue;
      // No portal, no picture: said now, before anything is made for a recording.
      auto offer = screen_cast_offer();
      if (!offer) return std::unexpected(offer.error());
      // The item keeps its own copy of the output, because the list ends with this call.
      return std::make_shared<PortalMonitorItem>(output);
    }
    return platform_failure(hresult::kInvalidArg, "O monitor não existe.");
  }
};

// Hands a frame's pixels on as a texture. Each texture() call makes a new CpuTexture over the same
// shared HeapPixels, so no pixels are copied here and they live as long as their last holder.
class PortalSurface final : public Direct3DSurface {
 public:
  explicit PortalSurface(std::shared_ptr<HeapPixels> pixels) : pixels_(std::move(pixels)) {}
  PlatformResult<std::shared_ptr<Texture2D>> texture() override {
    TextureDesc desc;
    desc.width = pixels_->width();
    desc.height = pixels_->height();
    return std::make_shared<CpuTexture>(desc, pixels_);
  }

 private:
  std::shared_ptr<HeapPixels> pixels_;
};

class PortalFrame final : public CaptureFrame {
 public:
  PortalFrame(std::shared_ptr<HeapPixels> pixels, SizeInt32 content)
      : pixels_(std::move(pixels)), content_(content) {}
  PlatformResult<SizeInt32> content_size() override { return content_; }
  PlatformResult<std::shared_ptr<Direct3DSurface>> surface() override {
    return std::make_shared<PortalSurface>(pixels_);
  }

 private:
  // Holding the buffer keeps the stream from copying into it.
  std::shared_ptr<HeapPixels> pixels_;
  // Kept apart from the buffer's own width and height, which the texture reports.
  SizeInt32 content_;
};

// Owned jointly by the pool and its session, so either may be destroyed first. The mutex lets
// frames be taken on one thread while another closes or resizes.
struct PortalState {
  std::mutex mutex;
  int32_t buffers = 0;
  SizeInt32 size;
  std::unique_ptr<ScreenCastSession> portal;
  // Declared after the portal, so that it is destroyed before the portal session that supplies it.
  std::unique_ptr<PipeWireStream> stream;
  // Set by start_capture() and cleared when the session closes; closed is set by the pool alone
  // and is final.
  bool started = false;
  bool closed = false;
};

class PortalSession final : public CaptureSession {
 public:
  explicit PortalSession(std::shared_ptr<PortalState> state) : state_(std::move(state)) {}
  PlatformResult<void> start_capture() override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->stream) return closed();
    if (state_->started) return illegal_call();
    // The stream has been connected since create_capture_session(); starting only lets
    // try_get_next_frame() hand out its pictures.
    state_->started = true;
    return {};
  }
  // Ends the recording but leaves the pool open: with the portal gone, create_capture_session()
  // accepts an item again. A second call finds nothing left to release and succeeds too.
  PlatformResult<void> close() override {
    std::lock_guard lock(state_->mutex);
    state_->started = false;
    // The stream goes first, while the portal session behind it still exists.
    state_->stream.reset();
    if (state_->portal) state_->portal->close();
    state_->portal.reset();
    return {};
  }

 private:
  std::shared_ptr<PortalState> state_;
};

// Which source the pool follows is known once its session is made: an X11
// window goes to a pool of the X11 back-end, a monitor to the portal.
class WaylandFramePool final : public CaptureFramePool {
 public:
  // Nothing is connected yet. The buffer count and size wait in the state until a session is made,
  // and recreate() may still change them before that.
  WaylandFramePool(Direct3DDevice& device, int32_t buffers, SizeInt32 size)
      : device_(device), state_(std::make_shared<PortalState>()) {
    state_->buffers = buffers;
    state_->size = size;
  }

  PlatformResult<std::shared_ptr<CaptureSession>> create_capture_session(
      const std::shared_ptr<GraphicsCaptureItem>& item) override {
    // One source at a time: a pool already bound to an X11 window or to a live portal session
    // refuses another.
    if (x11_pool_ || state_->portal) return illegal_call();
    if (state_->closed) return closed();
    if (std::dynamic_pointer_cast<X11CaptureItem>(item)) {
      auto pool = x11_capture_platform().create_free_threaded_frame_pool(
          device_, DirectXPixelFormat::kB8G8R8A8UIntNormalized, state_->buffers, state_->size);
      if (!pool) return std::unexpected(pool.error());
      // Once this is set, frames, recreate() and close() all go to the X11 pool, and the portal
      // state is no longer used.
      x11_pool_ = std::move(*pool);
      return x11_pool_->create_capture_session(item);
    }
    // Neither an X11 item nor a monitor of this back-end, or a null item: both casts give null,
    // and the argument is refused.
    auto monitor = std::dynamic_pointer_cast<PortalMonitorItem>(item);
    if (!monitor) return invalid_argument();
    // The whole handshake now: a cancelled dialog or a stream that fails
    // ends the start before the recording makes its file.
    auto portal = ScreenCastSession::start(monitor->output().name);
    if (!portal) return std::unexpected(portal.error());
    // take_remote() passes ownership of the descriptor on, so the portal session no longer holds
    // it. If connecting fails, leaving this function destroys the local portal object, which ends
    // the session at the desktop.
    auto stream = PipeWireStream::connect((*portal)->take_remote(), (*portal)->stream().node,
                                          state_->buffers, state_->size);
    if (!stream) return std::unexpected(stream.error());
    if (log_enabled(LogArea::kCapture)) {
      const auto& given = (*portal)->stream();
      debug_log(LogArea::kCapture,
                "monitor " + monitor->output().name +
                    " through the ScreenCast portal, PipeWire node " + std::to_string(given.node) +
                    " (" + std::to_string(given.width) + " x " + std::to_string(given.height) +
                    ")" + ((*stream)->bgra() ? ", BGRA" : ", BGRx") + " in memory");
    }
    // Locked only for the hand-over: the handshake above may wait for a person to answer a dialog,
    // and the mutex is not held meanwhile.
    std::lock_guard lock(state_->mutex);
    state_->portal = std::move(*portal);
    state_->stream = std::move(*stream);
    return std::make_shared<PortalSession>(state_);
  }

  PlatformResult<std::unique_ptr<CaptureFrame>> try_get_next_frame() override {
    if (x11_pool_) return x11_pool_->try_get_next_frame();
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return closed();
    // A null frame is a success that means nothing to show: not started yet, session closed, or no
    // new picture. Only a closed pool gives an error, so a polling caller can tell waiting from
    // the end.
    if (!state_->started || !state_->stream) return nullptr;
    auto picture = state_->stream->take_picture();
    if (!picture) return nullptr;
    return std::make_unique<PortalFrame>(std::move(picture->pixels), picture->content);
  }

  PlatformResult<void> recreate(Direct3DDevice& device, DirectXPixelFormat format, int32_t buffers,
                                SizeInt32 size) override {
    // Goes before the checks below, so the X11 pool judges the arguments by its own rules.
    if (x11_pool_) return x11_pool_->recreate(device, format, buffers, size);
    if (!valid_pool(format, buffers, size)) {
      return invalid_argument();
    }
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return closed();
    // Stored even without a stream, because the next create_capture_session() connects with these
    // values.
    state_->buffers = buffers;
    state_->size = size;
    // A live stream is resized in place, so the portal handshake is not repeated and the desktop
    // has no reason to ask again.
    if (state_->stream) state_->stream->resize_pool(buffers, size);
    return {};
  }

  PlatformResult<void> close() override {
    if (x11_pool_) return x11_pool_->close();
    std::lock_guard lock(state_->mutex);
    // Final for this pool: later calls for a session, a frame or a recreate() get closed(). The
    // session shares this state, so its start_capture() fails as well.
    state_->closed = true;
    state_->stream.reset();
    state_->portal.reset();
    return {};
  }

 private:
  // Held by reference and used when an X11 pool is made, so the device must still be alive at that
  // point.
  Direct3DDevice& device_;
  std::unique_ptr<CaptureFramePool> x11_pool_;
  std::shared_ptr<PortalState> state_;
};

class WaylandCapturePlatform final : public CapturePlatform {
 public:
  PlatformResult<void> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}
  // Whether a source can be recorded is told when its item is made: a
  // monitor needs the portal, an X11 window XWayland.
  PlatformResult<bool> is_capture_supported() override { return true; }
  PlatformResult<std::shared_ptr<GraphicsCaptureItemInterop>> capture_item_interop() override {
    return std::make_shared<WaylandItemInterop>();
  }
  PlatformResult<std::shared_ptr<Device>> create_d3d11_device(
      const DeviceCreationParams& params) override {
    // Devices come from the X11 back-end in both kinds of session; only items and frame pools
    // differ here.
    return x11_capture_platform().create_d3d11_device(params);
  }
  PlatformResult<std::shared_ptr<Direct3DDevice>> create_direct3d_device(
      DxgiDevice& device) override {
    return x11_capture_platform().create_direct3d_device(device);
  }
  PlatformResult<std::unique_ptr<CaptureFramePool>> create_free_threaded_frame_pool(
      Direct3DDevice& device, DirectXPixelFormat format, int32_t buffers, SizeInt32 size) override {
    if (!valid_pool(format, buffers, size)) {
      return invalid_argument();
    }
    return std::make_unique<WaylandFramePool>(device, buffers, size);
  }
};

}  // namespace

CapturePlatform& system_capture_platform() {
  // Chosen on the first call and kept for the life of the process. The static's initialisation is
  // thread-safe, so callers racing here get the same platform.
  static CapturePlatform& platform = [&]() -> CapturePlatform& {
    if (!wayland_session()) return x11_capture_platform();
    static WaylandCapturePlatform wayland;
    return wayland;
  }();
  return platform;
}

}  // namespace trelvanix::platform::capture
