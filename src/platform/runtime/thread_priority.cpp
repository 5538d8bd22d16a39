#include "platform/runtime/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace trelvanix::platform::runtime {

namespace {
constexpr int kBelowNormalStep = 2;
}

void lower_current_thread_priority() {
  // On Linux a thread id given to setpriority names that thread alone.
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, current + kBelowNormalStep);
}

}  // namespace trelvanix::platform::runtime
