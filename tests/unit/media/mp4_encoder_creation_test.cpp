/*
 * Tests how an encoder is created: the chosen bitrate, the exact sequence of platform calls, the
 * file's name and number, and what is undone when a step fails. Most tests create an encoder
 * through the fixture, then compare the scripted platform's call log, its counts of open
 * apartments and startups, and the recordings folder. Tests that need a fresh log or several
 * threads give the encoder a platform of their own. File numbers come from a counter shared by the
 * whole process, so tests compare them with each other and not with fixed values.
 */
#include <fstream>
#include <thread>

#include "encoder_fixture.hpp"

namespace trelvanix::media_foundation {
namespace {

// Copies the log from the first line starting with `first` through the next line starting with
// `last`, both included. Without a match for `last` it runs to the end of the log, and without one
// for `first` it is empty.
std::vector<std::string> between(const std::vector<std::string>& log, const std::string& first,
                                 const std::string& last) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : log) {
    if (line.starts_with(first)) in = true;
    if (in) out.push_back(line);
    if (in && line.starts_with(last)) break;
  }
  return out;
}

// The frame rate is decided first: anything above 30 gets 18 Mbit/s, even 360 lines at 31 fps. At
// 30 fps the height picks the step, and the limits belong to the lower one: 720 gives 6 Mbit/s,
// 721 gives 10.
TEST(VideoBitrate, FollowsFrameRateThenHeight) {
  struct Case {
    uint32_t height, fps, bitrate;
  };
  const Case cases[] = {
      {720, 30, 6'000'000},   {360, 30, 6'000'000},   {721, 30, 10'000'000},
      {1080, 30, 10'000'000}, {1081, 30, 14'000'000}, {2160, 30, 14'000'000},
      {720, 60, 18'000'000},  {1080, 60, 18'000'000}, {360, 31, 18'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_bitrate(c.height, c.fps), c.bitrate) << c.height << "p" << c.fps;
  }
  // Durations are in units of 100 ns and rounded down: 10,000,000 / 30 = 333333.
  EXPECT_EQ(frame_duration(30), 333333);
  EXPECT_EQ(frame_duration(60), 166666);
}

TEST_F(EncoderTest, SetsUpTheWriterAndItsFourMediaTypes) {
  auto encoder = create(1280, 720, 30, true);
  ASSERT_TRUE(encoder) << encoder.error();
  const auto partial = encoder->partial_path().string();
  // The order matters as much as the values, since the whole list is compared. For each stream the
  // output type is built and added before the input type is set, and BeginWriting comes last. The
  // PCM numbers depend on each other: one channel of 16 bits is a block of 2 bytes, and 48000 * 2
  // = 96000 bytes per second.
  const std::vector<std::string> expected = {
      "CoInitializeEx",
      "MFStartup",
      "MFCreateAttributes 2",
      "SetUINT32 MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS 1",
      "SetUINT32 MF_LOW_LATENCY 1",
      "MFCreateSinkWriterFromURL " + partial,
      "MFCreateMediaType",
      "SetGUID MF_MT_MAJOR_TYPE MFMediaType_Video",
      "SetGUID MF_MT_SUBTYPE MFVideoFormat_H264",
      "SetUINT32 MF_MT_AVG_BITRATE 6000000",
      "SetUINT32 MF_MT_INTERLACE_MODE 2",
      "SetUINT64 MF_MT_FRAME_SIZE 1280 720",
      "SetUINT64 MF_MT_FRAME_RATE 30 1",
      "SetUINT64 MF_MT_PIXEL_ASPECT_RATIO 1 1",
      "AddStream 0",
      "MFCreateMediaType",
      "SetGUID MF_MT_MAJOR_TYPE MFMediaType_Video",
      "SetGUID MF_MT_SUBTYPE MFVideoFormat_RGB32",
      "SetUINT32 MF_MT_INTERLACE_MODE 2",
      "SetUINT64 MF_MT_FRAME_SIZE 1280 720",
      "SetUINT64 MF_MT_FRAME_RATE 30 1",
      "SetUINT64 MF_MT_PIXEL_ASPECT_RATIO 1 1",
      "SetInputMediaType 0",
      "MFCreateMediaType",
      "SetGUID MF_MT_MAJOR_TYPE MFMediaType_Audio",
      "SetGUID MF_MT_SUBTYPE MFAudioFormat_AAC",
      "SetUINT32 MF_MT_AUDIO_BITS_PER_SAMPLE 16",
      "SetUINT32 MF_MT_AUDIO_SAMPLES_PER_SECOND 48000",
      "SetUINT32 MF_MT_AUDIO_NUM_CHANNELS 1",
      "SetUINT32 MF_MT_AUDIO_AVG_BYTES_PER_SECOND 16000",
      "SetUINT32 MF_MT_AAC_PAYLOAD_TYPE 0",
      "SetUINT32 MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION 41",
      "AddStream 1",
      "MFCreateMediaType",
      "SetGUID MF_MT_MAJOR_TYPE MFMediaType_Audio",
      "SetGUID MF_MT_SUBTYPE MFAudioFormat_PCM",
      "SetUINT32 MF_MT_AUDIO_BITS_PER_SAMPLE 16",
      "SetUINT32 MF_MT_AUDIO_SAMPLES_PER_SECOND 48000",
      "SetUINT32 MF_MT_AUDIO_NUM_CHANNELS 1",
      "SetUINT32 MF_MT_AUDIO_BLOCK_ALIGNMENT 2",
      "SetUINT32 MF_MT_AUDIO_AVG_BYTES_PER_SECOND 96000",
      "SetInputMediaType 1",
      "BeginWriting",
  };
  EXPECT_EQ(between(media_.log(), "CoInitializeEx", "BeginWriting"), expected);
  // The file is already on disk under its partial name before any frame is written.
  EXPECT_TRUE(std::filesystem::exists(encoder->partial_path()));
  EXPECT_EQ(encoder->frames_written(), 0u);
  EXPECT_EQ(encoder->last_video_end(), 0);
  EXPECT_EQ(encoder->audio_samples_written(), 0u);
}

TEST_F(EncoderTest, WithoutAudioAddsOnlyTheVideoStream) {
  auto encoder = create(1920, 1080, 60, false);
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ(media_.count("AddStream"), 1);
  EXPECT_EQ(media_.count("SetUINT32 MF_MT_AVG_BITRATE 18000000"), 1);
  EXPECT_EQ(media_.count("SetGUID MF_MT_MAJOR_TYPE MFMediaType_Audio"), 0);
  EXPECT_FALSE(encoder->has_audio());
}

TEST_F(EncoderTest, RefusesOddOrEmptySizesBeforeAnyPlatformCall) {
  struct Size {
    uint32_t width, height;
  };
  // Each side is checked for zero and for being odd on its own; 1x1 is positive but still refused.
  for (auto [w, h] : {Size{0, 360}, Size{640, 0}, Size{641, 360}, Size{640, 361}, Size{1, 1}}) {
    auto encoder = create(w, h);
    ASSERT_FALSE(encoder) << w << "x" << h;
    EXPECT_EQ(encoder.error(), "O encoder H.264 exige dimensões positivas e pares.");
  }
  // An empty log shows that the sizes are checked even before CoInitializeEx, so a refusal has
  // nothing to undo.
  EXPECT_TRUE(media_.log().empty());
  auto smallest = create(2, 2);
  EXPECT_TRUE(smallest) << smallest.error();
}

// Every platform step of the creation, failing: the text, and what was given back.
TEST_F(EncoderTest, EachRefusedCreationStepIsReportedAndUndone) {
  const std::string refused =
      "O codificador de vídeo recusou a operação: Unspecified error (0x80004005)";
  const std::string no_object =
      "O codificador de vídeo recusou a operação: The call succeeded without returning an object. "
      "(0x80004003)";
  struct Case {
    std::string step;
    int nth;
    bool missing_object;
    std::string text;
  };
  // `nth` picks among repeated calls. With audio on, MFCreateMediaType runs four times: video
  // output, video input, audio output, audio input. So number 3 fails at the AAC type, and the
  // second MF_MT_FRAME_SIZE belongs to the video input type. `missing_object` scripts a call that
  // succeeds but returns no object, which is reported with its own text.
  const Case cases[] = {
      {"CoInitializeEx", 1, false, refused},
      {"MFStartup", 1, false, refused},
      {"MFCreateAttributes", 1, false, refused},
      {"MFCreateAttributes", 1, true, "O codificador de vídeo não criou os atributos do encoder."},
      {"SetUINT32 MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS", 1, false, refused},
      {"SetUINT32 MF_LOW_LATENCY", 1, false, refused},
      {"MFCreateSinkWriterFromURL", 1, false, refused},
      {"MFCreateSinkWriterFromURL", 1, true, no_object},
      {"MFCreateMediaType", 1, false, refused},
      {"MFCreateMediaType", 2, true, no_object},
      {"SetGUID MF_MT_SUBTYPE MFVideoFormat_H264", 1, false, refused},
      {"SetUINT32 MF_MT_AVG_BITRATE", 1, false, refused},
      {"SetUINT64 MF_MT_FRAME_SIZE", 2, false, refused},
      {"SetUINT64 MF_MT_PIXEL_ASPECT_RATIO", 1, false, refused},
      {"AddStream", 1, false, refused},
      {"SetInputMediaType 0", 1, false, refused},
      {"MFCreateMediaType", 3, false, refused},
      {"SetUINT32 MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION", 1, false, refused},
      {"AddStream", 2, false, refused},
      {"SetUINT32 MF_MT_AUDIO_BLOCK_ALIGNMENT", 1, false, refused},
      {"SetInputMediaType 1", 1, false, refused},
      {"BeginWriting", 1, false, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " #" + std::to_string(c.nth) + (c.missing_object ? " (no object)" : ""));
    // A new platform for each case keeps the log, the counts and the scripted failures of one case
    // out of the next.
    fakes::media::ScriptedMediaPlatform media;
    if (c.missing_object) {
      media.no_object(c.step, c.nth);
    } else {
      media.fail(c.step, c.nth);
    }
    auto env = environment();
    env.media = &media;
    auto encoder = create_mp4_encoder(640, 360, 30, "screen", true, env);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), c.text);
    // Both balances must return to zero whichever step failed: each successful start is matched by
    // one stop.
    EXPECT_EQ(media.apartments(), 0);
    EXPECT_EQ(media.startups(), 0);
    const auto log = media.log();
    if (c.step == "CoInitializeEx") {
      EXPECT_EQ(log.size(), 1u);  // nothing to give back
    } else if (c.step == "MFStartup") {
      // A refused MFStartup must not be paired with MFShutdown; only the apartment opened before
      // it is closed.
      EXPECT_EQ(log.back(), "CoUninitialize");
      EXPECT_EQ(media.count("MFShutdown"), 0);
    } else {
      // Objects first, then the platform, in this order.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2], "MFShutdown");
      EXPECT_EQ(log.back(), "CoUninitialize");
      // A refused call is logged too, so the count alone would also be 1 when the writer call
      // itself failed. Excluding that step leaves the cases where a writer really existed and has
      // to be released once.
      const bool writer_made =
          media.count("MFCreateSinkWriterFromURL") == 1 && c.step != "MFCreateSinkWriterFromURL";
      EXPECT_EQ(media.count("ReleaseSinkWriter"), writer_made ? 1 : 0);
    }
  }
}

