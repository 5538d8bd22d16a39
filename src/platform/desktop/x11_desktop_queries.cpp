/*
 * Answers questions about windows and monitors by asking an X server: which windows exist and in
 * what order, whether they are shown, which process they belong to, their titles and rectangles.
 * The constructor interns the atoms and probes two extensions first, since the other methods index
 * those atoms and choose their path by those flags. Window facts mostly pass through
 * read_property, which separates a server error from a missing property, and read_values, which
 * folds both into an empty optional. Rectangles build on inside_of, monitor calls on monitors().
 * Window requests sit inside an XErrorTrap because a window can vanish between being listed and
 * being queried.
 */
#include "platform/desktop/x11_desktop_queries.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/known_folders.hpp"

namespace trelvanix::platform::desktop {

namespace {

// ICCCM WM_STATE values.
constexpr unsigned long kNormalState = 1;
constexpr unsigned long kIconicState = 3;
// _NET_WM_DESKTOP of a window shown on every workspace.
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;

// Positions in kAtomNames and in Atoms::all, so the enumerators and the names must keep the same
// order. Tool types past the first have no enumerators of their own; is_tool_window walks from
// kFirstToolType to the end of the array.
enum AtomIndex : size_t {
  kWmCheck,
  kClientListStacking,
  kNetWmName,
  kUtf8String,
  kCompoundText,
  kWmState,
  kNetWmState,
  kStateHidden,
  kWmDesktop,
  kCurrentDesktop,
  kWmPid,
  kFrameExtents,
  kWindowType,
  kTypeNormal,
  kTypeDialog,
  kFirstToolType,  // this one and all after it
};

constexpr std::array kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_PID",
    "_NET_FRAME_EXTENTS",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    // Every other type EWMH defines marks a window that is not an application
    // window of its own: the counterpart of a Win32 tool window.
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};
// Catches a name added or removed ahead of the tool types without its enumerator. It compares this
// one entry, so two names swapped earlier would still compile.
static_assert(std::string_view(kAtomNames[kFirstToolType]) == "_NET_WM_WINDOW_TYPE_DESKTOP");

// UTF-8 (invalid sequences already replaced) to UTF-16.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t len;
    if (byte < 0x80) {
      cp = byte, len = 1;
    } else if (byte < 0xE0) {
      cp = byte & 0x1F, len = 2;
    } else if (byte < 0xF0) {
      cp = byte & 0x0F, len = 3;
    } else {
      cp = byte & 0x07, len = 4;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9. Reading at i +
    // k relies on complete sequences, which is why callers pass the text through lossy_utf8 or
    // latin1_to_utf8 first.
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // Code points past the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
    // whose upper bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Latin-1 bytes equal their code points, so the upper half needs exactly two UTF-8 bytes: 0xE9
// becomes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

struct X11DesktopQueries::Atoms {
  std::array<Atom, kAtomNames.size()> all{};
  Atom operator[](size_t index) const { return all[index]; }
};

X11DesktopQueries::X11DesktopQueries(std::unique_ptr<x11::X11Connection> connection)
    : connection_(std::move(connection)), atoms_(std::make_unique<Atoms>()) {
  // XInternAtoms takes mutable pointers but does not write through them. Passing False also
  // creates the names the server has not seen yet.
  std::array<char*, kAtomNames.size()> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = const_cast<char*>(kAtomNames[i]);
  XInternAtoms(display(), names.data(), static_cast<int>(names.size()), False, atoms_->all.data());

  int event_base, error_base, major = 0, minor = 0;
  // The extension must be found before its version may be asked. A failure at either step leaves
  // the flag false, and window_process_id then relies on _NET_WM_PID alone.
  if (XResQueryExtension(display(), &event_base, &error_base) &&
      XResQueryVersion(display(), &major, &minor)) {
    has_xres_ = major > 1 || (major == 1 && minor >= 2);  // client ids came with 1.2
  }
  major = minor = 0;
  if (XRRQueryExtension(display(), &event_base, &error_base) &&
      XRRQueryVersion(display(), &major, &minor)) {
    has_monitors_ = major > 1 || (major == 1 && minor >= 5);  // monitors came with 1.5
  }
}

// Callers see three outcomes: an error, an empty optional, or a Property whose format says which
// of bytes and values was filled. The data block comes from Xlib, so each way out frees it with
// XFree if it was set.
PlatformResult<std::optional<X11DesktopQueries::Property>> X11DesktopQueries::read_property(
    Window window, Atom name) {
  Property property;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  x11::XErrorTrap trap(display());
  // Titles and lists stay far below 4 MiB; longer values are cut, as a title buffer would be.
  int status = XGetWindowProperty(display(), window, name, 0, 1L << 20, False, AnyPropertyType,
                                  &type, &format, &count, &after, &data);
  if (auto error = trap.check()) {
    if (data != nullptr) XFree(data);
    return std::unexpected(*error);
  }
  if (status != Success || type == None || data == nullptr) {
    if (data != nullptr) XFree(data);
    return std::optional<Property>();
  }
  property.type = type;
  property.format = format;
  if (format == 8) {
    property.bytes.assign(reinterpret_cast<const char*>(data), count);
  } else if (format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    property.values.assign(values, values + count);
  } else if (format == 16) {
    const auto* values = reinterpret_cast<const unsigned short*>(data);
    property.values.assign(values, values + count);
  }
  XFree(data);
  return std::optional<Property>(std::move(property));
}

// For callers to whom a vanished window, a missing property and one of another format mean the
// same. A property with no items can come back as an empty vector, so check empty() before taking
// the first.
std::optional<std::vector<unsigned long>> X11DesktopQueries::read_values(Window window, Atom name) {
  auto property = read_property(window, name);
  if (!property || !*property || (*property)->format != 32) return std::nullopt;
  return std::move((*property)->values);
}

bool X11DesktopQueries::window_manager_running() {
  // The check window names itself while its manager lives; a stale one is gone.
  auto check = read_values(root_window(), (*atoms_)[kWmCheck]);
  if (!check || check->empty()) return false;
  // The id on the root must lead to a window whose own property holds that same id: 0x400001 on
  // the root needs 0x400001 on window 0x400001. A leftover id fails the read or the comparison.
  auto own = read_values(static_cast<Window>((*check)[0]), (*atoms_)[kWmCheck]);
  return own && !own->empty() && (*own)[0] == (*check)[0];
}

// Collects first and visits afterwards, so visit runs with no trap or Xlib list of this method
// still open and may call other queries. It returns false to stop early, which still counts as
// success.
PlatformResult<void> X11DesktopQueries::enum_windows(
    const std::function<bool(WindowHandle)>& visit) {
  std::vector<Window> windows;
  std::optional<std::vector<unsigned long>> stacking;
  if (window_manager_running())
    stacking = read_values(root_window(), (*atoms_)[kClientListStacking]);
  if (stacking) {
    windows.assign(stacking->begin(), stacking->end());
  } else {
    Window root_return = None, parent_return = None;
    Window* children = nullptr;
    unsigned int count = 0;
    x11::XErrorTrap trap(display());
    Status status =
        XQueryTree(display(), root_window(), &root_return, &parent_return, &children, &count);
    auto error = trap.check();
    if (children != nullptr) {
      windows.assign(children, children + count);
      XFree(children);
    }
    if (error) return std::unexpected(*error);
    if (status == 0) return platform_failure(hresult::kFail, "XQueryTree falhou");
  }
  // Both lists run from the bottom of the stack; the top-most window comes first.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (!visit(static_cast<WindowHandle>(*it))) break;
  }
  return {};
}

bool X11DesktopQueries::is_window_visible(WindowHandle window) {
  XWindowAttributes attributes;
  {
    x11::XErrorTrap trap(display());
    Status status = XGetWindowAttributes(display(), static_cast<Window>(window), &attributes);
    if (trap.check() || status == 0) return false;
  }
  // IsUnviewable passes too: such a window is mapped and only an ancestor is not.
  if (attributes.map_state != IsUnmapped) return true;
  // Minimised or on another workspace, the manager unmaps it but keeps it managed.
  auto state = read_values(static_cast<Window>(window), (*atoms_)[kWmState]);
  // Withdrawn windows carry neither state, and windows the manager never handled lack the
  // property, so both count as not visible.
  return state && !state->empty() && ((*state)[0] == kNormalState || (*state)[0] == kIconicState);
}

// Decides in order: override-redirect windows are tools, then the first recognised type settles
// it, and a window without a recognised type is an ordinary one. With types {unknown, DOCK,
// NORMAL} the answer is true, since DOCK comes first.
bool X11DesktopQueries::is_tool_window(WindowHandle window) {
  XWindowAttributes attributes;
  {
    x11::XErrorTrap trap(display());
    Status status = XGetWindowAttributes(display(), static_cast<Window>(window), &attributes);
    if (trap.check() || status == 0) return false;
  }
  // Menus and tooltips that bypass the manager.
  if (attributes.override_redirect) return true;
  auto types = read_values(static_cast<Window>(window), (*atoms_)[kWindowType]);
  if (!types) return false;
  // The first type this side knows decides, as EWMH asks.
  for (unsigned long type : *types) {
    if (type == (*atoms_)[kTypeNormal] || type == (*atoms_)[kTypeDialog]) return false;
    for (size_t i = kFirstToolType; i < kAtomNames.size(); ++i) {
      if (type == (*atoms_)[i]) return true;
    }
  }
  return false;
}

// Tries the server's own record before the property the client sets itself, and gives 0 when
// neither knows.
uint32_t X11DesktopQueries::window_process_id(WindowHandle window) {
  if (has_xres_) {
    // The server knows which local client created the window.
    XResClientIdSpec client{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    pid_t pid = -1;
    {
      x11::XErrorTrap trap(display());
      Status status = XResQueryClientIds(display(), 1, &client, &count, &ids);
      bool failed = trap.check().has_value() || status != Success;
      if (!failed) {
        // Replies without a usable pid leave pid at zero or below, so the loop goes on and, if
        // none has one, the property is read.
        for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
      }
      if (ids != nullptr) XResClientIdsDestroy(count, ids);
    }
    if (pid > 0) return static_cast<uint32_t>(pid);
  }
  auto pid = read_values(static_cast<Window>(window), (*atoms_)[kWmPid]);
  if (pid && !pid->empty()) return static_cast<uint32_t>((*pid)[0]);
  return 0;
}

uint32_t X11DesktopQueries::current_process_id() {
  return static_cast<uint32_t>(getpid());
}

// True for a window that is hidden by state or assigned to a workspace other than the current one,
// as with desktop 2 while 0 is showing. Only the first read reports an error; afterwards missing
// data means not cloaked.
PlatformResult<bool> X11DesktopQueries::is_cloaked(WindowHandle window) {
  auto state = read_property(static_cast<Window>(window), (*atoms_)[kNetWmState]);
  if (!state) return std::unexpected(state.error());
  if (*state && (*state)->format == 32) {
    const auto& atoms = (*state)->values;
    if (std::find(atoms.begin(), atoms.end(), (*atoms_)[kStateHidden]) != atoms.end()) return true;
  }
  auto desktop = read_values(static_cast<Window>(window), (*atoms_)[kWmDesktop]);
  if (!desktop || desktop->empty() || (*desktop)[0] == kAllDesktops) return false;
  auto current = read_values(root_window(), (*atoms_)[kCurrentDesktop]);
  return current && !current->empty() && (*current)[0] != (*desktop)[0];
}

// Prefers _NET_WM_NAME and turns to WM_NAME only when that is absent or not UTF-8 text. A failed
// first read ends the search, since the second would ask the same window.
std::optional<std::u16string> X11DesktopQueries::title(Window window) {
  auto name = read_property(window, (*atoms_)[kNetWmName]);
  if (!name) return std::nullopt;
  if (*name && (*name)->format == 8 && (*name)->type == (*atoms_)[kUtf8String]) {
    return to_utf16(lossy_utf8((*name)->bytes));
  }
  auto legacy = read_property(window, XA_WM_NAME);
  if (!legacy || !*legacy || (*legacy)->format != 8) return std::nullopt;
  const Property& p = **legacy;
  if (p.type == XA_STRING) return to_utf16(latin1_to_utf8(p.bytes));
  if (p.type == (*atoms_)[kCompoundText]) {
    XTextProperty text{reinterpret_cast<unsigned char*>(const_cast<char*>(p.bytes.data())), p.type,
                       8, p.bytes.size()};
    char** list = nullptr;
    int count = 0;
    // The call returns a negative code on failure and a positive number of characters it could not
    // convert, so >= Success also accepts partial conversions. On failure the raw bytes are
    // decoded below.
    if (Xutf8TextPropertyToTextList(display(), &text, &list, &count) >= Success && list) {
      std::string joined;
      for (int i = 0; i < count; ++i) joined += list[i];
      XFreeStringList(list);
      return to_utf16(lossy_utf8(joined));
    }
  }
  return to_utf16(lossy_utf8(p.bytes));
}

int X11DesktopQueries::window_text_length(WindowHandle window) {
  auto text = title(static_cast<Window>(window));
  return text ? static_cast<int>(std::min<size_t>(text->size(), INT32_MAX)) : 0;
}

std::u16string X11DesktopQueries::window_text(WindowHandle window, int buffer_units) {
  if (buffer_units <= 0) return {};
  auto text = title(static_cast<Window>(window));
  if (!text) return {};
  // buffer_units includes room for a terminator, though none is counted in the result: with 5, a
  // title of 5 units is cut to 4 and one of 4 stays whole.
  if (text->size() >= static_cast<size_t>(buffer_units)) text->resize(buffer_units - 1);
  return std::move(*text);
}

// Root coordinates of the window's inside, and its border's width.
PlatformResult<std::pair<DesktopRect, int32_t>> X11DesktopQueries::inside_of(WindowHandle window) {
  XWindowAttributes attributes;
  int x = 0, y = 0;
  Window child = None;
  x11::XErrorTrap trap(display());
  Status status = XGetWindowAttributes(display(), static_cast<Window>(window), &attributes);
  if (status != 0) {
    // The attributes' x and y are relative to the parent, which may be the manager's frame, so the
    // inside's origin is translated to the root instead. At (100, 50) with size 800x600 the result
    // is {100, 50, 900, 650}.
    XTranslateCoordinates(display(), static_cast<Window>(window), root_window(), 0, 0, &x, &y,
                          &child);
  }
  if (auto error = trap.check()) return std::unexpected(*error);
  if (status == 0)
    return platform_failure(hresult::kInvalidWindowHandle, "XGetWindowAttributes falhou");
  return std::pair{DesktopRect{x, y, x + attributes.width, y + attributes.height},
                   static_cast<int32_t>(attributes.border_width)};
}

PlatformResult<DesktopRect> X11DesktopQueries::window_rect(WindowHandle window) {
  auto inside = inside_of(window);
  if (!inside) return std::unexpected(inside.error());
  // The border belongs to the window.
  const auto& [rect, border] = *inside;
  return DesktopRect{rect.left - border, rect.top - border, rect.right + border,
                     rect.bottom + border};
}

// What the grabber records of a window: its inside.
PlatformResult<DesktopRect> X11DesktopQueries::captured_rect(WindowHandle window) {
  auto inside = inside_of(window);
  if (!inside) return std::unexpected(inside.error());
  return inside->first;
}

PlatformResult<DesktopRect> X11DesktopQueries::extended_frame_bounds(WindowHandle window) {
  auto extents = read_property(static_cast<Window>(window), (*atoms_)[kFrameExtents]);
  if (!extents) return std::unexpected(extents.error());
  if (!*extents || (*extents)->format != 32 || (*extents)->values.size() < 4) {
    return platform_failure(hresult::kNotFound, "a janela não tem _NET_FRAME_EXTENTS");
  }
  auto inside = window_rect(window);
  if (!inside) return inside;
  const auto& e = (*extents)->values;  // left, right, top, bottom
  // Extents 4, 4, 28, 4 turn {100, 50, 900, 650} into {96, 22, 904, 654}.
  return DesktopRect{
      inside->left - static_cast<int32_t>(e[0]), inside->top - static_cast<int32_t>(e[2]),
      inside->right + static_cast<int32_t>(e[1]), inside->bottom + static_cast<int32_t>(e[3])};
}

PlatformResult<std::vector<X11DesktopQueries::Monitor>> X11DesktopQueries::monitors() {
  if (!has_monitors_) {
    return platform_failure(hresult::kNotImplemented, "o servidor X não tem monitores XRandR 1.5");
  }
  int count = 0;
  XRRMonitorInfo* list = nullptr;
  x11::XErrorTrap trap(display());
  list = XRRGetMonitors(display(), root_window(), True, &count);
  auto error = trap.check();
  std::vector<Monitor> out;
  if (list != nullptr) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = list[i];
      // The right and bottom edges are exclusive: x 1920 and width 1920 give 3840.
      out.push_back({m.name, m.primary != 0, DesktopRect{m.x, m.y, m.x + m.width, m.y + m.height}});
    }
    XRRFreeMonitors(list);
  }
  if (error) return std::unexpected(*error);
  if (list == nullptr) return platform_failure(hresult::kFail, "XRRGetMonitors falhou");
  return out;
}

PlatformResult<void> X11DesktopQueries::enum_monitors(
    const std::function<bool(MonitorHandle)>& visit) {
  auto list = monitors();
  if (!list) return std::unexpected(list.error());
  for (const Monitor& m : *list) {
    if (!visit(static_cast<MonitorHandle>(m.name))) break;
  }
  return {};
}

PlatformResult<MonitorInfo> X11DesktopQueries::monitor_info(MonitorHandle monitor) {
  auto list = monitors();
  if (!list) return std::unexpected(list.error());
  for (const Monitor& m : *list) {
    // Matching by name rather than by position keeps a handle usable when the list is reordered; a
    // monitor that is gone falls through to the error.
    if (static_cast<MonitorHandle>(m.name) == monitor) return MonitorInfo{m.rect, m.primary};
  }
  return platform_failure(hresult::kInvalidMonitorHandle, "o monitor não existe mais");
}

PlatformResult<std::unique_ptr<DesktopQueries>> open_x11_desktop_queries() {
  auto connection = x11::X11Connection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<X11DesktopQueries>(std::move(*connection));
}

}  // namespace trelvanix::platform::desktop
