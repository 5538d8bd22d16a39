/*
 * Offers X11 capture behind the CapturePlatform interface: it tests the server's extensions, hands
 * out the item interop, and makes CPU-backed devices and the frame pool. Arguments are checked
 * here before anything is built, and the parts that talk to the server open an X11Connection and
 * pass on its error. capture_monitor_handles lists the values that create_for_monitor accepts.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "platform/capture/cpu_device.hpp"
#include "platform/capture/graphics_capture.hpp"
#include "platform/capture/monitor_handles.hpp"
#include "platform/capture/x11_capture_items.hpp"
#include "platform/capture/x11_frame_pool.hpp"

namespace trelvanix::platform::capture {

namespace {

// Capture of X11 sources into CPU images. The Windows Runtime apartment has
// no counterpart: its start and end on each thread do nothing.
class X11CapturePlatform final : public CapturePlatform {
 public:
  PlatformResult<void> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}

  // False means the server answered but lacks an extension or is too old; failing to connect is an
  // error instead.
  PlatformResult<bool> is_capture_supported() override {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->display();
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    // major and minor carry the wanted version in and the server's version out: 0.1 is refused,
    // 0.2 and 1.0 pass.
    if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
        !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
      return false;
    }
    if (!XDamageQueryExtension(display, &event_base, &error_base)) return false;
    // Set again because the Composite query overwrote both with its own answer.
    major = 2, minor = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 2) {
      return false;
    }
    // XRRGetMonitors, which the monitor items rely on, needs RandR 1.5: 1.4 is refused, 1.5 and
    // 2.0 pass.
    if (!XRRQueryExtension(display, &event_base, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      return false;
    }
    return true;
  }

  PlatformResult<std::shared_ptr<GraphicsCaptureItemInterop>> capture_item_interop() override {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(connection.error());
    return std::make_shared<X11CaptureItemInterop>(std::move(*connection));
  }

  PlatformResult<std::shared_ptr<Device>> create_d3d11_device(
      const DeviceCreationParams& params) override {
    // Level 11_0 may stand anywhere in the list, but an empty list is refused. The device made is
    // a CPU one even though the hardware type is required.
    if (params.driver_type != DriverType::kHardware || params.sdk_version != kSdkVersion ||
        std::find(params.feature_levels.begin(), params.feature_levels.end(), kFeatureLevel11_0) ==
            params.feature_levels.end()) {
      return invalid_argument();
    }
    return CpuDevice::create();
  }

  PlatformResult<std::shared_ptr<Direct3DDevice>> create_direct3d_device(DxgiDevice&) override {
    return std::make_shared<CpuDirect3DDevice>();
  }

  PlatformResult<std::unique_ptr<CaptureFramePool>> create_free_threaded_frame_pool(
      Direct3DDevice&, DirectXPixelFormat format, int32_t buffers, SizeInt32 size) override {
    // The signs are tested before the casts, where -1 would become 4294967295. The pool's recreate
    // applies the same limits.
    if (format != DirectXPixelFormat::kB8G8R8A8UIntNormalized || buffers < 1 || size.width <= 0 ||
        size.height <= 0 || uint32_t(size.width) > kMaxTextureSide ||
        uint32_t(size.height) > kMaxTextureSide) {
      return invalid_argument();
    }
    return create_x11_frame_pool(buffers, size);
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and shared by all callers until the
// program ends.
CapturePlatform& x11_capture_platform() {
  static X11CapturePlatform platform;
  return platform;
}

// Asks for active monitors only, as find_monitor does, so a listed handle is found again while its
// monitor stays active. No monitors gives an empty list; on an X error the partial list is
// dropped.
PlatformResult<std::vector<int64_t>> capture_monitor_handles() {
  auto connection = X11Connection::open();
  if (!connection) return std::unexpected(connection.error());
  Display* display = (*connection)->display();
  x11::XErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, (*connection)->root(), True, &count);
  std::vector<int64_t> handles;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    handles.push_back(static_cast<int64_t>(monitors[i].name));
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (auto error = trap.check()) return std::unexpected(*error);
  return handles;
}

}  // namespace trelvanix::platform::capture
