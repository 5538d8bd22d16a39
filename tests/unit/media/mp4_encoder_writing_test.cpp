/*
 * Checks the encoder's write path against a media platform that logs its calls and keeps the
 * samples it is handed. A test usually creates an encoder through the fixture, writes frames,
 * pictures or PCM, then compares the kept samples and the encoder's counters with bytes and times
 * worked out by hand. Times are in units of 100 ns, and a frame is width × height × 4 bytes. Video
 * starts are pushed forward to the end of the previous frame, while sound starts come from the
 * count of samples written. A refused write must leave samples and counters as they were. Encoders
 * made by one test share the platform, so their samples follow one another in one list.
 */
#include "encoder_fixture.hpp"

namespace trelvanix::media_foundation {
namespace {

// The whole text expected when a platform step fails with the general error code; the video and
// the sound tests both compare against it.
const std::string kRefused =
    "O codificador de vídeo recusou a operação: Unspecified error (0x80004005)";

// The frame is 4 × 2 × 4 = 32 bytes. Its values run 0, 5, ... 155 without wrapping, so each byte
// is unique and a shifted or swapped one shows.
TEST_F(EncoderTest, HandsTheFrameOverAsOneSampleOfItsExactBytes) {
  auto encoder = create(4, 2);
  ASSERT_TRUE(encoder);
  std::vector<uint8_t> frame(32);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 5);
  ASSERT_TRUE(encoder->write_video_frame(frame, 0, 333333));
  frame.assign(frame.size(), 0);  // the caller's buffer is free again at once
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].stream, 0u);
  EXPECT_EQ(samples[0].time, 0);
  EXPECT_EQ(samples[0].duration, 333333);
  ASSERT_EQ(samples[0].bytes.size(), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(samples[0].bytes[i], static_cast<uint8_t>(i * 5));
  const auto log = media_.log();
  // One frame takes nine platform calls; what comes before them in the log belongs to the creation
  // of the encoder.
  const std::vector<std::string> tail(log.end() - 9, log.end());
  // The order is part of the check: the bytes are in and the buffer unlocked before its length is
  // set, and the sample has its time and duration before it is written. The last 0 is the video
  // stream's number.
  EXPECT_EQ(tail, (std::vector<std::string>{"MFCreateMemoryBuffer 32", "Lock", "Unlock",
                                            "SetCurrentLength 32", "MFCreateSample", "AddBuffer",
                                            "SetSampleTime 0", "SetSampleDuration 333333",
                                            "WriteSample 0"}));
}

// 640 × 360 × 4 is 921600: the lengths tried are one byte less, one byte more and none at all.
TEST_F(EncoderTest, RefusesAFrameOfTheWrongLengthWithBothLengths) {
  auto encoder = create(640, 360);
  ASSERT_TRUE(encoder);
  for (size_t length : {921599u, 921601u, 0u}) {
    std::vector<uint8_t> frame(length);
    auto written = encoder->write_video_frame(frame, 0, 333333);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Frame BGRA inválido: recebido " + std::to_string(length) +
                                   " bytes, esperado 921600.");
  }
  // The length is refused before it costs anything: no sample reached the platform and no frame
  // was counted.
  EXPECT_EQ(encoder->frames_written(), 0u);
  EXPECT_TRUE(media_.samples().empty());
}

