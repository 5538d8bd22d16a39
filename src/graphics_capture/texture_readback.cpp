/*
 * Reads a texture into CPU memory through a staging texture that is kept between calls. The four
 * public read functions all end in read_back, which maps the staging texture and either hands its
 * rows on in place or copies them bottom-up into the readback's buffer. Rows that point into that
 * buffer are borrowed: the next read, a reset or a drop of the same TextureReadback can overwrite
 * or free them.
 */
#include "graphics_capture/texture_readback.hpp"

#include <cstring>

namespace trelvanix::graphics_capture {

void TextureReadback::reset() {
  staging.reset();
  // clear() keeps the vector's capacity, so a later read of the same size need not allocate again.
  buffer.clear();
  width = height = 0;
  bytes_read = checksum = 0;
}

void drop_texture_readback(TextureReadback& readback) {
  readback.staging.reset();
  // Swapping with an empty temporary gives the memory back, which clear() would not.
  std::vector<uint8_t>().swap(readback.buffer);
  readback.width = readback.height = 0;
  readback.bytes_read = readback.checksum = 0;
}

// Hashes one byte in every 64, in the manner of FNV-1a, from the first row down. A row 1920 pixels
// wide has 7680 bytes and gives 120 samples. Changes between the sampled bytes go unseen, so equal
// sums do not prove equal pictures.
uint64_t sampled_checksum(const uint8_t* rows, uint32_t row_pitch, uint32_t width,
                          uint32_t height) {
  constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = kOffsetBasis;
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* line = rows + size_t{row} * row_pitch;
    for (size_t offset = 0; offset < row_bytes; offset += 64) {
      hash = (hash ^ line[offset]) * kPrime;
    }
  }
  return hash;
}

