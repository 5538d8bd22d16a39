/*
 * Gives the media objects their in-process behaviour: typed attribute values, byte buffers that
 * are locked for use, and samples that gather buffers with a time and a duration. A buffer is used
 * in the order lock, touch the bytes, unlock; a flag in each buffer refuses a second lock or an
 * unpaired unlock. That flag is a plain bool which catches misordered calls and does not make
 * threads wait for each other. A sample's buffers stand in a fixed order, picture first and
 * patches after it, and the patch helpers find the border by the buffers' dynamic type. Misuse
 * comes back as a failed result, not as an exception.
 */
#include "platform/media/memory_objects.hpp"

#include <cstring>
#include <string>

namespace trelvanix::platform::media {

namespace {

// T must be the exact type the value was set with, as nothing is converted: a value stored by
// set_uint32 and read by get_uint64 fails just like a missing key.
template <class T>
PlatformResult<T> stored(
    const std::map<AttributeKey, std::variant<Guid, uint32_t, uint64_t>>& values,
    AttributeKey key) {
  auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<T>(it->second)) {
    return platform_failure(media_error::kAttributeNotFound,
                            "The requested attribute was not found.");
  }
  return std::get<T>(it->second);
}

}  // namespace

PlatformResult<void> StoredAttributes::set_guid(AttributeKey key, Guid value) {
  // Replaces an earlier value of the key, even one of another type.
  values_[key] = value;
  return {};
}

PlatformResult<void> StoredAttributes::set_uint32(AttributeKey key, uint32_t value) {
  values_[key] = value;
  return {};
}

PlatformResult<void> StoredAttributes::set_uint64(AttributeKey key, uint64_t value) {
  values_[key] = value;
  return {};
}

PlatformResult<Guid> StoredAttributes::get_guid(AttributeKey key) const {
  return stored<Guid>(values_, key);
}

PlatformResult<uint32_t> StoredAttributes::get_uint32(AttributeKey key) const {
  return stored<uint32_t>(values_, key);
}

PlatformResult<uint64_t> StoredAttributes::get_uint64(AttributeKey key) const {
  return stored<uint64_t>(values_, key);
}

// The current length starts at 0, so readers that go by it see no bytes until set_current_length
// is called.
MemoryBuffer::MemoryBuffer(size_t max_length)
    : bytes_(std::make_unique_for_overwrite<std::byte[]>(max_length)), max_length_(max_length) {}

PlatformResult<std::span<std::byte>> MemoryBuffer::lock() {
  if (locked_)
    return platform_failure(media_error::kInvalidRequest, "The buffer is already locked.");
  locked_ = true;
  // The span covers the whole capacity, not just the current length, so that a writer can fill it
  // before setting the length.
  return std::span<std::byte>(bytes_.get(), max_length_);
}

PlatformResult<void> MemoryBuffer::unlock() {
  if (!locked_) return platform_failure(media_error::kInvalidRequest, "The buffer is not locked.");
  locked_ = false;
  return {};
}

PlatformResult<void> MemoryBuffer::set_current_length(size_t length) {
  if (length > max_length_) {
    return platform_failure(hresult::kInvalidArg, "The length exceeds the buffer's size.");
  }
  current_length_ = length;
  return {};
}

PlatformResult<std::span<std::byte>> BorrowedBuffer::lock() {
  if (locked_)
    return platform_failure(media_error::kInvalidRequest, "The buffer is already locked.");
  locked_ = true;
  // Writable in type only: the buffer's readers never write.
  return std::span<std::byte>(const_cast<std::byte*>(bytes_.data()), bytes_.size());
}

PlatformResult<void> BorrowedBuffer::unlock() {
  if (!locked_) return platform_failure(media_error::kInvalidRequest, "The buffer is not locked.");
  locked_ = false;
  return {};
}

PlatformResult<void> BorrowedBuffer::set_current_length(size_t length) {
  if (length > bytes_.size()) {
    return platform_failure(hresult::kInvalidArg, "The length exceeds the buffer's size.");
  }
  length_ = length;
  return {};
}

PlatformResult<std::span<std::byte>> BorrowedPicture::lock() {
  if (locked_)
    return platform_failure(media_error::kInvalidRequest, "The buffer is already locked.");
  // As a 2D buffer's Lock: the rows packed into a block of their own.
  if (rows_.arriving != nullptr) rows_.arriving->wait_rows(count_);
  // Packed anew at each lock, so a span from an earlier lock must not be kept, and writes to the
  // block never reach the borrowed rows.
  packed_.resize(row_bytes_ * count_);
  for (uint32_t row = 0; row < count_; ++row) {
    // Turns the row order round: with 3 rows of 8 bytes, row 0 lands at offset 16 and row 2 at
    // offset 0. The signed cast lets a negative pitch step backwards in memory.
    std::memcpy(packed_.data() + size_t{count_ - 1 - row} * row_bytes_,
                rows_.scanline0 + static_cast<ptrdiff_t>(row) * rows_.pitch, row_bytes_);
  }
  locked_ = true;
  return std::span<std::byte>(packed_);
}

