/*
 * Finds per-user folders from environment variables and repairs byte strings into valid UTF-8.
 * Each folder lookup tries its own XDG variable first and falls back on HOME; the videos lookup
 * also consults a config file in between. Paths are returned without checking that they exist.
 * Validation and repair walk the bytes with one shared sequence decoder, so they agree on what is
 * valid.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>

namespace trelvanix::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the callers take their fallback instead of building a
  // path from nothing.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// XDG_VIDEOS_DIR="$HOME/Films" in user-dirs.dirs (shell syntax, only $HOME expanded).
std::optional<std::filesystem::path> videos_from_user_dirs(const std::string& home) {
  auto config = env("XDG_CONFIG_HOME");
  std::filesystem::path file =
      config ? std::filesystem::path(*config) : std::filesystem::path(home) / ".config";
  std::ifstream in(file / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    auto end = line.rfind('"');
    // The key is 16 characters, its opening quote at index 15. Without a closing quote rfind gives
    // 15, with an empty value 16; both end here, before the length below could wrap around.
    if (end <= kKey.size()) return std::nullopt;
    std::string value = line.substr(kKey.size(), end - kKey.size());
    // With home /home/u, $HOME/Films becomes /home/u/Films.
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    if (value.empty() || value.front() != '/') return std::nullopt;
    // A videos folder equal to home means "not configured" to XDG.
    if (std::filesystem::path(value) == std::filesystem::path(home)) return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_videos_folder() {
  if (auto direct = env("XDG_VIDEOS_DIR")) return std::filesystem::path(*direct);
  auto home = env("HOME");
  if (!home) return std::nullopt;
  if (auto configured = videos_from_user_dirs(*home)) return configured;
  return std::filesystem::path(*home) / "Videos";
}

std::optional<std::filesystem::path> user_config_folder() {
  if (auto direct = env("XDG_CONFIG_HOME")) return std::filesystem::path(*direct);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_folder() {
  if (auto direct = env("XDG_DATA_HOME")) return std::filesystem::path(*direct);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so leaving them out here spares two-byte
  // sequences the range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and values past Unicode's end: E0 80 80 decodes to 0, F4 90 80 80 to
  // 0x110000.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_sequence(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_sequence(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives. A cut-off
      // E2 82 therefore yields two replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace trelvanix::platform
