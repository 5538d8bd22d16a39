/*
 * Checks the start of the program: the context is built on a separate thread with a large stack,
 * and a failed build or a missing display ends the process with status 101. The failing cases are
 * death tests, since the code under test ends its process.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>

#include "lib/application.hpp"
#include "lib/run.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using trelvanix::app_config::AppContext;

size_t current_stack_size() {
  pthread_attr_t attr;
  // Reads the attributes of the running thread, not the defaults for new ones; the call
  // initialises attr, so it must be destroyed below.
  pthread_getattr_np(pthread_self(), &attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Startup, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  bool other_thread = false;
  auto main_thread = pthread_self();
  auto context = trelvanix::lib::build_context_on_startup_thread([&] {
    stack = current_stack_size();
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return trelvanix::lib::context_thread_main();
  });
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->config.windows.size(), 1u);
}

TEST(StartupDeathTest, AFailingContextBuildEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trelvanix::lib::run_with_context_builder([]() -> AppContext {
                trelvanix::platform::runtime::fatal_error("version text is not valid");
              }),
              ::testing::ExitedWithCode(101), "version text is not valid");
  // An int carries no message, unlike the case above, so only the fixed text can be expected.
  EXPECT_EXIT(trelvanix::lib::run_with_context_builder([]() -> AppContext { throw 1; }),
              ::testing::ExitedWithCode(101), "contexto gerado");
}

TEST(StartupDeathTest, WithoutADisplayStartUpFailsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variables are unset inside the statement, so only the child process loses its display.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        trelvanix::lib::run();
      },
      ::testing::ExitedWithCode(101), "erro ao executar o Trelvanix: .*display");
}

}  // namespace
