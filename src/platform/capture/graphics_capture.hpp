#pragma once

// The screen-capture calls the engine makes, after Windows.Graphics.Capture:
// the runtime's per-thread start, the support check, the item factory (for a
// window or a monitor handle), the wrapped device, the free-threaded frame pool
// that is polled without waiting, its session and its frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/d3d11.hpp"
#include "platform/error.hpp"

namespace trelvanix::platform::capture {

inline constexpr uint32_t kObjectClosedCode = 0x80000013;       // RO_E_CLOSED
inline constexpr uint32_t kIllegalMethodCallCode = 0x8000000E;  // E_ILLEGAL_METHOD_CALL

// The failures of a pool or session used after its close, or out of order.
inline std::unexpected<PlatformError> closed() {
  return platform_failure(kObjectClosedCode, "O objeto foi fechado.");
}
inline std::unexpected<PlatformError> illegal_call() {
  return platform_failure(kIllegalMethodCallCode,
                          "Uma chamada de método não era esperada neste momento.");
}

struct SizeInt32 {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const SizeInt32&) const = default;
};

enum class DirectXPixelFormat : int32_t { kB8G8R8A8UIntNormalized = 87 };

class GraphicsCaptureItem {
 public:
  virtual ~GraphicsCaptureItem() = default;
  virtual PlatformResult<SizeInt32> size() = 0;
  // A Windows Runtime string: UTF-16, possibly with unpaired surrogates.
  virtual PlatformResult<std::u16string> display_name() = 0;

  // The Closed event: the source went away for good (its window was
  // destroyed, its monitor left the layout). Raised once, on whichever thread
  // the back-end notices it (here the one polling a pool of the item); a
  // handler set after that is called at once.
  void set_closed_handler(std::function<void()> handler) {
    std::unique_lock lock(closed_mutex_);
    closed_handler_ = std::move(handler);
    if (!closed_ || !closed_handler_) return;
    auto call = closed_handler_;
    lock.unlock();
    call();
  }
  // By the back-end.
  void raise_closed() {
    std::unique_lock lock(closed_mutex_);
    if (closed_) return;
    closed_ = true;
    auto call = closed_handler_;
    lock.unlock();
    if (call) call();
  }

 private:
  std::mutex closed_mutex_;
  std::function<void()> closed_handler_;
  bool closed_ = false;
};

class GraphicsCaptureItemInterop {
 public:
  virtual ~GraphicsCaptureItemInterop() = default;
  virtual PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_window(
      int64_t window) = 0;
  virtual PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_monitor(
      int64_t monitor) = 0;
};

// The capture API's IDirect3DDevice, wrapping a Device.
class Direct3DDevice {
 public:
  virtual ~Direct3DDevice() = default;
};

class Direct3DSurface {
 public:
  virtual ~Direct3DSurface() = default;
  // IDirect3DDxgiInterfaceAccess::GetInterface for the surface's texture.
  virtual PlatformResult<std::shared_ptr<Texture2D>> texture() = 0;
};

// Destroying a frame hands its buffer back to the pool.
class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  virtual PlatformResult<SizeInt32> content_size() = 0;
  virtual PlatformResult<std::shared_ptr<Direct3DSurface>> surface() = 0;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual PlatformResult<void> start_capture() = 0;
  virtual PlatformResult<void> close() = 0;
};

class CaptureFramePool {
 public:
  virtual ~CaptureFramePool() = default;
  virtual PlatformResult<std::shared_ptr<CaptureSession>> create_capture_session(
      const std::shared_ptr<GraphicsCaptureItem>& item) = 0;
  // The next waiting frame, or null when none waits; never blocks.
  virtual PlatformResult<std::unique_ptr<CaptureFrame>> try_get_next_frame() = 0;
  virtual PlatformResult<void> recreate(Direct3DDevice& device, DirectXPixelFormat format,
                                        int32_t buffers, SizeInt32 size) = 0;
  virtual PlatformResult<void> close() = 0;
};

// The entry points: what Windows reaches through RoInitialize,
// RoGetActivationFactory, D3D11CreateDevice and the static members.
class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;
  // RoInitialize(RO_INIT_MULTITHREADED) and RoUninitialize on the calling thread.
  virtual PlatformResult<void> ro_initialize() = 0;
  virtual void ro_uninitialize() = 0;
  // GraphicsCaptureSession::IsSupported.
  virtual PlatformResult<bool> is_capture_supported() = 0;
  // The activation factory of GraphicsCaptureItem as IGraphicsCaptureItemInterop.
  virtual PlatformResult<std::shared_ptr<GraphicsCaptureItemInterop>> capture_item_interop() = 0;
  virtual PlatformResult<std::shared_ptr<Device>> create_d3d11_device(
      const DeviceCreationParams& params) = 0;
  // CreateDirect3D11DeviceFromDXGIDevice, asked for IDirect3DDevice.
  virtual PlatformResult<std::shared_ptr<Direct3DDevice>> create_direct3d_device(
      DxgiDevice& dxgi_device) = 0;
  // Direct3D11CaptureFramePool::CreateFreeThreaded.
  virtual PlatformResult<std::unique_ptr<CaptureFramePool>> create_free_threaded_frame_pool(
      Direct3DDevice& device, DirectXPixelFormat format, int32_t buffers, SizeInt32 size) = 0;
};

// The real back-end of this system (X11 and CPU images).
CapturePlatform& system_capture_platform();

}  // namespace trelvanix::platform::capture
