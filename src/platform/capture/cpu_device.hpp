#pragma once

// A Direct3D-shaped device whose textures are images in main memory, and whose
// video processor scales with libyuv. Captured frames are textures over
// the capture buffers themselves; a staging copy of a texture reads its
// source in place until it is unmapped, a blit that does not scale and fills
// the whole output hands the input's pixels (at the crop's offset) on by
// reference (copied only if the output is written), and a read-back may hand
// the mapped rows on in place, so a frame of the output's size is read once,
// by the conversion into the encoder's picture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture/d3d11.hpp"
#include "platform/capture/graphics_capture.hpp"

namespace trelvanix::platform::capture {

// Pixels of one texture: top row first, row_pitch bytes a row, BGRA.
//
// The rows of a capture buffer may still be arriving after its frame is
// handed on. data() waits for all of them; a reader that goes from the top
// down may take arriving_data() instead and wait on arriving() for the rows
// it reads next.
class PixelStore : public ArrivingRows {
 public:
  uint8_t* data() const {
    if (arriving_.load(std::memory_order_acquire)) wait_rows(height_);
    return data_;
  }
  uint8_t* arriving_data() const { return data_; }
  const ArrivingRows* arriving() const {
    return arriving_.load(std::memory_order_acquire) ? this : nullptr;
  }
  // Every row is in place unless the store says otherwise.
  void wait_rows(uint32_t /*rows*/) const override {}
  uint32_t row_pitch() const { return row_pitch_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  PixelStore(uint8_t* data, uint32_t row_pitch, uint32_t width, uint32_t height)
      : data_(data), row_pitch_(row_pitch), width_(width), height_(height) {}
  void set_data(uint8_t* data) { data_ = data; }
  void set_arriving(bool arriving) const { arriving_.store(arriving, std::memory_order_release); }

 private:
  mutable std::atomic<bool> arriving_{false};
  uint8_t* data_;
  uint32_t row_pitch_;
  uint32_t width_;
  uint32_t height_;
};

// Zero-filled pixels on the heap, rows without gaps.
//
// Their rows may be made only when read (a shrink of a grab still
// arriving, so that each band goes from the grab through the shrink to the
// conversion while it is in the cache): make_when_read.
class HeapPixels final : public PixelStore {
 public:
  // Makes at least the first `rows` rows; true once every row is made.
  using RowMaker = std::function<bool(uint32_t rows)>;
  HeapPixels(uint32_t width, uint32_t height);
  // Rows still to make come first from `make`; any maker before finishes first.
  void make_when_read(RowMaker make);
  void wait_rows(uint32_t rows) const override;

 private:
  std::vector<uint8_t> bytes_;
  mutable std::mutex mutex_;
  mutable RowMaker make_;
};

class CpuDeviceContext;

class CpuTexture final : public Texture2D {
 public:
  // pixels may be null for a staging texture, which gets its storage from a copy.
  CpuTexture(const TextureDesc& desc, std::shared_ptr<PixelStore> pixels);
  TextureDesc desc() const override { return desc_; }

  // What a read sees: the borrowed source of a staging copy, else the own pixels.
  const PixelStore* readable() const;
  // The own pixels, made exclusive first if a staging copy still reads them
  // or they are shared with another texture.
  PixelStore& writable();
  // What a copy of this texture's content hands on: its pixels by reference.
  std::shared_ptr<PixelStore> content() const { return borrowed_ ? borrowed_ : pixels_; }
  // Takes another texture's pixels by reference, copied only before a write.
  void share(std::shared_ptr<PixelStore> pixels);

 private:
  friend class CpuDeviceContext;
  TextureDesc desc_;
  std::shared_ptr<PixelStore> pixels_;
  std::shared_ptr<PixelStore> borrowed_;
  bool shared_ = false;  // pixels_ belong to another texture too
  bool mapped_ = false;
};

class CpuDevice final : public Device {
 public:
  static std::shared_ptr<CpuDevice> create();
  PlatformResult<std::shared_ptr<Texture2D>> create_texture_2d(const TextureDesc& desc) override;
  PlatformResult<std::shared_ptr<DxgiDevice>> query_dxgi_device() override;
  PlatformResult<std::shared_ptr<VideoDevice>> query_video_device() override;
  std::shared_ptr<DeviceContext> immediate_context() override;

 private:
  CpuDevice() = default;
  std::shared_ptr<DeviceContext> context_;
};

// The wrapped device of the capture API for a CpuDevice.
class CpuDirect3DDevice final : public Direct3DDevice {};

// The widest and tallest texture the device makes (as Direct3D 11's limit).
inline constexpr uint32_t kMaxTextureSide = 16384;

}  // namespace trelvanix::platform::capture
