/*
 * Simulates screen capture and the Direct3D video processor in memory, with pixels in plain byte
 * buffers and time taken from a clock that moves when told to. Most calls take the next Step from
 * a CallScript of the platform or the device, which decides between failure, a null result and
 * real work. Frames go from the platform's queue through pool, frame and surface to a texture,
 * which the video context scales and the device context copies and maps for reading. The objects
 * made on the way write what they were asked into the shared FakeCapturePlatform or FakeDevice
 * through plain references, so those two must outlive them.
 */
#include "fakes/capture/fake_capture.hpp"

#include <algorithm>
#include <cstring>

namespace trelvanix::fakes::capture {

namespace {

std::unexpected<PlatformError> failure(const Step& step) {
  return std::unexpected(step.error);
}

// These three carry no state: callers need a non-null object to pass on, and nothing here reads
// from it.
class FakeDxgiDevice final : public pc::DxgiDevice {};
class FakeDirect3DDevice final : public pc::Direct3DDevice {};
class FakeEnumerator final : public pc::VideoProcessorEnumerator {};

// Holds the rectangles between the set calls and blt(), which reads source and destination from
// here. The target rectangle is stored but does not affect the blit.
class FakeProcessor final : public pc::VideoProcessor {
 public:
  pc::Rect target, source, destination;
};

class FakeInputView final : public pc::VideoProcessorInputView {
 public:
  // Inside the parentheses the name means the parameter, outside them the member. The view shares
  // ownership, so the texture lives at least as long as the view.
  explicit FakeInputView(std::shared_ptr<FakeTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<FakeTexture> texture;
};

class FakeOutputView final : public pc::VideoProcessorOutputView {
 public:
  explicit FakeOutputView(std::shared_ptr<FakeTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<FakeTexture> texture;
};

// Each rectangle is stored twice: in the processor, where blt() uses it, and in the device's video
// record, where it can be read after the processor is gone. The casts rely on processors and views
// having been made by this fake.
class FakeVideoContext final : public pc::VideoContext {
 public:
  explicit FakeVideoContext(FakeDevice& device) : device_(device) {}
  void set_output_target_rect(pc::VideoProcessor& processor, bool, pc::Rect rect) override {
    static_cast<FakeProcessor&>(processor).target = rect;
    device_.video.target = rect;
  }
  void set_stream_source_rect(pc::VideoProcessor& processor, uint32_t, bool,
                              pc::Rect rect) override {
    static_cast<FakeProcessor&>(processor).source = rect;
    device_.video.source = rect;
  }
  void set_stream_dest_rect(pc::VideoProcessor& processor, uint32_t, bool, pc::Rect rect) override {
    static_cast<FakeProcessor&>(processor).destination = rect;
    device_.video.destination = rect;
  }
  // Scales the source rectangle of the first stream into the destination rectangle and paints the
  // rest of the output with the background colour. The source and destination must be set
  // beforehand, and streams must hold at least one entry with a surface.
  PlatformResult<void> blt(pc::VideoProcessor& processor_base,
                           pc::VideoProcessorOutputView& output_base, uint32_t,
                           std::span<const pc::VideoProcessorStream> streams) override {
    // A failed blit returns before it is counted and leaves the output pixels untouched. A null
    // step has no meaning here and counts as success.
    Step step = device_.blt.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    ++device_.video.blits;
    auto& processor = static_cast<FakeProcessor&>(processor_base);
    FakeTexture& out = *static_cast<FakeOutputView&>(output_base).texture;
    const FakeTexture& in = *static_cast<FakeInputView&>(*streams[0].surface).texture;
    const pc::Rect& s = processor.source;
    const pc::Rect& d = processor.destination;
    const pc::TextureDesc od = out.desc();
    for (uint32_t y = 0; y < od.height; ++y) {
      for (uint32_t x = 0; x < od.width; ++x) {
        const int32_t xi = int32_t(x), yi = int32_t(y);
        // Right and bottom are exclusive. This test also protects the divisions below: an empty
        // destination contains no pixel, so a zero width or height never reaches them.
        if (xi < d.left || xi >= d.right || yi < d.top || yi >= d.bottom) {
          out.set(x, y, device_.background);
          continue;
        }
        // Picks the nearest source pixel, rounding down. With a source from 0 to 4 and a
        // destination from 0 to 2, x = 1 reads 0 + 1 * 4 / 2 = 2. The offset stays below the
        // destination width, so the result stays left of s.right. The 64-bit product keeps large
        // rectangles from overflowing.
        const int64_t sx = s.left + int64_t(xi - d.left) * (s.right - s.left) / (d.right - d.left);
        const int64_t sy = s.top + int64_t(yi - d.top) * (s.bottom - s.top) / (d.bottom - d.top);
        out.set(x, y, in.at(uint32_t(sx), uint32_t(sy)));
      }
    }
    return {};
  }

