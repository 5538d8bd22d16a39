#pragma once

// Attribute stores, memory buffers and samples kept in process memory: what the
// sink writer's plain objects are on every platform.

#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/media/media_platform.hpp"

namespace trelvanix::platform::media {

class StoredAttributes : public MediaType {
 public:
  PlatformResult<void> set_guid(AttributeKey key, Guid value) override;
  PlatformResult<void> set_uint32(AttributeKey key, uint32_t value) override;
  PlatformResult<void> set_uint64(AttributeKey key, uint64_t value) override;
  PlatformResult<Guid> get_guid(AttributeKey key) const override;
  PlatformResult<uint32_t> get_uint32(AttributeKey key) const override;
  PlatformResult<uint64_t> get_uint64(AttributeKey key) const override;

 private:
  std::map<AttributeKey, std::variant<Guid, uint32_t, uint64_t>> values_;
};

class MemoryBuffer : public MediaBuffer {
 public:
  explicit MemoryBuffer(size_t max_length);
  PlatformResult<std::span<std::byte>> lock() override;
  PlatformResult<void> unlock() override;
  PlatformResult<void> set_current_length(size_t length) override;
  size_t current_length() const override { return current_length_; }
  size_t max_length() const override { return max_length_; }

 private:
  // Not cleared on creation: the writer fills it before it is read.
  std::unique_ptr<std::byte[]> bytes_;
  size_t max_length_ = 0;
  size_t current_length_ = 0;
  bool locked_ = false;
};

// The caller's bytes, read in place; for readers only, while the caller keeps them.
class BorrowedBuffer : public MediaBuffer {
 public:
  explicit BorrowedBuffer(std::span<const std::byte> bytes) : bytes_(bytes) {}
  PlatformResult<std::span<std::byte>> lock() override;
  PlatformResult<void> unlock() override;
  PlatformResult<void> set_current_length(size_t length) override;
  size_t current_length() const override { return length_; }
  size_t max_length() const override { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  size_t length_ = bytes_.size();
  bool locked_ = false;
};

// A picture's rows read in place, at their pitch. The bytes of lock() are the
// rows packed bottom first (the layout of a packed RGB32 frame), made only
// when asked for; readers that can take a pitch use lock_2d.
class BorrowedPicture : public MediaBuffer, public MediaBuffer2D {
 public:
  BorrowedPicture(Scanlines rows, size_t row_bytes, uint32_t count)
      : rows_(rows), row_bytes_(row_bytes), count_(count) {}
  PlatformResult<std::span<std::byte>> lock() override;
  PlatformResult<void> unlock() override;
  PlatformResult<void> set_current_length(size_t length) override;
  size_t current_length() const override { return row_bytes_ * count_; }
  size_t max_length() const override { return row_bytes_ * count_; }
  PlatformResult<Scanlines> lock_2d() override;
  PlatformResult<void> unlock_2d() override;

 private:
  Scanlines rows_;
  size_t row_bytes_;
  uint32_t count_;
  std::vector<std::byte> packed_;
  bool locked_ = false;
};

// A patch's rows read in place, as a picture of its own size that knows its
// place in the picture it goes over.
class BorrowedPatch : public BorrowedPicture {
 public:
  explicit BorrowedPatch(const PicturePatch& patch)
      : BorrowedPicture(patch.rows, size_t{patch.width} * 4, patch.height), place_(patch) {}
  const PicturePatch& place() const { return place_; }

 private:
  PicturePatch place_;
};

// Why a patch cannot go over a width × height picture, if it cannot.
PlatformResult<void> check_patch(const PicturePatch& patch, uint32_t width, uint32_t height);

class MemorySample : public Sample {
 public:
  PlatformResult<void> add_buffer(std::shared_ptr<MediaBuffer> buffer) override;
  PlatformResult<void> set_sample_time(int64_t time) override;
  PlatformResult<void> set_sample_duration(int64_t duration) override;
  PlatformResult<int64_t> sample_time() const override;
  PlatformResult<int64_t> sample_duration() const override;
  std::span<const std::shared_ptr<MediaBuffer>> buffers() const override { return buffers_; }

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<int64_t> time_;
  std::optional<int64_t> duration_;
};

// How many of a sample's buffers hold its picture (or its sound): those
// before its first patch.
size_t picture_buffer_count(const Sample& sample);

// The patches of a sample, in order: every buffer after its picture's.
PlatformResult<std::vector<BorrowedPatch*>> sample_patches(const Sample& sample);

// Hands the valid bytes of the buffers, in order, to `use` (without a copy
// when there is one buffer).
template <class Use>
PlatformResult<void> with_buffer_bytes(std::span<const std::shared_ptr<MediaBuffer>> buffers,
                                       Use&& use) {
  if (buffers.size() == 1) {
    auto block = buffers[0]->lock();
    if (!block) return std::unexpected(block.error());
    PlatformResult<void> used =
        use(std::span<const std::byte>(block->first(buffers[0]->current_length())));
    auto unlocked = buffers[0]->unlock();
    if (!used) return used;
    return unlocked;
  }
  std::vector<std::byte> joined;
  for (const auto& buffer : buffers) {
    auto block = buffer->lock();
    if (!block) return std::unexpected(block.error());
    auto valid = block->first(buffer->current_length());
    joined.insert(joined.end(), valid.begin(), valid.end());
    if (auto unlocked = buffer->unlock(); !unlocked) return unlocked;
  }
  return use(std::span<const std::byte>(joined));
}

// The same for all of a sample's buffers.
template <class Use>
PlatformResult<void> with_sample_bytes(const Sample& sample, Use&& use) {
  return with_buffer_bytes(sample.buffers(), std::forward<Use>(use));
}

// The picture's rows of a sample, its patches left out: in place when the
// picture is one 2D buffer, else the packed bytes read as rows of row_bytes,
// bottom first.
template <class Use>
PlatformResult<void> with_sample_rows(const Sample& sample, size_t row_bytes, Use&& use) {
  auto buffers = sample.buffers().first(picture_buffer_count(sample));
  if (buffers.size() == 1) {
    if (auto* picture = dynamic_cast<MediaBuffer2D*>(buffers[0].get())) {
      auto rows = picture->lock_2d();
      if (!rows) return std::unexpected(rows.error());
      PlatformResult<void> used = use(*rows, buffers[0]->current_length());
      auto unlocked = picture->unlock_2d();
      if (!used) return used;
      return unlocked;
    }
  }
  return with_buffer_bytes(buffers, [&](std::span<const std::byte> bytes) {
    Scanlines rows;
    if (row_bytes != 0 && bytes.size() >= row_bytes) {
      rows.scanline0 = bytes.data() + (bytes.size() / row_bytes - 1) * row_bytes;
      rows.pitch = -static_cast<ptrdiff_t>(row_bytes);
    }
    return use(rows, bytes.size());
  });
}

}  // namespace trelvanix::platform::media
