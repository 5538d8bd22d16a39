/*
 * Converts captured frames to the recording's size, keeping their proportions and centring them
 * between bars. While a scaler exists the GPU's video processor crops and scales, and its output
 * texture is read back; the first failure discards the scaler, and the CPU path then picks nearest
 * pixels from the read-back frame. Both paths take their crop from compute_crop_rect. The result
 * lands in a bottom-up 32-bit buffer or, for callers that pass a FramePicture, may stay as
 * borrowed rows until the next conversion or take_own.
 */
#include "graphics_capture/frame_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/developer_log.hpp"

namespace trelvanix::graphics_capture {

namespace {

// Saturates instead of casting directly, because converting a double outside the target's range is
// undefined in C++. The fraction is cut off, so callers round first.
uint32_t to_u32(double value) {
  if (!(value > 0)) return 0;  // NaN too
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// The signed counterpart of to_u32: NaN becomes 0 and values beyond either end stop at the limit.
int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The smaller quotient; when the first is not a number, the second.
double fit_scale(uint32_t crop_width, uint32_t crop_height, uint32_t output_width,
                 uint32_t output_height) {
  const double by_width = double(output_width) / double(crop_width);
  const double by_height = double(output_height) / double(crop_height);
  if (std::isnan(by_width)) return by_height;
  // std::min keeps its first argument when a comparison with NaN is false, so a height quotient
  // that is not a number yields the width's.
  return std::min(by_width, by_height);
}

// Copies `from` into `to` at the same length; swapping when the lengths
// already agree spares a pass over the picture.
void take_picture(std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
  // After a swap, `from` holds the previous picture's storage at the same length, ready for the
  // next read-back. Its contents are stale and must be overwritten before use.
  if (from.size() == to.size()) {
    from.swap(to);
  } else {
    to.assign(from.begin(), from.end());
  }
}

// Draws one frame through the scaler and reads the result back. The input view is made anew for
// each frame since it belongs to that frame's texture, while the processor, output texture and
// output view are reused. With `in_place` set, the rows may be handed over instead of copied.
Outcome<void> convert_with_video_processor(pc::Direct3DSurface& surface, pc::Device& device,
                                           pc::DeviceContext& context, FrameScaler& scaler,
                                           const std::optional<CaptureCrop>& crop,
                                           TextureReadback& readback,
                                           std::vector<uint8_t>& frame_buffer,
                                           PictureRows* in_place) {
  auto texture = surface.texture();
  if (!texture) return std::unexpected(capture_error(texture.error()));
  if (!*texture) return std::unexpected(capture_error(missing_object_error()));
  auto input_view = scaler.video_device->create_video_processor_input_view(
      *texture, *scaler.enumerator, pc::InputViewDesc{});
  if (!input_view) return std::unexpected(capture_error(input_view.error()));
  if (!*input_view) return std::unexpected("A GPU não criou a entrada do redimensionador.");

  auto rect = compute_crop_rect(crop, scaler.input_width, scaler.input_height);
  if (!rect) return std::unexpected(rect.error());
  // Without a crop the whole input is used, odd sides included; the CPU path trims those to even.
  const CropRect source_rect =
      rect->value_or(CropRect{0, 0, scaler.input_width, scaler.input_height});
  // The rectangles carry edges, not sizes: left 100 with width 640 becomes 100 to 740.
  const pc::Rect source{int32_t(source_rect.left), int32_t(source_rect.top),
                        int32_t(source_rect.left + source_rect.width),
                        int32_t(source_rect.top + source_rect.height)};
  const Placement placed = video_processor_placement(source_rect.width, source_rect.height,
                                                     scaler.output_width, scaler.output_height);
  const pc::Rect destination{int32_t(placed.x0), int32_t(placed.y0),
                             int32_t(placed.x0 + placed.width), int32_t(placed.y0 + placed.height)};

  pc::VideoContext& video = *scaler.video_context;
  // The target is the whole output and the picture only the destination rectangle within it, so
  // the bars are left to the video processor.
  video.set_output_target_rect(
      *scaler.processor, true,
      pc::Rect{0, 0, int32_t(scaler.output_width), int32_t(scaler.output_height)});
  video.set_stream_source_rect(*scaler.processor, 0, true, source);
  video.set_stream_dest_rect(*scaler.processor, 0, true, destination);
  // The stream holds a bare pointer to the input view, so input_view must stay alive until blt
  // returns.
  const pc::VideoProcessorStream stream{true, 0, 0, input_view->get()};
  auto blitted = video.blt(*scaler.processor, *scaler.output_view, 0, std::span(&stream, 1));
  if (!blitted) return std::unexpected(capture_error(blitted.error()));

  PictureRows rows;
  auto read = in_place != nullptr
                  ? read_back_rows(*scaler.output_texture, device, context, readback, rows)
                  : read_back_texture(*scaler.output_texture, device, context, readback, false);
  if (!read) return read;
  // An owner means the rows were lent and readback.buffer does not hold this picture. Without one,
  // even when rows were asked for, the picture is in that buffer and is taken below.
  if (rows.owner) {
    *in_place = std::move(rows);
    return {};
  }
  take_picture(readback.buffer, frame_buffer);
  return {};
}

// Reads the frame back at its own size, then hands it on unchanged when the sizes agree or scales
// it by nearest pixel. Both sources of pixels, lent rows and the read-back buffer, are first
// described by a top row and a pitch so that one loop serves them.
Outcome<void> convert_on_cpu(pc::Direct3DSurface& surface, pc::Device& device,
                             pc::DeviceContext& context, const std::optional<CaptureCrop>& crop,
                             uint32_t output_width, uint32_t output_height,
                             TextureReadback& readback, std::vector<uint8_t>& frame_buffer,
                             PictureRows* in_place) {
  PictureRows rows;
  auto read = in_place != nullptr ? read_frame_rows(surface, device, context, readback, rows)
                                  : read_frame_texture(surface, device, context, readback, false);
  if (!read) return read;
  const uint32_t width = readback.width;
  const uint32_t height = readback.height;
  // An empty buffer is an error only when no rows were lent, since lent rows do not need it.
  if (width == 0 || height == 0 || (!rows.owner && readback.buffer.empty())) {
    return std::unexpected("O frame capturado está vazio.");
  }
  if (!rows.owner) {
    // The buffer is bottom-up, so the top row is the last one in memory and each step down the
    // picture goes back by one row. For 4 × 3 pixels scanline0 is at byte 32 and the pitch is -16.
    rows.scanline0 = readback.buffer.data() + size_t{height - 1} * width * 4;
    rows.pitch = -static_cast<ptrdiff_t>(size_t{width} * 4);
  }
  const size_t output_bytes = size_t{output_width} * output_height * 4;
  auto rect = compute_crop_rect(crop, width, height);
  if (!rect) return std::unexpected(rect.error());
  const CropRect area = rect->value_or(CropRect{0, 0, width & ~1u, height & ~1u});

  // Only an uncropped picture of exactly the output's size may skip the scaling. One with an odd
  // side does not qualify, as its area was trimmed by a pixel just above.
  if (output_width == width && output_height == height && area.left == 0 && area.top == 0 &&
      area.width == width && area.height == height) {
    if (rows.owner) {
      *in_place = std::move(rows);
      return {};
    }
    // Setting the length first lets take_picture swap the buffers rather than copy, even for the
    // first frame.
    frame_buffer.resize(output_bytes);
    take_picture(readback.buffer, frame_buffer);
    return {};
  }

  // The whole buffer is cleared each time, since it may still hold an earlier picture that would
  // show through in the bars.
  frame_buffer.assign(output_bytes, 0);  // black bars, alpha 0
  const Placement placed = cpu_placement(area.width, area.height, output_width, output_height);
  const uint32_t dw = uint32_t(placed.width);
  const uint32_t dh = uint32_t(placed.height);
  const uint32_t x0 = uint32_t(placed.x0);
  const uint32_t y0 = uint32_t(placed.y0);
  // The column offsets are the same for every row, so the divisions are done once per frame.
  const std::vector<uint64_t> columns = build_scale_offsets(0, dw, area.left, area.width, dw);
  // The rows must be waited for before the loop reads through scanline0; take_own keeps the same
  // order.
  rows.wait_all(height);
  uint8_t* out = frame_buffer.data();
  for (uint32_t y = 0; y < dh; ++y) {
    // Picks the source row by integer scaling: from 1080 rows to 540, y = 1 reads row 2 of the
    // area.
    const uint32_t picture_row = area.top + (y * area.height) / dh;
    const uint8_t* from = rows.scanline0 + static_cast<ptrdiff_t>(picture_row) * rows.pitch;
    // Flips the picture to bottom-up while placing it. With 6 output rows and y0 = 1, the top
    // picture row goes to row 6 - 1 - 1 = 4 in memory.
    uint8_t* to = out + (size_t{output_height - 1 - (y0 + y)} * output_width + x0) * 4;
    for (uint32_t x = 0; x < dw; ++x) std::memcpy(to + size_t{x} * 4, from + columns[x], 4);
  }
  return {};
}

// Chooses the path for one frame. A GPU failure does not lose the frame, because the same surface
// is converted again on the CPU, and only that second result reaches the caller.
Outcome<void> convert_into(pc::Direct3DSurface& surface, pc::Device& device,
                           pc::DeviceContext& context, std::optional<FrameScaler>& scaler,
                           const std::optional<CaptureCrop>& crop, uint32_t output_width,
                           uint32_t output_height, TextureReadback& readback,
                           std::vector<uint8_t>& frame_buffer, PictureRows* in_place) {
  if (scaler) {
    auto converted = convert_with_video_processor(surface, device, context, *scaler, crop, readback,
                                                  frame_buffer, in_place);
    if (converted) return converted;
    // From now on this capture size takes the CPU path; the text is dropped.
    platform::debug_log(platform::LogArea::kScaler,
                        "video processor failed (" + converted.error() + "), CPU path from now on");
    // The optional belongs to the caller, so clearing it is what keeps later frames off the GPU
    // path. The readback is reset as well, because it was last used with the scaler's output
    // texture and now reads the captured frame, which may differ in size.
    scaler.reset();
    readback.reset();
  }
  return convert_on_cpu(surface, device, context, crop, output_width, output_height, readback,
                        frame_buffer, in_place);
}

}  // namespace

// Turns a crop given as fractions of the picture into whole pixels with even sides. No crop gives
// an empty optional, not a full rectangle, and leaves the default to the caller. For a picture
// 1003 wide, x = 0.5 and width = 0.7 give left 502; the 702 wanted are cut to the 501 that remain,
// then to 500.
Outcome<std::optional<CropRect>> compute_crop_rect(const std::optional<CaptureCrop>& crop,
                                                   uint32_t width, uint32_t height) {
  if (!crop) return std::optional<CropRect>();
  const CaptureCrop& c = *crop;
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) ||
      !std::isfinite(c.height) || c.width <= 0 || c.height <= 0) {
    return std::unexpected("A área do quadro de apresentação é inválida.");
  }
  // Only the corner is moved into the picture. A crop starting at -0.1 begins at 0 and keeps its
  // full width.
  const double x = std::clamp(c.x, 0.0, 1.0);
  const double y = std::clamp(c.y, 0.0, 1.0);
  CropRect rect;
  rect.left = to_u32(std::round(x * width));
  rect.top = to_u32(std::round(y * height));
  // The test before the subtraction keeps the unsigned difference from wrapping. A crop that
  // starts at the right edge is left with 0 and is refused below.
  rect.width = std::min(width > rect.left ? width - rect.left : 0u,
                        to_u32(std::round(std::min(c.width, 1.0) * width)));
  rect.height = std::min(height > rect.top ? height - rect.top : 0u,
                         to_u32(std::round(std::min(c.height, 1.0) * height)));
  if (rect.width < 2 || rect.height < 2) {
    return std::unexpected("A área do quadro ficou pequena demais para gravação.");
  }
  // Sides are at least 2 here, so clearing the low bit cannot make one zero. The left and top
  // edges may stay odd.
  rect.width &= ~1u;
  rect.height &= ~1u;
  return std::optional<CropRect>(rect);
}

