/*
 * Declares loading and saving of the video save settings, with the text parsing and formatting
 * split out. Failures come back as error text in std::expected.
 */
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "recording_records/records.hpp"

namespace trelvanix::lib {

// <config>/Trelvanix/settings.json
std::expected<std::filesystem::path, std::string> settings_path();

std::expected<VideoSaveSettings, std::string> load_video_save_settings();
std::expected<VideoSaveSettings, std::string> save_video_save_settings(
    const std::filesystem::path& chosen);

// The file's reader and writer (exposed for tests).
std::expected<std::string, std::string> parse_settings_text(std::string_view text);
// Returns plain text, since this direction has no error to report.
std::string format_settings_text(const VideoSaveSettings& settings);

}  // namespace trelvanix::lib
