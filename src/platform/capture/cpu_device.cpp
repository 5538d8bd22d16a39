/*
 * Runs a GPU-style texture and blit interface over plain memory, passing pixel stores by reference
 * and copying late. CpuDevice makes textures, the device context moves them into staging textures
 * for reading, and the video objects crop, scale and paint bars. A blit shares the input's store,
 * shares a window into it, copies rows, or scales, either at once or when the output is read.
 * Reference counts and the shared_ flag decide whether writable() must copy first. Readers of a
 * store that is still arriving go through wait_rows, which also runs a postponed shrink.
 */
#include "platform/capture/cpu_device.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/capture/plane_scaler.hpp"
#include "platform/memory_pages.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trelvanix::platform::capture {

namespace {

// Each store steps by its own pitch, because a window keeps the pitch of the wider store behind
// it. A 1280-pixel window on a 1920-pixel store copies 5120 bytes a row while stepping 7680 in the
// source. data() waits here until the whole source has arrived.
void copy_rows(const PixelStore& from, PixelStore& to) {
  const uint32_t rows = std::min(from.height(), to.height());
  const size_t bytes = size_t{std::min(from.width(), to.width())} * 4;
  for (uint32_t row = 0; row < rows; ++row) {
    std::memcpy(to.data() + size_t{row} * to.row_pitch(),
                from.data() + size_t{row} * from.row_pitch(), bytes);
  }
}

// `count` pixels copied with their alpha set, at the speed of a plain copy.
void copy_opaque(const uint8_t* from, uint8_t* to, uint32_t count) {
  uint32_t i = 0;
#if defined(__SSE2__)
  // Alpha is the top byte of the little-endian pixel, so one OR per group of four sets it and
  // leaves the colours alone.
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size_t(i) * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + size_t(i) * 4), _mm_or_si128(v, opaque));
  }
#endif
  // Takes what the groups of four left over, or everything without SSE2: of 10 pixels, 8 go above
  // and 2 here. memcpy keeps the 32-bit access valid at an unaligned address.
  for (; i < count; ++i) {
    uint32_t pixel;
    std::memcpy(&pixel, from + size_t(i) * 4, 4);
    pixel |= 0xFF000000u;
    std::memcpy(to + size_t(i) * 4, &pixel, 4);
  }
}

class CpuDxgiDevice final : public DxgiDevice {};

// The description is kept but create_video_processor does not consult it; blt takes its sizes from
// the textures and rectangles it is given.
class CpuEnumerator final : public VideoProcessorEnumerator {
 public:
  explicit CpuEnumerator(const VideoProcessorContentDesc& desc) : desc(desc) {}
  VideoProcessorContentDesc desc;
};