 private:
  FakeDevice& device_;
};

class FakeVideoDevice final : public pc::VideoDevice {
 public:
  explicit FakeVideoDevice(FakeDevice& device) : device_(device) {}
  PlatformResult<std::shared_ptr<pc::VideoProcessorEnumerator>> create_video_processor_enumerator(
      const pc::VideoProcessorContentDesc& desc) override {
    // Recorded ahead of the script, so descriptions from failed and null attempts are listed too.
    device_.video.enumerators.push_back(desc);
    Step step = device_.enumerator.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    return std::make_shared<FakeEnumerator>();
  }
  PlatformResult<std::shared_ptr<pc::VideoProcessor>> create_video_processor(
      pc::VideoProcessorEnumerator&, uint32_t rate_conversion_index) override {
    // Also kept for attempts that fail, which shows which index was tried.
    device_.video.rate_conversion_indexes.push_back(rate_conversion_index);
    Step step = device_.processor.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    return std::make_shared<FakeProcessor>();
  }
  PlatformResult<std::shared_ptr<pc::VideoProcessorInputView>> create_video_processor_input_view(
      const std::shared_ptr<pc::Texture2D>& texture, pc::VideoProcessorEnumerator&,
      const pc::InputViewDesc&) override {
    Step step = device_.input_view.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    // The view keeps a typed pointer to the texture so that blt() can reach its pixels; the
    // enumerator and the view description are ignored.
    return std::make_shared<FakeInputView>(std::dynamic_pointer_cast<FakeTexture>(texture));
  }
  PlatformResult<std::shared_ptr<pc::VideoProcessorOutputView>> create_video_processor_output_view(
      const std::shared_ptr<pc::Texture2D>& texture, pc::VideoProcessorEnumerator&,
      const pc::OutputViewDesc&) override {
    Step step = device_.output_view.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    return std::make_shared<FakeOutputView>(std::dynamic_pointer_cast<FakeTexture>(texture));
  }