// Drops the GPU objects and keeps the sizes. The scaler cannot convert after this, because
// convert_with_video_processor uses these pointers without testing them.
void FrameScaler::release() {
  video_device.reset();
  video_context.reset();
  enumerator.reset();
  processor.reset();
  output_texture.reset();
  output_view.reset();
}

// Builds everything that can be reused between frames for one pair of input and output sizes. The
// order follows the dependencies: the video device makes the enumerator, the enumerator is needed
// for the processor and the output view, and the view also needs the texture. An error returns no
// scaler, and an empty optional is what sends convert_frame to the CPU path.
Outcome<FrameScaler> create_frame_scaler(pc::Device& device, pc::DeviceContext& context,
                                         uint32_t input_width, uint32_t input_height,
                                         uint32_t output_width, uint32_t output_height,
                                         uint32_t fps) {
  FrameScaler scaler;
  scaler.input_width = input_width;
  scaler.input_height = input_height;
  scaler.output_width = output_width;
  scaler.output_height = output_height;

  auto video_device = device.query_video_device();
  if (!video_device) return std::unexpected(capture_error(video_device.error()));
  if (!*video_device) return std::unexpected(capture_error(missing_object_error()));
  scaler.video_device = std::move(*video_device);
  auto video_context = context.query_video_context();
  if (!video_context) return std::unexpected(capture_error(video_context.error()));
  if (!*video_context) return std::unexpected(capture_error(missing_object_error()));
  scaler.video_context = std::move(*video_context);

  pc::VideoProcessorContentDesc content;
  content.input_frame_format = pc::VideoFrameFormat::kProgressive;
  content.input_frame_rate = {fps, 1};
  content.input_width = input_width;
  content.input_height = input_height;
  content.output_frame_rate = {fps, 1};
  content.output_width = output_width;
  content.output_height = output_height;
  content.usage = pc::VideoUsage::kOptimalSpeed;
  auto enumerator = scaler.video_device->create_video_processor_enumerator(content);
  if (!enumerator) return std::unexpected(capture_error(enumerator.error()));
  if (!*enumerator) return std::unexpected(capture_error(missing_object_error()));
  scaler.enumerator = std::move(*enumerator);

  auto processor = scaler.video_device->create_video_processor(*scaler.enumerator, 0);
  if (!processor) return std::unexpected(capture_error(processor.error()));
  if (!*processor) return std::unexpected(capture_error(missing_object_error()));
  scaler.processor = std::move(*processor);

  // The texture is drawn to by the GPU and grants the CPU no access, so each result has to go
  // through the read-back functions.
  pc::TextureDesc desc;
  desc.width = output_width;
  desc.height = output_height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = pc::DxgiFormat::kB8G8R8A8Unorm;
  desc.sample_count = 1;
  desc.sample_quality = 0;
  desc.usage = pc::Usage::kDefault;
  desc.bind_flags = pc::kBindRenderTarget;
  desc.cpu_access_flags = 0;
  desc.misc_flags = 0;
  auto texture = device.create_texture_2d(desc);
  if (!texture) return std::unexpected(capture_error(texture.error()));
  if (!*texture) return std::unexpected("A GPU não criou a textura reduzida.");
  scaler.output_texture = std::move(*texture);

  auto view = scaler.video_device->create_video_processor_output_view(
      scaler.output_texture, *scaler.enumerator, pc::OutputViewDesc{});
  if (!view) return std::unexpected(capture_error(view.error()));
  if (!*view) return std::unexpected("A GPU não criou a saída do redimensionador.");
  scaler.output_view = std::move(*view);
  return scaler;
}

