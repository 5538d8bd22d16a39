#pragma once

// A scripted capture platform: every call can be made to fail with a chosen
// code, or to succeed without its object, for a number of calls or for good;
// frames come from a list, each at a time of the fake clock. Textures are
// plain pixel vectors; the video processor samples the nearest pixel and
// records the rectangles it was given.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "graphics_capture/capture_clock.hpp"
#include "platform/capture/graphics_capture.hpp"

namespace trelvanix::fakes::capture {

namespace pc = platform::capture;
using platform::PlatformError;
using platform::PlatformResult;

// The outcome of one scripted call.
struct Step {
  enum class Kind { kSucceed, kFail, kNull } kind = Kind::kSucceed;
  PlatformError error;
};

class CallScript {
 public:
  CallScript& fail(uint32_t code, int times = 1);
  CallScript& fail_always(uint32_t code);
  CallScript& null(int times = 1);
  CallScript& null_always();
  CallScript& succeed(int times = 1);
  // Takes the next step (or the standing one) and counts the call.
  Step next();
  int calls() const { return calls_; }

 private:
  std::deque<Step> steps_;
  Step standing_;
  int calls_ = 0;
};

PlatformError error_with_code(uint32_t code);

class FakeClock final : public graphics_capture::CaptureClock {
 public:
  TimePoint now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override;
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::chrono::nanoseconds slept() const;

 private:
  TimePoint now_{std::chrono::hours(1)};
};

struct Bgra {
  uint8_t b = 0, g = 0, r = 0, a = 255;
  bool operator==(const Bgra&) const = default;
};

class FakeTexture final : public pc::Texture2D {
 public:
  FakeTexture(const pc::TextureDesc& desc, uint32_t row_pitch, uint8_t padding_byte = 0);
  pc::TextureDesc desc() const override { return desc_; }
  uint32_t row_pitch() const { return row_pitch_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  Bgra at(uint32_t x, uint32_t y) const;
  void set(uint32_t x, uint32_t y, Bgra colour);

 private:
  pc::TextureDesc desc_;
  uint32_t row_pitch_;
  std::vector<uint8_t> bytes_;
};

// A captured picture of width × height, top row first, coloured by `colour`.
std::shared_ptr<FakeTexture> make_picture(uint32_t width, uint32_t height,
                                          const std::function<Bgra(uint32_t, uint32_t)>& colour);

// A captured frame's surface over `texture`, or one whose texture cannot be had.
std::shared_ptr<pc::Direct3DSurface> make_surface(std::shared_ptr<pc::Texture2D> texture,
                                                  std::optional<uint32_t> error = {});

struct VideoCalls {
  std::vector<pc::VideoProcessorContentDesc> enumerators;
  std::vector<uint32_t> rate_conversion_indexes;
  std::optional<pc::Rect> target;
  std::optional<pc::Rect> source;
  std::optional<pc::Rect> destination;
  int blits = 0;
};

class FakeDevice final : public pc::Device {
 public:
  FakeDevice();
  PlatformResult<std::shared_ptr<pc::Texture2D>> create_texture_2d(
      const pc::TextureDesc& desc) override;
  PlatformResult<std::shared_ptr<pc::DxgiDevice>> query_dxgi_device() override;
  PlatformResult<std::shared_ptr<pc::VideoDevice>> query_video_device() override;
  std::shared_ptr<pc::DeviceContext> immediate_context() override;

  // Scripts.
  CallScript create_texture;
  CallScript create_staging;  // only textures of staging usage
  CallScript dxgi;
  CallScript video_device;
  CallScript video_context;
  CallScript enumerator;
  CallScript processor;
  CallScript input_view;
  CallScript output_view;
  CallScript blt;
  CallScript map;
  bool context_missing = false;
  // Extra bytes at the end of each row of a staging texture (filled with 0xEE).
  uint32_t staging_padding = 0;
  // A mapped pitch to report instead of the real one, and a null mapping.
  std::optional<uint32_t> reported_pitch;
  bool map_null = false;
  // The colour the video processor leaves outside the destination rectangle.
  Bgra background{0, 0, 0, 255};

  // What happened.
  std::vector<pc::TextureDesc> textures_created;
  int copies = 0;
  int unmaps = 0;
  VideoCalls video;

 private:
  std::shared_ptr<pc::DeviceContext> context_;
};

struct ScriptedFrame {
  std::shared_ptr<FakeTexture> picture;
  pc::SizeInt32 content;  // 0 × 0: the picture's size
  std::optional<uint32_t> content_size_error;
  std::optional<uint32_t> surface_error;
  bool surface_null = false;
  std::optional<uint32_t> texture_error;
  // When it is there to be taken, after the session's start.
  std::chrono::nanoseconds at{0};
};

class FakeCapturePlatform;

struct ScriptedItem {
  PlatformResult<pc::SizeInt32> size = pc::SizeInt32{1920, 1080};
  PlatformResult<std::u16string> display_name = std::u16string(u"Tela de teste");
  // The source goes away this long after the session's start: the item's
  // Closed is raised by the first poll from then on.
  std::optional<std::chrono::nanoseconds> closed_at;
};

class FakeCapturePlatform final : public pc::CapturePlatform {
 public:
  explicit FakeCapturePlatform(FakeClock& clock);

  PlatformResult<void> ro_initialize() override;
  void ro_uninitialize() override { ++ro_uninitialized; }
  PlatformResult<bool> is_capture_supported() override;
  PlatformResult<std::shared_ptr<pc::GraphicsCaptureItemInterop>> capture_item_interop() override;
  PlatformResult<std::shared_ptr<pc::Device>> create_d3d11_device(
      const pc::DeviceCreationParams& params) override;
  PlatformResult<std::shared_ptr<pc::Direct3DDevice>> create_direct3d_device(
      pc::DxgiDevice& dxgi) override;
  PlatformResult<std::unique_ptr<pc::CaptureFramePool>> create_free_threaded_frame_pool(
      pc::Direct3DDevice& device, pc::DirectXPixelFormat format, int32_t buffers,
      pc::SizeInt32 size) override;

  FakeClock& clock;

  // Scripts.
  CallScript ro_initialize_script;
  CallScript supported;
  bool supported_answer = true;
  CallScript interop;
  CallScript create_item;
  CallScript device;
  CallScript direct3d_device;
  CallScript pool;
  CallScript session;
  CallScript start;
  CallScript poll;  // try_get_next_frame
  CallScript recreate;
  ScriptedItem item;
  std::deque<ScriptedFrame> frames;
  std::shared_ptr<FakeDevice> the_device = std::make_shared<FakeDevice>();

  // What happened.
  int ro_uninitialized = 0;
  std::vector<int64_t> window_handles;
  std::vector<int64_t> monitor_handles;
  std::optional<pc::DeviceCreationParams> device_params;
  std::vector<uint32_t> device_feature_levels;
  struct PoolCall {
    int32_t format;
    int32_t buffers;
    pc::SizeInt32 size;
    bool operator==(const PoolCall&) const = default;
  };
  std::vector<PoolCall> pools_created;
  std::vector<PoolCall> recreations;
  int session_closes = 0;
  int pool_closes = 0;
  int frames_taken = 0;
  int frames_released = 0;
  std::optional<graphics_capture::CaptureClock::TimePoint> started_at;
};

}  // namespace trelvanix::fakes::capture
