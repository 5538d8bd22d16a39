/*
 * Opens a window in its page's background colour: painted from a saved colour when there is one,
 * otherwise hidden until the page reports. start_on_page_background hangs one Reveal on the web
 * view's content manager and injects the reporting script into the isolated world. Its messages
 * reach on_background, which filters them through opaque_background, paints, saves a changed
 * colour and calls show(). The signal handlers and the timer share that Reveal through a raw
 * pointer, and show() makes the window visible once, whichever of them comes first.
 */
#include "platform/shell/first_paint.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/shell/bridge_script.hpp"
#include "platform/shell/window_host.hpp"

namespace trelvanix::platform::shell {

namespace {

// In the shell's isolated world of the top document. After the load, the
// page is laid out (which asks for its fonts), its fonts and the body's
// transitions are waited for, and the body's background goes to the shell;
// again whenever the root element's attributes change, as with a theme.
constexpr std::string_view kFirstPaintScript = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.__HANDLER__;
  let last = null;
  const report = async () => {
    const body = document.body;
    let colour = '';
    if (body) {
      void body.offsetHeight;
      await document.fonts.ready;
      await Promise.all(body.getAnimations().map((a) => a.finished.catch(() => {})));
      colour = getComputedStyle(body).backgroundColor;
    }
    if (colour === last) return;
    last = colour;
    handler.postMessage(colour);
  };
  addEventListener('load', () => {
    report();
    new MutationObserver(report).observe(document.documentElement, { attributes: true });
  }, { once: true });
})();
)JS";

constexpr const char* kRevealKey = "trelvanix-reveal";

// The window's part; lives as long as the web view's content manager.
struct Reveal {
  // Weak, so that this struct, owned by the view's content manager, does not keep its own window
  // host alive.
  std::weak_ptr<GtkWindowHost> host;
  std::filesystem::path file;
  // The colour last read or handed to remember(), in the form opaque_background gives, so a plain
  // text comparison tells whether it changed.
  std::string remembered;
  GtkCssProvider* css = nullptr;
  // 0 means no timeout is pending; GLib source ids are greater than zero.
  guint timer = 0;
  bool shown = false;

  // The timeout holds a raw pointer to this struct, so it has to be removed before the memory
  // goes.
  ~Reveal() {
    if (timer != 0) g_source_remove(timer);
    if (css != nullptr) g_object_unref(css);
  }
};

// The text passes through opaque_background again, so a damaged or edited file counts as no
// remembered colour. The trailing newline that remember() writes is stripped first.
std::optional<std::string> read_remembered(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return opaque_background(text);
}

// A failure only costs the next start its early colour.
void remember(const std::filesystem::path& file, const std::string& colour) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Written beside the target and renamed over it, so a start that is cut off never leaves half a
  // colour under the real name. When the flush fails, the earlier file stays as it was.
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << colour << '\n';
    if (!out.flush()) return;
  }
  std::filesystem::rename(partial, file, ignored);
}