// Holds the texture, not its pixels: blt asks for content() at each call, so a store replaced
// after the view was made is still picked up.
class CpuInputView final : public VideoProcessorInputView {
 public:
  explicit CpuInputView(std::shared_ptr<CpuTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<CpuTexture> texture;
};

class CpuOutputView final : public VideoProcessorOutputView {
 public:
  explicit CpuOutputView(std::shared_ptr<CpuTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<CpuTexture> texture;
};

// The rectangle counts only while enabled is set; otherwise blt puts a default in its place.
struct RectState {
  bool enabled = false;
  Rect rect;
};

// Rectangles set here stay in force from one blt to the next until they are set again.
class CpuProcessor final : public VideoProcessor {
 public:
  RectState target;
  RectState source;
  RectState destination;
  // Shared with a shrink made when its rows are read.
  std::shared_ptr<PlaneScaler> scaler = std::make_shared<PlaneScaler>();
  // What the bars were last painted for, so a steady picture paints them once.
  const PixelStore* painted_store = nullptr;
  // Compared only when painted_store matches the output's store, so resetting that pointer is
  // enough to force a repaint.
  Rect painted_target;
  Rect painted_destination;
};

bool rect_empty(const Rect& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

// Rectangles that do not overlap give an inverted result, which rect_empty recognises: columns 0
// to 10 against 20 to 30 give left 20, right 10.
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

// Paints area except where keep covers it; an empty keep paints all of it. The area must lie
// inside the store, while keep may reach beyond it. Calling data() first finishes a postponed
// shrink, so that cannot later draw over the bars.
void fill_black(PixelStore& store, const Rect& area, const Rect& keep) {
  constexpr uint8_t kBlack[4] = {0, 0, 0, 255};
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = store.data() + size_t(y) * store.row_pitch();
    const bool inside_rows = y >= keep.top && y < keep.bottom;
    for (int32_t x = area.left; x < area.right; ++x) {
      if (inside_rows && x >= keep.left && x < keep.right) {
        // Jumps to the last kept column, and the loop's increment then lands just past it. With
        // area 0 to 10 and keep 3 to 7, columns 0 to 2 are painted, x goes from 3 to 6, and
        // painting resumes at 7.
        x = keep.right - 1;
        continue;
      }
      std::memcpy(row + size_t(x) * 4, kBlack, 4);
    }
  }
}

// Part of another store's pixels, at an offset and at its pitch; holds them.
class PixelWindow final : public PixelStore {
 public:
  // The base is initialised before whole_, so the parameter is still valid while the offset is
  // worked out. data() waits for every row of the whole store, so the window itself never reports
  // rows as arriving. With a pitch of 7680, left 100 and top 50 start at byte 384400.
  PixelWindow(std::shared_ptr<PixelStore> whole, uint32_t left, uint32_t top, uint32_t width,
              uint32_t height)
      : PixelStore(whole->data() + size_t{top} * whole->row_pitch() + size_t{left} * 4,
                   whole->row_pitch(), width, height),
        whole_(std::move(whole)) {}

 private:
  std::shared_ptr<PixelStore> whole_;
};

class CpuVideoContext final : public VideoContext {
 public:
  void set_output_target_rect(VideoProcessor& processor, bool enable, Rect rect) override {
    // The cast is unchecked, so the processor must be one made by CpuVideoDevice. The rectangle is
    // stored as given and only clipped in blt.
    static_cast<CpuProcessor&>(processor).target = {enable, rect};
  }
  void set_stream_source_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                              Rect rect) override {
    // Only stream 0 exists here; a rectangle for another stream is ignored without an error.
    if (stream == 0) static_cast<CpuProcessor&>(processor).source = {enable, rect};
  }
  void set_stream_dest_rect(VideoProcessor& processor, uint32_t stream, bool enable,
                            Rect rect) override {
    if (stream == 0) static_cast<CpuProcessor&>(processor).destination = {enable, rect};
  }