// Passing no place for borrowed rows means that on success the picture is always in frame_buffer,
// in storage the caller owns.
Outcome<void> convert_frame(pc::Direct3DSurface& surface, pc::Device& device,
                            pc::DeviceContext& context, std::optional<FrameScaler>& scaler,
                            const std::optional<CaptureCrop>& crop, uint32_t output_width,
                            uint32_t output_height, TextureReadback& readback,
                            std::vector<uint8_t>& frame_buffer) {
  return convert_into(surface, device, context, scaler, crop, output_width, output_height, readback,
                      frame_buffer, nullptr);
}

Outcome<void> convert_frame(pc::Direct3DSurface& surface, pc::Device& device,
                            pc::DeviceContext& context, std::optional<FrameScaler>& scaler,
                            const std::optional<CaptureCrop>& crop, uint32_t output_width,
                            uint32_t output_height, TextureReadback& readback,
                            FramePicture& picture) {
  // The rows of the last picture go back first, so a texture they belong
  // to is written again in place, not copied.
  picture.in_place = {};
  // On success the picture is in picture.in_place if that has an owner, otherwise in
  // picture.buffer. In the first case the buffer may still hold an older picture, so the owner has
  // to be checked before the buffer is read.
  return convert_into(surface, device, context, scaler, crop, output_width, output_height, readback,
                      picture.buffer, &picture.in_place);
}

