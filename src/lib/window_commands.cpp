/*
 * Opens, shows, raises and closes two helper windows, a floating webcam and a screen region
 * selector, and offers the program's own window as a capture source. No window is stored here: the
 * window calls look theirs up in App by a fixed label, so those labels are the shared state, and a
 * window that is closing but not yet gone is still found. News for the pages travels as App
 * events, sent while the main window exists. A detached thread closes a forgotten selector after a
 * time limit. Errors are Portuguese text with the platform's cause appended.
 */
#include "lib/window_commands.hpp"

#include <cstdio>
#include <thread>

#include "lib/json_records.hpp"
#include "lib/runtime_log.hpp"
#include "platform/desktop/screen_still.hpp"
#include "platform/runtime/thread_name.hpp"
#include "platform/session_type.hpp"
#include "windows_sources/monitor_list.hpp"
#include "windows_sources/source_id.hpp"

namespace trelvanix::lib {

using platform::shell::App;
using platform::shell::PermissionDecision;
using platform::shell::PermissionKind;
using platform::shell::PermissionRequest;
using platform::shell::Window;
using platform::shell::WindowSpec;

namespace {

// Events here are emitted only after a window with this label is found.
constexpr const char* kMainLabel = "main";

// T appears only in the return type, so callers must spell it out, as in failed<bool>(...).
template <class T>
std::expected<T, std::string> failed(std::string prefix, const std::string& cause) {
  return std::unexpected(std::move(prefix) + cause);
}

}  // namespace

// Walks the bytes once, replacing those that need an escape and copying the rest, so ordinary
// UTF-8 text passes unchanged. For example, a"b followed by a newline becomes "a\"b\n", outer
// quotes included.
std::string script_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto unicode_escape = [&](uint32_t code) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    };
    // The continue in each case moves the for loop on to the next byte; only unmatched bytes reach
    // the checks below.
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      unicode_escape(c);
      continue;
    }
    // U+0080..U+009F (C2 80..C2 9F) and U+2028/U+2029 (E2 80 A8/A9) would end or
    // bend the literal in some engines.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // For a C2 lead byte the second byte equals the code point (C2 85 is U+0085), so it can be
        // escaped without decoding. The extra ++i then skips it.
        unicode_escape(next);
        ++i;
        continue;
      }
    }
    // The length test comes before the look ahead, so a sequence cut off at the end of the text is
    // not read past; its bytes are copied as they are.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        out += last == 0xA8 ? "\\u2028" : "\\u2029";
        // Two continuation bytes are consumed here and the loop's own ++i takes the lead byte.
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Joins fixed script text with two inserted values. Device cam1 with mirrored true gives the query
// ?deviceId=cam1&mirrored=true and the same two values in the global object.
std::string build_webcam_overlay_script(const std::optional<std::string>& device_id,
                                        bool mirrored) {
  std::string script = "\n(() => {\n    const deviceId = ";
  // The id is free text, so it goes in through script_string_literal; pasted raw, a quote or
  // newline in it would break the script.
  script += script_string_literal(device_id.value_or(""));
  script += ";\n    const mirrored = ";
  script += mirrored ? "true" : "false";
  // replaceState changes the address without loading the page again. It sits in a try block so
  // that the global object is still set when the address cannot be changed.
  script +=
      ";\n"
      "\n"
      "    const params = new URLSearchParams();\n"
      "\n"
      "    if (deviceId) {\n"
      "        params.set(\"deviceId\", deviceId);\n"
      "    }\n"
      "\n"
      "    params.set(\n"
      "        \"mirrored\",\n"
      "        String(mirrored)\n"
      "    );\n"
      "\n"
      "    try {\n"
      "        const nextUrl =\n"
      "            window.location.pathname\n"
      "            + \"?\"\n"
      "            + params.toString();\n"
      "\n"
      "        window.history.replaceState(\n"
      "            null,\n"
      "            \"\",\n"
      "            nextUrl\n"
      "        );\n"
      "    } catch (error) {\n"
      "        console.warn(\n"
      "            \"Trelvanix: não foi possível aplicar parâmetros à webcam.\",\n"
      "            error\n"
      "        );\n"
      "    }\n"
      "\n"
      "    window.__TRELVANIX_WEBCAM_CONFIG__ = {\n"
      "        deviceId,\n"
      "        mirrored\n"
      "    };\n"
      "})();\n";
  return script;
}

