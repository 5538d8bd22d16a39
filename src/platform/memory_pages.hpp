#pragma once

#include <cstddef>

namespace trelvanix::platform {

// Asks the kernel to map every page of a fresh buffer now, in one call,
// instead of one fault a page on first write: a picture-sized buffer (8 MB
// at 1920 × 1080) takes 2048 faults, 20 ms on a virtual machine. The bytes
// are left as they were; a kernel without the call faults them in later.
void populate_for_writing(void* data, size_t bytes);

}  // namespace trelvanix::platform
