/*
 * Turns a finished fragmented MP4 into an ordinary one in place, and separately measures how much
 * of such a file is whole. The indexing path walks the top-level boxes, parses the moov for tracks
 * and defaults, then feeds each moof through read_traf, which appends samples and chunks to one
 * TrackTable per track. plan_track turns each table into durations and edits, and rebuild copies
 * the old moov with the new tables in place of the old ones. Parsed boxes are views into buffers
 * held by index_fragmented_mp4, so those buffers must outlive the writing. The order of the disk
 * writes matters: new index, sync, and only then the old head.
 */
#include "platform/media/mp4_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_error.hpp"
#include "platform/media/media_types.hpp"

namespace trelvanix::platform::media {

namespace {

using Bytes = std::vector<uint8_t>;

// Packs four characters big-endian, the order Reader::u32 gives a box type, so both compare as
// plain integers: "moov" becomes 0x6D6F6F76. The array of 5 counts the literal's closing null, and
// the uint8_t casts keep a negative char from spreading its sign over the higher bytes.
constexpr uint32_t fourcc(const char (&name)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

std::unexpected<PlatformError> bad_file(std::string what) {
  return platform_failure(media_error::kInvalidFileFormat, "Unexpected MP4 layout: " + what);
}

// Big-endian reads inside one box's bytes; reading past the end marks it failed.
class Reader {
 public:
  // Holds a view only; the bytes must stay alive as long as the reader and every span taken from
  // rest().
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t left() const { return ok_ ? bytes_.size() - position_ : 0; }
  uint64_t read(size_t n) {
    // Failure sticks: after one short read every later read returns 0 as well. A parser can
    // therefore read a row of fields and test ok() once at the end, but must do so before it
    // trusts any of them.
    if (!ok_ || bytes_.size() - position_ < n) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    // Each byte shifts the earlier ones up, so 00 00 01 02 reads as 258.
    for (size_t i = 0; i < n; ++i) value = (value << 8) | bytes_[position_ + i];
    position_ += n;
    return value;
  }
  uint32_t u32() { return static_cast<uint32_t>(read(4)); }
  uint64_t u64() { return read(8); }
  std::span<const uint8_t> rest() const {
    return ok_ ? bytes_.subspan(position_) : std::span<const uint8_t>();
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

// Builds boxes in memory. A box's size is not known when it is begun, so begin_box leaves a zero
// there and end_box fills it in; nested boxes are ended from the inside out.
class Writer {
 public:
  void put(uint64_t value, size_t n) {
    // Writes the low n bytes, highest first: put(0x1234, 4) gives 00 00 12 34. Higher bytes are
    // dropped, which the callers rely on for negative numbers.
    for (size_t i = n; i-- > 0;) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void u8(uint8_t v) { put(v, 1); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void append(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Returns an index rather than a pointer, because bytes_ may move as it grows before end_box
  // uses it.
  size_t begin_box(uint32_t type) {
    size_t start = bytes_.size();
    u32(0);
    u32(type);
    return start;
  }
  size_t begin_full_box(uint32_t type, uint8_t version, uint32_t flags) {
    size_t start = begin_box(type);
    // Version and flags share one word: the version in the top byte, the flags in the lower 24
    // bits.
    u32((static_cast<uint32_t>(version) << 24) | flags);
    return start;
  }
  void end_box(size_t start) {
    // The size counts from the box's first byte, header included, and goes into the 32-bit field
    // that begin_box reserved.
    const auto size = static_cast<uint32_t>(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) bytes_[start + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

// Both spans point into the bytes given to children(), so a Child is valid only while that buffer
// is.
struct Child {
  uint32_t type;
  std::span<const uint8_t> whole;    // header included
  std::span<const uint8_t> payload;  // after the header
};

// The boxes one after another in `bytes`.
PlatformResult<std::vector<Child>> children(std::span<const uint8_t> bytes) {
  std::vector<Child> out;
  size_t at = 0;
  while (at < bytes.size()) {
    Reader r(bytes.subspan(at));
    uint64_t size = r.u32();
    const uint32_t type = r.u32();
    size_t header = 8;
    // A size of 1 means that the real size follows the type as 64 bits, making the header 16 bytes
    // long; 0 means that the box reaches to the end of its parent.
    if (size == 1) {
      size = r.u64();
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // The size must at least cover its own header. That keeps the subtraction below from wrapping
    // and makes every round move forward, so the loop ends.
    if (!r.ok() || size < header || size > bytes.size() - at)
      return bad_file("a box overruns its parent");
    out.push_back({type, bytes.subspan(at, size), bytes.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

// Gives the first match, or null when there is none. The pointer leads into the vector, which the
// caller has to keep alive and unchanged.
const Child* find(const std::vector<Child>& boxes, uint32_t type) {
  for (const auto& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

PlatformResult<void> read_exact(int fd, uint64_t offset, std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    // pread takes its own offset and leaves the descriptor's file position alone. It may return
    // fewer bytes than asked for, hence the loop.
    ssize_t got =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    // Zero bytes means the end of the file, and repeating the call would loop for ever.
    if (got == 0) return bad_file("the file ends inside a box");
    done += static_cast<size_t>(got);
  }
  return {};
}

PlatformResult<void> write_exact(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write is continued from where it stopped, so success means that all bytes were taken
    // by the kernel. Getting them onto the disk is left to the caller's sync.
    ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

struct TopBox {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

// The box that begins at `at`, read from its header. A size of 0 means "to
// the end of the file" in a file that is whole, and nothing in one that is not.
PlatformResult<TopBox> box_at(int fd, uint64_t at, uint64_t file_size, bool whole_file = true) {
  uint8_t header[16];
  // A 64-bit size needs 16 bytes, but a small last box may have only 8. The caller guarantees at
  // least 8 bytes from `at` to the file's end.
  const size_t want = file_size - at >= 16 ? 16 : 8;
  if (auto got = read_exact(fd, at, std::span<uint8_t>(header, want)); !got) {
    return std::unexpected(got.error());
  }
  Reader r(std::span<const uint8_t>(header, want));
  uint64_t size = r.u32();
  const uint32_t type = r.u32();
  uint64_t header_size = 8;
  if (size == 1) {
    size = r.u64();
    header_size = 16;
    // Reached when only 8 bytes were left, yet the size field announces a 64-bit size after them.
    if (!r.ok()) return bad_file("a box header is cut off");
  } else if (size == 0 && whole_file) {
    size = file_size - at;
  }
  // With whole_file false a size of 0 is still 0 here and is refused, which is how whole_fragments
  // stops at a box whose size was not filled in.
  if (size < header_size || size > file_size - at) return bad_file("a box overruns the file");
  return TopBox{type, at, size};
}

PlatformResult<std::vector<TopBox>> top_level_boxes(int fd, uint64_t file_size) {
  std::vector<TopBox> out;
  uint64_t at = 0;
  while (at + 8 <= file_size) {
    auto box = box_at(fd, at, file_size);
    if (!box) return std::unexpected(box.error());
    out.push_back(*box);
    at += box->size;
  }
  // One to seven bytes left over cannot hold a box header, so the file is refused rather than
  // partly understood.
  if (at != file_size) return bad_file("bytes after the last box");
  return out;
}

// One sample as the new index will describe it: the offset is absolute in the file, the times are
// in the track's own units.
struct SampleEntry {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
  int64_t dts;
  int64_t composition_offset;
  bool sync;
};

// A run of samples lying back to back, one per non-empty trun. The chunks' counts add up to the
// size of the samples vector, in the same order, which the stsc and stco tables depend on.
struct Chunk {
  uint64_t offset;
  uint32_t samples;
};

struct Defaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// Collects one track over all moofs. next_dts carries the decode time from one fragment to the
// next for a traf that brings no tfdt.
struct TrackTable {
  Defaults defaults;  // from trex
  std::vector<SampleEntry> samples;
  std::vector<Chunk> chunks;
  int64_t next_dts = 0;
};

// This bit in a sample's flags marks it as not a sync sample; a clear bit means that decoding can
// start there.
constexpr uint32_t kNonSyncSample = 0x10000;

PlatformResult<void> read_traf(const Child& traf, uint64_t moof_offset, uint64_t file_size,
                               uint64_t& previous_data_end,
                               std::map<uint32_t, TrackTable>& tables) {
  auto boxes = children(traf.payload);
  if (!boxes) return std::unexpected(boxes.error());
  const Child* tfhd = find(*boxes, fourcc("tfhd"));
  if (tfhd == nullptr) return bad_file("a traf without tfhd");
  Reader h(tfhd->payload);
  const uint32_t tf_flags = h.u32() & 0xFFFFFF;
  const uint32_t track_id = h.u32();
  auto table = tables.find(track_id);
  if (table == tables.end()) return bad_file("a fragment of an unknown track");
  // Where data offsets count from: an explicit offset in the tfhd comes first, then the moof's
  // start if flag 0x20000 is set, otherwise the end of the previous traf's data.
  uint64_t base = previous_data_end;
  if (tf_flags & 0x1) {
    base = h.u64();
  } else if (tf_flags & 0x20000) {
    base = moof_offset;
  }
  // The optional tfhd fields lie in the order of their flag bits, so even an unwanted one must be
  // read to reach those after it.
  if (tf_flags & 0x2) h.u32();  // sample description index
  // A copy: what the tfhd overrides holds for this traf only, and the track's trex defaults stay
  // as they are for the next fragment.
  Defaults defaults = table->second.defaults;
  if (tf_flags & 0x8) defaults.duration = h.u32();
  if (tf_flags & 0x10) defaults.size = h.u32();
  if (tf_flags & 0x20) defaults.flags = h.u32();
  if (!h.ok()) return bad_file("a short tfhd");

  TrackTable& t = table->second;
  if (const Child* tfdt = find(*boxes, fourcc("tfdt"))) {
    Reader d(tfdt->payload);
    const uint32_t version = d.u32() >> 24;
    const uint64_t time = version == 1 ? d.u64() : d.u32();
    if (!d.ok()) return bad_file("a short tfdt");
    // The fragment's own start time replaces the running sum, so a pause between fragments shows
    // up as a gap between two dts values.
    t.next_dts = static_cast<int64_t>(time);
  }
  // A trun without a data offset continues where the one before it ended.
  uint64_t cursor = base;
  for (const auto& box : *boxes) {
    if (box.type != fourcc("trun")) continue;
    Reader r(box.payload);
    const uint32_t version_flags = r.u32();
    const uint32_t version = version_flags >> 24;
    const uint32_t flags = version_flags & 0xFFFFFF;
    const uint32_t count = r.u32();
    // The offset is signed and relative to base; the casts extend its sign so that the unsigned
    // sum wraps correctly. With base 1028, an offset of 208 gives 1236 and 0xFFFFFFF8 gives 1020.
    if (flags & 0x1)
      cursor = base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r.u32())));
    std::optional<uint32_t> first_flags;
    if (flags & 0x4) first_flags = r.u32();
    // Flag bits 8 to 11 each add one 4-byte field per sample: duration, size, flags, composition
    // offset. Flags of 0x301 thus mean 8 bytes a sample. Knowing this, the whole array is checked
    // once, before the loop reads from it.
    const size_t per_sample =
        4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
    if (!r.ok() || (per_sample > 0 && r.left() / per_sample < count))
      return bad_file("a short trun");
    // Every sample has bytes in the file: a count beyond its size is damage,
    // however few bytes the trun spends on it.
    if (count > file_size) return bad_file("a trun with more samples than the file has bytes");
    if (count > 0) t.chunks.push_back({cursor, count});
    for (uint32_t i = 0; i < count; ++i) {
      SampleEntry s{};
      s.duration = (flags & 0x100) ? r.u32() : defaults.duration;
      s.size = (flags & 0x200) ? r.u32() : defaults.size;
      uint32_t sample_flags = defaults.flags;
      if (flags & 0x400) {
        sample_flags = r.u32();
      } else if (i == 0 && first_flags) {
        sample_flags = *first_flags;
      }
      if (flags & 0x800) {
        const uint32_t raw = r.u32();
        // Version 0 stores the offset unsigned, any other version is read as signed: 0xFFFFFE00 is
        // 4294966784 in the one and -512 in the other.
        s.composition_offset = version == 0 ? static_cast<int64_t>(raw)
                                            : static_cast<int64_t>(static_cast<int32_t>(raw));
      }
      s.sync = (sample_flags & kNonSyncSample) == 0;
      s.offset = cursor;
      // Comparing cursor first keeps file_size - cursor from wrapping. It also catches offsets
      // that wrapped to huge values in the sum above.
      if (cursor > file_size || s.size > file_size - cursor) {
        return bad_file("a sample lies outside the file");
      }
      s.dts = t.next_dts;
      cursor += s.size;
      t.next_dts += s.duration;
      t.samples.push_back(s);
    }
  }
  // Handed back to the caller's loop as the base of the next traf in the same moof, should that
  // one name none of its own.
  previous_data_end = cursor;
  return {};
}

// Movie header, track header and media header: the same fields in a 32-bit
// (version 0) or a 64-bit (version 1) layout.
struct TimedHeader {
  uint64_t creation = 0;
  uint64_t modification = 0;
  uint32_t id_or_timescale = 0;  // mvhd, mdhd: timescale; tkhd: track id
  uint64_t duration = 0;
  // Everything after the duration, as a view into the moov's bytes. It is the same in both
  // versions, so it can be copied over untouched even when the version changes.
  std::span<const uint8_t> rest;
  uint32_t flags = 0;
};

PlatformResult<TimedHeader> read_timed_header(const Child& box) {
  Reader r(box.payload);
  TimedHeader h;
  const uint32_t version_flags = r.u32();
  const uint32_t version = version_flags >> 24;
  h.flags = version_flags & 0xFFFFFF;
  const bool tkhd = box.type == fourcc("tkhd");
  // Only the two dates and the duration change width with the version; the id or timescale between
  // them is 32 bits in both.
  const size_t n = version == 1 ? 8 : 4;
  h.creation = r.read(n);
  h.modification = r.read(n);
  h.id_or_timescale = r.u32();
  if (tkhd) r.u32();  // reserved
  h.duration = r.read(n);
  if (!r.ok()) return bad_file("a short header box");
  h.rest = r.rest();
  return h;
}

void write_timed_header(Writer& w, uint32_t type, const TimedHeader& h) {
  // The version is chosen anew from the values, not taken from the old header, since the new
  // duration may need more room: 5,000,000,000 units do not fit in 32 bits and force version 1 for
  // all three fields.
  const bool wide =
      h.duration > UINT32_MAX || h.creation > UINT32_MAX || h.modification > UINT32_MAX;
  const size_t n = wide ? 8 : 4;
  size_t box = w.begin_full_box(type, wide ? 1 : 0, h.flags);
  w.put(h.creation, n);
  w.put(h.modification, n);
  w.u32(h.id_or_timescale);
  if (type == fourcc("tkhd")) w.u32(0);
  w.put(h.duration, n);
  w.append(h.rest);
  w.end_box(box);
}

uint64_t rescale_up(uint64_t value, uint32_t to, uint32_t from) {
  if (from == 0) return 0;
  // Adding from - 1 before the division rounds up, so a track's end is not cut: 1001 units at
  // 30000 become 34 at 1000, not 33. The product of a 64-bit and a 32-bit number needs the 128-bit
  // type. A timescale of 0 gives 0 instead of a division by zero.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(value) * to + (from - 1);
  const unsigned __int128 result = scaled / from;
  return result > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(result);
}

struct Edit {
  uint64_t duration;   // movie units
  int64_t media_time;  // -1: nothing shown
};

// Everything the new index says about one track.
struct TrackPlan {
  // Points into the map of tables in index_fragmented_mp4, whose entries keep their address as
  // others are added.
  const TrackTable* table = nullptr;
  uint32_t timescale = 0;
  std::vector<uint32_t> deltas;  // decode-time steps; gaps lengthen the sample before them
  uint64_t media_duration = 0;
  std::vector<Edit> edits;
  uint64_t movie_duration = 0;
};

PlatformResult<TrackPlan> plan_track(const TrackTable& table, uint32_t timescale,
                                     uint32_t movie_timescale, const TrackPresentation& shown) {
  TrackPlan plan;
  plan.table = &table;
  plan.timescale = timescale;
  const auto& s = table.samples;
  plan.deltas.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The step to the next sample counts, not the sample's own duration; only the last has to use
    // its own. Times of 0, 1000 and 3000 with durations of 1000 give steps of 1000, 2000 and 1000,
    // and a media duration of 4000.
    int64_t delta = i + 1 < s.size() ? s[i + 1].dts - s[i].dts : s[i].duration;
    if (delta < 0) return bad_file("decode times go backwards");
    // A step has 32 bits in the stts table. The capped value is also what goes into
    // media_duration, so the two agree.
    if (delta > UINT32_MAX) delta = UINT32_MAX;
    plan.deltas.push_back(static_cast<uint32_t>(delta));
    plan.media_duration += static_cast<uint64_t>(delta);
  }
  // The sample tables can only start at 0, so a later first decode time would be lost; it becomes
  // an empty edit below.
  const int64_t first_dts = s.empty() ? 0 : s.front().dts;
  const auto media = static_cast<int64_t>(plan.media_duration);
  // Both values are clamped to the media there is. With 48000 units, a skip of 1024 and no
  // duration, 46976 are visible; a duration of 40000 shows just those, and one of 60000 still
  // gives 46976.
  const int64_t skip = std::clamp<int64_t>(shown.skip, 0, media);
  int64_t visible = media - skip;
  if (shown.duration) visible = std::clamp<int64_t>(*shown.duration, 0, visible);
  // A track shown whole from its first unit needs no edit list, and edits stays empty.
  if (first_dts > 0 || skip > 0 || visible != media) {
    if (first_dts > 0) {
      plan.edits.push_back(
          {rescale_up(static_cast<uint64_t>(first_dts), movie_timescale, timescale), -1});
    }
    // The duration is in movie units but the start stays in media units. At timescales of 48000
    // and 1000, the 46976 units after a skip of 1024 become {979, 1024}.
    plan.edits.push_back(
        {rescale_up(static_cast<uint64_t>(visible), movie_timescale, timescale), skip});
    for (const auto& e : plan.edits) plan.movie_duration += e.duration;
  } else {
    plan.movie_duration = rescale_up(plan.media_duration, movie_timescale, timescale);
  }
  return plan;
}

void write_edits(Writer& w, const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  bool wide = false;
  // One wide value makes the whole list version 1. media_time is a signed field, so its limit is
  // INT32_MAX, half that of the duration.
  for (const auto& e : edits) wide = wide || e.duration > UINT32_MAX || e.media_time > INT32_MAX;
  size_t edts = w.begin_box(fourcc("edts"));
  size_t elst = w.begin_full_box(fourcc("elst"), wide ? 1 : 0, 0);
  w.u32(static_cast<uint32_t>(edits.size()));
  for (const auto& e : edits) {
    w.put(e.duration, wide ? 8 : 4);
    // For an empty edit the -1 becomes all ones at either width, which reads back as -1.
    w.put(static_cast<uint64_t>(e.media_time), wide ? 8 : 4);
    w.u32(0x00010000);  // rate 1.0
  }
  w.end_box(elst);
  w.end_box(edts);
}

void write_sample_tables(Writer& w, const TrackPlan& plan) {
  const auto& s = plan.table->samples;
  const auto& chunks = plan.table->chunks;

  // Decode times, run-length coded.
  {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t d : plan.deltas) {
      // Steps of 1000, 1000, 2000, 1000 are stored as (2, 1000), (1, 2000), (1, 1000).
      if (!runs.empty() && runs.back().second == d) {
        ++runs.back().first;
      } else {
        runs.push_back({1, d});
      }
    }
    size_t box = w.begin_full_box(fourcc("stts"), 0, 0);
    w.u32(static_cast<uint32_t>(runs.size()));
    for (auto [count, delta] : runs) {
      w.u32(count);
      w.u32(delta);
    }
    w.end_box(box);
  }
  // Composition offsets, only when some sample has one.
  bool any_offset = false;
  bool negative = false;
  for (const auto& e : s) {
    any_offset = any_offset || e.composition_offset != 0;
    negative = negative || e.composition_offset < 0;
  }
  if (any_offset) {
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (const auto& e : s) {
      if (!runs.empty() && runs.back().second == e.composition_offset) {
        ++runs.back().first;
      } else {
        runs.push_back({1, e.composition_offset});
      }
    }
    // Version 1 makes the offsets signed; without it a negative one would be read as a huge delay.
    size_t box = w.begin_full_box(fourcc("ctts"), negative ? 1 : 0, 0);
    w.u32(static_cast<uint32_t>(runs.size()));
    for (auto [count, offset] : runs) {
      w.u32(count);
      w.u32(static_cast<uint32_t>(offset));
    }
    w.end_box(box);
  }
  // Sync samples, only when not every sample is one.
  bool all_sync = true;
  for (const auto& e : s) all_sync = all_sync && e.sync;
  // A missing stss says that every sample is a sync sample, so it must be written as soon as one
  // is not, even if the list then has no entries.
  if (!all_sync) {
    size_t box = w.begin_full_box(fourcc("stss"), 0, 0);
    uint32_t count = 0;
    for (const auto& e : s) count += e.sync ? 1 : 0;
    w.u32(count);
    for (size_t i = 0; i < s.size(); ++i) {
      // Sample numbers in the table start at 1.
      if (s[i].sync) w.u32(static_cast<uint32_t>(i + 1));
    }
    w.end_box(box);
  }
  // Samples per chunk: one chunk per run of samples that lie together.
  {
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // first chunk (1-based), samples
    for (size_t i = 0; i < chunks.size(); ++i) {
      // An entry holds until the next one begins, so only changes are written: chunks of 10, 10, 8
      // and 10 samples give (1, 10), (3, 8), (4, 10).
      if (entries.empty() || entries.back().second != chunks[i].samples) {
        entries.push_back({static_cast<uint32_t>(i + 1), chunks[i].samples});
      }
    }
    size_t box = w.begin_full_box(fourcc("stsc"), 0, 0);
    w.u32(static_cast<uint32_t>(entries.size()));
    for (auto [first, samples] : entries) {
      w.u32(first);
      w.u32(samples);
      w.u32(1);  // sample description
    }
    w.end_box(box);
  }
  // Sample sizes.
  {
    bool same = !s.empty();
    for (const auto& e : s) same = same && e.size == s.front().size;
    size_t box = w.begin_full_box(fourcc("stsz"), 0, 0);
    // A common size stands for all samples and saves the list. Zero announces that one size per
    // sample follows, or none at all for an empty track.
    w.u32(same ? s.front().size : 0);
    w.u32(static_cast<uint32_t>(s.size()));
    if (!same) {
      for (const auto& e : s) w.u32(e.size);
    }
    w.end_box(box);
  }
  // Chunk offsets, 64-bit once the file passes 4 GiB.
  {
    bool wide = false;
    for (const auto& c : chunks) wide = wide || c.offset > UINT32_MAX;
    // The wide table is a box type of its own, not another version of stco, so one offset beyond
    // 32 bits switches all of them.
    size_t box = w.begin_full_box(wide ? fourcc("co64") : fourcc("stco"), 0, 0);
    w.u32(static_cast<uint32_t>(chunks.size()));
    for (const auto& c : chunks) w.put(c.offset, wide ? 8 : 4);
    w.end_box(box);
  }
}

// The container boxes on the way from a trak to its sample tables.
PlatformResult<void> rebuild(Writer& w, const Child& box, const TrackPlan& plan,
                             const TimedHeader* tkhd) {
  // Only these four are opened and rebuilt, each recursing into its children; any other box, such
  // as a handler or a media header, is copied byte for byte.
  static const uint32_t kPath[] = {fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl")};
  bool container = false;
  for (uint32_t type : kPath) container = container || box.type == type;
  if (!container) {
    w.append(box.whole);
    return {};
  }
  auto kids = children(box.payload);
  if (!kids) return std::unexpected(kids.error());
  size_t out = w.begin_box(box.type);
  for (const auto& kid : *kids) {
    if (box.type == fourcc("stbl")) {
      // The description stays; every table is written anew.
      if (kid.type == fourcc("stsd")) w.append(kid.whole);
      continue;
    }
    // Old edits are dropped, because the plan's own are written directly after the tkhd and a trak
    // should hold one list.
    if (kid.type == fourcc("edts")) continue;
    if (kid.type == fourcc("tkhd")) {
      TimedHeader h = *tkhd;
      // The tkhd counts in movie units, edits included, while the mdhd below counts the whole
      // media in the track's units.
      h.duration = plan.movie_duration;
      write_timed_header(w, fourcc("tkhd"), h);
      write_edits(w, plan.edits);
      continue;
    }
    if (kid.type == fourcc("mdhd")) {
      auto h = read_timed_header(kid);
      if (!h) return std::unexpected(h.error());
      h->duration = plan.media_duration;
      write_timed_header(w, fourcc("mdhd"), *h);
      continue;
    }
    if (auto done = rebuild(w, kid, plan, tkhd); !done) return done;
  }
  // Written after the loop, so the tables follow the copied stsd.
  if (box.type == fourcc("stbl")) write_sample_tables(w, plan);
  w.end_box(out);
  return {};
}

// trak points into the vector of the moov's children, and tkhd.rest into the moov's bytes; both
// have to outlive this.
struct TrakInfo {
  const Child* trak;
  TimedHeader tkhd;
  uint32_t timescale;
};

PlatformResult<TrakInfo> read_trak(const Child& trak) {
  auto kids = children(trak.payload);
  if (!kids) return std::unexpected(kids.error());
  const Child* tkhd = find(*kids, fourcc("tkhd"));
  const Child* mdia = find(*kids, fourcc("mdia"));
  if (tkhd == nullptr || mdia == nullptr) return bad_file("a trak without tkhd or mdia");
  auto header = read_timed_header(*tkhd);
  if (!header) return std::unexpected(header.error());
  auto mdia_kids = children(mdia->payload);
  if (!mdia_kids) return std::unexpected(mdia_kids.error());
  const Child* mdhd = find(*mdia_kids, fourcc("mdhd"));
  if (mdhd == nullptr) return bad_file("a track without mdhd");
  auto media = read_timed_header(*mdhd);
  if (!media) return std::unexpected(media.error());
  return TrakInfo{&trak, *header, media->id_or_timescale};
}

}  // namespace

WholeFragments whole_fragments(int fd, uint64_t file_size) {
  // The boxes from the start: ftyp, the moov without samples, then moof and
  // mdat pairs; the first box that does not fit in the file ends the walk.
  WholeFragments whole;
  bool after_moof = false;
  uint64_t at = 0;
  while (at + 8 <= file_size) {
    auto box = box_at(fd, at, file_size, false);
    if (!box) break;
    // Only the first moov sets the end. With an ftyp of 28 bytes, a moov of 1000, a moof of 200,
    // an mdat of 5000 and then a cut-off moof, the end goes from 1028 to 6228 and the count is 1.
    if (box->type == fourcc("moov") && whole.end == 0) {
      whole.end = at + box->size;  // the head: a file without a fragment yet
    } else if (box->type == fourcc("moof")) {
      after_moof = true;
      at += box->size;
      // Skips the reset of after_moof below, and leaves the end alone until the mdat is seen. Only
      // an mdat directly after its moof completes a pair; one that comes without it ends the walk.
      continue;
    } else if (box->type == fourcc("mdat") && after_moof) {
      ++whole.count;
      whole.end = at + box->size;
    } else if (box->type != fourcc("moov") && box->type != fourcc("ftyp") &&
               box->type != fourcc("free")) {
      break;
    }
    after_moof = false;
    at += box->size;
  }
  return whole;
}

PlatformResult<void> index_fragmented_mp4(int fd, std::span<const TrackPresentation> shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
  const auto file_size = static_cast<uint64_t>(st.st_size);
  auto boxes = top_level_boxes(fd, file_size);
  if (!boxes) return std::unexpected(boxes.error());

  const TopBox* moov_box = nullptr;
  uint64_t media_end = 0;  // where the new index goes: after the last fragment
  for (const auto& b : *boxes) {
    if (b.type == fourcc("moov") && moov_box == nullptr) {
      moov_box = &b;
      media_end = b.offset + b.size;
    }
    if (b.type == fourcc("moof") || b.type == fourcc("mdat")) {
      media_end = std::max(media_end, b.offset + b.size);
    }
  }
  if (moov_box == nullptr) return bad_file("no moov");
  // The old moov's place must hold an 8-byte free header and a 16-byte mdat header, which makes
  // 24.
  if (moov_box->size < 24) return bad_file("a moov too small to reuse");
  Bytes moov_bytes(moov_box->size);
  if (auto got = read_exact(fd, moov_box->offset, moov_bytes); !got)
    return std::unexpected(got.error());
  auto moov_whole = children(moov_bytes);
  // The buffer holds exactly one box, so a single child is expected; its payload then gives the
  // boxes inside.
  if (!moov_whole || moov_whole->size() != 1) return bad_file("an unreadable moov");
  auto moov = children((*moov_whole)[0].payload);
  if (!moov) return std::unexpected(moov.error());

  // Tracks and their fragment defaults.
  std::map<uint32_t, TrackTable> tables;
  std::vector<TrakInfo> traks;
  const Child* mvhd = nullptr;
  for (const auto& kid : *moov) {
    if (kid.type == fourcc("mvhd")) mvhd = &kid;
    if (kid.type == fourcc("trak")) {
      auto info = read_trak(kid);
      if (!info) return std::unexpected(info.error());
      // Creates the empty table. read_traf and the trex loop look tracks up without adding them,
      // so every trak has to be entered before either runs.
      tables[info->tkhd.id_or_timescale];
      traks.push_back(*info);
    }
  }
  if (mvhd == nullptr) return bad_file("no mvhd");
  if (const Child* mvex = find(*moov, fourcc("mvex"))) {
    auto kids = children(mvex->payload);
    if (!kids) return std::unexpected(kids.error());
    for (const auto& kid : *kids) {
      if (kid.type != fourcc("trex")) continue;
      Reader r(kid.payload);
      r.u32();
      const uint32_t id = r.u32();
      r.u32();  // sample description index
      Defaults d;
      d.duration = r.u32();
      d.size = r.u32();
      d.flags = r.u32();
      if (!r.ok()) return bad_file("a short trex");
      if (auto t = tables.find(id); t != tables.end()) t->second.defaults = d;
    }
  }

  // Every fragment's samples, where they lie.
  for (const auto& b : *boxes) {
    if (b.type != fourcc("moof")) continue;
    // The whole box is read into memory, so its claimed size is limited to 64 MiB before the
    // buffer is made.
    if (b.size > (64u << 20)) return bad_file("an oversized moof");
    Bytes moof(b.size);
    if (auto got = read_exact(fd, b.offset, moof); !got) return std::unexpected(got.error());
    auto whole = children(moof);
    if (!whole || whole->size() != 1) return bad_file("an unreadable moof");
    auto kids = children((*whole)[0].payload);
    if (!kids) return std::unexpected(kids.error());
    // For the first traf without a base of its own, offsets count from the moof's start; each traf
    // then moves this on.
    uint64_t previous_data_end = b.offset;
    for (const auto& kid : *kids) {
      if (kid.type != fourcc("traf")) continue;
      if (auto read = read_traf(kid, b.offset, file_size, previous_data_end, tables); !read) {
        return read;
      }
    }
  }

  auto movie = read_timed_header(*mvhd);
  if (!movie) return std::unexpected(movie.error());
  const uint32_t movie_timescale = movie->id_or_timescale;
  std::map<uint32_t, TrackPlan> plans;
  uint64_t movie_duration = 0;
  for (const auto& trak : traks) {
    const uint32_t id = trak.tkhd.id_or_timescale;
    // A track the caller did not mention is shown whole, with nothing skipped. If an id is given
    // twice, the last entry counts.
    TrackPresentation presentation{id, 0, std::nullopt};
    for (const auto& p : shown) {
      if (p.track_id == id) presentation = p;
    }
    auto plan = plan_track(tables[id], trak.timescale, movie_timescale, presentation);
    if (!plan) return std::unexpected(plan.error());
    // The movie lasts as long as its longest track, in movie units.
    movie_duration = std::max(movie_duration, plan->movie_duration);
    plans[id] = std::move(*plan);
  }

  Writer w;
  size_t root = w.begin_box(fourcc("moov"));
  for (const auto& kid : *moov) {
    if (kid.type == fourcc("mvex")) continue;  // no fragments any more
    if (kid.type == fourcc("mvhd")) {
      TimedHeader h = *movie;
      h.duration = movie_duration;
      write_timed_header(w, fourcc("mvhd"), h);
      continue;
    }
    if (kid.type == fourcc("trak")) {
      const TrakInfo* info = nullptr;
      for (const auto& t : traks) {
        // Matched by address, which works because both lists view the same moov buffer.
        if (t.trak->whole.data() == kid.whole.data()) info = &t;
      }
      if (auto done = rebuild(w, kid, plans[info->tkhd.id_or_timescale], &info->tkhd); !done) {
        return done;
      }
      continue;
    }
    w.append(kid.whole);
  }
  w.end_box(root);

  // The index after the media; anything the muxer put after the fragments goes.
  if (auto put = write_exact(fd, media_end, w.bytes()); !put) return put;
  const uint64_t new_end = media_end + w.bytes().size();
  // Needed only when the new index ends before the old file did; a longer one has extended the
  // file through its own writes.
  if (new_end < file_size && ::ftruncate(fd, static_cast<off_t>(new_end)) != 0) {
    return std::unexpected(errno_error(errno));
  }
  // The index is on the disk before the head points at it: a power cut up to
  // here leaves the fragmented file that still reads.
  if (::fdatasync(fd) != 0) return std::unexpected(errno_error(errno));
  // Last, in one write: the old moov becomes free space, and its last 16 bytes
  // the header of the mdat that holds every fragment.
  Bytes head(moov_box->size, 0);
  Writer free_box;
  // The free box takes the moov's place except for the last 16 bytes, and the zeros between the
  // two headers are its content.
  free_box.u32(static_cast<uint32_t>(moov_box->size - 16));
  free_box.u32(fourcc("free"));
  Writer mdat;
  // The header sits directly before what followed the moov, so no media moves. For a moov at 28 of
  // 1000 bytes, the free box has 984 and the mdat starts at 1012.
  const uint64_t mdat_start = moov_box->offset + moov_box->size - 16;
  mdat.u32(1);
  mdat.u32(fourcc("mdat"));
  // The size runs from the new header to the start of the index. With mdat_start 1012 and
  // media_end 501028 it is 500016: the header's 16 bytes and the fragments, whose moof boxes are
  // now mere bytes inside the mdat.
  mdat.u64(media_end - mdat_start);
  std::copy(free_box.bytes().begin(), free_box.bytes().end(), head.begin());
  std::copy(mdat.bytes().begin(), mdat.bytes().end(), head.end() - 16);
  // This write is not synced here; a caller that needs the new head on the disk has to sync the
  // file afterwards.
  return write_exact(fd, moov_box->offset, head);
}

}  // namespace trelvanix::platform::media