// A picture handed on where it lies (top row first, rows apart, or bottom
// first) reaches a platform that cannot read it in place as the packed
// frame, bottom row first; a size other than the encoder's is refused with
// its length.
TEST_F(EncoderTest, PicturesAtTheirPitchArriveAsThePackedFrame) {
  auto encoder = create(4, 2);
  ASSERT_TRUE(encoder);
  // Rows of 16 bytes, 8 apart past them: top row 1..16, bottom row 101..116.
  std::vector<uint8_t> rows(2 * 24, 0xEE);
  // The gaps keep 0xEE (238), a value neither row uses, so a gap byte taken for a pixel would show
  // in the comparison.
  for (int i = 0; i < 16; ++i) {
    rows[i] = static_cast<uint8_t>(1 + i);
    rows[24 + i] = static_cast<uint8_t>(101 + i);
  }
  std::vector<uint8_t> packed(32);
  for (int i = 0; i < 16; ++i) {
    packed[i] = static_cast<uint8_t>(101 + i);
    packed[16 + i] = static_cast<uint8_t>(1 + i);
  }
  const VideoPicture top_first{rows.data(), 24, 4, 2};
  // Starts at the second row in memory and steps back 24 bytes, so here 101..116 is the top row
  // and 1..16 the bottom one.
  const VideoPicture bottom_first{rows.data() + 24, -24, 4, 2};
  ASSERT_TRUE(encoder->write_video_picture(top_first, 0, 333333));
  ASSERT_TRUE(encoder->write_video_picture(bottom_first, 0, 333333));
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].bytes, packed);
  // The second picture is the first upside down, so its packed frame has the two 16-byte rows
  // exchanged.
  std::vector<uint8_t> turned(packed.begin() + 16, packed.end());
  turned.insert(turned.end(), packed.begin(), packed.begin() + 16);
  EXPECT_EQ(samples[1].bytes, turned);
  EXPECT_EQ(samples[1].time, 333333);  // clamped to the end of the first
  EXPECT_EQ(encoder->frames_written(), 2u);

  // One row of four pixels is 16 bytes, half of what the encoder expects.
  auto wrong = encoder->write_video_picture(VideoPicture{rows.data(), 24, 4, 1}, 0, 333333);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Frame BGRA inválido: recebido 16 bytes, esperado 32.");
  // 2 × 4 pixels are also 32 bytes, so the message names the same number twice: the shape is
  // compared, not just the length. The refusal has to come before any read, as the buffer holds
  // two rows and this picture claims four.
  auto other_shape = encoder->write_video_picture(VideoPicture{rows.data(), 24, 2, 4}, 0, 333333);
  ASSERT_FALSE(other_shape);
  EXPECT_EQ(other_shape.error(), "Frame BGRA inválido: recebido 32 bytes, esperado 32.");
  EXPECT_EQ(encoder->frames_written(), 2u);
}

// Patches over a picture reach a platform that cannot read them in place
// pasted into the packed frame, in their order; a patch that is odd or not
// inside is refused before anything is written.
TEST_F(EncoderTest, PatchesArePastedIntoThePackedFrame) {
  auto encoder = create(4, 4);
  ASSERT_TRUE(encoder);
  // Top row first, 8 bytes apart past each row: byte i of row y is 16 y + i.
  std::vector<uint8_t> rows(4 * 24, 0xEE);
  for (int y = 0; y < 4; ++y) {
    for (int i = 0; i < 16; ++i) rows[y * 24 + i] = static_cast<uint8_t>(16 * y + i);
  }
  // The right half, then the lower half bottom row first and over it.
  std::vector<uint8_t> right(32), lower(32);
  // The picture uses 0..63, the right patch 100..131 and the lower one 200..231, so each byte in
  // the result tells where it came from.
  for (int i = 0; i < 32; ++i) {
    right[i] = static_cast<uint8_t>(100 + i);
    lower[i] = static_cast<uint8_t>(200 + i);
  }
  const platform::media::Scanlines right_rows{reinterpret_cast<const std::byte*>(right.data()), 8};
  // The first row given is the second in memory, bytes 216..231, and the pitch of -16 leads back
  // to 200..215 for the row below it.
  const platform::media::Scanlines lower_rows{reinterpret_cast<const std::byte*>(lower.data() + 16),
                                              -16};
  // Both patches cover the pixels at x 2..3, y 2..3. The lower half comes later in the list, so
  // its pixels must win there.
  const platform::media::PicturePatch patches[] = {{2, 0, 2, 4, right_rows},
                                                   {0, 2, 4, 2, lower_rows}};
  VideoPicture picture{rows.data(), 24, 4, 4};
  picture.patches = patches;
  ASSERT_TRUE(encoder->write_video_picture(picture, 0, 333333));
  // Packed rows, bottom first: the picture's, under the patches' pixels.
  auto pixel = [&](int x, int y) -> const uint8_t* {
    // Asked in reverse order of pasting, so that the last patch wins where the two overlap. For y
    // = 2 this gives byte 16 of the lower patch, for y = 3 byte 0, as its rows are stored bottom
    // first.
    if (y >= 2) return lower.data() + (3 - y) * 16 + x * 4;
    if (x >= 2) return right.data() + y * 8 + (x - 2) * 4;
    return rows.data() + y * 24 + x * 4;
  };
  std::vector<uint8_t> expected;
  for (int y = 3; y >= 0; --y) {
    for (int x = 0; x < 4; ++x) expected.insert(expected.end(), pixel(x, y), pixel(x, y) + 4);
  }
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bytes, expected);

  // The first patch has an odd x. The second is even but starts at y = 4, just past the last row
  // of a picture four rows high.
  const std::pair<platform::media::PicturePatch, std::string> refused[] = {
      {{1, 0, 2, 2, right_rows},
       "Retalho BGRA inválido: The patch's place and size are not even: 2 x 2 at (1, 0). "
       "(0x80070057)"},
      {{2, 4, 2, 2, right_rows},
       "Retalho BGRA inválido: The patch does not lie inside the picture: 2 x 2 at (2, 4) on 4 x "
       "4. (0x80070057)"},
  };
  for (const auto& [patch, text] : refused) {
    // Replaces the two valid patches with the single bad one; the span only points at it, which is
    // enough as the array outlives the write.
    picture.patches = std::span(&patch, 1);
    auto written = encoder->write_video_picture(picture, 333333, 333333);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), text);
  }
  EXPECT_EQ(media_.samples().size(), 1u);
  EXPECT_EQ(encoder->frames_written(), 1u);
}

