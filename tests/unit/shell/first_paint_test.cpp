#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/shell/first_paint.hpp"

namespace {

using trelvanix::platform::shell::opaque_background;

// What the window takes from a page's report or from a remembered file: an
// opaque colour only, so that a transparent body or a damaged file never
// paints the window black or breaks the start.
TEST(FirstPaint, OnlyAnOpaqueColourIsTakenAndRemembered) {
  const struct {
    std::string reported;
    std::optional<std::string> taken;
  } cases[] = {
      {"rgb(7, 16, 25)", "rgb(7,16,25)"}, {"rgb(238,243,246)", "rgb(238,243,246)"},
      {"#eef3f6", "rgb(238,243,246)"},    {"rgba(7, 16, 25, 1)", "rgb(7,16,25)"},
      {"rgba(0, 0, 0, 0)", std::nullopt}, {"rgba(7, 16, 25, 0.5)", std::nullopt},
      {"transparent", std::nullopt},      {"", std::nullopt},
      {"rgb(7, 16", std::nullopt},        {"\x01\xff garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opaque_background(c.reported), c.taken) << c.reported;
  }
  // What is remembered reads back as itself.
  EXPECT_EQ(opaque_background(*opaque_background("#071019")), "rgb(7,16,25)");
}

}  // namespace
