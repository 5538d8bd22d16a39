#pragma once

// From a source chosen by the user to the objects of a running capture: the
// runtime's start on this thread, the support check, the capture item of a
// source id, the device; and the one text every refused capture call becomes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "graphics_capture/capture_clock.hpp"
#include "platform/capture/graphics_capture.hpp"
#include "platform/outcome.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::graphics_capture {

namespace pc = platform::capture;

// The capture calls and the clock they run against.
struct CaptureBackend {
  pc::CapturePlatform& platform;
  CaptureClock& clock;

  static CaptureBackend system();
};

inline constexpr std::string_view kCaptureRefusedPrefix =
    "O sistema recusou a operação de captura: ";

// "O sistema recusou a operação de captura: " and the error as "message (0x...)".
std::string capture_error(const platform::PlatformError& error);

// The cause shown when a call succeeded without handing back its object.
platform::PlatformError missing_object_error();

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string hstring_to_string(std::u16string text);

// Runs `attempt` up to 8 times while it fails with the transient 0x80070424,
// sleeping 100 ms after the first failure, 200 ms after the second... 700 ms.
template <class Attempt>
auto retry_transient(CaptureClock& clock, Attempt&& attempt) -> decltype(attempt()) {
  constexpr int kTries = 8;
  for (int tried = 1;; ++tried) {
    auto result = attempt();
    if (result || result.error().code != platform::hresult::kServiceUnavailable ||
        tried >= kTries) {
      return result;
    }
    clock.sleep_for(std::chrono::milliseconds(100) * tried);
  }
}

// RoInitialize on this thread; RoUninitialize when it goes, only if it succeeded.
class WindowsRuntimeScope {
 public:
  explicit WindowsRuntimeScope(pc::CapturePlatform& platform) : platform_(&platform) {}
  WindowsRuntimeScope(WindowsRuntimeScope&& other) noexcept
      : platform_(std::exchange(other.platform_, nullptr)) {}
  WindowsRuntimeScope& operator=(WindowsRuntimeScope&&) = delete;
  ~WindowsRuntimeScope() {
    if (platform_ != nullptr) platform_->ro_uninitialize();
  }

 private:
  pc::CapturePlatform* platform_;
};

Outcome<WindowsRuntimeScope> init_windows_runtime(pc::CapturePlatform& platform);

Outcome<void> ensure_capture_supported(CaptureBackend& backend);

// The handle of a source id of the given kind, or the refusal text.
Outcome<int64_t> parse_source_handle(SourceKind kind, std::string_view source_id);

Outcome<std::shared_ptr<pc::GraphicsCaptureItem>> resolve_capture_item(CaptureBackend& backend,
                                                                       SourceKind kind,
                                                                       std::string_view source_id);

// The device, its immediate context and the capture API's wrapper of it.
struct CaptureDevice {
  std::shared_ptr<pc::Direct3DDevice> winrt_device;
  std::shared_ptr<pc::Device> device;
  std::shared_ptr<pc::DeviceContext> context;
};

Outcome<CaptureDevice> create_capture_device(pc::CapturePlatform& platform);

}  // namespace trelvanix::graphics_capture
