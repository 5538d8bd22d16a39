/*
 * Gives encoder tests a temporary home folder, a scripted media platform and a clock that a test
 * can set. SetUp points the environment at the new folder, create() builds encoders from
 * environment(), and TearDown restores the variables and deletes the folder.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/media/scripted_media_platform.hpp"
#include "media_foundation/mp4_encoder.hpp"

namespace trelvanix::media_foundation {

// An encoder on the scripted platform, with a home folder of its own.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"}) {
      // An unset variable is kept as nullopt, so TearDown can unset it again instead of leaving it
      // empty.
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trelvanix-media-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp replaces the X's inside the string itself, so the path is only valid after the call.
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_VIDEOS_DIR");
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  EncoderEnvironment environment() {
    EncoderEnvironment e;
    e.media = &media_;
    // Reads now_ at each call, so a test can change the time after building the environment; the
    // fixture must outlive it.
    e.clock = [this] { return now_; };
    return e;
  }

  std::expected<Mp4Encoder, std::string> create(uint32_t width = 640, uint32_t height = 360,
                                                uint32_t fps = 30, bool audio = false,
                                                std::string_view label = "screen") {
    return create_mp4_encoder(width, height, fps, label, audio, environment());
  }

  std::filesystem::path folder() const { return home_ / "Videos" / "Trelvanix"; }

  static std::vector<uint8_t> frame(uint32_t width = 640, uint32_t height = 360, uint8_t fill = 7) {
    // Widening first keeps the product out of 32 bits; the default size gives 640 * 360 * 4 =
    // 921600 bytes.
    return std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, fill);
  }

  // The counter at the end of a recording file's stem.
  static uint64_t counter_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // Cutting at the first dot handles both endings: "a_5_12.partial.mp4" and "a_5_12.mp4" both
    // give 12.
    name = name.substr(0, name.find('.'));
    return std::stoull(name.substr(name.rfind('_') + 1));
  }

  fakes::media::ScriptedMediaPlatform media_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  std::filesystem::path home_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace trelvanix::media_foundation
