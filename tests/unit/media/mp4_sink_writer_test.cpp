// The system's media platform itself (FFmpeg; no display needed).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/encoder_delay.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"
#include "platform/media/mp4_sink_writer.hpp"
#include "yuv_pictures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace trelvanix::platform::media {
namespace {

namespace fs = std::filesystem;

class SinkWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trelvanix-sink-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(media_.startup());
  }
  void TearDown() override {
    (void)media_.shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<MediaType> type(std::initializer_list<std::pair<AttributeKey, Guid>> guids,
                                  std::initializer_list<std::pair<AttributeKey, uint32_t>> u32s,
                                  std::initializer_list<std::pair<AttributeKey, uint64_t>> u64s) {
    auto t = std::move(*media_.create_media_type());
    for (auto [k, v] : guids) EXPECT_TRUE(t->set_guid(k, v));
    for (auto [k, v] : u32s) EXPECT_TRUE(t->set_uint32(k, v));
    for (auto [k, v] : u64s) EXPECT_TRUE(t->set_uint64(k, v));
    return t;
  }
  std::unique_ptr<MediaType> h264(uint32_t w, uint32_t h) {
    return type({{AttributeKey::kMajorType, Guid::kMediaTypeVideo},
                 {AttributeKey::kSubtype, Guid::kVideoFormatH264}},
                {{AttributeKey::kAvgBitrate, 1'000'000}},
                {{AttributeKey::kFrameSize, pack_pair(w, h)},
                 {AttributeKey::kFrameRate, pack_pair(30, 1)}});
  }
  std::unique_ptr<MediaType> rgb32(uint32_t w, uint32_t h) {
    return type({{AttributeKey::kMajorType, Guid::kMediaTypeVideo},
                 {AttributeKey::kSubtype, Guid::kVideoFormatRgb32}},
                {}, {{AttributeKey::kFrameSize, pack_pair(w, h)}});
  }
  std::unique_ptr<Sample> sample(size_t bytes, int64_t time, int64_t duration) {
    auto buffer = std::move(*media_.create_memory_buffer(bytes));
    auto block = buffer->lock();
    std::fill(block->begin(), block->end(), std::byte{90});
    EXPECT_TRUE(buffer->unlock());
    EXPECT_TRUE(buffer->set_current_length(bytes));
    auto s = std::move(*media_.create_sample());
    EXPECT_TRUE(s->add_buffer(std::move(buffer)));
    EXPECT_TRUE(s->set_sample_time(time));
    EXPECT_TRUE(s->set_sample_duration(duration));
    return s;
  }

  // The top-level box types of a file.
  static std::vector<std::string> boxes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 8 <= b.size()) {
      uint64_t size = (uint64_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
      if (size == 1) {
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | b[at + 8 + i];
      }
      out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
      if (size < 8) break;
      at += size;
    }
    if (at != b.size()) out.push_back("<" + std::to_string(b.size() - at) + " bytes left>");
    return out;
  }

  MediaPlatform& media_ = system_media_platform();
  fs::path dir_;
};

TEST_F(SinkWriterTest, RefusesWhatItCannotWrite) {
  auto mkv = media_.create_sink_writer_from_url(dir_ / "a.mkv", nullptr);
  ASSERT_FALSE(mkv);
  EXPECT_EQ(mkv.error().code, media_error::kUnsupportedByteStreamType);
  auto nowhere = media_.create_sink_writer_from_url(dir_ / "missing" / "a.mp4", nullptr);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "No such file or directory (0x80070003)");

  auto writer = std::move(*media_.create_sink_writer_from_url(dir_ / "a.mp4", nullptr));
  EXPECT_EQ(writer->add_stream(*h264(641, 360)).error().code, media_error::kInvalidMediaType);
  EXPECT_EQ(writer->add_stream(*rgb32(640, 360)).error().code, media_error::kInvalidMediaType);
  EXPECT_EQ(writer->begin_writing().error().code, media_error::kInvalidRequest);  // no stream
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  EXPECT_EQ(writer->set_input_media_type(5, *rgb32(64, 32)).error().code,
            media_error::kInvalidStreamNumber);
  EXPECT_EQ(writer->set_input_media_type(*video, *rgb32(32, 32)).error().code,
            media_error::kInvalidMediaType);
  EXPECT_EQ(writer->write_sample(*video, *sample(64 * 32 * 4, 0, 333333)).error().code,
            media_error::kInvalidRequest);
  EXPECT_EQ(writer->begin_writing().error().code, media_error::kInvalidRequest);  // no input type
}