  PlatformResult<void> blt(VideoProcessor& processor_base, VideoProcessorOutputView& output_base,
                           uint32_t output_frame,
                           std::span<const VideoProcessorStream> streams) override {
    auto& processor = static_cast<CpuProcessor&>(processor_base);
    auto& output = static_cast<CpuOutputView&>(output_base);
    if (output_frame != 0 || streams.size() != 1 || streams[0].surface == nullptr) {
      return invalid_argument();
    }
    // A disabled stream succeeds and leaves the output untouched, bars included.
    if (!streams[0].enable) return {};
    auto& input = static_cast<CpuInputView&>(*streams[0].surface);
    // This reference keeps the pixels alive through the blit even if the input texture changes
    // stores. It is null for a staging texture that has received no copy and was never mapped.
    std::shared_ptr<PixelStore> source_pixels = input.texture->content();
    if (!source_pixels) return invalid_argument();
    const PixelStore* source_store = source_pixels.get();

    const TextureDesc out_desc = output.texture->desc();
    const Rect whole_out{0, 0, int32_t(out_desc.width), int32_t(out_desc.height)};
    const Rect whole_in{0, 0, int32_t(source_store->width()), int32_t(source_store->height())};
    // Without its own rectangle the destination falls back to the clipped target, not to the whole
    // output. The target is cut to the output here, which keeps the later writes in bounds; source
    // and destination may still reach outside.
    const Rect target =
        processor.target.enabled ? intersect(processor.target.rect, whole_out) : whole_out;
    Rect source = processor.source.enabled ? processor.source.rect : whole_in;
    Rect destination = processor.destination.enabled ? processor.destination.rect : target;
    if (rect_empty(target)) return {};
    if (target == whole_out && destination == whole_out && source == whole_in &&
        whole_in == whole_out && output.texture.get() != input.texture.get()) {
      // Neither a crop nor a scale: the output is the input, by reference.
      output.texture->share(std::move(source_pixels));
      // The output now shows another store, without the painted bars, so the next blit that writes
      // must paint them again.
      processor.painted_store = nullptr;
      return {};
    }
    if (target == whole_out && destination == whole_out && source.left >= 0 && source.top >= 0 &&
        source.right <= whole_in.right && source.bottom <= whole_in.bottom &&
        source.right - source.left == whole_out.right &&
        source.bottom - source.top == whole_out.bottom &&
        output.texture.get() != input.texture.get()) {
      // A crop of the output's size, unscaled: the input at the crop's
      // offset, by reference, as the whole input is above.
      output.texture->share(std::make_shared<PixelWindow>(
          std::move(source_pixels), uint32_t(source.left), uint32_t(source.top),
          uint32_t(whole_out.right), uint32_t(whole_out.bottom)));
      processor.painted_store = nullptr;
      return {};
    }
    // When input and output are the same texture, source_pixels raises the use count, so this
    // returns a fresh copy and the blit reads the old store while writing the new one.
    PixelStore& out = output.texture->writable();

    // The store's address is part of the test because writable() may have replaced it. For a
    // 1920x1080 target and a destination from column 240 to 1680, columns 0 to 239 and 1680 to
    // 1919 are blackened once, then left alone while nothing changes.
    if (processor.painted_store != &out || processor.painted_target != target ||
        processor.painted_destination != destination) {
      fill_black(out, target, destination);
      processor.painted_store = &out;
      processor.painted_target = target;
      processor.painted_destination = destination;
    }

    // Clip the source to the input and the destination to the target, each
    // trimming the other in proportion, as the processor keeps the scale.
    if (rect_empty(source) || rect_empty(destination)) return {};
    // The emptiness check above keeps these divisions, and the later ones by sx and sy, away from
    // zero.
    const double sx = double(destination.right - destination.left) / (source.right - source.left);
    const double sy = double(destination.bottom - destination.top) / (source.bottom - source.top);
    Rect clipped_source = intersect(source, whole_in);
    if (rect_empty(clipped_source)) return {};
    // With source columns -10 to 90, a 200-wide input and destination columns 0 to 200, sx is 2.
    // The source is cut to 0 to 90, and the destination's left edge moves by 10 * 2 to 20.
    Rect clipped_destination{
        destination.left + int32_t((clipped_source.left - source.left) * sx),
        destination.top + int32_t((clipped_source.top - source.top) * sy),
        destination.right - int32_t((source.right - clipped_source.right) * sx),
        destination.bottom - int32_t((source.bottom - clipped_source.bottom) * sy)};
    Rect visible = intersect(clipped_destination, target);
    if (rect_empty(visible)) return {};
    // The reverse trim, truncated to whole pixels. Continuing the example, a target ending at
    // column 150 cuts 50 output columns, so the source's right edge drops by 25 to 65; 65 source
    // columns then fill 130 output columns, still a factor of 2.
    clipped_source.left += int32_t((visible.left - clipped_destination.left) / sx);
    clipped_source.top += int32_t((visible.top - clipped_destination.top) / sy);
    clipped_source.right -= int32_t((clipped_destination.right - visible.right) / sx);
    clipped_source.bottom -= int32_t((clipped_destination.bottom - visible.bottom) / sy);
    if (rect_empty(clipped_source)) return {};

    const uint32_t sw = clipped_source.right - clipped_source.left;
    const uint32_t sh = clipped_source.bottom - clipped_source.top;
    const uint32_t dw = visible.right - visible.left;
    const uint32_t dh = visible.bottom - visible.top;
    // A grab's rows may still be arriving: read as they come.
    const SourceArrival arrival{source_store->arriving(), uint32_t(clipped_source.top)};
    // arriving_data() does not wait, unlike data(), so work can start on the first rows while
    // later ones are still coming in.
    const uint8_t* from = source_store->arriving_data() +
                          size_t(clipped_source.top) * source_store->row_pitch() +
                          size_t(clipped_source.left) * 4;
    // data() finishes any earlier postponed shrink of this store. The address has to be taken now:
    // calling data() inside the maker would enter wait_rows again while its mutex is held.
    uint8_t* to = out.data() + size_t(visible.top) * out.row_pitch() + size_t(visible.left) * 4;
    if (sw == dw && sh == dh) {
      // Same size: a copy, opaque like a scaled picture.
      for (uint32_t row = 0; row < dh; ++row) {
        // Rows are counted from the top of the clipped source, whose offset was given to arrival;
        // each is waited for just before it is copied.
        arrival.wait(row + 1);
        copy_opaque(from + size_t(row) * source_store->row_pitch(),
                    to + size_t(row) * out.row_pitch(), dw);
      }
      return {};
    }
    if (arrival.rows != nullptr && PlaneScaler::by_rows(sw, sh, dw, dh) &&
        dynamic_cast<HeapPixels*>(&out) != nullptr) {
      // The source still arriving: each band is shrunk when the output's rows
      // are read, straight from the grab to the reader through the cache.
      // The maker holds the source and the scaler until it is done; the next
      // blt or write of these pixels finishes it first.
      const uint32_t top = uint32_t(visible.top), source_pitch = source_store->row_pitch();
      const uint32_t out_pitch = out.row_pitch();
      static_cast<HeapPixels&>(out).make_when_read([source = std::move(source_pixels),
                                                    scaler = processor.scaler, arrival, from,
                                                    source_pitch, sw, sh, to, out_pitch, dw, dh,
                                                    top,
                                                    made = uint32_t{0}](uint32_t rows) mutable {
        // The reader counts rows of the whole output, the scaler rows of the picture. With top 100
        // and dh 800, a request for 300 rows makes picture rows up to 200, and a request for 50
        // makes none. made remembers the progress between calls.
        const uint32_t end = std::min(dh, rows > top ? rows - top : 0);
        if (end > made) {
          scaler->scale_rows(from, source_pitch, sw, sh, to, out_pitch, dw, dh, made, end, arrival);
          made = end;
        }
        // True lets wait_rows drop this maker and release the source. A request for the full
        // output height gets here, since the picture ends inside the output.
        return made >= dh;
      });
      return {};
    }
    // Scaled before returning when the source is already complete, the scaler declines to work by
    // rows, or the output is not a HeapPixels.
    return processor.scaler->scale(from, source_store->row_pitch(), sw, sh, to, out.row_pitch(), dw,
                                   dh, arrival);
  }
};

class CpuVideoDevice final : public VideoDevice {
 public:
  PlatformResult<std::shared_ptr<VideoProcessorEnumerator>> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc) override {
    // Zero sizes are refused as well as sizes above the limit that create_texture_2d applies to
    // textures.
    if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 ||
        desc.output_height == 0 || desc.input_width > kMaxTextureSide ||
        desc.input_height > kMaxTextureSide || desc.output_width > kMaxTextureSide ||
        desc.output_height > kMaxTextureSide) {
      return invalid_argument();
    }
    return std::make_shared<CpuEnumerator>(desc);
  }

  PlatformResult<std::shared_ptr<VideoProcessor>> create_video_processor(
      VideoProcessorEnumerator&, uint32_t rate_conversion_index) override {
    if (rate_conversion_index != 0) return invalid_argument();
    return std::make_shared<CpuProcessor>();
  }

  PlatformResult<std::shared_ptr<VideoProcessorInputView>> create_video_processor_input_view(
      const std::shared_ptr<Texture2D>& texture, VideoProcessorEnumerator&,
      const InputViewDesc& desc) override {
    auto cpu = std::dynamic_pointer_cast<CpuTexture>(texture);
    // The cast gives null for a null texture or one of another class, so both end in the same
    // error as an unsupported format or slice.
    if (!cpu || desc.fourcc != 0 || desc.mip_slice != 0 || desc.array_slice != 0 ||
        cpu->desc().format != DxgiFormat::kB8G8R8A8Unorm) {
      return invalid_argument();
    }
    return std::make_shared<CpuInputView>(std::move(cpu));
  }

  PlatformResult<std::shared_ptr<VideoProcessorOutputView>> create_video_processor_output_view(
      const std::shared_ptr<Texture2D>& texture, VideoProcessorEnumerator&,
      const OutputViewDesc& desc) override {
    auto cpu = std::dynamic_pointer_cast<CpuTexture>(texture);
    // create_texture_2d refuses bind flags on staging textures, so one made there as staging
    // cannot become a blit output.
    if (!cpu || desc.mip_slice != 0 || (cpu->desc().bind_flags & kBindRenderTarget) == 0) {
      return invalid_argument();
    }
    return std::make_shared<CpuOutputView>(std::move(cpu));
  }
};

}  // namespace

