// Feeds arbitrary bytes, as a file, to the in-place indexing of a fragmented
// MP4: whatever the boxes say, it answers an error or writes an index, and
// never reads or writes outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/media/mp4_index.hpp"

using namespace trelvanix::platform::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("mp4", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  const TrackPresentation shown[] = {{1, 0, std::nullopt}, {2, 2048, 48000}};
  (void)index_fragmented_mp4(fd, shown);
  return 0;
}