// A writer that keeps no picture gets an unchanged frame as a sample of its
// own, with the same steps and counts as any frame.
TEST_F(EncoderTest, AnUnchangedFrameIsWrittenInFullWhereTheWriterKeepsNoPicture) {
  auto encoder = create(4, 2);
  ASSERT_TRUE(encoder);
  std::vector<uint8_t> frame(32, 7);
  ASSERT_TRUE(encoder->write_video_frame(frame, 0, 333333));
  ASSERT_TRUE(encoder->write_video_frame(frame, 0, 333333, true));
  // Starts at the second row and steps back, so packing it bottom row first gives the bytes of the
  // frame in their stored order.
  const VideoPicture picture{frame.data() + 16, -16, 4, 2};
  ASSERT_TRUE(encoder->write_video_picture(picture, 0, 333333, true));
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].bytes, frame);
  EXPECT_EQ(samples[2].bytes, frame);
  // All three writes asked for time 0: they land at 0, 333333 and 666666, and the last one ends at
  // 999999.
  EXPECT_EQ(samples[2].time, 666666);
  EXPECT_EQ(encoder->frames_written(), 3u);
  EXPECT_EQ(encoder->last_video_end(), 999999);
}

// A start is the later of the time asked for and the end of the previous frame: 100000 becomes
// 666666, while 20000000 is past the end and stays, leaving a gap.
TEST_F(EncoderTest, ClampsEarlyTimesToTheEndOfThePreviousFrameAndKeepsGaps) {
  auto encoder = create(2, 2);
  ASSERT_TRUE(encoder);
  const auto f = frame(2, 2);
  ASSERT_TRUE(encoder->write_video_frame(f, 0, 333333));
  ASSERT_TRUE(encoder->write_video_frame(f, 0, 333333));         // same time: after the first
  ASSERT_TRUE(encoder->write_video_frame(f, 100000, 333333));    // earlier than the end
  ASSERT_TRUE(encoder->write_video_frame(f, 20000000, 333333));  // a gap
  const auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].time, 0);
  EXPECT_EQ(samples[1].time, 333333);
  EXPECT_EQ(samples[2].time, 666666);
  EXPECT_EQ(samples[3].time, 20000000);
  EXPECT_EQ(encoder->frames_written(), 4u);
  EXPECT_EQ(encoder->last_video_end(), 20333333);
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_TRUE(summary) << summary.error();
  // The end of the video, not 4 × 333333.
  EXPECT_EQ(summary->duration_ms, 2033u);
}

// The time comes as seconds and nanoseconds. 1 s and 500000099 ns make 15000000 units, the last 99
// ns being cut off. The duration is 10^7 divided by the frame rate, also cut: 333333 at 30 and
// 166666 at 60.
TEST_F(EncoderTest, ElapsedTimeBecomesHundredNanosecondUnitsAndOneFrameDuration) {
  auto at30 = create(2, 2, 30);
  ASSERT_TRUE(at30);
  ASSERT_TRUE(at30->write_video_frame_at(frame(2, 2), 1, 500'000'099));
  EXPECT_EQ(media_.samples().back().time, 15000000);
  EXPECT_EQ(media_.samples().back().duration, 333333);
  EXPECT_EQ(at30->last_video_end(), 15333333);

  auto at60 = create(2, 2, 60);
  ASSERT_TRUE(at60);
  ASSERT_TRUE(at60->write_video_frame_at(frame(2, 2), 0, 16'666'700));
  EXPECT_EQ(media_.samples().back().time, 166667);
  EXPECT_EQ(media_.samples().back().duration, 166666);
}