// Makes the picture independent of the rows it borrowed by copying them into the buffer, bottom-up
// as the other paths leave it. Without borrowed rows the buffer already has the picture and
// nothing happens. The width and height must be those of the picture held.
void FramePicture::take_own(uint32_t width, uint32_t height) {
  if (!in_place.owner) return;
  in_place.wait_all(height);
  const size_t row_bytes = size_t{width} * 4;
  buffer.resize(row_bytes * height);
  for (uint32_t row = 0; row < height; ++row) {
    // The rows are copied one at a time because their pitch may differ from the packed row length
    // and the order is reversed.
    std::memcpy(buffer.data() + size_t{height - 1 - row} * row_bytes,
                in_place.scanline0 + static_cast<ptrdiff_t>(row) * in_place.pitch, row_bytes);
  }
  // The rows are given back only after the last copy, since scanline0 points into what the owner
  // keeps alive.
  in_place = {};
}

// Gives, for each scaled column from `first` up to but not including `end`, the byte offset of its
// source pixel from the start of a row. With crop_left 10, crop_width 4 and scaled_width 2,
// columns 0 and 1 read pixels 10 and 12, at offsets 40 and 48. An empty range or a zero width
// gives no offsets and avoids the division.
std::vector<uint64_t> build_scale_offsets(uint32_t first, uint32_t end, uint32_t crop_left,
                                          uint32_t crop_width, uint32_t scaled_width) {
  std::vector<uint64_t> offsets;
  if (end <= first || scaled_width == 0) return offsets;
  offsets.reserve(end - first);
  for (uint32_t x = first; x < end; ++x) {
    offsets.push_back(uint64_t{((x * crop_width) / scaled_width + crop_left) * 4u});
  }
  return offsets;
}

