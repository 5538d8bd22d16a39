/*
 * Makes capture items from a window id or a monitor's name atom and answers their size and title.
 * X11CaptureItemInterop checks the handle against the server at creation, but the item keeps only
 * the id, and size and display_name ask the server again on each call, so they follow a resize or
 * rename and fail once the source is gone. Errors of these requests are caught by an XErrorTrap
 * and returned as values. Window titles are first brought to UTF-8, then utf8_to_utf16 converts
 * them.
 */
#include "platform/capture/x11_capture_items.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

namespace {

// X resource ids are 29 bits wide.
constexpr int64_t kLargestXid = 0x1FFFFFFF;

// Uses Xlib's own text for BadWindow, so a handle turned down here without an X error still gets a
// regular X message.
PlatformError bad_window(Display* display) {
  char text[256];
  XGetErrorText(display, BadWindow, text, sizeof text);
  return PlatformError{hresult::kInvalidWindowHandle, text};
}

// Latin-1 bytes are their own code points, so from 0x80 up each becomes two UTF-8 bytes: 0xE9
// gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const unsigned char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// _NET_WM_NAME, else WM_NAME in whatever encoding it carries.
PlatformResult<std::string> window_title(Display* display, Window window) {
  XErrorTrap trap(display);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  // The length counts 32-bit units, so at most 256 KiB are read. A missing property also returns
  // Success, with type None, hence the checks of type and format.
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1 << 16, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      type == utf8 && format == 8 && data != nullptr) {
    title = std::string(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title) {
    XTextProperty property{};
    if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
      if (property.encoding == XA_STRING) {
        title = latin1_to_utf8(property.value, property.nitems);
      } else if (property.encoding == utf8) {
        title = std::string(reinterpret_cast<char*>(property.value), property.nitems);
      } else {
        char** list = nullptr;
        int items = 0;
        // Negative results are errors; a positive one counts characters that could not be
        // converted, and the list is still there to use and free.
        if (Xutf8TextPropertyToTextList(display, &property, &list, &items) >= Success &&
            list != nullptr) {
          title = items > 0 ? std::string(list[0]) : std::string();
          XFreeStringList(list);
        }
      }
      XFree(property.value);
    }
  }
  // Checked once the property data is freed, so the error return leaks nothing. A window with no
  // name at all gives an empty title, not an error.
  if (auto error = trap.check()) return std::unexpected(*error);
  return title.value_or(std::string());
}

}  // namespace

