#include "lib/run.hpp"

#include <cstdio>

#include "lib/application.hpp"

namespace trelvanix::lib {

void run_with_context_builder(std::function<app_config::AppContext()> builder) {
  auto app = make_application();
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

}  // namespace trelvanix::lib