// A picture over the caller's own bytes is taken inside the write: the
// caller reuses them at once, as the recording loop does with its picture.
TEST_F(SinkWriterTest, WrappedPicturesAreTakenInsideTheWrite) {
  std::vector<std::byte> picture(64 * 32 * 4);
  auto wrapped = media_.wrap_memory(picture);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->current_length(), picture.size());
  EXPECT_EQ(wrapped->max_length(), picture.size());
  EXPECT_FALSE(wrapped->set_current_length(picture.size() + 1));
  auto block = wrapped->lock();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->data(), picture.data());  // in place, no copy
  EXPECT_FALSE(wrapped->lock());
  EXPECT_TRUE(wrapped->unlock());

  const fs::path path = dir_ / "wrapped.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  for (int i = 0; i < 12; ++i) {
    std::fill(picture.begin(), picture.end(), std::byte(i * 20));
    auto s = std::move(*media_.create_sample());
    ASSERT_TRUE(s->add_buffer(media_.wrap_memory(picture)));
    ASSERT_TRUE(s->set_sample_time(i * 333333));
    ASSERT_TRUE(s->set_sample_duration(333333));
    ASSERT_TRUE(writer->write_sample(*video, *s));
    s.reset();
    std::fill(picture.begin(), picture.end(), std::byte{0xFF});  // reused at once
  }
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(boxes(path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
}

// Rows handed on at their pitch, top first or bottom first, are converted
// into the same YUV picture as the packed bottom-up frame of the same
// pixels; the wrapped buffer's packed bytes are that frame too.
// An encoder of a small picture, for its conversions.
PlatformResult<std::unique_ptr<H264Encoder>> small_encoder(uint32_t width, uint32_t height) {
  H264Settings settings;
  settings.width = width;
  settings.height = height;
  settings.bitrate = 1'000'000;
  settings.preset = "ultrafast";
  return H264Encoder::open(settings);
}

TEST(H264Conversion, RowsAtAnyPitchGiveThePictureOfThePackedFrame) {
  constexpr uint32_t kWidth = 64, kHeight = 32;
  constexpr size_t kRow = kWidth * 4, kPitch = kRow + 32;
  auto encoder = small_encoder(kWidth, kHeight);
  ASSERT_TRUE(encoder) << encoder.error().text();
  // Top-first rows with a gap after each; every row and column differs.
  std::vector<std::byte> top_first(kPitch * kHeight, std::byte{0x55});
  std::vector<std::byte> packed(kRow * kHeight);  // bottom row first
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kRow; ++x) {
      const auto value = std::byte(static_cast<uint8_t>(x * 3 + y * 7));
      top_first[y * kPitch + x] = value;
      packed[(kHeight - 1 - y) * kRow + x] = value;
    }
  }
  AVFrame* expected = *(*encoder)->new_picture();
  AVFrame* actual = *(*encoder)->new_picture();
  ASSERT_TRUE((*encoder)->convert(packed, *expected));
  const std::vector<uint8_t> want = testing::yuv_planes(*expected);

  ASSERT_TRUE((*encoder)->convert(Scanlines{top_first.data(), ptrdiff_t(kPitch)}, *actual));
  EXPECT_TRUE(testing::yuv_planes(*actual) == want) << "top first";
  ASSERT_TRUE((*encoder)->convert(Scanlines{packed.data() + (kHeight - 1) * kRow, -ptrdiff_t(kRow)},
                                  *actual));
  EXPECT_TRUE(testing::yuv_planes(*actual) == want) << "bottom first";

  auto wrapped = system_media_platform().wrap_picture(
      Scanlines{top_first.data(), ptrdiff_t(kPitch)}, kRow, kHeight);
  ASSERT_TRUE(wrapped);
  ASSERT_NE(dynamic_cast<MediaBuffer2D*>(wrapped.get()), nullptr);
  EXPECT_EQ(wrapped->current_length(), packed.size());
  auto block = wrapped->lock();
  ASSERT_TRUE(block);
  EXPECT_TRUE(std::equal(block->begin(), block->end(), packed.begin(), packed.end()));
  EXPECT_TRUE(wrapped->unlock());
  av_frame_free(&expected);
  av_frame_free(&actual);
}

// Rows that arrive only when waited for: until then they hold a byte no
// picture of the test has, so a read ahead of its wait shows in the result.
class RowsOnRequest final : public ArrivingRows {
 public:
  RowsOnRequest(std::vector<std::byte> picture, size_t pitch)
      : picture_(std::move(picture)), shown_(picture_.size(), std::byte{0xEE}), pitch_(pitch) {}
  void wait_rows(uint32_t rows) const override {
    waits_.push_back(rows);
    const size_t end = std::min(shown_.size(), size_t{rows} * pitch_);
    std::copy(picture_.begin() + std::min(in_, end), picture_.begin() + end,
              shown_.begin() + std::min(in_, end));
    in_ = std::max(in_, end);
  }
  std::byte* data() { return shown_.data(); }
  const std::vector<uint32_t>& waits() const { return waits_; }

 private:
  std::vector<std::byte> picture_;
  mutable std::vector<std::byte> shown_;
  size_t pitch_;
  mutable size_t in_ = 0;
  mutable std::vector<uint32_t> waits_;
};

// Rows still arriving are converted as they come, to the picture of the rows
// all in place: top first in steps that follow the waits, bottom first (and
// through a wrapped buffer's packed bytes) after waiting for all.
TEST(H264Conversion, RowsStillArrivingGiveThePictureOfTheWholeRows) {
  constexpr uint32_t kWidth = 64;
  for (uint32_t height : {250u, 120u, 2u}) {
    SCOPED_TRACE(height);
    const size_t row = kWidth * 4, pitch = row + 16;
    auto encoder = small_encoder(kWidth, height);
    ASSERT_TRUE(encoder) << encoder.error().text();
    std::vector<std::byte> top_first(pitch * height);
    for (size_t i = 0; i < top_first.size(); ++i) {
      top_first[i] = std::byte(static_cast<uint8_t>(i % pitch * 3 + i / pitch * 7));
    }
    AVFrame* expected = *(*encoder)->new_picture();
    AVFrame* actual = *(*encoder)->new_picture();
    ASSERT_TRUE((*encoder)->convert(Scanlines{top_first.data(), ptrdiff_t(pitch)}, *expected));
    const std::vector<uint8_t> want = testing::yuv_planes(*expected);

    RowsOnRequest top(top_first, pitch);
    ASSERT_TRUE((*encoder)->convert(Scanlines{top.data(), ptrdiff_t(pitch), &top}, *actual));
    EXPECT_TRUE(testing::yuv_planes(*actual) == want) << "top first";
    ASSERT_FALSE(top.waits().empty());
    EXPECT_TRUE(std::is_sorted(top.waits().begin(), top.waits().end()));
    EXPECT_EQ(top.waits().back(), height);
    if (height == 250) {
      EXPECT_GT(top.waits().size(), 1u) << "converted in steps";
    }

    // The same rows bottom first: every row waited for before the first read.
    std::vector<std::byte> bottom_first(top_first.size());
    for (uint32_t y = 0; y < height; ++y) {
      std::copy_n(top_first.begin() + y * pitch, pitch,
                  bottom_first.begin() + (height - 1 - y) * pitch);
    }
    RowsOnRequest bottom(bottom_first, pitch);
    ASSERT_TRUE((*encoder)->convert(
        Scanlines{bottom.data() + (height - 1) * pitch, -ptrdiff_t(pitch), &bottom}, *actual));
    EXPECT_TRUE(testing::yuv_planes(*actual) == want) << "bottom first";
    EXPECT_EQ(bottom.waits(), std::vector<uint32_t>{height});

    RowsOnRequest packed(top_first, pitch);
    auto wrapped = system_media_platform().wrap_picture(
        Scanlines{packed.data(), ptrdiff_t(pitch), &packed}, row, height);
    ASSERT_TRUE(wrapped);
    auto block = wrapped->lock();
    ASSERT_TRUE(block);
    for (uint32_t y = 0; y < height; ++y) {
      ASSERT_TRUE(std::equal(block->begin() + (height - 1 - y) * row,
                             block->begin() + (height - y) * row, top_first.begin() + y * pitch))
          << "packed row " << y;
    }
    EXPECT_TRUE(wrapped->unlock());
    av_frame_free(&expected);
    av_frame_free(&actual);
  }
}

