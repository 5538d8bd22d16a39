/*
 * Tests how a recording ends: by finish_mp4_encoder, by destruction, or by being replaced through
 * a move. Each way finalises the writer, releases it and shuts the platform down, and the tests
 * then look at which file is left. A playable file gets its final name, an unusable one is
 * removed, and a complete one that cannot be renamed keeps its partial name. The last two tests
 * run the built-in test video through the same path.
 */
#include <fstream>
#include <sstream>

#include "encoder_fixture.hpp"

namespace trelvanix::media_foundation {
namespace {

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// proves that the file exists.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Limiting n to the log's size keeps the start iterator inside a short log.
std::vector<std::string> tail(const std::vector<std::string>& log, size_t n) {
  return std::vector<std::string>(log.end() - static_cast<ptrdiff_t>(std::min(n, log.size())),
                                  log.end());
}

TEST_F(EncoderTest, FinishCompletesRenamesAndSummarises) {
  auto encoder = create(640, 360, 30);
  ASSERT_TRUE(encoder);
  // The paths are copied first because finishing moves the encoder away.
  const auto partial = encoder->partial_path();
  const auto final_path = encoder->final_path();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->write_video_frame(frame(), i * 333333, 333333));
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->output_path, final_path.string());
  EXPECT_EQ(summary->frames_written, 3u);
  EXPECT_EQ(summary->width, 640u);
  EXPECT_EQ(summary->height, 360u);
  // The last frame ends at 3 * 333333 = 999999 units of 100 ns, or 99.9999 ms, which is rounded
  // down to 99.
  EXPECT_EQ(summary->duration_ms, 99u);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(contents(final_path), "fake mp4\nfinalized\n");
  // The writer must be released before the platform shuts down. Here the apartment closes before
  // MFShutdown, the reverse of the order after a failed creation.
  EXPECT_EQ(tail(media_.log(), 4), (std::vector<std::string>{"Finalize", "ReleaseSinkWriter",
                                                             "CoUninitialize", "MFShutdown"}));
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

TEST_F(EncoderTest, FinishReplacesAFileOfTheFinalName) {
  auto encoder = create();
  ASSERT_TRUE(encoder);
  // The encoder writes under its partial name, so an older file can already hold the final name;
  // the rename replaces it.
  std::ofstream(encoder->final_path()) << "older";
  const auto final_path = encoder->final_path();
  ASSERT_TRUE(finish_mp4_encoder(std::move(*encoder)));
  EXPECT_EQ(contents(final_path), "fake mp4\nfinalized\n");
}

// An explicit finish keeps even a recording without frames, while destroying such an encoder
// removes its file.
TEST_F(EncoderTest, FinishWithoutFramesStillFinalisesAndRenames) {
  auto encoder = create();
  ASSERT_TRUE(encoder);
  const auto final_path = encoder->final_path();
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->frames_written, 0u);
  EXPECT_EQ(summary->duration_ms, 0u);
  EXPECT_TRUE(std::filesystem::exists(final_path));
}

// A file that does not play is nothing to offer, nor to leave behind.
TEST_F(EncoderTest, ARefusedFinalizeThatKeptNothingRemovesTheFile) {
  auto encoder = create();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->write_video_frame(frame(), 0, 333333));
  const auto partial = encoder->partial_path();
  const auto final_path = encoder->final_path();
  // The platform's message and code are appended to the encoder's own text, with the code in eight
  // hex digits.
  media_.fail("Finalize", 1, {0xC00D4A44, "No samples were processed by the sink."});
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_FALSE(summary);
  EXPECT_EQ(
      summary.error(),
      "Não foi possível finalizar o MP4: No samples were processed by the sink. (0xC00D4A44)");
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(final_path));
  EXPECT_EQ(media_.count("Finalize"), 1);  // not tried again on destruction
  EXPECT_EQ(media_.count("ReleaseSinkWriter"), 1);
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

// A disk that filled up: the writer kept what reached the file whole. The
// failure is answered, and the file still gets its final name to be offered.
TEST_F(EncoderTest, AFailedFinalizeThatKeptTheFileGivesItTheFinalName) {
  // Both ways of ending must treat the file alike. Only an explicit finish can hand the error to a
  // caller; with destruction, the renamed file is the only trace.
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finish" : "destruction");
    media_.keep_after_failure(true);
    std::filesystem::path partial;
    std::filesystem::path final_path;
    {
      auto encoder = create();
      ASSERT_TRUE(encoder);
      ASSERT_TRUE(encoder->write_video_frame(frame(), 0, 333333));
      partial = encoder->partial_path();
      final_path = encoder->final_path();
      media_.fail("Finalize", 1, {0x80070070, "No space left on device"});
      if (finish) {
        auto summary = finish_mp4_encoder(std::move(*encoder));
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(),
                  "Não foi possível finalizar o MP4: No space left on device (0x80070070)");
      }
    }
    EXPECT_FALSE(std::filesystem::exists(partial));
    // The line "finalized" is absent because Finalize failed, yet the part written before it is
    // kept.
    EXPECT_EQ(contents(final_path), "fake mp4\n");
    std::filesystem::remove(final_path);
  }
}

TEST_F(EncoderTest, ARefusedRenameIsReportedAndTheCompleteFileStays) {
  auto encoder = create();
  ASSERT_TRUE(encoder);
  const auto partial = encoder->partial_path();
  // A folder in the way of the final name.
  std::filesystem::create_directories(encoder->final_path() / "inside");
  // Renaming a file onto a folder fails with error 21. Finalize had already succeeded by then, so
  // the partial file is complete and must not be deleted.
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_FALSE(summary);
  EXPECT_EQ(
      summary.error(),
      "O MP4 foi finalizado, mas não pôde receber o nome final: Is a directory (os error 21)");
  EXPECT_EQ(contents(partial), "fake mp4\nfinalized\n");
  EXPECT_EQ(media_.startups(), 0);
}

