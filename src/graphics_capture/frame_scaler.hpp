#pragma once

// Turns a captured frame into the recording's picture: the crop cut out,
// scaled to fit the output keeping its shape, centred between bars, left
// bottom row first in the frame buffer. The video-processor path reads back
// only the output; the CPU path reads back the whole frame and samples it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graphics_capture/texture_readback.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::graphics_capture {

// A crop in whole pixels from the picture's top-left corner; width and height
// even and at least 2.
struct CropRect {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CropRect&) const = default;
};

Outcome<std::optional<CropRect>> compute_crop_rect(const std::optional<CaptureCrop>& crop,
                                                   uint32_t width, uint32_t height);

class FrameScaler {
 public:
  FrameScaler() = default;
  FrameScaler(FrameScaler&&) = default;
  FrameScaler& operator=(FrameScaler&&) = default;
  ~FrameScaler() { release(); }

  std::shared_ptr<pc::VideoDevice> video_device;
  std::shared_ptr<pc::VideoContext> video_context;
  std::shared_ptr<pc::VideoProcessorEnumerator> enumerator;
  std::shared_ptr<pc::VideoProcessor> processor;
  std::shared_ptr<pc::Texture2D> output_texture;
  std::shared_ptr<pc::VideoProcessorOutputView> output_view;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;

 private:
  // In the order of the fields, as the objects were listed.
  void release();
};

Outcome<FrameScaler> create_frame_scaler(pc::Device& device, pc::DeviceContext& context,
                                         uint32_t input_width, uint32_t input_height,
                                         uint32_t output_width, uint32_t output_height,
                                         uint32_t fps);

// Leaves the scaler slot empty (the recording goes on with the CPU path).
inline void drop_optional_frame_scaler(std::optional<FrameScaler>& slot) {
  slot.reset();
}

// The picture of the frame in `frame_buffer`, output_width × output_height × 4
// bytes, bottom row first. A failure of the video-processor path empties the
// slot and takes the CPU path; only a CPU-path failure is returned.
Outcome<void> convert_frame(pc::Direct3DSurface& surface, pc::Device& device,
                            pc::DeviceContext& context, std::optional<FrameScaler>& scaler,
                            const std::optional<CaptureCrop>& crop, uint32_t output_width,
                            uint32_t output_height, TextureReadback& readback,
                            std::vector<uint8_t>& frame_buffer);

// The recording's picture: the frame buffer (bottom row first), or, where
// the platform hands the read-back's rows on in place, those rows, held
// until the next conversion.
struct FramePicture {
  std::vector<uint8_t> buffer;
  PictureRows in_place;  // no owner: the picture is `buffer`
  bool handed_on() const { return in_place.owner != nullptr; }
  // Rows handed on, copied into `buffer` bottom row first and let go.
  void take_own(uint32_t width, uint32_t height);
};

// The same into a FramePicture: the rows of the picture stay where the
// read-back found them when the platform can hand them on; elsewhere (and
// wherever a crop or scale is sampled on the CPU) they land in its buffer.
Outcome<void> convert_frame(pc::Direct3DSurface& surface, pc::Device& device,
                            pc::DeviceContext& context, std::optional<FrameScaler>& scaler,
                            const std::optional<CaptureCrop>& crop, uint32_t output_width,
                            uint32_t output_height, TextureReadback& readback,
                            FramePicture& picture);

// Byte offsets into a source row for output columns first..end-1.
std::vector<uint64_t> build_scale_offsets(uint32_t first, uint32_t end, uint32_t crop_left,
                                          uint32_t crop_width, uint32_t scaled_width);

// Where the scaled crop lies in the output, as each path computes it.
struct Placement {
  int64_t x0 = 0;
  int64_t y0 = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Placement&) const = default;
};
Placement video_processor_placement(uint32_t crop_width, uint32_t crop_height,
                                    uint32_t output_width, uint32_t output_height);
Placement cpu_placement(uint32_t crop_width, uint32_t crop_height, uint32_t output_width,
                        uint32_t output_height);

}  // namespace trelvanix::graphics_capture