 private:
  FakeDevice& device_;
};

class FakeDeviceContext final : public pc::DeviceContext {
 public:
  explicit FakeDeviceContext(FakeDevice& device) : device_(device) {}
  // Copies the pixels; the two textures keep separate storage afterwards. The size comes from the
  // destination, so the source must be at least as wide and high.
  void share_resource(pc::Texture2D& destination, pc::Texture2D& source) override {
    ++device_.copies;
    auto& to = static_cast<FakeTexture&>(destination);
    auto& from = static_cast<FakeTexture&>(source);
    const pc::TextureDesc d = to.desc();
    for (uint32_t y = 0; y < d.height; ++y) {
      // Goes row by row because the pitches can differ. At width 4 with 16 bytes of staging
      // padding, rows start 16 bytes apart in the source and 32 in the destination. Only width * 4
      // bytes are written, so the destination's padding keeps its fill.
      std::memcpy(to.bytes().data() + size_t(y) * to.row_pitch(),
                  from.bytes().data() + size_t(y) * from.row_pitch(), size_t(d.width) * 4);
    }
  }
  PlatformResult<pc::MappedSubresource> map_read(pc::Texture2D& texture, uint32_t) override {
    Step step = device_.map.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    auto& fake = static_cast<FakeTexture&>(texture);
    // Points straight into the texture's bytes, so the caller sees later writes and must not use
    // the pointer once the texture is gone.
    pc::MappedSubresource mapped{fake.bytes().data(), fake.row_pitch()};
    // Gives a mapping that succeeds but has no data, a different case from a scripted failure.
    if (device_.map_null) mapped.data = nullptr;
    // Changes the number the caller is told, not the layout of the bytes.
    if (device_.reported_pitch) mapped.row_pitch = *device_.reported_pitch;
    return mapped;
  }
  void unmap(pc::Texture2D&, uint32_t) override { ++device_.unmaps; }
  PlatformResult<std::shared_ptr<pc::VideoContext>> query_video_context() override {
    Step step = device_.video_context.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    return std::make_shared<FakeVideoContext>(device_);
  }

 private:
  FakeDevice& device_;
};

// Works on a copy of the script taken at creation, so later edits to the platform's item do not
// change the size or name of an existing item. The closing time is different: FakePool reads it
// from the platform at each poll.
class FakeItem final : public pc::GraphicsCaptureItem {
 public:
  explicit FakeItem(ScriptedItem script) : script_(std::move(script)) {}
  PlatformResult<pc::SizeInt32> size() override { return script_.size; }
  PlatformResult<std::u16string> display_name() override { return script_.display_name; }

 private:
  ScriptedItem script_;
};

class FakeInterop final : public pc::GraphicsCaptureItemInterop {
 public:
  explicit FakeInterop(FakeCapturePlatform& platform) : platform_(platform) {}
  PlatformResult<std::shared_ptr<pc::GraphicsCaptureItem>> create_for_window(
      int64_t window) override {
    // The handle is noted before the script runs, so refused windows are listed as well.
    platform_.window_handles.push_back(window);
    return make();
  }
  PlatformResult<std::shared_ptr<pc::GraphicsCaptureItem>> create_for_monitor(
      int64_t monitor) override {
    platform_.monitor_handles.push_back(monitor);
    return make();
  }

 private:
  // Windows and monitors draw from the same script, so its steps follow the combined order of both
  // kinds of call.
  PlatformResult<std::shared_ptr<pc::GraphicsCaptureItem>> make() {
    Step step = platform_.create_item.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    return std::make_shared<FakeItem>(platform_.item);
  }
  FakeCapturePlatform& platform_;
};

// Carries an optional error that appears when the texture is asked for, which lets a frame hand
// out its surface normally and fail one step later.
class FakeSurface final : public pc::Direct3DSurface {
 public:
  FakeSurface(std::shared_ptr<pc::Texture2D> texture, std::optional<uint32_t> error)
      : texture_(std::move(texture)), error_(error) {}
  PlatformResult<std::shared_ptr<pc::Texture2D>> texture() override {
    if (error_) return std::unexpected(error_with_code(*error_));
    return texture_;
  }

 private:
  std::shared_ptr<pc::Texture2D> texture_;
  std::optional<uint32_t> error_;
};

class FakeFrame final : public pc::CaptureFrame {
 public:
  FakeFrame(FakeCapturePlatform& platform, ScriptedFrame script)
      : platform_(platform), script_(std::move(script)) {}
  // Counts frames as they are destroyed. Comparing it with frames_taken shows whether the caller
  // still holds any.
  ~FakeFrame() override { ++platform_.frames_released; }
  PlatformResult<pc::SizeInt32> content_size() override {
    if (script_.content_size_error)
      return std::unexpected(error_with_code(*script_.content_size_error));
    // A content size of 0 by 0 means the script gave none, so the picture's own size is used. If
    // just one side is zero, or there is no picture, the scripted value is returned as it is.
    if (script_.content.width == 0 && script_.content.height == 0 && script_.picture) {
      const pc::TextureDesc d = script_.picture->desc();
      return pc::SizeInt32{int32_t(d.width), int32_t(d.height)};
    }
    return script_.content;
  }
  // Three different failures can be scripted: an error here, a null surface here, or a surface
  // whose texture() fails.
  PlatformResult<std::shared_ptr<pc::Direct3DSurface>> surface() override {
    if (script_.surface_error) return std::unexpected(error_with_code(*script_.surface_error));
    if (script_.surface_null) return nullptr;
    return std::make_shared<FakeSurface>(script_.picture, script_.texture_error);
  }

