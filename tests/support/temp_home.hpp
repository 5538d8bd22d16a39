/*
 * Gives a test its own home folder on disk, plus helpers that write and read whole files. The
 * constructor saves the environment before changing it, and the destructor puts it back and then
 * deletes the folder. The environment belongs to the whole process, so instances must not overlap
 * unless they are nested.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace trelvanix::testing {

// A private temporary home; the folder variables point into it for the test's
// lifetime and are restored afterwards.
class TempHome {
 public:
  TempHome() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/trelvanix-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to empty text, so the destructor
      // knows whether to unset or set it.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // With an error code remove_all reports a failed deletion without throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path recordings() const { return root_ / "Videos" / "Trelvanix"; }
  std::filesystem::path settings_file() const {
    return root_ / ".config" / "Trelvanix" / "settings.json";
  }
  std::filesystem::path log_file() const {
    return root_ / ".local" / "share" / "Trelvanix" / "trelvanix-runtime.log";
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty text, the same as an empty file.
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace trelvanix::testing
