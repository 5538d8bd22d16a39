#pragma once

namespace trelvanix::platform::runtime {

// Below normal for the calling thread only (its nice value raised a little);
// a failure leaves the priority as it was.
void lower_current_thread_priority();

}  // namespace trelvanix::platform::runtime
