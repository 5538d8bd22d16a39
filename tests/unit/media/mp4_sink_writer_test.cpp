// The system's media platform itself (FFmpeg; no display needed).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"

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
TEST(H264Conversion, RowsAtAnyPitchGiveThePictureOfThePackedFrame) {
  constexpr uint32_t kWidth = 64, kHeight = 32;
  constexpr size_t kRow = kWidth * 4, kPitch = kRow + 32;
  H264Settings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.bitrate = 1'000'000;
  settings.preset = "ultrafast";
  auto encoder = H264Encoder::open(settings);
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
  auto planes = [&](AVFrame& picture) {
    std::vector<uint8_t> out;
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? int(kHeight) : int(kHeight) / 2;
      const int bytes = plane == 0 ? int(kWidth) : int(kWidth) / 2;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* line = picture.data[plane] + ptrdiff_t(r) * picture.linesize[plane];
        out.insert(out.end(), line, line + bytes);
      }
    }
    return out;
  };
  AVFrame* expected = *(*encoder)->new_picture();
  AVFrame* actual = *(*encoder)->new_picture();
  ASSERT_TRUE((*encoder)->convert(packed, *expected));
  const std::vector<uint8_t> want = planes(*expected);

  ASSERT_TRUE((*encoder)->convert(Scanlines{top_first.data(), ptrdiff_t(kPitch)}, *actual));
  EXPECT_TRUE(planes(*actual) == want) << "top first";
  ASSERT_TRUE((*encoder)->convert(Scanlines{packed.data() + (kHeight - 1) * kRow, -ptrdiff_t(kRow)},
                                  *actual));
  EXPECT_TRUE(planes(*actual) == want) << "bottom first";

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

// The mean luma of every picture of a file's video, in order.
std::vector<double> decoded_luma(const fs::path& path) {
  std::vector<double> means;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return means;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
      }
      means.push_back(sum / (frame->width * frame->height));
    }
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
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(fs::file_size(path));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  struct Restore {
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{old_limit, old_handler};
  int failed_at = -1;
  for (int i = 0; i < 600 && failed_at < 0; ++i) {
    if (!writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333))) failed_at = i;
  }
  ASSERT_GE(failed_at, 0) << "no write reported the full device";
  for (int i = failed_at + 1; i < failed_at + 10; ++i) {
    EXPECT_FALSE(writer->write_sample(*video, *sample(64 * 32 * 4, i * 333333, 333333)));
  }
  EXPECT_FALSE(writer->finalize());
}

}  // namespace
}  // namespace trelvanix::platform::media
