#pragma once

#include <functional>
#include <memory>

#include "app_config/app_context.hpp"
#include "platform/shell/desktop_app.hpp"

namespace trelvanix::lib {

// Start-up steps 1 to 4: the shell's application with its managed state, the
// command handler and the window-event handler.
std::shared_ptr<platform::shell::DesktopApp> make_application();

// The event the main page hears when a recording ends by itself (its loop
// failed) while the page still shows it running; the payload is the loop's
// text, or null.
inline constexpr const char* kRecordingEndedEvent = "trelvanix-recording-ended";

// Registers the RecordingState with the application, wired to send
// kRecordingEndedEvent to the main window.
void manage_recording_state(const std::shared_ptr<platform::shell::App>& app);

// Step 5: runs the builder on a thread of its own with an 8 MiB stack and
// waits for it. A thread that cannot be created, or a builder that ends
// abnormally, ends the process with status 101.
std::shared_ptr<const app_config::AppContext> build_context_on_startup_thread(
    std::function<app_config::AppContext()> builder);

// The start-up thread's body: the context around the embedded page table.
app_config::AppContext context_thread_main();

// What the shell is told of the context: the windows to create, the asset
// answers, the grants test, the icon and the web storage folder.
platform::shell::ShellContext shell_context_from(
    std::shared_ptr<const app_config::AppContext> context);

// The context's window record as the shell's window settings.
platform::shell::WindowSpec window_spec_from(const app_config::WindowConfig& config);

// Builds the application from the builder and the context (step 6); the
// error is the shell's description of the failure.
std::expected<void, std::string> build_application(
    platform::shell::DesktopApp& app, std::shared_ptr<const app_config::AppContext> context);

// Ends start-up at once, without clean-up.
[[noreturn]] void end_startup(int status);

}  // namespace trelvanix::lib
