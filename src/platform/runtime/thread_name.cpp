#include "platform/runtime/thread_name.hpp"

#include <pthread.h>

namespace trelvanix::platform::runtime {

void name_current_thread(ThreadName name) {
  // Fails only for a name too long, which ThreadName does not let through.
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace trelvanix::platform::runtime
