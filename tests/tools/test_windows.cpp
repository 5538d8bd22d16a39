// Plays "another program" on the test desktop: maps top-level X windows with
// given titles, sizes, types and process ids, reports them, and keeps them until
// stdin ends. With "-- PROGRAM ARGS..." it then becomes that program instead
// (same process, X connection kept open), so the windows belong to it.
//
//   trelvanix-test_windows --wm          exit status 0 when a window manager runs
//   trelvanix-test_windows PLANS [-- PROGRAM ARGS...]
//
// PLANS is a JSON array of objects, every key optional:
//   title        _NET_WM_NAME and WM_NAME (UTF-8); absent: no name at all
//   legacy_title WM_NAME only, as Latin-1 STRING
//   width, height  outer size, the window manager's frame included (default 200 x 150)
//   x, y         position asked for
//   type         "utility", "dock", "normal"... (_NET_WM_WINDOW_TYPE_*)
//   pid          _NET_WM_PID
//   override_redirect, map (default true), iconify, desktop (a workspace number)
//   border       the border width asked for (default 0; xterm asks for 2), which a
//                window manager keeps in the configure notices it sends itself
//   animate      redraws the window about every 15 ms with a counter drawn as a
//                4 x 4 grid of black and white cells (bit 0 top left, row by row),
//                over its whole inside at whatever size it has: each picture
//                differs from the one before
// Windows are stacked in the order given, the last one on top. One line per
// window follows, {"index":I,"id":XID,"x":X,"y":Y,"inner":[X,Y,W,H]} (the frame's
// corner, and the window's inside in root coordinates), then {"ready":true}.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.hpp"

namespace {

using trelvanix::json::JsonValue;

Display* g_display = nullptr;

Atom atom(const char* name) {
  return XInternAtom(g_display, name, False);
}

struct Plan {
  std::optional<std::string> title;
  std::optional<std::string> legacy_title;
  int width = 200;
  int height = 150;
  int x = 0;
  int y = 0;
  std::optional<std::string> type;
  std::optional<unsigned long> pid;
  bool override_redirect = false;
  bool map = true;
  bool iconify = false;
  bool animate = false;
  int border = 0;
  std::optional<unsigned long> desktop;
  Window window = None;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "trelvanix-test_windows: %s\n", text.c_str());
  std::exit(2);
}

int number(const JsonValue& v, const char* key) {
  if (!v.is_number()) fail(std::string("\"") + key + "\" must be a number");
  return static_cast<int>(v.number_as_double());
}

std::vector<Plan> read_plans(const std::string& text) {
  auto parsed = trelvanix::json::parse_json(text);
  if (!parsed || parsed->kind() != JsonValue::Kind::kArray) fail("PLANS must be a JSON array");
  std::vector<Plan> plans;
  for (const JsonValue& item : parsed->as_array()) {
    if (item.kind() != JsonValue::Kind::kObject) fail("each plan must be an object");
    Plan s;
    for (const auto& [key, v] : item.as_object()) {
      if (key == "title")
        s.title = v.as_string();
      else if (key == "legacy_title")
        s.legacy_title = v.as_string();
      else if (key == "width")
        s.width = number(v, "width");
      else if (key == "height")
        s.height = number(v, "height");
      else if (key == "x")
        s.x = number(v, "x");
      else if (key == "y")
        s.y = number(v, "y");
      else if (key == "type")
        s.type = v.as_string();
      else if (key == "pid")
        s.pid = number(v, "pid");
      else if (key == "override_redirect")
        s.override_redirect = v.as_bool();
      else if (key == "map")
        s.map = v.as_bool();
      else if (key == "iconify")
        s.iconify = v.as_bool();
      else if (key == "desktop")
        s.desktop = number(v, "desktop");
      else if (key == "animate")
        s.animate = v.as_bool();
      else if (key == "border")
        s.border = number(v, "border");
      else
        fail("unknown key \"" + key + "\"");
    }
    plans.push_back(std::move(s));
  }
  return plans;
}

