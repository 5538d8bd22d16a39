#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.hpp"

namespace trelvanix::platform::media {

// What of a track's media is shown, in the track's own time units.
struct TrackPresentation {
  uint32_t track_id = 0;
  int64_t skip = 0;                 // units at the start that are not shown (encoder priming)
  std::optional<int64_t> duration;  // units shown after the skip; all of them when absent
};

// Makes an ordinary MP4 of a fragmented one, in place and without moving any
// media: the file as the muxer wrote it (ftyp, a moov without samples, then
// moof/mdat pairs) gets a complete moov appended that indexes every sample
// where it lies; then the first moov becomes a free box followed by the header
// of one mdat that spans all fragments. Until that last write of a few bytes
// the file still reads as the fragmented file it was. Costs one read of every
// moof (a few kB a second of media) and one write of the new index.
PlatformResult<void> index_fragmented_mp4(int fd, std::span<const TrackPresentation> tracks);

// What of a fragmented MP4 is whole: where its last complete moof/mdat pair
// ends (the head's end when there is none) and how many pairs lie up to
// there. The first box that does not fit in the file ends the walk.
struct WholeFragments {
  uint64_t end = 0;
  size_t count = 0;
};
WholeFragments whole_fragments(int fd, uint64_t file_size);

}  // namespace trelvanix::platform::media