// A patch's rows, top row first or bottom row first, with every byte told
// apart from the picture's and from the other patches'.
struct PatchPixels {
  PatchPixels(PicturePatch place, bool bottom_first, uint8_t seed)
      : patch(place), bytes(size_t{place.width} * 4 * place.height) {
    const size_t row = size_t{place.width} * 4;
    patch.rows = bottom_first ? Scanlines{bytes.data() + (place.height - 1) * row, -ptrdiff_t(row)}
                              : Scanlines{bytes.data(), ptrdiff_t(row)};
    for (uint32_t y = 0; y < place.height; ++y) {
      for (size_t x = 0; x < row; ++x) {
        at(y)[x] = std::byte(static_cast<uint8_t>(seed + 200 - x * 5 - y * 11));
      }
    }
  }
  PatchPixels(const PatchPixels&) = delete;
  // Row y from the top.
  std::byte* at(uint32_t y) {
    const size_t row = size_t{patch.width} * 4;
    return bytes.data() + (patch.rows.pitch < 0 ? patch.height - 1 - y : y) * row;
  }
  // Pasted into a packed frame, bottom row first, of `width` pixels a row.
  void paste(std::vector<std::byte>& packed, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < patch.height; ++y) {
      std::copy_n(at(y), size_t{patch.width} * 4,
                  packed.begin() + ptrdiff_t((height - 1 - patch.y - y) * size_t{width} * 4 +
                                             size_t{patch.x} * 4));
    }
  }
  PicturePatch patch;
  std::vector<std::byte> bytes;
};

// Patches converted over a picture give the picture with their pixels
// pasted in, converted whole: at the picture's corners and edges, as wide
// as it, in widths no SIMD step divides, overlapping (the later one wins);
// rows top first at a pitch or bottom first.
TEST(H264Conversion, PatchesOverAPictureGiveThePictureWithTheirPixels) {
  constexpr uint32_t kWidth = 70, kHeight = 34;
  constexpr size_t kRow = kWidth * 4, kPitch = kRow + 24;
  testing::YuvConverter converter(kWidth, kHeight);
  ASSERT_TRUE(converter);
  std::vector<std::byte> top_first(kPitch * kHeight, std::byte{0x55});
  std::vector<std::byte> packed(kRow * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kRow; ++x) {
      const auto value = std::byte(static_cast<uint8_t>(x * 3 + y * 7));
      top_first[y * kPitch + x] = value;
      packed[(kHeight - 1 - y) * kRow + x] = value;
    }
  }
  const std::vector<std::vector<PicturePatch>> cases = {
      {{0, 0, 2, 2}},
      {{68, 32, 2, 2}},
      {{0, 0, 70, 34}},
      {{6, 4, 34, 10}, {40, 2, 30, 32}},
      {{10, 10, 20, 20}, {14, 12, 8, 4}},
  };
  for (const auto& places : cases) {
    for (bool bottom_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << places.size() << " patches from (" << places[0].x << ", "
                                        << places[0].y << "), bottom first " << bottom_first);
      std::vector<std::byte> pasted = packed;
      std::vector<std::unique_ptr<PatchPixels>> patches;
      for (const auto& place : places) {
        patches.push_back(
            std::make_unique<PatchPixels>(place, bottom_first, uint8_t(patches.size() * 13)));
        patches.back()->paste(pasted, kWidth, kHeight);
      }
      auto expected = converter.picture();
      ASSERT_TRUE(converter.encoder().convert(pasted, *expected));
      const Scanlines rows = bottom_first
                                 ? Scanlines{packed.data() + (kHeight - 1) * kRow, -ptrdiff_t(kRow)}
                                 : Scanlines{top_first.data(), ptrdiff_t(kPitch)};
      auto actual = converter.picture();
      ASSERT_TRUE(converter.encoder().convert(rows, *actual));
      for (const auto& patch : patches) {
        ASSERT_TRUE(converter.encoder().convert(patch->patch, *actual));
      }
      EXPECT_TRUE(testing::yuv_planes(*actual) == testing::yuv_planes(*expected));
    }
  }
}

