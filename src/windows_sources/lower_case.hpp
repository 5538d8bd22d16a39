#pragma once

#include <string>
#include <string_view>

namespace trelvanix::windows_sources {

// The whole text in lower case with Unicode's full mapping, independent of the
// locale: one character may become several (İ gives i and a combining dot), and
// a capital sigma that ends a word becomes the final small sigma. Invalid UTF-8
// bytes become U+FFFD.
std::string to_lower_case(std::string_view text);

}  // namespace trelvanix::windows_sources
