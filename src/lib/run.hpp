#pragma once

namespace trelvanix::lib {

// Builds the application and hands the main thread to its event loop; returns
// only the process's exit status.
int run();

}  // namespace trelvanix::lib