std::vector<unsigned long> cardinals(Window w, Atom name) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(g_display, w, name, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool window_manager_running() {
  auto check = cardinals(DefaultRootWindow(g_display), atom("_NET_SUPPORTING_WM_CHECK"));
  if (check.empty()) return false;
  // A stale check window (its manager is gone) gives BadWindow: not running.
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto own = cardinals(check[0], atom("_NET_SUPPORTING_WM_CHECK"));
  XSync(g_display, False);
  XSetErrorHandler(old);
  return !own.empty() && own[0] == check[0];
}

// Polls until the condition holds; the desktop test machine may be slow.
bool wait_until(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    XSync(g_display, False);
    while (XPending(g_display)) {
      XEvent event;
      XNextEvent(g_display, &event);
    }
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void set_text(Window w, Atom property, Atom type, const std::string& bytes) {
  XChangeProperty(g_display, w, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
}

std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void create(Plan& s) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = s.override_redirect;
  attributes.background_pixel = WhitePixel(g_display, DefaultScreen(g_display));
  s.window = XCreateWindow(g_display, DefaultRootWindow(g_display), s.x, s.y,
                           static_cast<unsigned>(s.width), static_cast<unsigned>(s.height),
                           static_cast<unsigned>(s.border), CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  if (s.title) {
    set_text(s.window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *s.title);
    set_text(s.window, XA_WM_NAME, atom("UTF8_STRING"), *s.title);
  }
  if (s.legacy_title) set_text(s.window, XA_WM_NAME, XA_STRING, to_latin1(*s.legacy_title));
  if (s.type) {
    std::string name = "_NET_WM_WINDOW_TYPE_" + *s.type;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Atom type = atom(name.c_str());
    XChangeProperty(g_display, s.window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (s.pid) {
    unsigned long pid = *s.pid;
    XChangeProperty(g_display, s.window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XSizeHints hints{};
  hints.flags = USPosition | USSize | PMinSize;
  hints.x = s.x;
  hints.y = s.y;
  hints.width = s.width;
  hints.height = s.height;
  hints.min_width = hints.min_height = 1;
  XSetWMNormalHints(g_display, s.window, &hints);
}

bool viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(g_display, w, &a) && a.map_state == IsViewable;
}

// Sizes a framed window so that its frame has the size asked for.
void fit_frame(Plan& s) {
  Atom extents_atom = atom("_NET_FRAME_EXTENTS");
  if (!wait_until([&] { return cardinals(s.window, extents_atom).size() == 4; })) {
    fail("the window manager set no _NET_FRAME_EXTENTS");
  }
  auto e = cardinals(s.window, extents_atom);
  int width = s.width - static_cast<int>(e[0] + e[1]);
  int height = s.height - static_cast<int>(e[2] + e[3]);
  if (width < 1 || height < 1) fail("frame larger than the size asked for");
  XResizeWindow(g_display, s.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!wait_until([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(g_display, s.window, &a) && a.width == width &&
               a.height == height;
      })) {
    fail("the window manager kept another size");
  }
}

bool stacked_in_order(const std::vector<Plan>& plans) {
  auto stacking = cardinals(DefaultRootWindow(g_display), atom("_NET_CLIENT_LIST_STACKING"));
  size_t at = 0;
  for (const Plan& s : plans) {
    if (!s.map || s.override_redirect) continue;
    while (at < stacking.size() && stacking[at] != s.window) ++at;
    if (at == stacking.size()) return false;
  }
  return true;
}

void send_desktop(Window w, unsigned long desktop) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = atom("_NET_WM_DESKTOP");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(desktop);
  event.xclient.data.l[1] = 2;  // from a pager
  XSendEvent(g_display, DefaultRootWindow(g_display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

bool has_state(Window w, Atom state) {
  for (unsigned long a : cardinals(w, atom("_NET_WM_STATE"))) {
    if (a == state) return true;
  }
  return false;
}

// One picture of the counter over the window's whole inside.
void draw_counter(Window w, GC gc, unsigned counter) {
  Window root;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(g_display, w, &root, &x, &y, &width, &height, &border, &depth)) return;
  const int screen = DefaultScreen(g_display);
  for (unsigned bit = 0; bit < 16; ++bit) {
    const int column = int(bit % 4), row = int(bit / 4);
    const int left = column * int(width) / 4, right = (column + 1) * int(width) / 4;
    const int top = row * int(height) / 4, bottom = (row + 1) * int(height) / 4;
    XSetForeground(
        g_display, gc,
        (counter >> bit) & 1 ? BlackPixel(g_display, screen) : WhitePixel(g_display, screen));
    XFillRectangle(g_display, w, gc, left, top, unsigned(right - left), unsigned(bottom - top));
  }
}

// Redraws the animated windows until stdin ends.
void animate_until_stdin_ends(const std::vector<Plan>& plans) {
  GC gc = XCreateGC(g_display, DefaultRootWindow(g_display), 0, nullptr);
  unsigned counter = 0;
  char chunk[256];
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 15) > 0) {
      if (read(STDIN_FILENO, chunk, sizeof chunk) <= 0) break;
    }
    ++counter;
    // Errors about a window destroyed meanwhile are no failure.
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (const Plan& s : plans) {
      if (s.animate) draw_counter(s.window, gc, counter);
    }
    XSync(g_display, False);
    XSetErrorHandler(old);
    while (XPending(g_display)) {
      XEvent event;
      XNextEvent(g_display, &event);
    }
  }
  XFreeGC(g_display, gc);
}

}  // namespace

int main(int argc, char** argv) {
  g_display = XOpenDisplay(nullptr);
  if (g_display == nullptr) fail("cannot open the display");
  if (argc == 2 && std::strcmp(argv[1], "--wm") == 0) return window_manager_running() ? 0 : 1;
  if (argc < 2) fail("usage: trelvanix-test_windows --wm | PLANS [-- PROGRAM ARGS...]");

  std::vector<Plan> plans = read_plans(argv[1]);
  char** program = nullptr;
  if (argc > 3 && std::strcmp(argv[2], "--") == 0) program = argv + 3;
  bool managed = window_manager_running();

  for (Plan& s : plans) create(s);
  for (Plan& s : plans) {
    if (s.map) XMapWindow(g_display, s.window);
  }
  for (Plan& s : plans) {
    if (s.map && !wait_until([&] { return viewable(s.window); })) fail("a window stayed unmapped");
  }
  if (managed) {
    for (Plan& s : plans) {
      if (s.map && !s.override_redirect) fit_frame(s);
    }
  }
  // Stack them in the order given, the last one on top.
  for (Plan& s : plans) {
    if (s.map) XRaiseWindow(g_display, s.window);
  }
  if (managed && !wait_until([&] { return stacked_in_order(plans); })) {
    fail("the window manager stacked the windows in another order");
  }
  for (Plan& s : plans) {
    if (managed && s.map && s.desktop) {
      send_desktop(s.window, *s.desktop);
      if (!wait_until([&] {
            auto d = cardinals(s.window, atom("_NET_WM_DESKTOP"));
            return !d.empty() && d[0] == *s.desktop;
          })) {
        fail("the window did not move to its workspace");
      }
    }
    if (managed && s.map && s.iconify) {
      XIconifyWindow(g_display, s.window, DefaultScreen(g_display));
      if (!wait_until([&] { return has_state(s.window, atom("_NET_WM_STATE_HIDDEN")); })) {
        fail("the window was not minimised");
      }
    }
  }

  XSync(g_display, False);
  for (size_t i = 0; i < plans.size(); ++i) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(g_display, plans[i].window, DefaultRootWindow(g_display), 0, 0, &x, &y,
                          &child);
    XWindowAttributes inside{};
    XGetWindowAttributes(g_display, plans[i].window, &inside);
    const int inner_x = x, inner_y = y;
    auto e = cardinals(plans[i].window, atom("_NET_FRAME_EXTENTS"));
    if (e.size() == 4) {
      x -= static_cast<int>(e[0]);
      y -= static_cast<int>(e[2]);
    }
    std::printf("{\"index\":%zu,\"id\":%lu,\"x\":%d,\"y\":%d,\"inner\":[%d,%d,%d,%d]}\n", i,
                plans[i].window, x, y, inner_x, inner_y, inside.width, inside.height);
  }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);

  if (program != nullptr) {
    // Hand the connection, and with it the windows, to the program.
    for (Plan& s : plans) XSelectInput(g_display, s.window, NoEventMask);
    XSync(g_display, False);
    int fd = ConnectionNumber(g_display);
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    execvp(program[0], program);
    fail(std::string("cannot start ") + program[0] + ": " + std::strerror(errno));
  }
  bool animated = false;
  for (const Plan& s : plans) animated = animated || s.animate;
  if (animated) {
    animate_until_stdin_ends(plans);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  XCloseDisplay(g_display);
  return 0;
}