// Both the native window and the web view: whatever shows before the page's
// first frame is this colour.
void paint(Reveal& reveal, GtkWindowHost& host, const std::string& colour) {
  GdkRGBA rgba;
  if (host.window == nullptr || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(host.view, &rgba);
  // One provider per window: later colours reload it, where a new one each time would pile up on
  // the style context.
  if (reveal.css == nullptr) {
    reveal.css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(host.window),
                                   GTK_STYLE_PROVIDER(reveal.css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = "window { background-color: " + colour + "; background-image: none; }";
  gtk_css_provider_load_from_data(reveal.css, css.c_str(), -1, nullptr);
}

// May be called repeatedly and from each fallback. The timer goes first, so a window revealed by
// its page leaves no timeout behind.
void show(Reveal& reveal) {
  if (reveal.timer != 0) {
    g_source_remove(reveal.timer);
    reveal.timer = 0;
  }
  if (reveal.shown) return;
  reveal.shown = true;
  auto host = reveal.host.lock();
  if (host && host->alive && host->window != nullptr) gtk_widget_show(host->window);
}

void on_background(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  auto host = reveal->host.lock();
  if (!host || !host->alive) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto colour = opaque_background(text ? text : "");
    g_free(text);
    // A transparent or unreadable colour leaves the paint and the file alone, but the window is
    // still shown below, since the page has loaded.
    if (colour) {
      paint(*reveal, *host, *colour);
      if (*colour != reveal->remembered) {
        reveal->remembered = *colour;
        remember(reveal->file, *colour);
      }
    }
  }
  show(*reveal);
}

}  // namespace

std::string background_report_script() {
  std::string script(kFirstPaintScript);
  // The marker must stay in the script text: replace() throws when find() returns npos.
  const std::string_view marker = "__HANDLER__";
  script.replace(script.find(marker), marker.size(), kBackgroundMessageHandler);
  return script;
}

// GDK's own formatting gives one spelling for equal colours: "white" and "#ffffff" both become
// "rgb(255,255,255)". "rgba(0, 0, 0, 0.5)" has alpha 0.5 and gives none.
std::optional<std::string> opaque_background(std::string_view css_colour) {
  std::string text(css_colour);
  GdkRGBA rgba;
  if (text.empty() || !gdk_rgba_parse(&rgba, text.c_str()) || rgba.alpha < 1.0) {
    return std::nullopt;
  }
  rgba.alpha = 1.0;
  char* formatted = gdk_rgba_to_string(&rgba);
  std::string colour = formatted;
  g_free(formatted);
  return colour;
}

// Needs the host's web view to exist, and belongs before the page loads, as the script only enters
// documents that start after it is added. Call it once per content manager, whose data key holds a
// single Reveal.
void start_on_page_background(const std::shared_ptr<GtkWindowHost>& host,
                              const std::filesystem::path& folder) {
  auto* reveal = new Reveal{};
  reveal->host = host;
  if (!folder.empty()) reveal->file = folder / (host->label() + ".background");
  auto remembered = reveal->file.empty() ? std::nullopt : read_remembered(reveal->file);
  if (remembered) {
    reveal->remembered = *remembered;
    paint(*reveal, *host, *remembered);
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(host->view);
  // From here the content manager owns the Reveal and deletes it when it is itself finalized.
  g_object_set_data_full(G_OBJECT(content), kRevealKey, reveal,
                         [](gpointer data) { delete static_cast<Reveal*>(data); });

  const std::string world(kBridgeWorld), handler(kBackgroundMessageHandler);
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(),
                                                                       world.c_str());
  // The detail after "::" limits the signal to this handler's messages.
  g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(on_background), reveal);
  const std::string script = background_report_script();
  WebKitUserScript* user_script = webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // The window is already painted and visible, so no fallback is needed; later reports only
  // repaint it.
  if (remembered) {
    show(*reveal);
    return;
  }
  // A page that cannot report any more gets its window at once.
  auto show_now = +[](Reveal* reveal) { show(*reveal); };
  g_signal_connect_swapped(host->view, "web-process-terminated", G_CALLBACK(show_now), reveal);
  g_signal_connect_swapped(host->view, "load-failed", G_CALLBACK(+[](Reveal* reveal) -> gboolean {
                             show(*reveal);
                             // FALSE lets WebKit go on with its own handling of the failed load.
                             return FALSE;
                           }),
                           reveal);
  reveal->timer = g_timeout_add(
      kRevealUnknownMs,
      [](gpointer data) -> gboolean {
        auto* reveal = static_cast<Reveal*>(data);
        // The source ends through the return value below, so show() must find no timer left to
        // remove.
        reveal->timer = 0;
        show(*reveal);
        return G_SOURCE_REMOVE;
      },
      reveal);
}

}  // namespace trelvanix::platform::shell