PlatformResult<void> BorrowedPicture::unlock() {
  if (!locked_) return platform_failure(media_error::kInvalidRequest, "The buffer is not locked.");
  locked_ = false;
  return {};
}

PlatformResult<void> BorrowedPicture::set_current_length(size_t length) {
  // The size is fixed by the picture, so only the exact packed length is accepted and nothing is
  // stored.
  if (length != row_bytes_ * count_) {
    return platform_failure(hresult::kInvalidArg, "The length exceeds the buffer's size.");
  }
  return {};
}

PlatformResult<Scanlines> BorrowedPicture::lock_2d() {
  if (locked_)
    return platform_failure(media_error::kInvalidRequest, "The buffer is already locked.");
  locked_ = true;
  // Does not wait for arriving rows as lock does; `arriving` goes out with the rows, for the
  // reader to wait on.
  return rows_;
}

PlatformResult<void> BorrowedPicture::unlock_2d() {
  // Both kinds of lock share one flag, so a picture is held either packed or in place, never both.
  return unlock();
}

namespace {

std::string patch_place(const PicturePatch& patch) {
  return std::to_string(patch.width) + " x " + std::to_string(patch.height) + " at (" +
         std::to_string(patch.x) + ", " + std::to_string(patch.y) + ")";
}

}  // namespace

PlatformResult<void> check_patch(const PicturePatch& patch, uint32_t width, uint32_t height) {
  if (patch.rows.scanline0 == nullptr) {
    return platform_failure(media_error::kPointer, "The patch has no rows.");
  }
  if (patch.width == 0 || patch.height == 0) {
    return platform_failure(hresult::kInvalidArg, "The patch is empty.");
  }
  if (patch.x % 2 != 0 || patch.y % 2 != 0 || patch.width % 2 != 0 || patch.height % 2 != 0) {
    return platform_failure(hresult::kInvalidArg,
                            "The patch's place and size are not even: " + patch_place(patch) + ".");
  }
  // Summed in 64 bits: x = 4294967294 with width 4 would wrap to 2 in 32 bits and pass as inside.
  if (uint64_t{patch.x} + patch.width > width || uint64_t{patch.y} + patch.height > height) {
    return platform_failure(hresult::kInvalidArg,
                            "The patch does not lie inside the picture: " + patch_place(patch) +
                                " on " + std::to_string(width) + " x " + std::to_string(height) +
                                ".");
  }
  return {};
}

size_t picture_buffer_count(const Sample& sample) {
  auto buffers = sample.buffers();
  size_t count = 0;
  // A plain BorrowedPicture is not a BorrowedPatch and counts as picture; without patches the
  // count is the number of buffers.
  while (count < buffers.size() &&
         dynamic_cast<const BorrowedPatch*>(buffers[count].get()) == nullptr) {
    ++count;
  }
  return count;
}

PlatformResult<std::vector<BorrowedPatch*>> sample_patches(const Sample& sample) {
  std::vector<BorrowedPatch*> patches;
  // The pointers stay owned by the sample's buffers and must not outlive them. No patches gives an
  // empty list, while picture, patch, picture fails at the third buffer.
  for (const auto& buffer : sample.buffers().subspan(picture_buffer_count(sample))) {
    auto* patch = dynamic_cast<BorrowedPatch*>(buffer.get());
    if (patch == nullptr) {
      return platform_failure(hresult::kInvalidArg, "A sample's patches follow its picture.");
    }
    patches.push_back(patch);
  }
  return patches;
}

PlatformResult<void> MemorySample::add_buffer(std::shared_ptr<MediaBuffer> buffer) {
  // Refused here because the readers of a sample's buffers dereference them unchecked.
  if (!buffer) return platform_failure(media_error::kPointer, "No buffer was given.");
  buffers_.push_back(std::move(buffer));
  return {};
}

PlatformResult<void> MemorySample::set_sample_time(int64_t time) {
  time_ = time;
  return {};
}

PlatformResult<void> MemorySample::set_sample_duration(int64_t duration) {
  duration_ = duration;
  return {};
}

PlatformResult<int64_t> MemorySample::sample_time() const {
  // Unset differs from zero: a time of 0 is answered as a valid time.
  if (!time_) return platform_failure(media_error::kNoSampleTimestamp, "The sample has no time.");
  return *time_;
}

PlatformResult<int64_t> MemorySample::sample_duration() const {
  if (!duration_) {
    return platform_failure(media_error::kNoSampleDuration, "The sample has no duration.");
  }
  return *duration_;
}

}  // namespace trelvanix::platform::media
