#pragma once

// The Direct3D 11 calls the capture engine makes: a device that creates
// textures and video objects, its immediate context (copy, map, unmap) and the
// video processor (enumerator, processor, views, rectangles, blit). A call that
// succeeds without handing back an object answers a null pointer, as the
// Windows calls may.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/arriving_rows.hpp"
#include "platform/error.hpp"

namespace trelvanix::platform::capture {

enum class DxgiFormat : uint32_t { kUnknown = 0, kB8G8R8A8Unorm = 87 };

enum class Usage : uint32_t { kDefault = 0, kImmutable = 1, kDynamic = 2, kStaging = 3 };

inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kCpuAccessRead = 0x20000;

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  DxgiFormat format = DxgiFormat::kB8G8R8A8Unorm;
  uint32_t sample_count = 1;
  uint32_t sample_quality = 0;
  Usage usage = Usage::kDefault;
  uint32_t bind_flags = 0;
  uint32_t cpu_access_flags = 0;
  uint32_t misc_flags = 0;
  bool operator==(const TextureDesc&) const = default;
};

class Texture2D {
 public:
  virtual ~Texture2D() = default;
  virtual TextureDesc desc() const = 0;
};

struct MappedSubresource {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  // Not null where the rows may still be arriving (a capture buffer the
  // server is still writing): a reader waits on it for the rows it reads.
  const ArrivingRows* arriving = nullptr;
};

// D3D11_RECT: right and bottom exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct Rational {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
  bool operator==(const Rational&) const = default;
};

enum class VideoFrameFormat : uint32_t { kProgressive = 0 };
enum class VideoUsage : uint32_t { kPlaybackNormal = 0, kOptimalSpeed = 1, kOptimalQuality = 2 };

struct VideoProcessorContentDesc {
  VideoFrameFormat input_frame_format = VideoFrameFormat::kProgressive;
  Rational input_frame_rate;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  Rational output_frame_rate;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  VideoUsage usage = VideoUsage::kPlaybackNormal;
  bool operator==(const VideoProcessorContentDesc&) const = default;
};

struct InputViewDesc {
  uint32_t fourcc = 0;
  uint32_t mip_slice = 0;
  uint32_t array_slice = 0;  // D3D11_VPIV_DIMENSION_TEXTURE2D
};

struct OutputViewDesc {
  uint32_t mip_slice = 0;  // D3D11_VPOV_DIMENSION_TEXTURE2D
};

class VideoProcessorEnumerator {
 public:
  virtual ~VideoProcessorEnumerator() = default;
};

class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
};

class VideoProcessorInputView {
 public:
  virtual ~VideoProcessorInputView() = default;
};

class VideoProcessorOutputView {
 public:
  virtual ~VideoProcessorOutputView() = default;
};

struct VideoProcessorStream {
  bool enable = true;
  uint32_t output_index = 0;
  uint32_t input_frame_or_field = 0;
  VideoProcessorInputView* surface = nullptr;
};

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual PlatformResult<std::shared_ptr<VideoProcessorEnumerator>>
  create_video_processor_enumerator(const VideoProcessorContentDesc& desc) = 0;
  virtual PlatformResult<std::shared_ptr<VideoProcessor>> create_video_processor(
      VideoProcessorEnumerator& enumerator, uint32_t rate_conversion_index) = 0;
  virtual PlatformResult<std::shared_ptr<VideoProcessorInputView>>
  create_video_processor_input_view(const std::shared_ptr<Texture2D>& texture,
                                    VideoProcessorEnumerator& enumerator,
                                    const InputViewDesc& desc) = 0;
  virtual PlatformResult<std::shared_ptr<VideoProcessorOutputView>>
  create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                     VideoProcessorEnumerator& enumerator,
                                     const OutputViewDesc& desc) = 0;
};

class VideoContext {
 public:
  virtual ~VideoContext() = default;
  virtual void set_output_target_rect(VideoProcessor& processor, bool enable, Rect rect) = 0;
  virtual void set_stream_source_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                                      Rect rect) = 0;
  virtual void set_stream_dest_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                                    Rect rect) = 0;
  virtual PlatformResult<void> blt(VideoProcessor& processor, VideoProcessorOutputView& output,
                                   uint32_t output_frame,
                                   std::span<const VideoProcessorStream> streams) = 0;
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // Direct3D's CopyResource, by reference: the destination shows the source's
  // pixels, copied only before either is written.
  virtual void share_resource(Texture2D& destination, Texture2D& source) = 0;
  // Map of one subresource for reading (D3D11_MAP_READ, no flags). Unlike
  // Direct3D's, it does not wait for rows still arriving (see `arriving`).
  virtual PlatformResult<MappedSubresource> map_read(Texture2D& texture, uint32_t subresource) = 0;
  virtual void unmap(Texture2D& texture, uint32_t subresource) = 0;
  // The rows of a texture mapped now, handed on in place: an owner that keeps
  // them where the map showed them, unchanged, after the unmap and until it
  // is released. Null where the platform cannot (a GPU's staging memory is
  // reused by the next copy): the caller then copies the rows out.
  virtual std::shared_ptr<const void> hand_on_mapped(Texture2D& /*texture*/) { return nullptr; }
  // QueryInterface for ID3D11VideoContext.
  virtual PlatformResult<std::shared_ptr<VideoContext>> query_video_context() = 0;
};

// The IDXGIDevice of a device, needed only to wrap the device for the capture API.
class DxgiDevice {
 public:
  virtual ~DxgiDevice() = default;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual PlatformResult<std::shared_ptr<Texture2D>> create_texture_2d(const TextureDesc& desc) = 0;
  virtual PlatformResult<std::shared_ptr<DxgiDevice>> query_dxgi_device() = 0;
  virtual PlatformResult<std::shared_ptr<VideoDevice>> query_video_device() = 0;
  virtual std::shared_ptr<DeviceContext> immediate_context() = 0;
};

enum class DriverType : uint32_t {
  kUnknown = 0,
  kHardware = 1,
  kReference = 2,
  kNull = 3,
  kSoftware = 4,
  kWarp = 5
};

inline constexpr uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr uint32_t kFeatureLevel11_0 = 0xB000;
inline constexpr uint32_t kSdkVersion = 7;

struct DeviceCreationParams {
  DriverType driver_type = DriverType::kHardware;
  uint32_t flags = kCreateDeviceBgraSupport;
  std::span<const uint32_t> feature_levels;
  uint32_t sdk_version = kSdkVersion;
};

}  // namespace trelvanix::platform::capture
