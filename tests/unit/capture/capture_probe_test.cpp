/*
 * Tests the operations that use a capture source: describing it, probing it for a fixed time and
 * taking one preview image, along with the scaling of that image. Frames are queued with the fake
 * time at which they become available, the operation polls for them while the fake clock moves,
 * and the result is compared with what the queued pictures must give. The shared counters of the
 * fake platform then show whether frames were released, session and pool closed, and the runtime
 * uninitialised.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/capture/fake_capture.hpp"
#include "graphics_capture/capture_preview.hpp"
#include "graphics_capture/capture_probe.hpp"
#include "graphics_capture/source_description.hpp"

namespace trelvanix::graphics_capture {
namespace {

using namespace std::chrono_literals;
using fakes::capture::Bgra;
using fakes::capture::FakeCapturePlatform;
using fakes::capture::FakeClock;
using fakes::capture::make_picture;
using fakes::capture::ScriptedFrame;

// Encodes the position in the colour so that neighbouring pixels differ: pixel (300, 5) has blue
// 44, green 1 and red 5. Rows repeat after 256.
Bgra opaque_coordinates(uint32_t x, uint32_t y) {
  return Bgra{uint8_t(x), uint8_t(x >> 8), uint8_t(y), 255};
}

// Gives the expected checksum by running the production function over the picture's own memory
// with its own row pitch. The const is cast away to reach bytes(), so the picture must have been
// created non-const, as those from make_picture are.
uint64_t checksum_of(const fakes::capture::FakeTexture& picture) {
  auto& bytes = const_cast<fakes::capture::FakeTexture&>(picture).bytes();
  return sampled_checksum(bytes.data(), picture.row_pitch(), picture.desc().width,
                          picture.desc().height);
}

// One fake capture world: the clock, the platform and frames at fake times.
struct World {
  // The declaration order matters: the platform is built on the clock, and the backend on both.
  FakeClock clock;
  FakeCapturePlatform platform{clock};
  CaptureBackend backend{platform, clock};

  // Overwrites the picture and the time in the given script, so a caller fills in just what is
  // unusual about the frame, such as a surface error or another content size.
  void frame_at(std::chrono::nanoseconds at, std::shared_ptr<fakes::capture::FakeTexture> picture,
                ScriptedFrame script = {}) {
    script.picture = std::move(picture);
    script.at = at;
    platform.frames.push_back(std::move(script));
  }

  Outcome<CaptureProbe> probe() {
    return probe_source(backend, SourceKind::kMonitor, "monitor:65537", kProbeDuration);
  }

  // Frames must be released whatever the outcome, while the number of closes depends on how the
  // capture ended: 1 after an orderly end, 0 after a failure. It expects exactly one uninitialise,
  // so call it after a single run in a world, before starting another.
  void expect_released_and_closed(int closes) {
    EXPECT_EQ(platform.frames_released, platform.frames_taken);
    EXPECT_EQ(platform.session_closes, closes);
    EXPECT_EQ(platform.pool_closes, closes);
    EXPECT_EQ(platform.ro_uninitialized, 1);
  }
};

// World stands apart from the gtest class so that a table test can also build a fresh one for each
// case.
struct Capture : ::testing::Test, World {};

using Describe = Capture;

TEST_F(Describe, NameAndSizeOfTheItem) {
  platform.item.size = pc::SizeInt32{2560, 1440};
  platform.item.display_name = std::u16string(u"Monitor — principal");
  auto description = describe_source(backend, SourceKind::kMonitor, "monitor:65537");
  ASSERT_TRUE(description) << description.error();
  EXPECT_EQ(*description, (SourceDescription{"monitor:65537", SourceKind::kMonitor,
                                             "Monitor — principal", 2560, 1440, true}));
  EXPECT_EQ(platform.ro_initialize_script.calls(), 0);  // runs on the event loop
}

// Only a failure to read the name gives the fallback; an empty name is passed on as it is. One
// side of 0 is enough to refuse the size.
TEST_F(Describe, NameFallbackAndSizeFailures) {
  platform.item.display_name = std::unexpected(fakes::capture::error_with_code(0x80004005));
  EXPECT_EQ(describe_source(backend, SourceKind::kWindow, "window:5")->display_name,
            "Fonte selecionada");
  platform.item.display_name = std::u16string();
  EXPECT_EQ(describe_source(backend, SourceKind::kWindow, "window:5")->display_name, "");

  platform.item.size = pc::SizeInt32{0, 600};
  EXPECT_EQ(describe_source(backend, SourceKind::kWindow, "window:5").error(),
            "A fonte selecionada não possui dimensões válidas para captura.");
  platform.item.size = std::unexpected(fakes::capture::error_with_code(0x80070578));
  EXPECT_EQ(describe_source(backend, SourceKind::kWindow, "window:5").error(),
            "O sistema recusou a operação de captura: Falha simulada (0x80070578)");
  // The size still fails from the step above, yet the answer is the text about support: that check
  // takes precedence.
  platform.supported_answer = false;
  EXPECT_NE(
      describe_source(backend, SourceKind::kWindow, "window:5").error().find("Atualize o sistema"),
      std::string::npos);
}

using Probe = Capture;

TEST_F(Probe, CountsFramesAndReadsThreeOfThem) {
  // Three pictures of their own for the three read; the frames after them,
  // only counted, share one.
  std::vector<std::shared_ptr<fakes::capture::FakeTexture>> pictures;
  // The shift by i makes the pictures differ. With equal pictures the checksums would cancel out
  // in the XOR below, and a wrong choice of frames could go unnoticed.
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(make_picture(1920, 1080, [i](uint32_t x, uint32_t y) {
      return Bgra{uint8_t(x + i), uint8_t(y), 0, 255};
    }));
  }
  // The last frame comes at 39 × 31 = 1209 ms, inside the 1250 ms of the probe, so all 40 can be
  // counted.
  for (int i = 0; i < 40; ++i) frame_at(i * 31ms, pictures[std::min(i, 3)]);
  auto probe = this->probe();
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->source_id, "monitor:65537");
  EXPECT_EQ(probe->frames_received, 40u);
  EXPECT_EQ(probe->textures_read, 3u);
  // Three reads of 1920 × 1080 × 4 = 8294400 bytes.
  EXPECT_EQ(probe->bytes_read, 24883200u);
  EXPECT_EQ(probe->checksum,
            checksum_of(*pictures[0]) ^ checksum_of(*pictures[1]) ^ checksum_of(*pictures[2]));
  EXPECT_EQ(probe->width, 1920u);
  EXPECT_EQ(probe->height, 1080u);
  EXPECT_EQ(probe->pixel_format, "BGRA8");
  // The probe runs its full time and may overrun it by no more than 3 ms.
  EXPECT_GE(probe->duration_ms, 1250u);
  EXPECT_LE(probe->duration_ms, 1253u);
  EXPECT_EQ(platform.pools_created,
            (std::vector<FakeCapturePlatform::PoolCall>{{87, 2, pc::SizeInt32{1920, 1080}}}));
  expect_released_and_closed(1);
}

// Of the four frames the second is spent on re-creating the pool, leaving three counted. One is
// read at 800 × 600 and two at 1024 × 768, which gives 1920000 + 6291456 bytes. The reported size
// is the latest one, not the one the probe started with.
TEST_F(Probe, AFrameShowingANewSizeRecreatesThePoolAndIsNotCounted) {
  platform.item.size = pc::SizeInt32{800, 600};
  frame_at(0ms, make_picture(800, 600, opaque_coordinates));
  frame_at(10ms, make_picture(800, 600, opaque_coordinates), ScriptedFrame{.content = {1024, 768}});
  frame_at(20ms, make_picture(1024, 768, opaque_coordinates));
  // A side of 0 is no size change.
  frame_at(30ms, make_picture(1024, 768, opaque_coordinates), ScriptedFrame{.content = {0, 768}});
  auto probe = this->probe();
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->frames_received, 3u);
  EXPECT_EQ(probe->width, 1024u);
  EXPECT_EQ(probe->height, 768u);
  EXPECT_EQ(probe->bytes_read, 800u * 600 * 4 + 2u * 1024 * 768 * 4);
  EXPECT_EQ(platform.recreations,
            (std::vector<FakeCapturePlatform::PoolCall>{{87, 2, pc::SizeInt32{1024, 768}}}));
  expect_released_and_closed(1);
}

TEST_F(Probe, NoFrameAndNoTextureHaveTheirTexts) {
  auto probe = this->probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(),
            "A sessão iniciou, mas nenhum frame chegou. A fonte pode estar protegida, fechada ou "
            "indisponível.");
  EXPECT_GE(clock.slept(), 1250ms);
  // Checked before the second probe, which would raise the uninitialise count to 2.
  expect_released_and_closed(1);

  platform.poll.fail_always(0x80004005);  // a failed poll is no frame either
  EXPECT_EQ(this->probe().error(), probe.error());
}

// A missing surface does not surface as a platform error. The answer has its own text, distinct
// from the one for a source that sent no frame at all.
TEST_F(Probe, FramesWithoutSurfacesAreCountedButNotRead) {
  frame_at(0ms, make_picture(8, 8, opaque_coordinates), ScriptedFrame{.surface_error = 0x80004002});
  frame_at(5ms, make_picture(8, 8, opaque_coordinates), ScriptedFrame{.surface_null = true});
  auto probe = this->probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(),
            "Frames chegaram, mas nenhuma textura pôde ser copiada da GPU para a CPU.");
}

// Unlike a missing surface, these failures end the probe with their own error. The frame in hand
// is still released and the runtime uninitialised, but session and pool get no close call.
TEST_F(Probe, FailuresDuringTheCaptureEndItWithoutClosing) {
  const struct {
    const char* name;
    std::function<void(World&)> script;
    std::string text;
  } cases[] = {
      {"content size",
       [](World& c) {
         c.frame_at(0ms, make_picture(8, 8, opaque_coordinates),
                    ScriptedFrame{.content_size_error = 0x80004005});
       },
       "O sistema recusou a operação de captura: Falha simulada (0x80004005)"},
      {"re-create",
       [](World& c) {
         c.platform.recreate.fail(0x8007000E);
         c.frame_at(0ms, make_picture(8, 8, opaque_coordinates),
                    ScriptedFrame{.content = {16, 16}});
       },
       "O sistema recusou a operação de captura: Falha simulada (0x8007000E)"},
      {"map",
       [](World& c) {
         // The item gets the size of the picture, so the frame is no size change and the probe
         // reaches the read, where map fails.
         c.platform.item.size = pc::SizeInt32{8, 8};
         c.platform.the_device->map.fail(0x887A0005);
         c.frame_at(0ms, make_picture(8, 8, opaque_coordinates));
       },
       "O sistema recusou a operação de captura: Falha simulada (0x887A0005)"},
  };
  for (const auto& c : cases) {
    // A new world for each case keeps scripted failures and counters from carrying over, and lets
    // the helper expect exactly one uninitialise.
    World fresh;
    c.script(fresh);
    auto probe = fresh.probe();
    ASSERT_FALSE(probe) << c.name;
    EXPECT_EQ(probe.error(), c.text) << c.name;
    fresh.expect_released_and_closed(0);
  }
}

// Each scripted failure is used up by one probe, so the next probe gets further or fails
// elsewhere. After the failed runtime start, four probes fail with the runtime running: at the
// start, the session, the pool and the item size. That makes four uninitialises, and no close
// calls even where the session already existed.
TEST_F(Probe, SetUpFailuresUninitialiseOnlyAfterASuccessfulStart) {
  platform.ro_initialize_script.fail(0x80010106);
  EXPECT_EQ(probe().error(),
            "O sistema recusou a operação de captura: Falha simulada (0x80010106)");
  EXPECT_EQ(platform.ro_uninitialized, 0);

  platform.start.fail(0x80070005);
  EXPECT_EQ(probe().error(),
            "O sistema recusou a operação de captura: Falha simulada (0x80070005)");
  EXPECT_EQ(platform.ro_uninitialized, 1);
  platform.session.fail(0x80004005);
  EXPECT_FALSE(probe());
  platform.pool.null();
  EXPECT_EQ(probe().error(),
            "O sistema recusou a operação de captura: Ponteiro inválido (0x80004003)");
  platform.item.size = pc::SizeInt32{640, -1};
  EXPECT_EQ(probe().error(), "A fonte selecionada não possui dimensões válidas para captura.");
  EXPECT_EQ(platform.ro_uninitialized, 4);
  EXPECT_EQ(platform.session_closes + platform.pool_closes, 0);
}

// Both sides shrink by the same factor, the smaller of 960 / width and 540 / height, and a picture
// that already fits keeps its size. For 1280 × 1024 the height decides: 1280 × 540 / 1024 = 675.
// For 1 × 5000 the width would come to 0.108 and is held at 1, so that no image has an empty side.
TEST(DownscalePreview, FitsInto960By540WithoutEnlarging) {
  const struct {
    uint32_t w, h, pw, ph;
  } cases[] = {{1920, 1080, 960, 540}, {1280, 1024, 675, 540}, {800, 600, 720, 540},
               {640, 360, 640, 360},   {3000, 10, 960, 3},     {1, 5000, 1, 540}};
  for (const auto& c : cases) {
    TextureReadback readback;
    readback.width = c.w;
    readback.height = c.h;
    readback.buffer.assign(size_t(c.w) * c.h * 4, 1);
    auto image = downscale_preview(readback);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(image->height, c.ph) << c.w << "x" << c.h;
    EXPECT_EQ(image->rgba.size(), size_t(c.pw) * c.ph * 4);
  }
  TextureReadback empty;
  EXPECT_EQ(downscale_preview(empty).error(), "A textura da prévia está vazia.");
}

using Preview = Capture;

TEST_F(Preview, TopRowFirstInRgbaWithOpaqueAlpha) {
  // The three colours follow different rules, so swapped channels or rows in the wrong order
  // change the result. The alpha of 7 must not reach the output.
  auto picture = make_picture(1920, 1080, [](uint32_t x, uint32_t y) {
    return Bgra{uint8_t(x), uint8_t(y), uint8_t(x + y), 7};
  });
  // The first frame's surface fails: the next one is taken at once.
  frame_at(0ms, picture, ScriptedFrame{.surface_error = 0x80004002});
  frame_at(0ms, picture);
  auto image = grab_preview_frame(backend, SourceKind::kWindow, "window:77");
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 960u);
  ASSERT_EQ(image->height, 540u);
  // Reads one RGBA pixel from the tightly packed result, whose rows are 960 pixels wide.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = image->rgba.data() + (size_t(y) * 960 + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  // Output (5, 3) samples picture (10, 6): red = 16, green = 6, blue = 10.
  EXPECT_EQ(at(5, 3), (std::vector<uint8_t>{16, 6, 10, 255}));
  EXPECT_EQ(platform.window_handles, (std::vector<int64_t>{77}));
  EXPECT_EQ(platform.pools_created.at(0).buffers, 2);
  // Both frames were available at time 0, so a sleep here would mean that the failed surface cost
  // a wait.
  EXPECT_TRUE(clock.sleeps.empty());
  expect_released_and_closed(1);
}

// The one frame is due at 2500 ms, after the limit. The preview must give up within 10 ms of the
// two seconds and not wait for it, and this timeout still closes the capture in order.
TEST_F(Preview, NoUsableFrameWithinTwoSeconds) {
  frame_at(2500ms, make_picture(8, 8, opaque_coordinates));
  auto image = grab_preview_frame(backend, SourceKind::kWindow, "window:77");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "A fonte não enviou uma imagem para a prévia.");
  EXPECT_GE(clock.slept(), 2000ms);
  EXPECT_LT(clock.slept(), 2010ms);
  expect_released_and_closed(1);
}

TEST_F(Preview, ReadFailureIsTheAnswerAndTheCaptureIsOnlyReleased) {
  // A row of 8 pixels needs 32 bytes, so a reported pitch of 4 cannot hold it. In contrast to a
  // failed surface, this error is returned at once as the answer instead of moving on to another
  // frame.
  platform.the_device->reported_pitch = 4;
  frame_at(0ms, make_picture(8, 8, opaque_coordinates));
  auto image = grab_preview_frame(backend, SourceKind::kWindow, "window:77");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "A textura mapeada retornou stride inválido.");
  expect_released_and_closed(0);
}

}  // namespace
}  // namespace trelvanix::graphics_capture
