/*
 * Starts the program: it makes the application, has the context built on a start-up thread, joins
 * the two and gives the calling thread to the event loop.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <string_view>

#include "lib/application.hpp"

namespace trelvanix::lib {

namespace {
bool automation_requested = false;
}

void run_with_context_builder(std::function<app_config::AppContext()> builder) {
  auto app = make_application();
  if (automation_requested) app->enable_automation();
  auto context = build_context_on_startup_thread(std::move(builder));
  auto built = build_application(*app, std::move(context));
  if (!built) {
    std::fprintf(stderr, "erro ao executar o Trelvanix: %s\n", built.error().c_str());
    end_startup(101);
  }
  app->run();
}

int run() {
  run_with_context_builder(context_thread_main);
}

int run(int argc, char** argv) {
  // The only switch: WebDriver starts the program with it to drive its pages.
  for (int i = 1; i < argc; ++i) {
    // The flag has to be set before run(), which reads it ahead of building the context.
    if (std::string_view(argv[i]) == "--automation") automation_requested = true;
  }
  return run();
}

}  // namespace trelvanix::lib
