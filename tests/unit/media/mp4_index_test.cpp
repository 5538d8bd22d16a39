// The in-place indexing of a fragmented MP4, checked through libavformat: every
// packet reads back the same before and after, wherever the media lies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "platform/media/media_types.hpp"
#include "platform/media/mp4_index.hpp"

namespace trelvanix::platform::media {
namespace {

namespace fs = std::filesystem;

struct Packet {
  int stream;
  int64_t pts, dts;
  bool key;
  std::vector<uint8_t> bytes;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << "{stream " << p.stream << ", pts " << p.pts << ", dts " << p.dts << ", key " << p.key
            << ", " << p.bytes.size() << " bytes}";
}

// What the muxer is fed: a video track in 1/90000 with pictures shown out of
// decode order when `reordered`, and an AAC-like track in 1/48000.
struct Plan {
  int video_packets = 90;
  bool reordered = false;
  bool negative_offsets = false;
  uint64_t gap_before_fragments = 0;  // a sparse free box after the moov
};

// Writes the fragmented file as the sink writer does (moov without samples,
// moof/mdat pairs, no trailer) and returns what went in.
std::vector<Packet> write_fragmented(const fs::path& path, const Plan& plan) {
  std::vector<Packet> fed;
  AVFormatContext* out = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()), 0);
  AVStream* video = avformat_new_stream(out, nullptr);
  video->time_base = {1, 90000};
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->codec_id = AV_CODEC_ID_MPEG4;
  video->codecpar->width = 64;
  video->codecpar->height = 32;
  video->codecpar->video_delay = plan.reordered ? 2 : 0;
  AVStream* audio = avformat_new_stream(out, nullptr);
  audio->time_base = {1, 48000};
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_AAC;
  audio->codecpar->sample_rate = 48000;
  av_channel_layout_default(&audio->codecpar->ch_layout, 1);
  audio->codecpar->frame_size = 1024;
  static const uint8_t kAudioConfig[] = {0x11, 0x88};  // AAC LC, 48 kHz, mono
  audio->codecpar->extradata =
      static_cast<uint8_t*>(av_mallocz(sizeof kAudioConfig + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(std::begin(kAudioConfig), std::end(kAudioConfig), audio->codecpar->extradata);
  audio->codecpar->extradata_size = sizeof kAudioConfig;

  EXPECT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  AVDictionary* options = nullptr;
  std::string flags = "empty_moov+default_base_moof+skip_trailer";
  if (plan.negative_offsets) flags += "+negative_cts_offsets";
  av_dict_set(&options, "movflags", flags.c_str(), 0);
  av_dict_set_int(&options, "frag_duration", 250'000, 0);
  av_dict_set_int(&options, "use_editlist", 0, 0);
  EXPECT_GE(avformat_write_header(out, &options), 0);
  av_dict_free(&options);
  avio_flush(out->pb);
  if (plan.gap_before_fragments > 0) {
    // A free box whose body is a hole in the file: the fragments lie past it.
    const uint64_t size = plan.gap_before_fragments + 16;
    avio_wb32(out->pb, 1);
    avio_wl32(out->pb, MKTAG('f', 'r', 'e', 'e'));
    avio_wb64(out->pb, size);
    avio_seek(out->pb, static_cast<int64_t>(plan.gap_before_fragments), SEEK_CUR);
  }

  std::mt19937 random(7);
  auto payload = [&](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  };
  const int64_t frame = 3000;  // 30 fps
  int audio_written = 0;
  for (int i = 0; i < plan.video_packets; ++i) {
    // Pictures in decode order I P B B P B B ...: each P shown after the two Bs that follow it.
    int64_t shown = i;
    if (plan.reordered && i > 0) shown = (i % 3 == 1) ? i + 2 : i - 1;
    Packet p{0, (shown + (plan.reordered ? 1 : 0)) * frame, i * frame, i % 30 == 0,
             payload(200 + random() % 3000)};
    fed.push_back(p);
    AVPacket* packet = av_packet_alloc();
    EXPECT_GE(av_new_packet(packet, static_cast<int>(p.bytes.size())), 0);
    std::copy(p.bytes.begin(), p.bytes.end(), packet->data);
    packet->stream_index = 0;
    packet->pts = p.pts;
    packet->dts = p.dts;
    packet->duration = frame;
    packet->flags = p.key ? AV_PKT_FLAG_KEY : 0;
    EXPECT_GE(av_write_frame(out, packet), 0);
    av_packet_unref(packet);
    // Sound up to the same time, interleaved.
    while (audio_written * 1024 * 90000LL < (i + 1) * frame * 48000LL) {
      Packet a{1, audio_written * 1024LL, audio_written * 1024LL, true,
               payload(50 + random() % 400)};
      a.bytes[0] = 0x21;  // never an ADTS header, which the muxer would refuse
      fed.push_back(a);
      EXPECT_GE(av_new_packet(packet, static_cast<int>(a.bytes.size())), 0);
      std::copy(a.bytes.begin(), a.bytes.end(), packet->data);
      packet->stream_index = 1;
      packet->pts = packet->dts = a.pts;
      packet->duration = 1024;
      packet->flags = AV_PKT_FLAG_KEY;
      EXPECT_GE(av_write_frame(out, packet), 0);
      av_packet_unref(packet);
      ++audio_written;
    }
    av_packet_free(&packet);
  }
  EXPECT_GE(av_write_trailer(out), 0);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return fed;
}

// Every packet as libavformat reads the file, without decoding anything.
std::vector<Packet> read_packets(const fs::path& path) {
  AVFormatContext* in = nullptr;
  std::vector<Packet> read;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "libavformat cannot open " << path;
    return read;
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(in, packet) >= 0) {
    read.push_back({packet->stream_index, packet->pts, packet->dts,
                    (packet->flags & AV_PKT_FLAG_KEY) != 0,
                    std::vector<uint8_t>(packet->data, packet->data + packet->size)});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&in);
  return read;
}

std::vector<std::string> top_level_boxes(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  const uint64_t file_size = fs::file_size(path);
  uint64_t at = 0;
  while (at + 8 <= file_size) {
    unsigned char h[16] = {};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h), 16);
    uint64_t size = (uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
    }
    out.emplace_back(reinterpret_cast<const char*>(h + 4), 4);
    if (size < 8) break;
    at += size;
  }
  return out;
}

