/*
 * Builds command lines for desktop helper programs and starts them without a shell. The two
 * command functions only return argument vectors, while start_detached spawns such a vector and
 * leaves a detached thread waiting for the child. The privacy choice reads PATH and
 * XDG_CURRENT_DESKTOP anew on each call.
 */
#include "platform/desktop/process_launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/error.hpp"
#include "platform/runtime/thread_name.hpp"

extern char** environ;

namespace trelvanix::platform::desktop {

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Compares whole colon-separated parts, case included: "ubuntu:GNOME" matches "GNOME", but
// "GNOME-Classic" alone does not.
bool desktop_is(const char* name) {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (current == nullptr) return false;
  std::stringstream parts(current);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (part == name) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  std::vector<char*> args;
  // These pointers borrow the strings of argv, which must stay unchanged until the spawn call
  // returns; the null added below marks the end of the vector.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // glibc's posix_spawnp reports a failed exec as its own error.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // The caller returns before the child ends, so the thread holds its own copy of pid. An
  // interrupted wait is repeated; any other result ends the thread.
  std::thread([pid] {
    runtime::name_current_thread("tvx-reaper");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::vector<std::string> open_folder_command(const std::string& folder) {
  return {"xdg-open", folder};
}

std::optional<std::vector<std::string>> privacy_settings_command(const std::string& address) {
  const bool camera = address == "ms-settings:privacy-webcam";
  const bool microphone = address == "ms-settings:privacy-microphone";
  if (!camera && !microphone) return std::nullopt;
  if (desktop_is("GNOME") && on_path("gnome-control-center")) {
    return std::vector<std::string>{"gnome-control-center", camera ? "camera" : "microphone"};
  }
  // Plasma has a sound panel but no camera panel.
  if (microphone && desktop_is("KDE") && on_path("systemsettings")) {
    return std::vector<std::string>{"systemsettings", "kcm_pulseaudio"};
  }
  return std::nullopt;
}

}  // namespace trelvanix::platform::desktop