class CpuDeviceContext final : public DeviceContext {
 public:
  void share_resource(Texture2D& destination_base, Texture2D& source_base) override {
    auto* destination = dynamic_cast<CpuTexture*>(&destination_base);
    auto* source = dynamic_cast<CpuTexture*>(&source_base);
    if (destination == nullptr || source == nullptr || destination == source) return;
    const TextureDesc dd = destination->desc_;
    const TextureDesc sd = source->desc_;
    // As Direct3D, a copy between textures of different shapes does nothing.
    if (dd.width != sd.width || dd.height != sd.height || dd.format != sd.format) return;
    // A staging source passes on what it has borrowed before its own pixels. The source texture is
    // not flagged as shared: the extra reference alone makes its writable() copy before a write.
    std::shared_ptr<PixelStore> content = source->borrowed_ ? source->borrowed_ : source->pixels_;
    if (!content) return;
    if (dd.usage == Usage::kStaging) {
      destination->borrowed_ = std::move(content);
    } else {
      // By reference: the destination copies only before it is written.
      destination->share(std::move(content));
    }
  }

  // One map at a time is allowed, and only on a staging texture with read access. The result can
  // carry an arriving pointer; when it is not null, the reader must wait on it for the rows it is
  // about to read.
  PlatformResult<MappedSubresource> map_read(Texture2D& texture_base,
                                             uint32_t subresource) override {
    auto* texture = dynamic_cast<CpuTexture*>(&texture_base);
    if (texture == nullptr || subresource != 0 || texture->desc_.usage != Usage::kStaging ||
        (texture->desc_.cpu_access_flags & kCpuAccessRead) == 0 || texture->mapped_) {
      return invalid_argument();
    }
    // A staging texture starts without storage, so mapping it before a copy shows zero-filled
    // pixels.
    if (!texture->borrowed_ && !texture->pixels_) {
      texture->pixels_ = std::make_shared<HeapPixels>(texture->desc_.width, texture->desc_.height);
    }
    const PixelStore* store = texture->readable();
    texture->mapped_ = true;
    return MappedSubresource{store->arriving_data(), store->row_pitch(), store->arriving()};
  }