// A patch that is odd, empty, without rows or not inside the picture is
// refused with what is wrong, and the picture keeps its bytes.
TEST(H264Conversion, PatchesThatAreOddOrOutsideAreRefusedAndChangeNothing) {
  testing::YuvConverter converter(64, 32);
  ASSERT_TRUE(converter);
  std::vector<std::byte> bytes(64 * 32 * 4, std::byte{200});
  const Scanlines rows{bytes.data(), 64 * 4};
  auto picture = converter.picture();
  ASSERT_TRUE(converter.encoder().convert(Scanlines{bytes.data(), 64 * 4}, *picture));
  std::fill(bytes.begin(), bytes.end(), std::byte{20});  // what a patch would bring
  const std::vector<uint8_t> before = testing::yuv_planes(*picture);
  const std::string odd = "The patch's place and size are not even: ";
  const std::string outside = "The patch does not lie inside the picture: ";
  const std::pair<PicturePatch, std::string> cases[] = {
      {{1, 0, 2, 2, rows}, odd + "2 x 2 at (1, 0). (0x80070057)"},
      {{0, 3, 2, 2, rows}, odd + "2 x 2 at (0, 3). (0x80070057)"},
      {{0, 0, 3, 2, rows}, odd + "3 x 2 at (0, 0). (0x80070057)"},
      {{0, 0, 2, 5, rows}, odd + "2 x 5 at (0, 0). (0x80070057)"},
      {{62, 0, 4, 2, rows}, outside + "4 x 2 at (62, 0) on 64 x 32. (0x80070057)"},
      {{0, 32, 2, 2, rows}, outside + "2 x 2 at (0, 32) on 64 x 32. (0x80070057)"},
      {{4294967294u, 0, 4, 2, rows}, outside + "4 x 2 at (4294967294, 0) on 64 x 32. (0x80070057)"},
      {{0, 0, 0, 2, rows}, "The patch is empty. (0x80070057)"},
      {{0, 0, 2, 2, {}}, "The patch has no rows. (0x80004003)"},
  };
  for (const auto& [patch, text] : cases) {
    auto refused = converter.encoder().convert(patch, *picture);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), text);
  }
  EXPECT_TRUE(testing::yuv_planes(*picture) == before);
}

// A sample over rows at their pitch is written like any picture, taken
// inside the write.
TEST_F(SinkWriterTest, PicturesAtTheirPitchAreTakenInsideTheWrite) {
  const fs::path path = dir_ / "pitched.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  std::vector<std::byte> rows(96 * 4 * 32);
  for (int i = 0; i < 12; ++i) {
    std::fill(rows.begin(), rows.end(), std::byte(i * 20));
    auto s = std::move(*media_.create_sample());
    ASSERT_TRUE(s->add_buffer(
        media_.wrap_picture(Scanlines{rows.data() + 31 * 96 * 4, -96 * 4}, 64 * 4, 32)));
    ASSERT_TRUE(s->set_sample_time(i * 333333));
    ASSERT_TRUE(s->set_sample_duration(333333));
    ASSERT_TRUE(writer->write_sample(*video, *s));
    s.reset();
    std::fill(rows.begin(), rows.end(), std::byte{0xFF});  // reused at once
  }
  auto s = std::move(*media_.create_sample());
  ASSERT_TRUE(s->add_buffer(media_.wrap_picture(Scanlines{rows.data(), 96 * 4}, 64 * 4, 31)));
  ASSERT_TRUE(s->set_sample_time(12 * 333333));
  ASSERT_TRUE(s->set_sample_duration(333333));
  EXPECT_FALSE(writer->write_sample(*video, *s));  // one row short
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(boxes(path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
}

// Every picture of a file's video, decoded, in order.
template <class Use>
void for_each_decoded(const fs::path& path, Use&& use) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) use(*frame);
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
}

// The mean luma of every picture of a file's video, in order.
std::vector<double> decoded_luma(const fs::path& path) {
  std::vector<double> means;
  for_each_decoded(path, [&](const AVFrame& frame) {
    double sum = 0;
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) sum += frame.data[0][y * frame.linesize[0] + x];
    }
    means.push_back(sum / (frame.width * frame.height));
  });
  return means;
}

// A still screen's picture written again is the last picture converted,
// however the caller's rows changed since and whatever picture follows; a
// writer with no picture yet says so, and the order of times still holds.
TEST_F(SinkWriterTest, TheSamePictureAgainRepeatsTheLastConvertedOne) {
  const fs::path path = dir_ / "again.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  EXPECT_EQ(writer->write_same_picture(*video, 0, 333333).error().code, hresult::kNotImplemented);

  std::vector<std::byte> rows(64 * 4 * 32);
  int64_t time = 0;
  auto write = [&](uint8_t grey) {
    std::fill(rows.begin(), rows.end(), std::byte{grey});
    auto s = std::move(*media_.create_sample());
    EXPECT_TRUE(s->add_buffer(media_.wrap_picture(Scanlines{rows.data(), 64 * 4}, 64 * 4, 32)));
    EXPECT_TRUE(s->set_sample_time(time));
    EXPECT_TRUE(s->set_sample_duration(333333));
    EXPECT_TRUE(writer->write_sample(*video, *s));
    time += 333333;
    std::fill(rows.begin(), rows.end(), std::byte{0xFF});  // reused at once
  };
  auto again = [&] {
    EXPECT_TRUE(writer->write_same_picture(*video, time, 333333));
    time += 333333;
  };
  // Dark, repeated while the queue is full of its references, then light.
  write(40);
  for (int i = 0; i < 5; ++i) again();
  write(200);
  again();
  write(40);
  again();
  EXPECT_EQ(writer->write_same_picture(*video, time - 333333, 333333).error().code,
            media_error::kInvalidTimestamp);
  ASSERT_TRUE(writer->finalize());

  const std::vector<double> luma = decoded_luma(path);
  ASSERT_EQ(luma.size(), 10u);
  const std::vector<bool> dark = {true, true, true, true, true, true, false, false, true, true};
  for (size_t i = 0; i < luma.size(); ++i) {
    // Limited range: grey 40 is about 50, grey 200 about 188.
    EXPECT_NEAR(luma[i], dark[i] ? 50 : 188, 6) << "picture " << i;
  }
}

