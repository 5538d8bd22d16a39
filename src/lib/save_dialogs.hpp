#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/dialogs/file_dialogs.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::lib {

// Asks where a finished recording goes and moves it there. No path: cancelled.
std::expected<std::optional<std::string>, std::string> save_recording_dialog(
    const std::string& source_path,
    platform::dialogs::FileDialogs& dialogs = platform::dialogs::file_dialogs());

// Asks for the default video folder and stores it. Nothing: cancelled.
std::expected<std::optional<VideoSaveSettings>, std::string> choose_video_folder_dialog(
    platform::dialogs::FileDialogs& dialogs = platform::dialogs::file_dialogs());

}  // namespace trelvanix::lib