// The sorted packets of each stream, by decode order as stored.
std::vector<Packet> in_stream_order(std::vector<Packet> packets) {
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Packet& a, const Packet& b) { return a.stream < b.stream; });
  return packets;
}

PlatformResult<void> index(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto done = index_fragmented_mp4(fd, {});
  ::close(fd);
  return done;
}

class Mp4IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trelvanix-index-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Mp4IndexTest, EveryPacketReadsTheSameBeforeAndAfter) {
  struct Case {
    const char* name;
    Plan plan;
    const char* chunk_offsets;
  };
  const Case cases[] = {
      {"in order", {}, "stco"},
      {"reordered pictures", {.reordered = true}, "stco"},
      {"negative composition offsets", {.reordered = true, .negative_offsets = true}, "stco"},
      // Past 4 GiB a chunk offset needs 64 bits.
      {"media past 4 GiB", {.video_packets = 45, .gap_before_fragments = (9ull << 29)}, "co64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "a.mp4";
    auto fed = write_fragmented(path, c.plan);
    auto before = read_packets(path);
    ASSERT_EQ(in_stream_order(before).size(), fed.size());
    // The fragmented file itself holds what was fed, key flags and bytes included.
    for (size_t i = 0; i < fed.size(); ++i) {
      EXPECT_EQ(in_stream_order(before)[i].bytes, in_stream_order(fed)[i].bytes) << i;
      EXPECT_EQ(in_stream_order(before)[i].key, in_stream_order(fed)[i].key) << i;
    }

    ASSERT_TRUE(index(path));
    EXPECT_EQ(top_level_boxes(path)[1], "free");
    EXPECT_EQ(top_level_boxes(path).back(), "moov");
    auto after = read_packets(path);
    ASSERT_EQ(after.size(), before.size());
    const auto b = in_stream_order(before), a = in_stream_order(after);
    // libavformat shows a fragmented track with negative offsets later by the
    // largest of them, an indexed one not; every other time stays exact.
    int64_t shift[2] = {0, 0};
    if (c.plan.negative_offsets) {
      shift[0] = b.front().pts - a.front().pts;
      EXPECT_EQ(a.front().pts, 0);  // the first picture shown at once, without an edit list
    }
    for (size_t i = 0; i < b.size(); ++i) {
      Packet expected = b[i];
      expected.pts -= shift[b[i].stream];
      expected.dts -= shift[b[i].stream];
      ASSERT_EQ(a[i], expected) << "packet " << i;
    }

    // The index names its chunk offsets as the file's size needs.
    std::ifstream in(path, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(std::min<uint64_t>(fs::file_size(path), 1 << 20)),
             std::ios::end);
    std::string tail((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(tail.find(c.chunk_offsets), std::string::npos);
    if (c.plan.negative_offsets) {
      // A version 1 ctts: signed offsets, some of them below zero.
      auto ctts = tail.find("ctts");
      ASSERT_NE(ctts, std::string::npos);
      EXPECT_EQ(static_cast<uint8_t>(tail[ctts + 4]), 1);
    }
    fs::remove(path);
  }
}

TEST_F(Mp4IndexTest, AFileItCannotReadIsLeftAsItWas) {
  const fs::path path = dir_ / "a.mp4";
  write_fragmented(path, {.video_packets = 20});
  std::ifstream in(path, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // Cut inside the last fragment, and a stray byte after it.
  for (std::string damaged : {whole.substr(0, whole.size() - 7), whole + "x"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    auto done = index(path);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, media_error::kInvalidFileFormat);
    std::ifstream again(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), damaged);
  }
}

}  // namespace
}  // namespace trelvanix::platform::media