// The first frame starts 10 units below the largest int64_t, so adding its duration would
// overflow; the end must stop at the maximum. The second asks for more seconds than the type can
// hold in these units, and must start at that maximum too.
TEST_F(EncoderTest, EndTimesSaturateInsteadOfWrapping) {
  auto encoder = create(2, 2);
  ASSERT_TRUE(encoder);
  const int64_t late = std::numeric_limits<int64_t>::max() - 10;
  ASSERT_TRUE(encoder->write_video_frame(frame(2, 2), late, 333333));
  EXPECT_EQ(encoder->last_video_end(), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(encoder->write_video_frame_at(frame(2, 2), UINT64_MAX, 999'999'999));
  EXPECT_EQ(media_.samples().back().time, std::numeric_limits<int64_t>::max());
}

// Any refused step of one sample: the write fails with the common text and the
// encoder stays as it was, ready for the next frame.
TEST_F(EncoderTest, ARefusedSampleStepLeavesTheEncoderUnchangedAndUsable) {
  struct Case {
    std::string step;
    // The step yields no object instead of failing with an error code.
    bool missing_object;
  };
  const Case cases[] = {
      {"MFCreateMemoryBuffer", false},
      {"MFCreateMemoryBuffer", true},
      {"Lock", false},
      {"Unlock", false},
      {"SetCurrentLength", false},
      {"MFCreateSample", false},
      {"MFCreateSample", true},
      {"AddBuffer", false},
      {"SetSampleTime", false},
      {"SetSampleDuration", false},
      {"WriteSample", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.missing_object ? " (no object)" : ""));
    // Each case has a platform of its own, so neither a scripted fault nor a sample carries over
    // to the next.
    fakes::media::ScriptedMediaPlatform media;
    auto env = environment();
    env.media = &media;
    auto encoder = create_mp4_encoder(2, 2, 30, "screen", false, env);
    ASSERT_TRUE(encoder);
    // One good frame first, so that the state to be kept is a count of 1 and an end of 333333
    // rather than zeros.
    ASSERT_TRUE(encoder->write_video_frame(frame(2, 2), 0, 333333));
    if (c.missing_object) {
      media.no_object(c.step);
    } else {
      media.fail(c.step);
    }
    auto refused = encoder->write_video_frame(frame(2, 2), 5000000, 333333);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("O codificador de vídeo recusou a operação: "))
        << refused.error();
    // Without an object there is no scripted error code to report, so only the common beginning of
    // the text is checked for those cases.
    if (!c.missing_object) {
      EXPECT_EQ(refused.error(), kRefused);
    }
    EXPECT_EQ(encoder->frames_written(), 1u);
    EXPECT_EQ(encoder->last_video_end(), 333333);
    // Proves that the refused frame moved nothing: had its end of 5333333 been kept, this frame
    // would be pushed there instead of starting at 666666 and ending at 999999.
    ASSERT_TRUE(encoder->write_video_frame(frame(2, 2), 666666, 333333));
    EXPECT_EQ(encoder->frames_written(), 2u);
    EXPECT_EQ(encoder->last_video_end(), 999999);
  }
}

// Sound is 16-bit mono at 48 kHz: 960 bytes are 480 samples, or 10 ms, which is 100000 units. The
// counter counts samples, so two packets make 960.
TEST_F(EncoderTest, AudioTimesFollowTheSamplesWritten) {
  auto encoder = create(2, 2, 30, true);
  ASSERT_TRUE(encoder);
  std::vector<uint8_t> ten_ms(960);
  ASSERT_TRUE(encoder->write_audio_pcm(ten_ms));
  ASSERT_TRUE(encoder->write_audio_pcm(ten_ms));
  auto samples = media_.samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].stream, 1u);
  EXPECT_EQ(samples[0].time, 0);
  EXPECT_EQ(samples[0].duration, 100000);
  EXPECT_EQ(samples[1].time, 100000);
  EXPECT_EQ(encoder->audio_samples_written(), 960u);

  // Times come from the total count, not from adding truncated durations:
  // three single samples last 208 each, yet the fourth starts at 3 × 10^7 / 48000.
  auto fresh = create(2, 2, 30, true);
  ASSERT_TRUE(fresh);
  std::vector<uint8_t> one(2);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fresh->write_audio_pcm(one));
  samples = media_.samples();
  // The first two entries are still those of the first encoder, so the new one's samples start at
  // index 2.
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples[2].time, 0);
  EXPECT_EQ(samples[2].duration, 208);
  EXPECT_EQ(samples[3].time, 208);
  EXPECT_EQ(samples[4].time, 416);
  // 3 × 10^7 / 48000 is exactly 625, where three durations of 208 would add up to 624.
  EXPECT_EQ(samples[5].time, 625);
}

