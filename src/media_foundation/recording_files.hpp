#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace trelvanix::media_foundation {

// The recordings folder: the user's videos folder joined with "Trelvanix".
// Not created here.
std::expected<std::filesystem::path, std::string> default_video_folder();

// The canonical path of a finished, not yet saved recording directly in the
// recordings folder, or the refusal text. Callers act on the returned path only.
std::expected<std::filesystem::path, std::string> validate_temporary_recording(
    const std::string& source_path);

// A complete recording of this process that kept its temporary name because
// the folder refused the final one (made read-only): validation accepts it
// too, so that it can be saved elsewhere or discarded like a finished one.
void accept_kept_temporary_recording(const std::filesystem::path& path);

// Entries of the recordings folder still bearing the temporary name, sorted by bytes.
std::expected<std::vector<std::string>, std::string> find_interrupted_recordings();

}  // namespace trelvanix::media_foundation
