/*
 * Packs data with the test encoder and checks that unpacking gives it back unchanged, and that
 * damaged input gives no value instead of partial data.
 */
#include "app_config/brotli.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compress.hpp"

namespace {

using trelvanix::app_config::brotli_decompress;

TEST(Brotli, UnpacksSmallEmptyAndLargeFiles) {
  // The fixed seed gives the same noise on each run. Random bytes hardly shrink, so this is the
  // case of a large packed input.
  std::mt19937 random(7);
  std::string noise(3 * 1024 * 1024, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  // Text that packs to a tiny fraction: the buffer has to grow many times.
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += "export function invoke(cmd, args) {}\n";
  for (const std::string& file : {std::string(), std::string("<!doctype html>"), noise, text}) {
    auto bytes = brotli_decompress(trelvanix::test::brotli(file));
    ASSERT_TRUE(bytes.has_value()) << file.size();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file);
  }
}

TEST(Brotli, BrokenStreamsGiveNothing) {
  std::string packed = trelvanix::test::brotli(std::string(10000, 'a') + "tail");
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)));  // cut short
  EXPECT_FALSE(brotli_decompress(packed + "extra"));                     // bytes after the end
  EXPECT_FALSE(brotli_decompress("not brotli at all, just text"));
  // Even an empty file packs to at least one byte, so empty input is a broken stream.
  EXPECT_FALSE(brotli_decompress(""));
}

}  // namespace