// The picture starts at 5 s, yet the sound written after it still starts at 0: the two streams
// keep separate clocks.
TEST_F(EncoderTest, AudioTimesDoNotDependOnTheVideo) {
  auto encoder = create(2, 2, 30, true);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->write_video_frame(frame(2, 2), 50'000'000, 333333));
  ASSERT_TRUE(encoder->write_audio_pcm(std::vector<uint8_t>(96000 * 3)));  // 3 s of audio
  EXPECT_EQ(media_.samples().back().time, 0);
  EXPECT_EQ(media_.samples().back().duration, 30'000'000);
  auto summary = finish_mp4_encoder(std::move(*encoder));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->duration_ms, 5033u);  // the video's end, not the audio's
}

TEST_F(EncoderTest, EmptyOddAndUnwantedAudio) {
  auto encoder = create(2, 2, 30, true);
  ASSERT_TRUE(encoder);
  // The number of platform calls so far, to show that an empty packet succeeds without making a
  // single one.
  const size_t calls = media_.log().size();
  EXPECT_TRUE(encoder->write_audio_pcm({}));
  EXPECT_EQ(media_.log().size(), calls);  // nothing happened
  auto odd = encoder->write_audio_pcm(std::vector<uint8_t>(3));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "O pacote PCM contém uma amostra incompleta.");
  EXPECT_EQ(encoder->audio_samples_written(), 0u);

  // Naming the stream as well makes only a sound write fail, after all the steps that build its
  // sample.
  media_.fail("WriteSample 1");
  auto refused = encoder->write_audio_pcm(std::vector<uint8_t>(960));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  EXPECT_EQ(encoder->audio_samples_written(), 0u);
  ASSERT_TRUE(encoder->write_audio_pcm(std::vector<uint8_t>(960)));
  // The refused packet did not advance the sound's clock, so the same packet tried again starts at
  // 0.
  EXPECT_EQ(media_.samples().back().time, 0);

  auto silent = create(2, 2, 30, false);
  ASSERT_TRUE(silent);
  auto unwanted = silent->write_audio_pcm(std::vector<uint8_t>(960));
  ASSERT_FALSE(unwanted);
  EXPECT_EQ(unwanted.error(), "A faixa de microfone não foi habilitada.");
  // Sound refused for want of a track does not stop the video.
  ASSERT_TRUE(silent->write_video_frame(frame(2, 2), 0, 333333));
  EXPECT_EQ(silent->frames_written(), 1u);
}

// Also fixes the order of the checks, which decides the message when several apply: a wrong length
// or half a sample is reported before the finished state, and an empty sound packet succeeds even
// now.
TEST_F(EncoderTest, AFinishedEncoderRefusesEveryWrite) {
  auto encoder = create(2, 2, 30, true);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(finish_mp4_encoder(std::move(*encoder)));
  Mp4Encoder& finished = *encoder;  // moved from: counts as finished
  auto video = finished.write_video_frame(frame(2, 2), 0, 333333);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error(), "O encoder já foi finalizado.");
  // The length is checked first.
  auto wrong = finished.write_video_frame(frame(4, 2), 0, 333333);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Frame BGRA inválido: recebido 32 bytes, esperado 16.");
  EXPECT_TRUE(finished.write_audio_pcm({}));
  auto odd = finished.write_audio_pcm(std::vector<uint8_t>(1));
  EXPECT_EQ(odd.error(), "O pacote PCM contém uma amostra incompleta.");
  auto audio = finished.write_audio_pcm(std::vector<uint8_t>(2));
  EXPECT_EQ(audio.error(), "O encoder já foi finalizado.");
  // Finishing a second time is an error like any other write, not a silent success.
  auto again = finish_mp4_encoder(std::move(finished));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "O encoder já foi finalizado.");
}

}  // namespace
}  // namespace trelvanix::media_foundation