PermissionDecision allow_camera_permission(const PermissionRequest& request) {
  return request.kind == PermissionKind::kCamera ? PermissionDecision::kAllow
                                                 : PermissionDecision::kAsk;
}

namespace {

// Waits until `window` is no longer the one under its label; false at the deadline.
bool wait_until_gone(App& app, const std::shared_ptr<Window>& window,
                     std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Compares the window itself, not just its label, so a new window under the same label also
  // counts as gone. Holding the shared_ptr keeps the old address from being reused meanwhile.
  while (app.get_window(window->label()) == window) {
    // Tested after the lookup, so even a limit of zero looks once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// Returns a status of false when a window already open was raised, and true when a new one was
// built. device_id and mirrored go into the start-up script, so they take effect only in a new
// window. The waiting blocks the calling thread, for up to two rounds of close_wait: about 8
// seconds with the default of 4.
std::expected<WebcamOverlayStatus, std::string> open_webcam_overlay(
    App& app, const std::optional<std::string>& device_id, bool mirrored,
    std::chrono::milliseconds close_wait) {
  // A window asked to close stays until its page has let go of the camera:
  // raising it would only see it vanish, so a new one is made once it is gone.
  if (auto closing = app.get_window(kWebcamLabel); closing && closing->closing()) {
    if (!wait_until_gone(app, closing, close_wait)) {
      (void)closing->destroy();
      // The result of destroy is ignored because this second wait shows whether the window really
      // went.
      if (!wait_until_gone(app, closing, close_wait)) {
        return std::unexpected("A janela anterior da webcam não fechou a tempo. Tente novamente.");
      }
    }
  }
  // Looked up again, since the closing window found above has left its label by now.
  if (auto existing = app.get_window(kWebcamLabel)) {
    if (auto r = existing->set_always_on_top(true); !r) {
      return failed<WebcamOverlayStatus>(
          "Não foi possível manter a webcam acima das outras janelas: ", r.error());
    }
    if (auto r = existing->set_skip_taskbar(true); !r) {
      return failed<WebcamOverlayStatus>("Não foi possível ocultar a webcam da barra de tarefas: ",
                                         r.error());
    }
    if (auto r = existing->show(); !r) {
      return failed<WebcamOverlayStatus>("Não foi possível mostrar a webcam flutuante: ",
                                         r.error());
    }
    return WebcamOverlayStatus{false};
  }

  WindowSpec spec;
  spec.label = kWebcamLabel;
  spec.page = "overlay.html";
  spec.title = "Webcam Trelvanix";
  spec.width = 360;
  spec.height = 230;
  spec.min_size = std::pair(180.0, 120.0);
  spec.center = true;
  spec.decorations = false;
  spec.transparent = true;
  spec.resizable = true;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.visible = true;
  // The window appears without taking the focus, yet stays focusable so that the user can click
  // into it.
  spec.focused = false;
  spec.focusable = true;
  spec.content_protected = false;
  // Handed over before the window is built, as part of its specification, so no later call is
  // needed to pass the device and mirroring.
  spec.initialization_script = build_webcam_overlay_script(device_id, mirrored);
  spec.permission_handler = allow_camera_permission;
  auto window = app.build_window(spec);
  if (!window) {
    return failed<WebcamOverlayStatus>("Não foi possível criar a janela nativa da webcam: ",
                                       window.error());
  }
  // The handler travels with the window; this checks that its web view is there.
  bool has_view = false;
  // The callback writes has_view by reference and the value is read right after, so this relies on
  // the callback having run before with_webview returns.
  if (auto r = (*window)->with_webview([&](void* view) { has_view = view != nullptr; }); !r) {
    return failed<WebcamOverlayStatus>("Não foi possível configurar a permissão da webcam: ",
                                       r.error());
  }
  if (!has_view) {
    return failed<WebcamOverlayStatus>("Não foi possível configurar a permissão da webcam: ",
                                       "Motor web da webcam indisponível");
  }
  // From here on the window exists, and the error texts say so: a failure below is reported with
  // the webcam window already created.
  if (auto r = (*window)->set_always_on_top(true); !r) {
    return failed<WebcamOverlayStatus>(
        "A webcam foi criada, mas não foi possível ativar sempre no topo: ", r.error());
  }
  if (auto r = (*window)->set_skip_taskbar(true); !r) {
    return failed<WebcamOverlayStatus>(
        "A webcam foi criada, mas não foi possível ocultá-la da barra de tarefas: ", r.error());
  }
  if (auto r = (*window)->show(); !r) {
    return failed<WebcamOverlayStatus>("A webcam foi criada, mas não pôde ser exibida: ",
                                       r.error());
  }
  return WebcamOverlayStatus{true};
}

// Works only on a window that is already there; building one is left to open_webcam_overlay.
std::expected<void, std::string> show_webcam_overlay(App& app) {
  auto window = app.get_window(kWebcamLabel);
  if (!window) return std::unexpected("A webcam flutuante não está aberta.");
  if (auto r = window->show(); !r)
    return failed<void>("Não foi possível mostrar a webcam: ", r.error());
  if (auto r = window->set_always_on_top(true); !r) {
    return failed<void>("Não foi possível colocar a webcam acima das outras janelas: ", r.error());
  }
  return {};
}

// True means that a close was asked for, not that the window has gone. It can keep its label for a
// while, which is the state open_webcam_overlay waits out. With no window the answer is false, not
// an error.
std::expected<bool, std::string> close_webcam_overlay(App& app) {
  auto window = app.get_window(kWebcamLabel);
  if (!window) return false;
  if (auto r = window->close(); !r) {
    return failed<bool>("Não foi possível fechar a webcam flutuante: ", r.error());
  }
  return true;
}

bool is_webcam_overlay_open(App& app) {
  // A window that is still closing counts as open until it leaves its label.
  return app.get_window(kWebcamLabel) != nullptr;
}

std::expected<bool, std::string> set_webcam_overlay_always_on_top(App& app, bool enabled) {
  auto window = app.get_window(kWebcamLabel);
  if (!window) return std::unexpected("A janela flutuante da webcam não está aberta.");
  if (auto r = window->set_always_on_top(enabled); !r) {
    return failed<bool>("Não foi possível alterar o modo sempre no topo: ", r.error());
  }
  // Echoes the requested value once the window has accepted it; the state is not read back.
  return enabled;
}

void handle_webcam_window_event(App& app, Window& window,
                                const platform::shell::WindowEvent& event) {
  // Events of other windows and other kinds of event are dropped, so the page hears of the webcam
  // once it is destroyed, not when the close is requested.
  if (window.label() != kWebcamLabel ||
      event.kind != platform::shell::WindowEventKind::kDestroyed) {
    return;
  }
  if (!app.get_window(kMainLabel)) return;
  (void)app.emit(kWebcamClosedEvent, "null");
}

namespace {

// Closes the selector it was started for, if that one is still open, and tells
// the main page. A selector opened again in the meantime is left to its own watcher.
void watch_region_selector(std::shared_ptr<App> app, std::weak_ptr<Window> selector,
                           std::chrono::milliseconds watch) {
  platform::runtime::name_current_thread("tvx-region");
  // Sleeps the full time even if the selector closes early; the checks below then find nothing to
  // do.
  std::this_thread::sleep_for(watch);
  auto current = app->get_window(kRegionSelectorLabel);
  // The weak pointer lets the selector be freed during the sleep. A selector that has gone locks
  // to null, which cannot equal a current window, so a newer one is left alone.
  if (!current || current != selector.lock()) return;
  (void)current->close();
  if (!app->get_window(kMainLabel)) return;
  (void)app->emit("trelvanix-region-cancelled", "null");
}

}  // namespace

std::expected<void, std::string> open_region_selector(const std::shared_ptr<App>& app,
                                                      const std::string& source_id,
                                                      std::chrono::milliseconds watch) {
  // Lists the monitors at the moment of the call and supplies the real still picture; the rest
  // happens in open_region_selector_on.
  return open_region_selector_on(app, windows_sources::enumerate_monitors(), source_id, watch,
                                 desktop_still_without_compositor);
}

std::shared_ptr<const platform::shell::WindowBackdrop> desktop_still_without_compositor(
    const CaptureSourceEntry& monitor) {
  if (platform::wayland_session()) return nullptr;
  auto compositing = platform::desktop::compositing_manager_running();
  // A failed query is treated like a running compositor: without a clear "no", the selector gets
  // no picture.
  if (!compositing || *compositing) return nullptr;
  // The rectangle is given by its edges, not its size: a 1280x1024 monitor at (1920, 0) becomes
  // {1920, 0, 3200, 1024}.
  auto still = platform::desktop::take_screen_still(
      {monitor.x, monitor.y, monitor.x + static_cast<int32_t>(monitor.width),
       monitor.y + static_cast<int32_t>(monitor.height)});
  // A missing picture is logged and the selector still opens, just without a backdrop.
  if (!still) {
    write_runtime_log("seletor de área sem imagem da tela: " + still.error().text());
    return nullptr;
  }
  auto backdrop = std::make_shared<platform::shell::WindowBackdrop>();
  backdrop->width = still->width;
  backdrop->height = still->height;
  backdrop->pixels = std::move(still->pixels);
  return backdrop;
}

// Takes the monitor list as a result, so an error from listing the monitors passes straight
// through to the caller. The source is checked before looking for an open selector, so an unknown
// id fails even when one is open.
std::expected<void, std::string> open_region_selector_on(
    const std::shared_ptr<App>& app,
    std::expected<std::vector<CaptureSourceEntry>, std::string> monitors,
    const std::string& source_id, std::chrono::milliseconds watch,
    const SelectorBackdrop& backdrop) {
  if (!monitors) return std::unexpected(monitors.error());
  auto monitor = windows_sources::find_source_by_id(std::move(*monitors), source_id);
  if (!monitor) return std::unexpected("O monitor selecionado não foi encontrado.");

  // An open selector is only raised: it keeps its monitor, its size and the watcher it was started
  // with.
  if (auto existing = app->get_window(kRegionSelectorLabel)) {
    if (auto r = existing->set_always_on_top(true); !r) {
      return failed<void>("Não foi possível manter o seletor de área acima das outras janelas: ",
                          r.error());
    }
    if (auto r = existing->show(); !r) {
      return failed<void>("Não foi possível mostrar o seletor de área: ", r.error());
    }
    return {};
  }

  WindowSpec spec;
  spec.label = kRegionSelectorLabel;
  spec.page = "region-selector.html";
  spec.title = "Selecionar área - Trelvanix";
  // A provisional size; set_size below replaces it with the monitor's own.
  spec.width = 800;
  spec.height = 600;
  spec.decorations = false;
  spec.transparent = true;
  spec.resizable = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.monitor_sheet = true;
  spec.skip_taskbar = true;
  // Kept hidden until it has been sized and placed, so the user does not see it jump into
  // position.
  spec.visible = false;
  spec.focused = true;
  spec.focusable = true;
  spec.content_protected = false;
  // Taken before the selector is there, so it shows the desktop it covers.
  if (backdrop) spec.backdrop = backdrop(*monitor);
  auto window = app->build_window(spec);
  if (!window) {
    return failed<void>("Não foi possível criar a janela de seleção de área: ", window.error());
  }
  auto& w = *window;
  // Size and position come from the same monitor entry and must both be set before show.
  if (auto r = w->set_size(monitor->width, monitor->height); !r) {
    return failed<void>("Não foi possível ajustar o seletor ao tamanho físico do monitor: ",
                        r.error());
  }
  if (auto r = w->set_position(monitor->x, monitor->y); !r) {
    return failed<void>("Não foi possível posicionar o seletor no monitor escolhido: ", r.error());
  }
  if (auto r = w->set_always_on_top(true); !r) {
    return failed<void>("Não foi possível colocar o seletor de área acima das outras janelas: ",
                        r.error());
  }
  if (auto r = w->show(); !r) {
    return failed<void>("Não foi possível mostrar o seletor de área: ", r.error());
  }
  if (auto r = w->set_focus(); !r) {
    return failed<void>("O seletor foi aberto, mas não recebeu foco: ", r.error());
  }
  // Started last, once the selector is up. The thread holds its own shared_ptr to App, so App
  // outlives the detached wait, but only a weak pointer to the window.
  std::thread(watch_region_selector, app, std::weak_ptr<Window>(w), watch).detach();
  return {};
}

std::expected<void, std::string> region_selection_completed(App& app, const CaptureCrop& crop) {
  if (!app.get_window(kMainLabel))
    return std::unexpected("Janela principal do Trelvanix não encontrada.");
  // Sent before the selector is closed: if the event cannot be delivered, the selector stays open
  // and the selection is not lost without a trace.
  if (auto r = app.emit("trelvanix-region-selected", serialize_capture_crop(crop)); !r) {
    return failed<void>("Não foi possível notificar o frontend sobre a região selecionada: ",
                        r.error());
  }
  if (auto selector = app.get_window(kRegionSelectorLabel)) {
    if (auto r = selector->close(); !r) {
      return failed<void>(
          "A região foi selecionada, mas a janela de seleção não pôde ser fechada: ", r.error());
    }
  }
  return {};
}

// Same order as region_selection_completed: main window, event, then close. It sends the same
// event as the watcher, so the page needs one handler for both ways of cancelling.
std::expected<void, std::string> region_selection_cancelled(App& app) {
  if (!app.get_window(kMainLabel))
    return std::unexpected("Janela principal do Trelvanix não encontrada.");
  if (auto r = app.emit("trelvanix-region-cancelled", "null"); !r) {
    return failed<void>("Não foi possível notificar o frontend sobre o cancelamento da seleção: ",
                        r.error());
  }
  if (auto selector = app.get_window(kRegionSelectorLabel)) {
    if (auto r = selector->close(); !r) {
      return failed<void>("A seleção foi cancelada, mas a janela de seleção não pôde ser fechada: ",
                          r.error());
    }
  }
  return {};
}

std::expected<CaptureSourceEntry, std::string> app_window_capture_source(Window* calling_window) {
  // A missing window becomes an error text here instead of a null dereference below.
  if (calling_window == nullptr) {
    return std::unexpected(
        "Não foi possível obter a janela do Trelvanix: the call came from no window");
  }
  auto handle = calling_window->native_handle();
  if (!handle)
    return std::unexpected("Não foi possível obter a janela do Trelvanix: " + handle.error());
  // Filled by position, so these values must keep the order of the members of CaptureSourceEntry.
  // The id is derived from the native handle, which is why a failed handle ends the call above.
  return CaptureSourceEntry{windows_sources::window_source_id(*handle),
                            SourceKind::kWindow,
                            "Quadro do Trelvanix",
                            "Área interna da apresentação",
                            0,
                            0,
                            0,
                            0,
                            false};
}

}  // namespace trelvanix::lib