  // Once the borrowed store is dropped, another map needs a new share_resource to see that
  // picture; without one it shows the texture's own pixels.
  void unmap(Texture2D& texture_base, uint32_t subresource) override {
    auto* texture = dynamic_cast<CpuTexture*>(&texture_base);
    if (texture == nullptr || subresource != 0 || !texture->mapped_) return;
    texture->mapped_ = false;
    // The read is over: let the source's buffer go back to its owner.
    texture->borrowed_.reset();
  }

  // The pixels the map shows: a capture buffer is not grabbed into, and a
  // texture's own pixels are copied before a write, while anything holds them.
  std::shared_ptr<const void> hand_on_mapped(Texture2D& texture_base) override {
    // Must be called between map_read and unmap, since unmap drops the borrowed reference. The
    // returned pointer keeps the store alive after that.
    auto* texture = dynamic_cast<CpuTexture*>(&texture_base);
    if (texture == nullptr || !texture->mapped_) return nullptr;
    if (texture->borrowed_) return texture->borrowed_;
    return texture->pixels_;
  }

  // The context has no state of its own, as the rectangles live in the processor, so separately
  // queried contexts are interchangeable.
  PlatformResult<std::shared_ptr<VideoContext>> query_video_context() override {
    return std::make_shared<CpuVideoContext>();
  }
};

