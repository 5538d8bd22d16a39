#include <gtest/gtest.h>

#include "windows_sources/lower_case.hpp"

namespace trelvanix::windows_sources {
namespace {

TEST(LowerCase, FullMappingWithoutLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alpha BETA", "alpha beta"},
      {"ÉCLAIR Ção", "éclair ção"},
      {"İstanbul", "i\u0307stanbul"},  // not the Turkish dotless form
      {"IJ", "ij"},
      {"ẞ", "ß"},
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},        // no letter before it: not final
      {"ΑΣ'", "ας'"},    // apostrophe is skipped after it
      {"ΑΣ'Β", "ασ'β"},  // ... and a letter behind it keeps it medial
      {"Α'Σ", "α'ς"},    // ... and is skipped before it
      {"ΑΣ\u0301", "ας\u0301"},
      {"\U00010400", "\U00010428"},  // outside the BMP
      {"ǅ", "ǆ"},
      {"Ⅻ", "ⅻ"},
      {"\xFF"
       "A",
       "\uFFFD"
       "a"},  // invalid bytes
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_case(text), lower) << text;
}

}  // namespace
}  // namespace trelvanix::windows_sources
