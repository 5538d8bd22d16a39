#include "windows_sources/lower_case.hpp"

#include <vector>

#include "platform/unicode_case.hpp"
#include "windows_sources/unicode_text.hpp"

namespace trelvanix::windows_sources {

std::string to_lower_case(std::string_view text) {
  // Decoded here, so invalid bytes read as U+FFFD one by one as everywhere else
  // in the source lists.
  std::u16string units;
  units.reserve(text.size());
  for (char32_t cp : decode_utf8(text)) {
    if (cp < 0x10000) {
      units.push_back(static_cast<char16_t>(cp));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return utf16_to_utf8(platform::lower_case(units));
}

}  // namespace trelvanix::windows_sources
