/*
 * Runs the two dialogs about where videos go. Saving checks the recording, loads the settings for
 * the starting folder, asks for a target and then moves the file: by rename when that works,
 * otherwise by a flushed copy beside the target that is renamed into place. Choosing a folder
 * passes the pick to the settings code. An empty optional means the user cancelled, while an error
 * carries the text to show.
 */
#include "lib/save_dialogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "lib/video_settings.hpp"
#include "media_foundation/recording_files.hpp"
#include "platform/error.hpp"
#include "platform/known_folders.hpp"

namespace trelvanix::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReplaceFailed = "Não foi possível substituir o arquivo existente: ";
constexpr const char* kSaveFailed = "Não foi possível salvar a gravação: ";
constexpr const char* kSourceNotRemoved =
    "O vídeo foi salvo, mas o arquivo temporário não pôde ser removido: ";

// Resolves links and relative parts, so two spellings of one file compare equal. Given a null
// buffer, realpath allocates the result with malloc, which is why std::free releases it. A path
// that does not exist gives nothing.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// Copies source to a temporary name beside target, flushed; returns that name or errno.
std::expected<fs::path, int> copy_beside(const fs::path& source, const fs::path& target) {
  fs::path temporary = target;
  // The copy must share the target's folder: the final rename works only within one file system.
  temporary += ".trelvanix-" + std::to_string(::getpid()) + ".tmp";
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  // O_EXCL refuses a name that already exists, so no other file is overwritten; the caller then
  // gets EEXIST.
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(in);
    return std::unexpected(err);
  }
  char buffer[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take less than asked. If 65536 bytes were read and 40000 written, the next round
    // sends the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  // Flushing before the caller's rename keeps a name from pointing at data that never reached the
  // disk. Close can also report a late write error, and the first error found is the one returned.
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(err);
  }
  return temporary;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> save_recording_dialog(
    const std::string& source_path, platform::dialogs::FileDialogs& dialogs) {
  auto recording = media_foundation::validate_temporary_recording(source_path);
  if (!recording) return std::unexpected(recording.error());
  auto settings = load_video_save_settings();
  if (!settings) return std::unexpected(settings.error());

  std::string proposed = recording->filename().native();
  // The dialog needs a proposal in valid UTF-8, which a file name on Linux need not be.
  if (proposed.empty() || !platform::is_valid_utf8(proposed)) proposed = "Trelvanix_gravacao.mp4";

  auto chosen = dialogs.save_file("Salvar gravação do Trelvanix", settings->default_folder,
                                  proposed, "Vídeo MP4", "mp4");
  if (!chosen) return std::optional<std::string>();

  fs::path target = *chosen;
  // A name whose only dot leads it has no extension (".mp4" becomes ".mp4.mp4").
  if (!target.filename().has_extension()) target += ".mp4";

  struct stat existing {};
  // lstat does not follow links, so a link whose destination is gone still counts as existing.
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists) {
    // Choosing the recording itself, directly or through a link, succeeds without moving anything.
    if (auto same = canonical_or_none(target); same && *same == *recording) {
      return std::optional<std::string>(platform::path_to_text(target));
    }
    // The old file is replaced only once the new one is complete, so a failed
    // save never loses it; these checks keep the refusal for what cannot be replaced.
    if (S_ISDIR(existing.st_mode)) {
      return std::unexpected(kReplaceFailed + platform::os_error_text(EISDIR));
    }
    // A bare file name has an empty parent path; "." makes the check apply to the current folder.
    // Write access to the folder, not to the old file, is what a rename needs.
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (::access(folder.c_str(), W_OK) != 0) {
      return std::unexpected(kReplaceFailed + platform::os_error_text(errno));
    }
  }

  // On success this replaces an existing target in one step and removes the source name too. Any
  // failure leads to the copy, not just a move across file systems.
  if (::rename(recording->c_str(), target.c_str()) != 0) {
    // Another file system, most often: copy beside the target, then swap it in.
    auto copy = copy_beside(*recording, target);
    if (!copy) return std::unexpected(kSaveFailed + platform::os_error_text(copy.error()));
    if (::rename(copy->c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(copy->c_str());
      return std::unexpected(kSaveFailed + platform::os_error_text(err));
    }
    // The target is already complete here, so this error reports a leftover source, not a lost
    // video.
    if (::unlink(recording->c_str()) != 0) {
      return std::unexpected(kSourceNotRemoved + platform::os_error_text(errno));
    }
  }
  return std::optional<std::string>(platform::path_to_text(target));
}

std::expected<std::optional<VideoSaveSettings>, std::string> choose_video_folder_dialog(
    platform::dialogs::FileDialogs& dialogs) {
  // The current folder is where the dialog opens, so failing settings end the call before anything
  // is shown.
  auto settings = load_video_save_settings();
  if (!settings) return std::unexpected(settings.error());
  auto chosen =
      dialogs.pick_folder("Escolha a pasta padrão para os vídeos", settings->default_folder);
  if (!chosen) return std::optional<VideoSaveSettings>();
  auto saved = save_video_save_settings(*chosen);
  if (!saved) return std::unexpected(saved.error());
  return std::optional<VideoSaveSettings>(*saved);
}

}  // namespace trelvanix::lib
