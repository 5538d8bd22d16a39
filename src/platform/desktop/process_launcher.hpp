#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace trelvanix::platform::desktop {

// Starts a program from PATH with this argument vector (no shell), does not wait
// for it, and reaps it in the background so no zombie stays. The error is the
// system's description ("... (os error N)").
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);

// The desktop's file manager on a folder: xdg-open with the folder as its one argument.
std::vector<std::string> open_folder_command(const std::string& folder);

// The desktop's privacy panel for "ms-settings:privacy-webcam" or
// "ms-settings:privacy-microphone", where the running desktop has a known one.
std::optional<std::vector<std::string>> privacy_settings_command(const std::string& address);

}  // namespace trelvanix::platform::desktop
