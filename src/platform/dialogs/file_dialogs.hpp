#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trelvanix::platform::dialogs {

// Native save and folder dialogs, without an owner window. Both block the
// calling thread until the user answers; a cancelled dialog, and one that
// could not be shown, give no path.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::filesystem::path& start_folder,
                                                         const std::string& proposed_name,
                                                         const std::string& filter_name,
                                                         const std::string& filter_extension) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::filesystem::path& start_folder) = 0;
};

// The dialogs the commands use: the desktop's once installed, otherwise ones
// that cannot be shown (no display).
FileDialogs& file_dialogs();
void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs);

// GTK's file chooser, shown on the GTK event loop; the waiting thread must not
// be the event loop's.
std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace trelvanix::platform::dialogs
