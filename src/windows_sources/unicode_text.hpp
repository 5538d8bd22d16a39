#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelvanix::windows_sources {

void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-8 decoding; each byte of an invalid sequence reads as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// UTF-16 units to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace trelvanix::windows_sources