// Fits the crop into the output and centres it. A 1000 × 1000 crop in 1920 × 1080 has scale 1.08,
// so it becomes 1080 × 1080 at x 420, y 0. Unlike cpu_placement, it lets a side round to zero:
// 4000 × 2 into 640 × 480 gives height 0 at y 240.
Placement video_processor_placement(uint32_t crop_width, uint32_t crop_height,
                                    uint32_t output_width, uint32_t output_height) {
  const double scale = fit_scale(crop_width, crop_height, output_width, output_height);
  const int32_t dw = to_i32(std::round(double(crop_width) * scale));
  const int32_t dh = to_i32(std::round(scale * double(crop_height)));
  const int32_t x0 = (int32_t(output_width) - dw) / 2;
  const int32_t y0 = (int32_t(output_height) - dh) / 2;
  return Placement{x0, y0, dw, dh};
}

// The same fit for the CPU loop, where the scaled sides serve as divisors and bound the writes. A
// side that rounds to zero therefore becomes 1, and any other is capped at the output, which also
// keeps the unsigned subtraction below from wrapping. Here 4000 × 2 into 640 × 480 gives height 1
// at y 239.
Placement cpu_placement(uint32_t crop_width, uint32_t crop_height, uint32_t output_width,
                        uint32_t output_height) {
  const double scale = fit_scale(crop_width, crop_height, output_width, output_height);
  uint32_t dw = to_u32(std::round(double(crop_width) * scale));
  dw = dw == 0 ? 1 : std::min(dw, output_width);
  uint32_t dh = to_u32(std::round(scale * double(crop_height)));
  dh = dh == 0 ? 1 : std::min(dh, output_height);
  return Placement{(output_width - dw) / 2, (output_height - dh) / 2, dw, dh};
}

}  // namespace trelvanix::graphics_capture