// A start that fails must not leave a file the next start calls interrupted.
TEST_F(EncoderTest, AFailedCreationRemovesTheFileTheWriterMade) {
  // These three steps come after the writer was made, when its file may already exist.
  for (const char* step : {"BeginWriting", "AddStream", "SetInputMediaType"}) {
    SCOPED_TRACE(step);
    media_.fail(step);
    auto encoder = create();
    ASSERT_FALSE(encoder);
    // Shows that the writer had been asked for, so the empty folder is the result of a removal and
    // not of stopping early.
    ASSERT_EQ(media_.count("MFCreateSinkWriterFromURL") >= 1, true);
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
  }
}

TEST_F(EncoderTest, NamesTheFileWithLabelMillisecondsProcessAndCounter) {
  // The extra 999,999 ns must be dropped and not rounded up: the name carries 1712345678901, not
  // ...902.
  now_ = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'712'345'678'901'999'999));
  auto encoder = create(640, 360, 30, false, "encoder_test");
  ASSERT_TRUE(encoder) << encoder.error();
  // The counter is read back from the name, because its value depends on how many encoders this
  // process created before.
  const std::string stem = "Trelvanix_encoder_test_1712345678901_" + std::to_string(::getpid()) +
                           "_" + std::to_string(counter_of(encoder->partial_path()));
  EXPECT_EQ(encoder->partial_path(), folder() / (stem + ".partial.mp4"));
  EXPECT_EQ(encoder->final_path(), folder() / (stem + ".mp4"));
}