// Patches wrapped with their picture are written over it: the file holds
// the same pictures as one written from the pictures packed with the patches
// pasted in, a still screen's repeats included.
TEST_F(SinkWriterTest, PatchesAreWrittenOverTheirPicture) {
  constexpr uint32_t kWidth = 64, kHeight = 32;
  constexpr size_t kRow = kWidth * 4, kPitch = kRow + 16;
  auto open_writer = [&](const fs::path& path) {
    auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
    EXPECT_EQ(writer->add_stream(*h264(kWidth, kHeight)), 0u);
    EXPECT_TRUE(writer->set_input_media_type(0, *rgb32(kWidth, kHeight)));
    EXPECT_TRUE(writer->begin_writing());
    return writer;
  };
  auto patched = open_writer(dir_ / "patched.mp4");
  auto pasted = open_writer(dir_ / "pasted.mp4");
  std::vector<std::byte> rows(kPitch * kHeight);
  std::vector<std::byte> packed(kRow * kHeight);
  int64_t time = 0;
  for (int i = 0; i < 6; ++i) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (size_t x = 0; x < kRow; ++x) {
        const auto value = std::byte(static_cast<uint8_t>(x + y * 3 + i * 40));
        rows[y * kPitch + x] = value;
        packed[(kHeight - 1 - y) * kRow + x] = value;
      }
    }
    PatchPixels left({8, 4, 16, 8}, false, uint8_t(i));
    PatchPixels corner({46, 20, 18, 12}, true, uint8_t(i + 100));
    auto with_patches = std::move(*media_.create_sample());
    ASSERT_TRUE(with_patches->add_buffer(
        media_.wrap_picture(Scanlines{rows.data(), ptrdiff_t(kPitch)}, kRow, kHeight)));
    ASSERT_TRUE(with_patches->add_buffer(media_.wrap_patch(left.patch)));
    ASSERT_TRUE(with_patches->add_buffer(media_.wrap_patch(corner.patch)));
    left.paste(packed, kWidth, kHeight);
    corner.paste(packed, kWidth, kHeight);
    auto whole = std::move(*media_.create_sample());
    auto copy = std::move(*media_.create_memory_buffer(packed.size()));
    auto block = copy->lock();
    std::copy(packed.begin(), packed.end(), block->begin());
    ASSERT_TRUE(copy->unlock());
    ASSERT_TRUE(copy->set_current_length(packed.size()));
    ASSERT_TRUE(whole->add_buffer(std::move(copy)));
    for (auto* sample : {with_patches.get(), whole.get()}) {
      ASSERT_TRUE(sample->set_sample_time(time));
      ASSERT_TRUE(sample->set_sample_duration(333333));
    }
    ASSERT_TRUE(patched->write_sample(0, *with_patches));
    ASSERT_TRUE(pasted->write_sample(0, *whole));
    time += 333333;
    if (i % 2 == 1) {
      ASSERT_TRUE(patched->write_same_picture(0, time, 333333));
      ASSERT_TRUE(pasted->write_same_picture(0, time, 333333));
      time += 333333;
    }
  }
  ASSERT_TRUE(patched->finalize());
  ASSERT_TRUE(pasted->finalize());
  auto pictures = [](const fs::path& path) {
    std::vector<std::vector<uint8_t>> all;
    for_each_decoded(path,
                     [&](const AVFrame& frame) { all.push_back(testing::yuv_planes(frame)); });
    return all;
  };
  const auto written = pictures(dir_ / "patched.mp4");
  EXPECT_EQ(written.size(), 9u);
  EXPECT_TRUE(written == pictures(dir_ / "pasted.mp4"));
}

// A sample whose patches cannot go over its picture is refused with what is
// wrong, and the writer goes on; a sound sample takes no patches.
TEST_F(SinkWriterTest, SamplesWithPatchesThatCannotBeWrittenAreRefused) {
  const fs::path path = dir_ / "refused.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  ASSERT_EQ(writer->add_stream(*h264(64, 32)), 0u);
  ASSERT_TRUE(writer->set_input_media_type(0, *rgb32(64, 32)));
  const auto aac = type({{AttributeKey::kMajorType, Guid::kMediaTypeAudio},
                         {AttributeKey::kSubtype, Guid::kAudioFormatAac}},
                        {{AttributeKey::kAudioSamplesPerSecond, 48000},
                         {AttributeKey::kAudioNumChannels, 1},
                         {AttributeKey::kAudioBitsPerSample, 16},
                         {AttributeKey::kAudioAvgBytesPerSecond, 16000}},
                        {});
  const auto pcm = type({{AttributeKey::kMajorType, Guid::kMediaTypeAudio},
                         {AttributeKey::kSubtype, Guid::kAudioFormatPcm}},
                        {{AttributeKey::kAudioSamplesPerSecond, 48000},
                         {AttributeKey::kAudioNumChannels, 1},
                         {AttributeKey::kAudioBitsPerSample, 16}},
                        {});
  auto audio = writer->add_stream(*aac);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(writer->set_input_media_type(*audio, *pcm));
  ASSERT_TRUE(writer->begin_writing());
  std::vector<std::byte> rows(64 * 4 * 32, std::byte{90});
  const Scanlines picture{rows.data(), 64 * 4};
  auto patched = [&](std::initializer_list<std::shared_ptr<MediaBuffer>> buffers) {
    auto s = std::move(*media_.create_sample());
    EXPECT_TRUE(s->add_buffer(media_.wrap_picture(picture, 64 * 4, 32)));
    for (const auto& buffer : buffers) EXPECT_TRUE(s->add_buffer(buffer));
    EXPECT_TRUE(s->set_sample_time(0));
    EXPECT_TRUE(s->set_sample_duration(333333));
    return s;
  };
  const auto inside = media_.wrap_patch({4, 4, 8, 8, picture});
  const std::pair<std::unique_ptr<Sample>, std::string> cases[] = {
      {patched({media_.wrap_patch({60, 4, 8, 8, picture})}),
       "The patch does not lie inside the picture: 8 x 8 at (60, 4) on 64 x 32. (0x80070057)"},
      {patched({inside, media_.wrap_patch({3, 4, 8, 8, picture})}),
       "The patch's place and size are not even: 8 x 8 at (3, 4). (0x80070057)"},
      {patched({inside, *media_.create_memory_buffer(16)}),
       "A sample's patches follow its picture. (0x80070057)"},
  };
  for (const auto& [sample, text] : cases) {
    auto refused = writer->write_sample(0, *sample);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), text);
  }
  auto sound = sample(960, 0, 200000);
  ASSERT_TRUE(sound->add_buffer(inside));
  auto refused = writer->write_sample(*audio, *sound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A sound sample has no patches. (0x80070057)");
  // Nothing was taken: the first picture is still to come, at time 0.
  EXPECT_EQ(writer->write_same_picture(0, 0, 333333).error().code, hresult::kNotImplemented);
  EXPECT_TRUE(writer->write_sample(0, *patched({inside})));
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(decoded_luma(path).size(), 1u);
}

