#pragma once

// Copies a BGRA texture into main memory, bottom row first, through a staging
// texture kept for as long as the size stays; optionally with a sampled
// checksum of the picture.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics_capture/capture_items.hpp"
#include "platform/arriving_rows.hpp"

namespace trelvanix::graphics_capture {

struct TextureReadback {
  std::vector<uint8_t> buffer;
  std::shared_ptr<pc::Texture2D> staging;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes_read = 0;
  uint64_t checksum = 0;

  // Starts over: no staging texture, length, sizes and counters 0, storage kept.
  void reset();
};

Outcome<void> read_back_texture(pc::Texture2D& source, pc::Device& device,
                                pc::DeviceContext& context, TextureReadback& readback,
                                bool with_checksum);

// The texture of a captured frame's surface, read back.
Outcome<void> read_frame_texture(pc::Direct3DSurface& surface, pc::Device& device,
                                 pc::DeviceContext& context, TextureReadback& readback,
                                 bool with_checksum);

// A picture's rows where they lie: the top row and the signed distance to
// the next (negative when they lie bottom first), with what keeps them there.
struct PictureRows {
  const uint8_t* scanline0 = nullptr;
  ptrdiff_t pitch = 0;
  // Null when the rows are the read-back's own `buffer`.
  std::shared_ptr<const void> owner;
  // Rows of a grab that may still be arriving (kept by `owner`): a reader
  // waits on it for the rows it reads, or for all.
  const platform::ArrivingRows* arriving = nullptr;
  void wait_all(uint32_t height) const {
    if (arriving != nullptr) arriving->wait_rows(height);
  }
};

// As read_back_texture (no checksum), but where the platform can hand the
// mapped rows on in place they are handed on, top row first at the map's
// pitch, and `buffer` is left as it was; elsewhere they are copied into
// `buffer`, bottom row first, and `rows` points there.
Outcome<void> read_back_rows(pc::Texture2D& source, pc::Device& device, pc::DeviceContext& context,
                             TextureReadback& readback, PictureRows& rows);
Outcome<void> read_frame_rows(pc::Direct3DSurface& surface, pc::Device& device,
                              pc::DeviceContext& context, TextureReadback& readback,
                              PictureRows& rows);

void drop_texture_readback(TextureReadback& readback);

// 64-bit FNV-1a over the byte at offsets 0, 64, 128... below width × 4 of
// each row, rows top first.
uint64_t sampled_checksum(const uint8_t* rows, uint32_t row_pitch, uint32_t width, uint32_t height);

}  // namespace trelvanix::graphics_capture