TEST_F(EncoderTest, CountsFilesAcrossLabelsAndFailedCreations) {
  auto first = create(640, 360, 30, false, "screen");
  ASSERT_TRUE(first);
  auto second = create(640, 360, 30, false, "encoder_test");
  ASSERT_TRUE(second);
  // The scripted failure hits the next call only. It happens after the number was taken, so the
  // files get n, n + 1, a gap at n + 2, and n + 3.
  media_.fail("MFCreateSinkWriterFromURL");
  EXPECT_FALSE(create());  // uses up a number
  auto fourth = create();
  ASSERT_TRUE(fourth);
  const uint64_t n = counter_of(first->partial_path());
  EXPECT_EQ(counter_of(second->partial_path()), n + 1);
  EXPECT_EQ(counter_of(fourth->partial_path()), n + 3);
}

TEST_F(EncoderTest, EncodersCreatedTogetherOnManyThreadsGetDistinctNumbers) {
  constexpr int kThreads = 8;
  std::vector<uint64_t> counters(kThreads);
  std::vector<std::thread> threads;
  auto env = environment();
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has its own platform and writes only its own slot of `counters`, so the test
    // needs no lock. What the threads share is the clock, which nobody changes meanwhile, and the
    // file counter under test.
    threads.emplace_back([&, i] {
      fakes::media::ScriptedMediaPlatform media;
      auto mine = env;
      mine.media = &media;
      auto encoder = create_mp4_encoder(64, 64, 30, "screen", false, mine);
      // UINT64_MAX marks a failed creation. Sorting moves it to the back, where the last check
      // finds it.
      counters[i] = encoder ? counter_of(encoder->partial_path()) : UINT64_MAX;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(counters.begin(), counters.end());
  // After sorting, equal numbers would be neighbours, so finding no equal pair means that all are
  // distinct.
  EXPECT_EQ(std::adjacent_find(counters.begin(), counters.end()), counters.end());
  EXPECT_NE(counters.back(), UINT64_MAX);
}

TEST_F(EncoderTest, WithoutAHomeFolderNothingIsCreated) {
  ::unsetenv("HOME");
  auto encoder = create();
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "Não foi possível localizar a pasta do usuário.");
  // COM was already initialised when the folder lookup failed, so it has to be closed again.
  EXPECT_EQ(media_.log().back(), "CoUninitialize");
  EXPECT_EQ(media_.count("MFCreateAttributes"), 0);
  EXPECT_EQ(media_.startups(), 0);
}

TEST_F(EncoderTest, AnUncreatableVideosFolderIsReported) {
  // A regular file named Videos makes creating the folder below it fail with error 20, whose text
  // must reach the caller.
  std::ofstream(home_ / "Videos") << "a file where the folder should be";
  auto encoder = create();
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(),
            "Não foi possível criar a pasta de vídeos: Not a directory (os error 20)");
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

// The clock is checked before a number is taken, unlike a writer failure, which uses one up. The
// encoders around the refused creation therefore get consecutive numbers.
TEST_F(EncoderTest, AClockBefore1970IsReportedAndUsesNoNumber) {
  auto before = create();
  ASSERT_TRUE(before);
  now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  auto refused = create();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "O relógio do sistema é inválido: o relógio marca 5000 ms antes de 1970-01-01 UTC");
  // One millisecond after the epoch is accepted and appears in the name as a plain 1, without
  // padding.
  now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1));
  auto after = create();
  ASSERT_TRUE(after);
  EXPECT_EQ(counter_of(after->partial_path()), counter_of(before->partial_path()) + 1);
  EXPECT_TRUE(after->partial_path().filename().string().starts_with("Trelvanix_screen_1_"));
}

}  // namespace
}  // namespace trelvanix::media_foundation
