/*
 * Keeps the default video folder in a small JSON file. Loading starts from the built-in folder and
 * takes the stored one only if the file can be read, parses and names an existing directory; a bad
 * file is therefore ignored, not reported. Saving creates the chosen folder, then replaces the
 * file in one step. Both return the folder as text and leave it existing on disk.
 */
#include "lib/video_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "media_foundation/recording_files.hpp"
#include "platform/error.hpp"
#include "platform/known_folders.hpp"

namespace trelvanix::lib {

using json::append_json_string;
using json::JsonValue;
using json::parse_json;

namespace fs = std::filesystem;

// Only builds the path; save_video_save_settings creates the folder.
std::expected<fs::path, std::string> settings_path() {
  auto config = platform::user_config_folder();
  if (!config) return std::unexpected("Não foi possível localizar a pasta de configurações.");
  return *config / "Trelvanix" / "settings.json";
}

// Accepts an object with defaultFolder or an array holding one string: {"defaultFolder": "/v"} and
// ["/v"] both give "/v".
std::expected<std::string, std::string> parse_settings_text(std::string_view text) {
  // A byte-order mark makes the file unusable (the JSON parser would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark");
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (value->kind() == JsonValue::Kind::kObject) {
    const std::string* folder = nullptr;
    for (const auto& [key, member] : value->as_object()) {
      // Other keys are skipped, so a file with extra fields still loads.
      if (key != "defaultFolder") continue;
      if (folder != nullptr) return std::unexpected("duplicate field `defaultFolder`");
      if (member.kind() != JsonValue::Kind::kString) return std::unexpected("not a string");
      // Points into the parsed value; the return below copies the string while that value still
      // exists.
      folder = &member.as_string();
    }
    if (folder == nullptr) return std::unexpected("missing field `defaultFolder`");
    return *folder;
  }
  if (value->kind() == JsonValue::Kind::kArray) {
    const auto& elements = value->as_array();
    if (elements.size() != 1 || elements[0].kind() != JsonValue::Kind::kString) {
      return std::unexpected("invalid array");
    }
    return elements[0].as_string();
  }
  return std::unexpected("not a record");
}

// Writes the object form that parse_settings_text reads back; the JSON writer handles the quoting
// of the path.
std::string format_settings_text(const VideoSaveSettings& settings) {
  std::string out = "{\n  \"defaultFolder\": ";
  append_json_string(out, settings.default_folder);
  out += "\n}";
  return out;
}

namespace {

// Missing, unreadable and non-UTF-8 files all give nothing, which the loader treats as having no
// settings.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(content).str();
  // A folder opens on Linux but yields nothing readable; treat that as unreadable.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  // create_directories succeeds quietly when a file stands at the path on some libstdc++.
  if (!fs::is_directory(folder, ec)) return std::unexpected(platform::os_error_text(ENOTDIR));
  return {};
}

// Write beside the file, then rename over it, so a failure never leaves half a file.
std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view bytes) {
  fs::path temporary = path;
  // The process id keeps two running processes from writing to the same temporary file.
  temporary += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(platform::os_error_text(err));
    }
    // Short writes are normal: after 10 of 30 bytes the loop goes on at offset 10.
    written += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the new name does not appear ahead of its contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(platform::os_error_text(err));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(platform::os_error_text(err));
  }
  return {};
}

}  // namespace

std::expected<VideoSaveSettings, std::string> load_video_save_settings() {
  auto recordings = media_foundation::default_video_folder();
  if (!recordings) return std::unexpected(recordings.error());
  auto file = settings_path();
  if (!file) return std::unexpected(file.error());

  fs::path taken = *recordings;
  if (auto text = read_whole_file(*file)) {
    if (auto stored = parse_settings_text(*text)) {
      std::error_code ec;
      // A stored folder that has since been deleted is not recreated: the default is used, and the
      // settings file stays as it is.
      if (fs::is_directory(fs::path(*stored), ec)) taken = fs::path(*stored);
    }
  }
  if (auto made = create_folder(taken); !made) {
    return std::unexpected("Não foi possível preparar a pasta de vídeos: " + made.error());
  }
  return VideoSaveSettings{platform::path_to_text(taken)};
}

std::expected<VideoSaveSettings, std::string> save_video_save_settings(const fs::path& chosen) {
  // The folder comes first, so a choice that cannot be created is never stored.
  if (auto made = create_folder(chosen); !made) {
    return std::unexpected("Não foi possível criar a pasta escolhida: " + made.error());
  }
  VideoSaveSettings settings{platform::path_to_text(chosen)};
  auto file = settings_path();
  if (!file) return std::unexpected(file.error());
  // On a first save the program's configuration folder may not exist yet, and the temporary file
  // needs it.
  if (auto made = create_folder(file->parent_path()); !made) {
    return std::unexpected("Não foi possível criar a pasta de configurações: " + made.error());
  }
  std::string text = format_settings_text(settings);
  if (auto written = write_file_atomically(*file, text); !written) {
    return std::unexpected("Não foi possível salvar as configurações: " + written.error());
  }
  return settings;
}

}  // namespace trelvanix::lib