// The base starts with a null pointer because bytes_ does not exist yet. reserve fixes the address
// without writing elements, and resize then zero-fills within that capacity, so the address given
// to populate_for_writing and set_data stays the same.
HeapPixels::HeapPixels(uint32_t width, uint32_t height)
    : PixelStore(nullptr, width * 4, width, height) {
  const size_t size = size_t{width} * height * 4;
  bytes_.reserve(size);
  populate_for_writing(bytes_.data(), size);
  bytes_.resize(size);
  set_data(bytes_.data());
}

// The earlier maker is run to its end before the lock is taken, because wait_rows takes the same
// mutex. The flag is raised only after make_ is in place.
void HeapPixels::make_when_read(RowMaker make) {
  wait_rows(height());
  std::lock_guard lock(mutex_);
  make_ = std::move(make);
  set_arriving(true);
}

void HeapPixels::wait_rows(uint32_t rows) const {
  // Finished stores skip the mutex; the acquire load pairs with the release in set_arriving, so
  // the rows made are visible. make_ is tested again under the lock because another reader may
  // have finished it meanwhile. Holding the lock while making rows keeps two readers from making
  // the same ones.
  if (arriving() == nullptr) return;
  std::lock_guard lock(mutex_);
  if (make_ && make_(rows)) {
    make_ = nullptr;  // and what it held (the source)
    set_arriving(false);
  }
}

CpuTexture::CpuTexture(const TextureDesc& desc, std::shared_ptr<PixelStore> pixels)
    : desc_(desc), pixels_(std::move(pixels)) {}

const PixelStore* CpuTexture::readable() const {
  return borrowed_ ? borrowed_.get() : pixels_.get();
}

// The flag is needed besides the use count: a PixelWindow can have a count of one and still point
// into another store's pixels.
void CpuTexture::share(std::shared_ptr<PixelStore> pixels) {
  pixels_ = std::move(pixels);
  shared_ = true;
}

// Returns a store that can be written without changing what others see. The old picture is copied
// in full because a blit may cover only part of the output. The reference holds until the next
// share() or replacing writable().
PixelStore& CpuTexture::writable() {
  if (!pixels_) {
    pixels_ = std::make_shared<HeapPixels>(desc_.width, desc_.height);
  } else if (shared_ || pixels_.use_count() > 1) {
    shared_ = false;
    // A staging copy not yet read still looks at these pixels: it keeps them.
    auto own = std::make_shared<HeapPixels>(desc_.width, desc_.height);
    copy_rows(*pixels_, *own);
    pixels_ = std::move(own);
  }
  return *pixels_;
}

std::shared_ptr<CpuDevice> CpuDevice::create() {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<CpuDevice> device(new CpuDevice());
  device->context_ = std::make_shared<CpuDeviceContext>();
  return device;
}

PlatformResult<std::shared_ptr<Texture2D>> CpuDevice::create_texture_2d(const TextureDesc& desc) {
  if (desc.width == 0 || desc.height == 0 || desc.width > kMaxTextureSide ||
      desc.height > kMaxTextureSide || desc.mip_levels != 1 || desc.array_size != 1 ||
      desc.format != DxgiFormat::kB8G8R8A8Unorm || desc.sample_count != 1 ||
      desc.sample_quality != 0) {
    return invalid_argument();
  }
  if (desc.usage == Usage::kStaging) {
    if (desc.bind_flags != 0) return invalid_argument();
    // No pixels are allocated: share_resource lends a store, or map_read creates one if nothing
    // was lent.
    return std::make_shared<CpuTexture>(desc, nullptr);
  }
  return std::make_shared<CpuTexture>(desc, std::make_shared<HeapPixels>(desc.width, desc.height));
}

PlatformResult<std::shared_ptr<DxgiDevice>> CpuDevice::query_dxgi_device() {
  return std::make_shared<CpuDxgiDevice>();
}

PlatformResult<std::shared_ptr<VideoDevice>> CpuDevice::query_video_device() {
  return std::make_shared<CpuVideoDevice>();
}

// The same context is returned at each call, created once in create().
std::shared_ptr<DeviceContext> CpuDevice::immediate_context() {
  return context_;
}

}  // namespace trelvanix::platform::capture
