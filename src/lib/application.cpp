/*
 * Covers two parts of start-up: registering the recording state, with its loop-ended notice turned
 * into an event for the page, and building the application context on a thread with a larger
 * stack. The caller waits for that thread, so the two share a job record on the caller's stack. If
 * the thread or the builder fails, a message goes to stderr and the process ends.
 */
#include "lib/application.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app_config/app_context.hpp"
#include "graphics_capture/recording_loop.hpp"
#include "json/json_writer.hpp"
#include "platform/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_name.hpp"
#include "recording_state/recording_state.hpp"

namespace trelvanix::lib {

namespace {

constexpr size_t kStartupStack = 8 * 1024 * 1024;

// Needs no lock: the thread fills result, and the caller reads it only after the join.
struct StartupJob {
  std::function<app_config::AppContext()> builder;
  std::optional<app_config::AppContext> result;
};

void* startup_thread(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  platform::runtime::name_current_thread("tvx-start");
  // An exception leaving a thread's start function would call std::terminate, so it stops here and
  // the caller reports the empty result.
  try {
    job->result.emplace(job->builder());
  } catch (...) {
    // The result stays empty: the thread ended abnormally.
  }
  return nullptr;
}

}  // namespace

void end_startup(int status) {
  // _exit runs no atexit handlers and flushes no stdio buffers, so pending messages must be
  // written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void manage_recording_state(const std::shared_ptr<platform::shell::App>& app) {
  auto state =
      std::make_shared<recording_state::RecordingState>(graphics_capture::run_recording_loop);
  // Weak: the application owns the state, which owns this listener.
  std::weak_ptr<platform::shell::App> weak = app;
  state->set_loop_ended_listener([weak](const std::optional<std::string>& error) {
    auto app = weak.lock();
    if (!app || !app->get_window(app_config::kMainLabel)) return;
    json::JsonWriter payload;
    payload.optional_string(error);
    (void)app->emit(kRecordingEndedEvent, std::move(payload).text());
  });
  // Comes last because the move leaves state empty; the listener is already set by then.
  app->manage(std::move(state));
}

std::shared_ptr<const app_config::AppContext> build_context_on_startup_thread(
    std::function<app_config::AppContext()> builder) {
  StartupJob job{std::move(builder), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread{};
  // pthread calls return their error number instead of setting errno, so rc carries the failure of
  // either step to the message below.
  if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 platform::os_error_text(rc).c_str());
    end_startup(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "o contexto gerado do aplicativo falhou durante a sua criação\n");
    end_startup(101);
  }
  return std::make_shared<const app_config::AppContext>(std::move(*job.result));
}

app_config::AppContext context_thread_main() {
  return app_config::build_app_context(app_config::WebAssetTable(app_config::embedded_assets()));
}

}  // namespace trelvanix::lib