TEST_F(SinkWriterTest, AFinishedFileIsOneIndexedMp4AndRefusesMore) {
  const fs::path path = dir_ / "done.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
  }
  EXPECT_EQ(
      writer->write_sample(*video, *sample(64 * 32 * 4 - 4, 40 * 333333, 333333)).error().code,
      hresult::kInvalidArg);
  EXPECT_EQ(writer->write_sample(*video, *sample(64 * 32 * 4, 39 * 333333, 333333)).error().code,
            media_error::kInvalidTimestamp);
  // While writing: fragments after a moov without samples.
  auto writing = boxes(path);
  ASSERT_GE(writing.size(), 4u);
  EXPECT_EQ(writing[0], "ftyp");
  EXPECT_EQ(writing[1], "moov");
  EXPECT_EQ(writing[2], "moof");
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(boxes(path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_EQ(writer->write_sample(*video, *sample(64 * 32 * 4, 50 * 333333, 333333)).error().code,
            media_error::kInvalidRequest);
  EXPECT_EQ(writer->finalize().error().code, media_error::kInvalidRequest);
}

// A stream ended before the finish is drained behind the caller's back: every
// picture is in the file, and the stream takes nothing more.
TEST_F(SinkWriterTest, AnEndedStreamKeepsItsPicturesAndTakesNoMore) {
  const fs::path path = dir_ / "ended.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  EXPECT_EQ(writer->notify_end_of_segment(*video).error().code, media_error::kInvalidRequest);
  ASSERT_TRUE(writer->begin_writing());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
  }
  EXPECT_EQ(writer->notify_end_of_segment(7).error().code, media_error::kInvalidStreamNumber);
  ASSERT_TRUE(writer->notify_end_of_segment(*video));
  for (auto refused : {writer->write_sample(*video, *sample(64 * 32 * 4, 41 * 333333, 333333)),
                       writer->write_same_picture(*video, 41 * 333333, 333333),
                       writer->notify_end_of_segment(*video)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The stream has ended. (0xC00D36B2)");
  }
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(boxes(path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_EQ(decoded_luma(path).size(), 40u);
}

TEST_F(SinkWriterTest, AWriterDroppedWhileWritingLeavesItsFragments) {
  const fs::path path = dir_ / "dropped.mp4";
  {
    auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
    auto video = writer->add_stream(*h264(64, 32));
    ASSERT_TRUE(video);
    ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
    ASSERT_TRUE(writer->begin_writing());
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
    }
  }
  auto left = boxes(path);
  ASSERT_GE(left.size(), 4u);
  EXPECT_EQ(left[0], "ftyp");
  EXPECT_EQ(left[1], "moov");
  for (size_t i = 2; i < left.size(); ++i) EXPECT_EQ(left[i], i % 2 == 0 ? "moof" : "mdat");
}

// A disk that is full past `bytes`: no file of this process grows beyond
// that (EFBIG instead of the signal) until the limit goes.
struct FileSizeLimit {
  explicit FileSizeLimit(uintmax_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return;
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!set) std::signal(SIGXFSZ, old_handler);
  }
  ~FileSizeLimit() {
    if (!set) return;
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  struct rlimit old_limit {};
  void (*old_handler)(int) = SIG_DFL;
  bool set = false;
};

// The encoding runs behind the writes: a file that cannot grow fails a later
// write, then every write after it and the finish, without a hang.
TEST_F(SinkWriterTest, AFailedFileEndsTheWritingAtTheNextWriteAndTheFinish) {
  const fs::path path = dir_ / "full.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  // The file may not grow past its header: the first fragment fails (EFBIG).
  const FileSizeLimit full(fs::file_size(path));
  ASSERT_TRUE(full.set);
  int failed_at = -1;
  for (int i = 0; i < 600 && failed_at < 0; ++i) {
    if (!writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333))) failed_at = i;
  }
  ASSERT_GE(failed_at, 0) << "no write reported the full device";
  for (int i = failed_at + 1; i < failed_at + 10; ++i) {
    EXPECT_FALSE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
  }
  EXPECT_FALSE(writer->finalize());
  EXPECT_FALSE(writer->kept_after_failure());  // not one whole fragment
}