namespace {

Outcome<void> read_back(pc::Texture2D& source, pc::Device& device, pc::DeviceContext& context,
                        TextureReadback& readback, bool with_checksum, PictureRows* rows) {
  const pc::TextureDesc desc = source.desc();
  const uint32_t width = desc.width;
  const uint32_t height = desc.height;
  if (width == 0 || height == 0) {
    return std::unexpected("A textura capturada possui dimensões vazias.");
  }
  if (!readback.staging || readback.width != width || readback.height != height) {
    pc::TextureDesc staging_desc;
    staging_desc.width = width;
    staging_desc.height = height;
    staging_desc.mip_levels = desc.mip_levels;
    staging_desc.array_size = desc.array_size;
    staging_desc.format = desc.format;
    staging_desc.sample_count = desc.sample_count;
    staging_desc.sample_quality = desc.sample_quality;
    // Direct3D staging textures cannot be bound to the pipeline, hence no bind flags, and need CPU
    // read access to be mapped for reading.
    staging_desc.usage = pc::Usage::kStaging;
    staging_desc.bind_flags = 0;
    staging_desc.cpu_access_flags = pc::kCpuAccessRead;
    staging_desc.misc_flags = 0;
    auto staging = device.create_texture_2d(staging_desc);
    if (!staging) return std::unexpected(capture_error(staging.error()));
    if (!*staging) return std::unexpected("O sistema não retornou a textura de leitura.");
    // Stored together with its size only after creation succeeded, so a failure leaves the earlier
    // texture and size still matching.
    readback.staging = std::move(*staging);
    readback.width = width;
    readback.height = height;
    // Sized when rows are copied into it: rows handed on in place never are.
    readback.buffer.clear();
  }
  context.share_resource(*readback.staging, source);
  auto mapped = context.map_read(*readback.staging, 0);
  if (!mapped) return std::unexpected(capture_error(mapped.error()));
  const size_t row_bytes = size_t{width} * 4;
  // The pitch may be larger than the picture's row because of padding, but a smaller one would
  // make the copy below read past the row. The texture is mapped by now, so this exit has to unmap
  // it too.
  if (mapped->data == nullptr || mapped->row_pitch < row_bytes) {
    context.unmap(*readback.staging, 0);
    return std::unexpected("A textura mapeada retornou stride inválido.");
  }
  std::shared_ptr<const void> in_place;
  // Asked only when the caller wants rows; an empty answer falls back to the copy.
  if (rows != nullptr) in_place = context.hand_on_mapped(*readback.staging);
  // Rows handed on may still be arriving; any read here waits for all.
  const platform::ArrivingRows* arriving = mapped->arriving;
  if (arriving != nullptr && (!in_place || with_checksum)) {
    arriving->wait_rows(height);
    arriving = nullptr;
  }
  if (in_place) {
    rows->scanline0 = mapped->data;
    rows->pitch = static_cast<ptrdiff_t>(mapped->row_pitch);
    // The unmap below runs on this path too, so from then on the rows depend on this owner.
    rows->owner = std::move(in_place);
    rows->arriving = arriving;
  } else {
    // Top row of the texture last: the pictures of the engine are bottom-up.
    readback.buffer.resize(size_t{width} * height * 4);
    uint8_t* out = readback.buffer.data();
    for (uint32_t row = 0; row < height; ++row) {
      // With 3 rows of 8 bytes, row 0 goes to offset 16 and row 2 to offset 0. Only row_bytes are
      // copied, which leaves the padding out.
      std::memcpy(out + size_t{height - 1 - row} * row_bytes,
                  mapped->data + size_t{row} * mapped->row_pitch, row_bytes);
    }
    if (rows != nullptr) {
      // Starts at the top row, stored last, and steps backwards, so scanline0 + y * pitch finds
      // row y here just as it does for rows in place. In the 3-row case that is offset 16 with a
      // pitch of -8.
      rows->scanline0 = out + size_t{height - 1} * row_bytes;
      rows->pitch = -static_cast<ptrdiff_t>(row_bytes);
      rows->owner.reset();
      rows->arriving = nullptr;
    }
  }
  // Taken from the mapped rows, not the flipped buffer, so it has to come before the unmap.
  const uint64_t hash =
      with_checksum ? sampled_checksum(mapped->data, mapped->row_pitch, width, height) : 0;
  context.unmap(*readback.staging, 0);
  // Counts the picture without padding, also when the rows were handed on uncopied: 1920 by 1080
  // gives 8294400.
  readback.bytes_read = uint64_t{width} * 4 * height;
  readback.checksum = hash;
  return {};
}

}  // namespace

Outcome<void> read_back_texture(pc::Texture2D& source, pc::Device& device,
                                pc::DeviceContext& context, TextureReadback& readback,
                                bool with_checksum) {
  // Without a rows target nothing is handed on in place, so the picture always lands in
  // readback.buffer.
  return read_back(source, device, context, readback, with_checksum, nullptr);
}

Outcome<void> read_back_rows(pc::Texture2D& source, pc::Device& device, pc::DeviceContext& context,
                             TextureReadback& readback, PictureRows& rows) {
  // No checksum is asked for, so rows handed on in place may still be arriving when this returns;
  // the caller must heed rows.arriving.
  return read_back(source, device, context, readback, false, &rows);
}

Outcome<void> read_frame_rows(pc::Direct3DSurface& surface, pc::Device& device,
                              pc::DeviceContext& context, TextureReadback& readback,
                              PictureRows& rows) {
  auto texture = surface.texture();
  if (!texture) return std::unexpected(capture_error(texture.error()));
  // The call can succeed and still yield no texture, so both cases are checked before the
  // dereference.
  if (!*texture) return std::unexpected(capture_error(missing_object_error()));
  return read_back(**texture, device, context, readback, false, &rows);
}

Outcome<void> read_frame_texture(pc::Direct3DSurface& surface, pc::Device& device,
                                 pc::DeviceContext& context, TextureReadback& readback,
                                 bool with_checksum) {
  auto texture = surface.texture();
  if (!texture) return std::unexpected(capture_error(texture.error()));
  if (!*texture) return std::unexpected(capture_error(missing_object_error()));
  return read_back_texture(**texture, device, context, readback, with_checksum);
}

}  // namespace trelvanix::graphics_capture
