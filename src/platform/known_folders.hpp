#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trelvanix::platform {

// The three per-user folders the program uses, read from the environment only
// (never the password database), so tests steer them by environment.

// The folder that holds the user's videos: XDG_VIDEOS_DIR, else the one named in
// user-dirs.dirs, else $HOME/Videos. Absent when neither XDG_VIDEOS_DIR nor HOME is set.
std::optional<std::filesystem::path> user_videos_folder();

// Per-user configuration: XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> user_config_folder();

// Per-user data: XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_folder();

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace trelvanix::platform
