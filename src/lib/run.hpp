#pragma once

#include <functional>

#include "app_config/app_context.hpp"

namespace trelvanix::lib {

// Builds the application and hands the main thread to its event loop; the
// process ends with the status of the exit request (0), or 101 when start-up
// fails.
int run();
// run() for the program's entry: "--automation" lets a WebDriver session drive
// the pages; no other argument is read.
int run(int argc, char** argv);

// run() with another context builder (tests end start-up through it).
[[noreturn]] void run_with_context_builder(std::function<app_config::AppContext()> builder);

}  // namespace trelvanix::lib