// A disk that fills up mid-recording: the finish still fails, and the file
// keeps every whole fragment, cut cleanly after the last one, so that it
// plays up to shortly before the fault.
TEST_F(SinkWriterTest, AFileThatFilledUpKeepsItsWholeFragments) {
  const fs::path path = dir_ / "filled.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  // Room for a few fragments of a small, changing picture.
  const FileSizeLimit full(fs::file_size(path) + 6000);
  ASSERT_TRUE(full.set);
  int failed_at = -1;
  for (int i = 0; i < 3000 && failed_at < 0; ++i) {
    auto picture = sample(64 * 32 * 4, i * 333333, 333333);
    auto block = picture->buffers()[0]->lock();
    for (size_t b = 0; b < block->size(); ++b) (*block)[b] = std::byte((b * 7 + i * 13) & 0xff);
    ASSERT_TRUE(picture->buffers()[0]->unlock());
    if (!writer->write_sample(*video, *picture)) failed_at = i;
  }
  ASSERT_GE(failed_at, 0) << "no write reported the full device";
  ASSERT_FALSE(writer->finalize());
  EXPECT_TRUE(writer->kept_after_failure());
  writer.reset();
  auto left = boxes(path);
  ASSERT_GE(left.size(), 3u);
  EXPECT_EQ(left.back().front(), 'm') << "bytes of a broken fragment left: " << left.back();
  const size_t decoded = decoded_luma(path).size();
  EXPECT_GT(decoded, 0u);
  // The pictures accepted before the fault that the file lacks: at most a
  // second's worth (30 at 30 per second).
  EXPECT_LE(static_cast<size_t>(failed_at), decoded + 30) << "decoded " << decoded;
}

}  // namespace
}  // namespace trelvanix::platform::media

namespace trelvanix::platform::media {
namespace {

// The lookahead goes as soon as a picture has waited too long, and comes
// back only after the settling time, when the pictures lately would not wait
// too long with it.
TEST(EncoderDelay, TheLookaheadGoesWhenPicturesWaitAndComesBackWhenTheyComeFastAgain) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const DelayPolicy policy;
  ASSERT_EQ(policy.max_wait, milliseconds(600));
  ASSERT_EQ(policy.restore_wait, milliseconds(400));
  ASSERT_EQ(policy.settle, seconds(10));
  struct Case {
    const char* what;
    bool lookahead_on;
    milliseconds waited;
    milliseconds interval;
    DelayPolicy::Duration since_change;
    LookaheadChange expected;
  };
  // Nine pictures to wait behind: five ahead, two frame threads, the queue.
  const Case cases[] = {
      {"30 a second, the usual wait", true, milliseconds(300), milliseconds(33), seconds(1),
       LookaheadChange::kKeep},
      {"at the limit", true, milliseconds(600), milliseconds(66), seconds(1),
       LookaheadChange::kKeep},
      {"a starved recorder", true, milliseconds(601), milliseconds(140), seconds(1),
       LookaheadChange::kDrop},
      {"a recorder that stopped", true, milliseconds(2000), milliseconds(0), seconds(0),
       LookaheadChange::kDrop},
      {"too soon after the drop", false, milliseconds(0), milliseconds(33), seconds(9),
       LookaheadChange::kKeep},
      {"30 a second again", false, milliseconds(0), milliseconds(33), seconds(10),
       LookaheadChange::kRestore},
      {"just fast enough", false, milliseconds(0), milliseconds(44), seconds(60),
       LookaheadChange::kRestore},
      {"20 a second would wait 450 ms", false, milliseconds(0), milliseconds(50), seconds(60),
       LookaheadChange::kKeep},
      {"no pace known", false, milliseconds(0), milliseconds(0), seconds(60),
       LookaheadChange::kKeep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookahead_change(policy, c.lookahead_on, c.waited, c.interval, 9, c.since_change),
              c.expected)
        << c.what;
  }
}

// Every change of the lookahead restarts the encoder inside the same stream:
// each picture handed over is in the file in its place, and the file plays
// through from the first to the last.
TEST_F(SinkWriterTest, TheLookaheadChangesInsideOneStreamThatPlaysThrough) {
  const fs::path path = dir_ / "changes.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto* mp4 = dynamic_cast<Mp4SinkWriter*>(writer.get());
  ASSERT_NE(mp4, nullptr);
  // Dropped after each picture with it, back after each picture without.
  DelayPolicy changing;
  changing.max_wait = DelayPolicy::Duration::zero();
  changing.restore_wait = std::chrono::hours(1);
  changing.settle = DelayPolicy::Duration::zero();
  mp4->set_delay_policy(changing);
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  std::vector<std::byte> rows(64 * 4 * 32);
  std::vector<int> greys;
  for (int i = 0; i < 24; ++i) {
    greys.push_back(40 + (i * 37) % 170);
    std::fill(rows.begin(), rows.end(), std::byte(greys.back()));
    auto s = std::move(*media_.create_sample());
    ASSERT_TRUE(s->add_buffer(media_.wrap_picture(Scanlines{rows.data(), 64 * 4}, 64 * 4, 32)));
    ASSERT_TRUE(s->set_sample_time(i * 333333));
    ASSERT_TRUE(s->set_sample_duration(333333));
    ASSERT_TRUE(writer->write_sample(*video, *s));
  }
  ASSERT_TRUE(writer->finalize());

  const std::vector<double> luma = decoded_luma(path);
  ASSERT_EQ(luma.size(), greys.size());
  for (size_t i = 0; i < luma.size(); ++i) {
    EXPECT_NEAR(luma[i], 16 + greys[i] * 219.0 / 255, 6) << "picture " << i;
  }
  // Each encoder begins with a key frame, and the times are the pictures'.
  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  int keys = 0;
  std::vector<int64_t> times;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->flags & AV_PKT_FLAG_KEY) ++keys;
    times.push_back(av_rescale_q(packet->pts, format->streams[0]->time_base, AVRational{1, 30}));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  EXPECT_GE(keys, 20);
  ASSERT_EQ(times.size(), greys.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<int64_t>(i));
}

