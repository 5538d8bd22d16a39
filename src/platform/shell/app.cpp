#include "platform/shell/app.hpp"

#include <unistd.h>

#include <cstdio>

namespace trelvanix::platform::shell {

void App::exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors: a recorder thread still running must not be joined.
  ::_exit(status);
}

}  // namespace trelvanix::platform::shell
