/*
 * Holds the process's current file dialogs behind a mutex and hands out a fallback that answers
 * each request with no path until real ones are installed.
 */
#include "platform/dialogs/file_dialogs.hpp"

#include <atomic>
#include <mutex>

namespace trelvanix::platform::dialogs {

namespace {

class UnavailableDialogs : public FileDialogs {
 public:
  std::optional<std::filesystem::path> save_file(const std::string&, const std::filesystem::path&,
                                                 const std::string&, const std::string&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                   const std::filesystem::path&) override {
    return std::nullopt;
  }
};

std::mutex g_mutex;
std::shared_ptr<FileDialogs> g_dialogs;

}  // namespace

FileDialogs& file_dialogs() {
  static UnavailableDialogs unavailable;
  // Released on return, so a dialog that blocks does not hold up other callers.
  std::lock_guard lock(g_mutex);
  if (g_dialogs) return *g_dialogs;
  return unavailable;
}

void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(g_mutex);
  // Passing null brings the fallback back.
  g_dialogs = std::move(dialogs);
}

}  // namespace trelvanix::platform::dialogs