// Sets no error trap of its own: the callers hold one around it. True limits the list to active
// monitors, so one switched off counts as not found.
std::optional<MonitorArea> find_monitor(Display* display, Window root, Atom name) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  std::optional<MonitorArea> found;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    if (monitors[i].name == name) {
      found = MonitorArea{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      break;
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return found;
}

PlatformResult<SizeInt32> X11CaptureItem::size() {
  Display* display = connection_->display();
  if (kind_ == Kind::kMonitor) {
    XErrorTrap trap(display);
    auto area = find_monitor(display, connection_->root(), id_);
    if (auto error = trap.check()) return std::unexpected(*error);
    if (!area) return platform_failure(hresult::kInvalidArg, "O monitor não existe mais.");
    return SizeInt32{area->width, area->height};
  }
  XErrorTrap trap(display);
  XWindowAttributes attributes{};
  Status ok = XGetWindowAttributes(display, id_, &attributes);
  // The trapped error goes first because it says more than the zero status; bad_window covers a
  // zero status with no error recorded.
  if (auto error = trap.check()) return std::unexpected(*error);
  if (ok == 0) return std::unexpected(bad_window(display));
  return SizeInt32{attributes.width, attributes.height};
}

PlatformResult<std::u16string> X11CaptureItem::display_name() {
  Display* display = connection_->display();
  if (kind_ == Kind::kMonitor) {
    XErrorTrap trap(display);
    char* name = XGetAtomName(display, id_);
    std::string text = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    if (auto error = trap.check()) return std::unexpected(*error);
    return utf8_to_utf16(text);
  }
  auto title = window_title(display, id_);
  if (!title) return std::unexpected(title.error());
  return utf8_to_utf16(*title);
}

PlatformResult<std::shared_ptr<GraphicsCaptureItem>> X11CaptureItemInterop::create_for_window(
    int64_t handle) {
  Display* display = connection_->display();
  // Tested before the cast, so an oversized or negative handle cannot turn into some other
  // window's id.
  if (handle <= 0 || handle > kLargestXid) return std::unexpected(bad_window(display));
  const Window window = static_cast<Window>(handle);
  XErrorTrap trap(display);
  XWindowAttributes attributes{};
  Status ok = XGetWindowAttributes(display, window, &attributes);
  if (auto error = trap.check()) return std::unexpected(*error);
  if (ok == 0) return std::unexpected(bad_window(display));
  // An InputOnly window has no pixels to grab, and the root is no single window's content.
  if (window == attributes.root || attributes.c_class == InputOnly) {
    return platform_failure(hresult::kInvalidArg, "A janela não pode ser capturada.");
  }
  return std::make_shared<X11CaptureItem>(connection_, X11CaptureItem::Kind::kWindow, window);
}

PlatformResult<std::shared_ptr<GraphicsCaptureItem>> X11CaptureItemInterop::create_for_monitor(
    int64_t handle) {
  Display* display = connection_->display();
  // Atoms are 32-bit in the protocol and 0 is None, so values outside that range cannot name a
  // monitor.
  if (handle <= 0 || handle > int64_t{0xFFFFFFFF}) {
    return platform_failure(hresult::kInvalidArg, "O monitor não existe.");
  }
  XErrorTrap trap(display);
  auto area = find_monitor(display, connection_->root(), static_cast<Atom>(handle));
  if (auto error = trap.check()) return std::unexpected(*error);
  if (!area) return platform_failure(hresult::kInvalidArg, "O monitor não existe.");
  return std::make_shared<X11CaptureItem>(connection_, X11CaptureItem::Kind::kMonitor,
                                          static_cast<unsigned long>(handle));
}

// Decodes one sequence per turn and never writes more units than it reads bytes, so the reserve is
// enough. A bad sequence costs one byte and one U+FFFD, then decoding resumes at the next byte: a
// trailing E2 82 gives two of them.
std::u16string utf8_to_utf16(std::string_view text) {
  // Smallest code point allowed for each count of trailing bytes; it refuses overlong forms such
  // as C0 80, which decodes to 0, below 0x80.
  static constexpr char32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = text[i];
    // 4 marks a byte that cannot start a sequence, such as a stray continuation byte.
    const size_t trailing = lead < 0x80           ? 0
                            : (lead >> 5) == 0x6  ? 1
                            : (lead >> 4) == 0xE  ? 2
                            : (lead >> 3) == 0x1E ? 3
                                                  : 4;
    char32_t code = 0xFFFD;
    size_t length = 1;
    if (trailing == 0) {
      code = lead;
    } else if (trailing < 4 && i + trailing < text.size()) {
      // The shift keeps the lead byte's payload: 5 bits with one trailing byte, 4 with two, 3 with
      // three.
      char32_t value = lead & (0x3F >> trailing);
      bool ok = true;
      for (size_t k = 1; k <= trailing && ok; ++k) {
        const unsigned char next = text[i + k];
        ok = (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
      }
      if (ok && value >= kSmallest[trailing] && value <= 0x10FFFF &&
          (value < 0xD800 || value > 0xDFFF)) {
        code = value;
        length = trailing + 1;
      }
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and
    // 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += char16_t(0xD800 + (code >> 10));
      out += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      out += char16_t(code);
    }
    i += length;
  }
  return out;
}

}  // namespace trelvanix::platform::capture