 private:
  FakeCapturePlatform& platform_;
  ScriptedFrame script_;
};

class FakeSession final : public pc::CaptureSession {
 public:
  explicit FakeSession(FakeCapturePlatform& platform) : platform_(platform) {}
  PlatformResult<void> start_capture() override {
    Step step = platform_.start.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    // Frame times and the closing time are measured from this moment. A failed start leaves it as
    // it was, and the pool hands out no frame while it is unset.
    platform_.started_at = platform_.clock.now();
    return {};
  }
  PlatformResult<void> close() override {
    // Counts each close, so a repeated one shows as 2.
    ++platform_.session_closes;
    return {};
  }

 private:
  FakeCapturePlatform& platform_;
};

class FakePool final : public pc::CaptureFramePool {
 public:
  explicit FakePool(FakeCapturePlatform& platform) : platform_(platform) {}
  PlatformResult<std::shared_ptr<pc::CaptureSession>> create_capture_session(
      const std::shared_ptr<pc::GraphicsCaptureItem>& item) override {
    Step step = platform_.session.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    if (step.kind == Step::Kind::kNull) return nullptr;
    // Remembered once the session is certain, so that polling can raise the closed event on this
    // item.
    item_ = item;
    return std::make_shared<FakeSession>(platform_);
  }
  // Checks in a fixed order: the script, then the closing of the item, then the frame queue. A
  // null step is not treated specially; null is returned when no frame is due.
  PlatformResult<std::unique_ptr<pc::CaptureFrame>> try_get_next_frame() override {
    Step step = platform_.poll.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    // From the closing time on, each poll raises the event and returns no frame, even with frames
    // still queued. With a start at 5 s and closed_at of 2 s, that begins at 7 s. If the item is
    // no longer alive, this branch is skipped and frames keep coming.
    if (auto item = item_.lock();
        item && platform_.started_at && platform_.item.closed_at &&
        platform_.clock.now() >= *platform_.started_at + *platform_.item.closed_at) {
      item->raise_closed();
      return nullptr;
    }
    if (!platform_.started_at || platform_.frames.empty()) return nullptr;
    // Looks at the front frame alone, so frames must be queued in order of their times: a late one
    // holds back those behind it. Started at 5 s, a frame at 100 ms is handed out from 5.1 s on.
    // One poll takes one frame, even when several are due.
    if (platform_.clock.now() < *platform_.started_at + platform_.frames.front().at) return nullptr;
    ScriptedFrame script = std::move(platform_.frames.front());
    platform_.frames.pop_front();
    ++platform_.frames_taken;
    return std::make_unique<FakeFrame>(platform_, std::move(script));
  }
  PlatformResult<void> recreate(pc::Direct3DDevice&, pc::DirectXPixelFormat format, int32_t buffers,
                                pc::SizeInt32 size) override {
    // The request is kept whether or not the script refuses it. The frame queue is left alone, so
    // frames queued earlier still arrive.
    platform_.recreations.push_back({int32_t(format), buffers, size});
    Step step = platform_.recreate.next();
    if (step.kind == Step::Kind::kFail) return failure(step);
    return {};
  }
  PlatformResult<void> close() override {
    ++platform_.pool_closes;
    return {};
  }

