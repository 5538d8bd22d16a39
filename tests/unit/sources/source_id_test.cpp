/*
 * Covers how native handles become text ids and how such an id is looked up again in a source
 * list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "windows_sources/source_id.hpp"

namespace trelvanix::windows_sources {
namespace {

TEST(SourceId, HandleInSignedDecimal) {
  EXPECT_EQ(window_source_id(458), "window:458");
  EXPECT_EQ(window_source_id(-16), "window:-16");
  EXPECT_EQ(monitor_source_id(65537), "monitor:65537");
  // The minimum has no positive counterpart in int64_t, so negating it before printing the digits
  // would overflow.
  EXPECT_EQ(monitor_source_id(std::numeric_limits<int64_t>::min()), "monitor:-9223372036854775808");
}

TEST(SourceId, FindMatchesTheWholeTextOnly) {
  auto entry = [](std::string id, std::string name) {
    return CaptureSourceEntry{
        .id = std::move(id), .kind = SourceKind::kMonitor, .name = std::move(name)};
  };
  const std::vector<CaptureSourceEntry> list = {
      entry("monitor:65537", "a"), entry("monitor:-16", "b"), entry("monitor:65537", "c")};

  auto found = find_source_by_id(list, "monitor:65537");
  ASSERT_TRUE(found.has_value());
  // Two entries share this id; the first in list order wins.
  EXPECT_EQ(found->name, "a");
  found = find_source_by_id(list, "monitor:-16");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "b");
  // The zero-padded and plus-signed ids name the same number as a listed handle, so they would
  // match if ids were parsed instead of compared as text.
  for (const char* id : {"monitor:065537", "monitor:+65537", "window:65537", "Monitor:65537",
                         "monitor:6553", "monitor:65537 ", "monitor:16", ""}) {
    EXPECT_FALSE(find_source_by_id(list, id).has_value()) << id;
  }
}

}  // namespace
}  // namespace trelvanix::windows_sources
