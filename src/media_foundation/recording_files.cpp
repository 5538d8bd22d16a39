/*
 * Decides which paths count as recordings of the recordings folder, and lists the entries there
 * that still carry the temporary suffix. Validation resolves both the folder and the given path to
 * canonical form before comparing them, then judges the resolved name. A temporary name passes
 * only if its canonical path was registered earlier in a process-wide set, which a mutex guards
 * and which starts empty in each process.
 */
#include "media_foundation/recording_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "platform/known_folders.hpp"

namespace trelvanix::media_foundation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporarySuffix = ".partial.mp4";

std::expected<fs::path, int> canonicalise(const std::string& path) {
  // An embedded NUL would cut the C string short, and realpath would then resolve a different path
  // from the one given.
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// The last test is needed because "Trelvanix_a.partial.mp4" also ends in ".mp4".
bool is_finished_recording_name(const std::string& name) {
  return platform::is_valid_utf8(name) && name.starts_with("Trelvanix_") &&
         name.ends_with(".mp4") && !name.ends_with(kTemporarySuffix);
}

std::mutex g_kept_mutex;
std::set<fs::path> g_kept_temporary;  // canonical paths

bool is_kept_temporary(const fs::path& canonical) {
  std::lock_guard lock(g_kept_mutex);
  return g_kept_temporary.count(canonical) > 0;
}

}  // namespace

// The file must exist at this call: a path that doesn't resolve is dropped silently, and
// validation will go on refusing it.
void accept_kept_temporary_recording(const fs::path& path) {
  auto canonical = canonicalise(path.native());
  if (!canonical) return;
  std::lock_guard lock(g_kept_mutex);
  g_kept_temporary.insert(*canonical);
}

std::expected<fs::path, std::string> default_video_folder() {
  auto videos = platform::user_videos_folder();
  if (!videos) return std::unexpected("Não foi possível localizar a pasta do usuário.");
  return *videos / "Trelvanix";
}

std::expected<fs::path, std::string> validate_temporary_recording(const std::string& source_path) {
  auto folder = default_video_folder();
  if (!folder) return std::unexpected(folder.error());
  auto canonical_folder = canonicalise(folder->native());
  if (!canonical_folder) {
    return std::unexpected("Não foi possível validar a pasta temporária de gravações: " +
                           platform::os_error_text(canonical_folder.error()));
  }
  auto canonical = canonicalise(source_path);
  if (!canonical) {
    return std::unexpected("A gravação não foi encontrada: " +
                           platform::os_error_text(canonical.error()));
  }
  const std::string name = canonical->filename().native();
  // The direct parent must match, so a file in a subfolder is refused, and so is a link in the
  // folder whose target lies elsewhere.
  bool in_folder = canonical->has_parent_path() && canonical->parent_path() == *canonical_folder;
  const bool accepted = is_finished_recording_name(name) ||
                        (name.ends_with(kTemporarySuffix) && is_kept_temporary(*canonical));
  if (!accepted || !in_folder) {
    return std::unexpected(
        "O arquivo informado não é uma gravação temporária válida do Trelvanix.");
  }
  return *canonical;
}

std::expected<std::vector<std::string>, std::string> find_interrupted_recordings() {
  auto folder = default_video_folder();
  if (!folder) return std::unexpected(folder.error());
  struct stat info {};
  // A folder that can't be examined, such as one not created yet, gives an empty list and no
  // error.
  if (::stat(folder->c_str(), &info) != 0) return std::vector<std::string>{};

  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder->c_str()));
  if (!dir) {
    return std::unexpected("Não foi possível verificar gravações interrompidas: " +
                           platform::os_error_text(errno));
  }
  std::vector<std::string> found;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string text = platform::path_to_text(*folder / entry->d_name);
    // The name alone decides, so recordings registered as kept are listed too.
    if (text.ends_with(kTemporarySuffix)) found.push_back(std::move(text));
  }
  // readdir promises no order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace trelvanix::media_foundation
