/*
 * Opens a monitor or window for capture in stages that must run in order: resolve finds the item
 * and its size, open builds the device and the capture on it, and wait_for_frame polls that
 * capture for a picture. The later stages dereference members that the earlier ones filled,
 * without checking them. A failed stage returns its error at once as an Outcome.
 */
#include "graphics_capture/source_capture.hpp"

#include "graphics_capture/source_description.hpp"

namespace trelvanix::graphics_capture {

namespace {

constexpr auto kFramePoll = std::chrono::milliseconds(2);

}  // namespace

Outcome<SourceCapture> SourceCapture::resolve(CaptureBackend& backend, SourceKind kind,
                                              std::string_view source_id,
                                              std::string_view invalid_size_text,
                                              bool with_runtime) {
  SourceCapture session(backend);
  if (with_runtime) {
    auto runtime = init_windows_runtime(backend.platform);
    if (!runtime) return std::unexpected(runtime.error());
    // Kept in the session so that the scope outlives this block; a local would be destroyed at its
    // closing brace.
    session.runtime_.emplace(std::move(*runtime));
  }
  if (auto supported = ensure_capture_supported(backend); !supported) {
    return std::unexpected(supported.error());
  }
  auto item = resolve_capture_item(backend, kind, source_id);
  if (!item) return std::unexpected(item.error());
  session.item_ = std::move(*item);
  auto size = checked_item_size(*session.item_, invalid_size_text);
  if (!size) return std::unexpected(size.error());
  session.item_size_ = *size;
  return session;
}

Outcome<void> SourceCapture::open(int32_t buffers) {
  auto device = create_capture_device(backend_->platform);
  if (!device) return std::unexpected(device.error());
  device_.emplace(std::move(*device));
  // Takes the stored device, as the local one has been moved from.
  auto capture = ActiveCapture::open(backend_->platform, *device_, item_, buffers, item_size_);
  if (!capture) return std::unexpected(capture.error());
  capture_.emplace(std::move(*capture));
  return {};
}

Outcome<std::optional<SourceCapture::Frame>> SourceCapture::wait_for_frame(
    CaptureClock::TimePoint deadline, const std::function<void(pc::SizeInt32)>& on_resize) {
  CaptureClock& clock = backend_->clock;
  for (;;) {
    // Tested before the pool is asked, so a deadline already past gives the empty answer even if a
    // frame is waiting.
    if (clock.now() >= deadline) {
      capture_->close();
      return std::optional<Frame>();
    }
    auto frame = capture_->try_take_frame();
    if (!frame) {
      clock.sleep_for(kFramePoll);
      continue;
    }
    if (on_resize) {
      auto content = frame->content_size();
      if (!content) return std::unexpected(capture_error(content.error()));
      if (is_size_change(*content, capture_->size())) {
        // The old frame is let go before its pool is re-created, and on_resize runs only once that
        // has succeeded, so a caller never prepares for a size the pool did not take.
        frame.reset();
        if (auto recreated = capture_->recreate(*content); !recreated) {
          return std::unexpected(recreated.error());
        }
        on_resize(*content);
        continue;
      }
    }
    auto surface = frame->surface();
    // A surface error counts as a missing surface here and is not returned.
    if (!surface || !*surface) continue;
    return std::optional<Frame>(Frame{std::move(frame), std::move(*surface)});
  }
}

}  // namespace trelvanix::graphics_capture