// Pictures handed over reach the file although no more come after them: a
// recorder that stops handing pictures over (starved, or stuck) does not
// leave the last ones inside the encoder's lookahead, where a kill would
// lose them.
TEST_F(SinkWriterTest, PicturesReachTheFileWhenNoMoreComeAfterThem) {
  const fs::path path = dir_ / "stalled.mp4";
  auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
  auto video = writer->add_stream(*h264(64, 32));
  ASSERT_TRUE(video);
  ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
  ASSERT_TRUE(writer->begin_writing());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
  }
  // A wait beyond the policy's and a fragment's, however slow the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t in_file = 0;
  while ((in_file = decoded_luma(path).size()) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(in_file, 3u) << "pictures in the file while the writer still writes";
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(decoded_luma(path).size(), 3u);
}

// The start and length of every video picture in a file, in 100-ns units.
std::vector<std::pair<int64_t, int64_t>> video_times(const fs::path& path) {
  std::vector<std::pair<int64_t, int64_t>> times;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return times;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  while (index >= 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      const AVRational base = format->streams[index]->time_base;
      times.emplace_back(av_rescale_q(packet->pts, base, AVRational{1, 10'000'000}),
                         av_rescale_q(packet->duration, base, AVRational{1, 10'000'000}));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return times;
}

// A picture keeps its time wherever a fragment is cut and however the encoder
// restarts around it: the gap before a late picture stays in the file as the
// picture before shown longer, never as the late one (and all after it)
// shown sooner. The test makes the worst case happen: before each late
// picture it waits until every earlier one is in the file, so a cut (and,
// with the policy, a restart that empties the encoder) lies in the gap.
TEST_F(SinkWriterTest, EveryPictureKeepsItsTimeThroughRestartsAndGaps) {
  struct Case {
    const char* what;
    bool restart_after_each_picture;
    bool with_sound;
  };
  const Case cases[] = {
      {"restarted after every picture", true, false},
      {"restarted after every picture, with sound", true, true},
      {"restarted only when pictures wait", false, true},
  };
  constexpr int64_t kFrame = 333333;
  // Picture index -> the gap before it.
  const std::pair<int, int64_t> gaps[] = {{5, 5'000'000}, {10, 20'000'000}, {16, 3'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / (std::string(c.what) + ".mp4");
    auto writer = std::move(*media_.create_sink_writer_from_url(path, nullptr));
    auto* mp4 = dynamic_cast<Mp4SinkWriter*>(writer.get());
    ASSERT_NE(mp4, nullptr);
    DelayPolicy policy;
    if (c.restart_after_each_picture) {
      policy.max_wait = DelayPolicy::Duration::zero();
      policy.restore_wait = std::chrono::hours(1);
      policy.settle = DelayPolicy::Duration::zero();
    }
    mp4->set_delay_policy(policy);
    auto video = writer->add_stream(*h264(64, 32));
    ASSERT_TRUE(video);
    ASSERT_TRUE(writer->set_input_media_type(*video, *rgb32(64, 32)));
    std::optional<uint32_t> audio;
    if (c.with_sound) {
      auto aac = type({{AttributeKey::kMajorType, Guid::kMediaTypeAudio},
                       {AttributeKey::kSubtype, Guid::kAudioFormatAac}},
                      {{AttributeKey::kAudioSamplesPerSecond, 48000},
                       {AttributeKey::kAudioNumChannels, 1},
                       {AttributeKey::kAudioBitsPerSample, 16},
                       {AttributeKey::kAudioAvgBytesPerSecond, 16000}},
                      {});
      auto pcm = type({{AttributeKey::kMajorType, Guid::kMediaTypeAudio},
                       {AttributeKey::kSubtype, Guid::kAudioFormatPcm}},
                      {{AttributeKey::kAudioSamplesPerSecond, 48000},
                       {AttributeKey::kAudioNumChannels, 1},
                       {AttributeKey::kAudioBitsPerSample, 16}},
                      {});
      auto added = writer->add_stream(*aac);
      ASSERT_TRUE(added);
      audio = *added;
      ASSERT_TRUE(writer->set_input_media_type(*audio, *pcm));
    }
    ASSERT_TRUE(writer->begin_writing());
    std::vector<int64_t> times;
    int64_t sound_end = 0;
    int64_t time = 0;
    for (int i = 0; i < 24; ++i) {
      for (auto [at, gap] : gaps) {
        if (at != i) continue;
        time += gap;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (video_times(path).size() < times.size() &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(video_times(path).size(), times.size()) << "pictures in the file before " << i;
      }
      // The sound runs on through the gaps, as a recording's does.
      while (audio && sound_end < time + kFrame) {
        ASSERT_TRUE(writer->write_sample(*audio, *sample(960, sound_end, 100000)));
        sound_end += 100000;
      }
      ASSERT_TRUE(writer->write_sample(*video, *sample(64 * 32 * 4, time, kFrame)));
      times.push_back(time);
      time += kFrame;
    }
    // Each picture is shown from its own time; in the finished file, until
    // the next one's. (A fragment already written keeps the length its last
    // picture had then: the next fragment says where its own begins.)
    auto expect_times = [&](const std::vector<std::pair<int64_t, int64_t>>& file, const char* which,
                            bool until_the_next) {
      ASSERT_EQ(file.size(), times.size()) << which;
      for (size_t i = 0; i < file.size(); ++i) {
        const int64_t until = i + 1 < times.size() ? times[i + 1] : times[i] + kFrame;
        // One unit of the file's time base either way.
        EXPECT_NEAR(file[i].first, times[i], 1000) << which << ", picture " << i;
        if (until_the_next || i + 1 == file.size()) {
          EXPECT_NEAR(file[i].first + file[i].second, until, 1000) << which << ", picture " << i;
        }
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (video_times(path).size() < times.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expect_times(video_times(path), "while writing (what a kill leaves)", false);
    ASSERT_TRUE(writer->finalize());
    expect_times(video_times(path), "finished", true);
  }
}

}  // namespace
}  // namespace trelvanix::platform::media