 private:
  FakeCapturePlatform& platform_;
  // Weak, so the pool does not keep the item alive; whoever created the item decides how long it
  // lasts.
  std::weak_ptr<pc::GraphicsCaptureItem> item_;
};

}  // namespace

std::shared_ptr<pc::Direct3DSurface> make_surface(std::shared_ptr<pc::Texture2D> texture,
                                                  std::optional<uint32_t> error) {
  return std::make_shared<FakeSurface>(std::move(texture), error);
}

PlatformError error_with_code(uint32_t code) {
  return PlatformError{code, "Falha simulada"};
}

// Adds steps behind those already queued and returns the script for chaining:
// succeed(2).fail(code) lets two calls through and fails the third.
CallScript& CallScript::fail(uint32_t code, int times) {
  for (int i = 0; i < times; ++i) steps_.push_back({Step::Kind::kFail, error_with_code(code)});
  return *this;
}

// Sets what happens once the queued steps run out, so steps queued before or after this call still
// come first. It shares one slot with null_always(), and the later of the two wins.
CallScript& CallScript::fail_always(uint32_t code) {
  standing_ = {Step::Kind::kFail, error_with_code(code)};
  return *this;
}

// Null has an effect only in calls that check for kNull; the others treat it as success.
CallScript& CallScript::null(int times) {
  for (int i = 0; i < times; ++i) steps_.push_back({Step::Kind::kNull, {}});
  return *this;
}

CallScript& CallScript::null_always() {
  standing_ = {Step::Kind::kNull, {}};
  return *this;
}

// Useful for delaying a later step or a standing outcome, since the queued successes are used up
// first.
CallScript& CallScript::succeed(int times) {
  for (int i = 0; i < times; ++i) steps_.push_back({Step::Kind::kSucceed, {}});
  return *this;
}

Step CallScript::next() {
  ++calls_;
  // The standing step is returned without being used up, so it answers each call until another
  // step is queued.
  if (steps_.empty()) return standing_;
  Step step = steps_.front();
  steps_.pop_front();
  return step;
}

// Returns at once and moves the clock forward, so waiting code runs without delay while frames and
// closing times still come due.
void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
  sleeps.push_back(duration);
  now_ += duration;
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::chrono::nanoseconds total{0};
  for (auto s : sleeps) total += s;
  return total;
}

// row_pitch must be at least width * 4, since each pixel takes four bytes. Padding is the rest of
// each row: at width 2 and pitch 24, bytes 8 to 23. The buffer starts zeroed, so a zero padding
// byte needs no fill.
FakeTexture::FakeTexture(const pc::TextureDesc& desc, uint32_t row_pitch, uint8_t padding_byte)
    : desc_(desc), row_pitch_(row_pitch), bytes_(size_t(row_pitch) * desc.height, 0) {
  if (padding_byte != 0) {
    for (uint32_t y = 0; y < desc.height; ++y) {
      std::fill(bytes_.begin() + size_t(y) * row_pitch + size_t(desc.width) * 4,
                bytes_.begin() + size_t(y + 1) * row_pitch, padding_byte);
    }
  }
}

Bgra FakeTexture::at(uint32_t x, uint32_t y) const {
  // Rows are row_pitch_ bytes apart, not width * 4. With a pitch of 16, pixel (1, 2) starts at 2 *
  // 16 + 1 * 4 = 36. Nothing checks the range, so x and y must lie inside the texture.
  const uint8_t* p = bytes_.data() + size_t(y) * row_pitch_ + size_t(x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

void FakeTexture::set(uint32_t x, uint32_t y, Bgra colour) {
  uint8_t* p = bytes_.data() + size_t(y) * row_pitch_ + size_t(x) * 4;
  p[0] = colour.b;
  p[1] = colour.g;
  p[2] = colour.r;
  p[3] = colour.a;
}

std::shared_ptr<FakeTexture> make_picture(uint32_t width, uint32_t height,
                                          const std::function<Bgra(uint32_t, uint32_t)>& colour) {
  pc::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  // Rows are packed without padding, and the rest of the description keeps its defaults.
  auto texture = std::make_shared<FakeTexture>(desc, width * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) texture->set(x, y, colour(x, y));
  }
  return texture;
}

// Makes one context for the life of the device, so repeated requests return the same object. It
// refers back to this device without owning it, which avoids a cycle.
FakeDevice::FakeDevice() : context_(std::make_shared<FakeDeviceContext>(*this)) {}

PlatformResult<std::shared_ptr<pc::Texture2D>> FakeDevice::create_texture_2d(
    const pc::TextureDesc& desc) {
  textures_created.push_back(desc);
  const bool staging = desc.usage == pc::Usage::kStaging;
  // Staging textures have their own script, so a failure can be aimed at them without disturbing
  // the step order of the others.
  Step step = staging ? create_staging.next() : create_texture.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  if (staging) {
    // The extra bytes per row and their non-zero fill expose a reader that assumes packed rows: it
    // would pick up padding as pixels.
    return std::make_shared<FakeTexture>(desc, desc.width * 4 + staging_padding, 0xEE);
  }
  return std::make_shared<FakeTexture>(desc, desc.width * 4);
}

PlatformResult<std::shared_ptr<pc::DxgiDevice>> FakeDevice::query_dxgi_device() {
  Step step = dxgi.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  return std::make_shared<FakeDxgiDevice>();
}

PlatformResult<std::shared_ptr<pc::VideoDevice>> FakeDevice::query_video_device() {
  Step step = video_device.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  return std::make_shared<FakeVideoDevice>(*this);
}

std::shared_ptr<pc::DeviceContext> FakeDevice::immediate_context() {
  // The missing context is a plain switch because this call has no error result to script.
  return context_missing ? nullptr : context_;
}

FakeCapturePlatform::FakeCapturePlatform(FakeClock& clock) : clock(clock) {}

PlatformResult<void> FakeCapturePlatform::ro_initialize() {
  Step step = ro_initialize_script.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  return {};
}

PlatformResult<bool> FakeCapturePlatform::is_capture_supported() {
  Step step = supported.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  // A failed query and a successful answer of false are separate cases, set through the script and
  // supported_answer.
  return supported_answer;
}

PlatformResult<std::shared_ptr<pc::GraphicsCaptureItemInterop>>
FakeCapturePlatform::capture_item_interop() {
  Step step = interop.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  return std::make_shared<FakeInterop>(*this);
}

PlatformResult<std::shared_ptr<pc::Device>> FakeCapturePlatform::create_d3d11_device(
    const pc::DeviceCreationParams& params) {
  device_params = params;
  // Copied element by element, so the levels can be read after the caller's own list is gone.
  device_feature_levels.assign(params.feature_levels.begin(), params.feature_levels.end());
  Step step = device.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  // Hands out the same device each time, so its scripts and counters carry on across repeated
  // creations.
  return the_device;
}

PlatformResult<std::shared_ptr<pc::Direct3DDevice>> FakeCapturePlatform::create_direct3d_device(
    pc::DxgiDevice&) {
  Step step = direct3d_device.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  return std::make_shared<FakeDirect3DDevice>();
}

PlatformResult<std::unique_ptr<pc::CaptureFramePool>>
FakeCapturePlatform::create_free_threaded_frame_pool(pc::Direct3DDevice&,
                                                     pc::DirectXPixelFormat format, int32_t buffers,
                                                     pc::SizeInt32 size) {
  // Logged before the script is asked, so a pool that fails or comes back null still shows its
  // format, buffer count and size.
  pools_created.push_back({int32_t(format), buffers, size});
  Step step = pool.next();
  if (step.kind == Step::Kind::kFail) return failure(step);
  if (step.kind == Step::Kind::kNull) return nullptr;
  return std::make_unique<FakePool>(*this);
}

}  // namespace trelvanix::fakes::capture