TEST_F(EncoderTest, DestructionFinishesAFileThatHasFrames) {
  // Declared outside the block so that the path can still be checked after the encoder is
  // destroyed.
  std::filesystem::path final_path;
  {
    auto encoder = create();
    ASSERT_TRUE(encoder);
    final_path = encoder->final_path();
    ASSERT_TRUE(encoder->write_video_frame(frame(), 0, 333333));
  }
  EXPECT_EQ(contents(final_path), "fake mp4\nfinalized\n");
  EXPECT_EQ(tail(media_.log(), 4), (std::vector<std::string>{"Finalize", "ReleaseSinkWriter",
                                                             "CoUninitialize", "MFShutdown"}));
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

// Only a recording that wrote a frame leaves a file; a killed one leaves its
// ".partial.mp4", a failed start nothing.
TEST_F(EncoderTest, DestructionWithoutFramesRemovesItsFile) {
  // The folder must end up empty whether Finalize is set to succeed or to fail, so the clean-up
  // cannot depend on its result.
  for (bool refuse_finalize : {false, true}) {
    SCOPED_TRACE(refuse_finalize);
    {
      auto encoder = create();
      ASSERT_TRUE(encoder);
      if (refuse_finalize) media_.fail("Finalize");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    EXPECT_EQ(media_.apartments(), 0);
  }
}

TEST_F(EncoderTest, DestructionIgnoresARefusedFinalize) {
  std::filesystem::path partial;
  {
    auto encoder = create();
    ASSERT_TRUE(encoder);
    partial = encoder->partial_path();
    ASSERT_TRUE(encoder->write_video_frame(frame(), 0, 333333));
    // Keeping after a failure is not switched on here, so the file goes although a frame was
    // written. With no caller to receive the error, destruction must simply complete.
    media_.fail("Finalize");
  }
  // Nothing of it plays: no file left behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

TEST_F(EncoderTest, MovingAnEncoderMovesTheFileWithIt) {
  std::filesystem::path final_path;
  {
    auto created = create();
    ASSERT_TRUE(created);
    // From here `created` is an empty shell: its destruction must not finalise the file or close
    // the platform a second time.
    Mp4Encoder moved = std::move(*created);
    final_path = moved.final_path();
    ASSERT_TRUE(moved.write_video_frame(frame(), 0, 333333));
    // The temporary dies at the end of this statement, while the file it made must live on in
    // `target`.
    Mp4Encoder target = std::move(*create());
    target = std::move(moved);  // the target's own file is finished first
    // One call, for the file `target` held before, although it had no frames. The recording moved
    // in is still open.
    EXPECT_EQ(media_.count("Finalize"), 1);
    EXPECT_EQ(target.frames_written(), 1u);
  }
  // The second call comes from `target` alone; the two moved-from encoders add none.
  EXPECT_EQ(media_.count("Finalize"), 2);
  EXPECT_TRUE(std::filesystem::exists(final_path));
  EXPECT_EQ(media_.apartments(), 0);
  EXPECT_EQ(media_.startups(), 0);
}

TEST_F(EncoderTest, TheTestVideoWritesNinetyFramesOfItsPattern) {
  auto summary = write_encoder_test_video(environment());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->frames_written, 90u);
  EXPECT_EQ(summary->width, 640u);
  EXPECT_EQ(summary->height, 360u);
  // 90 * 333333 = 29,999,970 units of 100 ns, or 2999.997 ms, rounded down to 2999.
  EXPECT_EQ(summary->duration_ms, 2999u);
  EXPECT_TRUE(summary->output_path.find("/Trelvanix_encoder_test_") != std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(summary->output_path));
  EXPECT_EQ(media_.count("SetGUID MF_MT_MAJOR_TYPE MFMediaType_Audio"), 0);
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 90u);
  for (uint32_t i = 0; i < 90; ++i) {
    EXPECT_EQ(samples[i].time, static_cast<int64_t>(i) * 333333);
    EXPECT_EQ(samples[i].duration, 333333);
  }
  // Frame i, row j (0 first in the buffer), column k: B, G, R, A.
  for (auto [i, j, k] :
       {std::tuple{0u, 0u, 0u}, {5u, 7u, 11u}, {89u, 359u, 639u}, {40u, 200u, 300u}}) {
    const auto& px = samples[i].bytes;
    const size_t at = (static_cast<size_t>(j) * 640 + k) * 4;
    EXPECT_EQ(px[at + 0], (k + 3 * i) % 256);
    EXPECT_EQ(px[at + 1], (2 * (i + j)) % 256);
    EXPECT_EQ(px[at + 2], (4 * i + j / 2 + k / 3) % 256);
    EXPECT_EQ(px[at + 3], 255);
  }
}

TEST_F(EncoderTest, TheTestVideoStopsAtARefusedFrameAndStillFinishesTheFile) {
  // Ten frames are accepted and the eleventh is refused. The caller gets the error, but the ten
  // good frames are still finished into a file with its final name.
  media_.fail("WriteSample", 11);
  auto summary = write_encoder_test_video(environment());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(),
            "O codificador de vídeo recusou a operação: Unspecified error (0x80004005)");
  EXPECT_EQ(media_.samples().size(), 10u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  // A partial name also ends in ".mp4", so the second condition is needed to tell them apart.
  EXPECT_TRUE(names[0].ends_with(".mp4") && !names[0].ends_with(".partial.mp4")) << names[0];
  EXPECT_EQ(media_.startups(), 0);
}

}  // namespace
}  // namespace trelvanix::media_foundation
