/*
 * Drives the webcam overlay and region selector commands against a fake application that records
 * built windows, requests and events. A request is made to fail through a window's `failures` map,
 * keyed by request name, or through `next_window_failures` when the window does not exist yet.
 * Opening a selector starts a watcher thread that shares ownership of the application and closes
 * the selector once its time is up. Tests that meet such a thread therefore read the journal
 * through copies and wait with deadlines. The selection commands need the main window, which they
 * notify before the selector is closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "fakes/shell/fake_app.hpp"
#include "lib/window_commands.hpp"

namespace trelvanix::lib {
namespace {

using namespace std::chrono_literals;
using fakes::shell::FakeApp;

// std::getline drops the line ends and adds no empty entry after a final newline. A leading
// newline does give an empty first line, so in the script below index 1 is the line that opens the
// function.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(WebcamScript, LiteralEscapesEverythingThatCouldLeaveTheString) {
  // The literal includes its own quotes. Escaping goes by code point, not by byte: C2 85 is the
  // control U+0085 and is escaped, while C2 A0 stays. Likewise U+2028 and U+2029 are escaped but
  // U+2026, which begins with the same two bytes, is not. The string starting with a NUL needs its
  // explicit length of 4, or it would end at once.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u0085\\u009f\xC2\xA0\""},  // U+00A0 stays
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA6", "\"\\u2028\\u2029\xE2\x80\xA6\""},
      {"</script>'é/", "\"</script>'é/\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(script_string_literal(text), literal);
}

TEST(WebcamScript, ThirtyNineLinesAroundTheTwoValues) {
  std::string script = build_webcam_overlay_script(std::string("abc"), true);
  auto lines = lines_of(script);
  ASSERT_EQ(lines.size(), 39u);
  EXPECT_TRUE(script.starts_with("\n(() => {\n"));
  EXPECT_TRUE(script.ends_with("})();\n"));
  EXPECT_EQ(lines[2], "    const deviceId = \"abc\";");
  EXPECT_EQ(lines[3], "    const mirrored = true;");
  EXPECT_EQ(lines[29], "            \"Trelvanix: não foi possível aplicar parâmetros à webcam.\",");
  EXPECT_EQ(lines[34], "    window.__TRELVANIX_WEBCAM_CONFIG__ = {");
  // Three fixed texts of 31, 23 and 656 bytes around the literal and the word.
  EXPECT_EQ(script.size(), 31 + 5 + 23 + 4 + 656u);
  // No device gives an empty literal instead of a missing line, so the lines keep their places.
  auto none = lines_of(build_webcam_overlay_script(std::nullopt, false));
  EXPECT_EQ(none[2], "    const deviceId = \"\";");
  EXPECT_EQ(none[3], "    const mirrored = false;");
}

TEST(WebcamWindow, CreatedOnceWithItsSettingsThenOnlyRaised) {
  auto app = std::make_shared<FakeApp>();
  auto first = open_webcam_overlay(*app, std::string("cam"), true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  ASSERT_EQ(app->built.size(), 1u);
  const auto& spec = app->built[0];
  EXPECT_EQ(spec.label, "webcam-overlay");
  EXPECT_EQ(spec.page, "overlay.html");
  EXPECT_EQ(spec.title, "Webcam Trelvanix");
  EXPECT_EQ(spec.width, 360);
  EXPECT_EQ(spec.height, 230);
  EXPECT_EQ(spec.min_size, std::pair(180.0, 120.0));
  // Focusable but not focused: the overlay can take the focus later but does not ask for it when
  // built.
  EXPECT_TRUE(spec.center && spec.transparent && spec.resizable && spec.always_on_top &&
              spec.skip_taskbar && spec.visible && spec.focusable);
  EXPECT_FALSE(spec.decorations || spec.shadow || spec.focused || spec.content_protected);
  // Built from the same arguments as the call, so this proves that both the device and the
  // mirroring reach the page.
  EXPECT_EQ(spec.initialization_script, build_webcam_overlay_script(std::string("cam"), true));
  ASSERT_TRUE(spec.permission_handler);
  using K = platform::shell::PermissionKind;
  using D = platform::shell::PermissionDecision;
  // Only a request for the camera alone is granted outright. One that includes the microphone,
  // even together with the camera, goes back to asking.
  EXPECT_EQ(spec.permission_handler({K::kCamera, "trelvanix://localhost/overlay.html"}), D::kAllow);
  EXPECT_EQ(spec.permission_handler({K::kMicrophone, ""}), D::kAsk);
  EXPECT_EQ(spec.permission_handler({K::kCameraAndMicrophone, ""}), D::kAsk);

  // Other settings than the first time, yet nothing is built: the open window keeps the script it
  // was made with.
  auto second = open_webcam_overlay(*app, std::nullopt, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(app->built.size(), 1u);
  EXPECT_TRUE(is_webcam_overlay_open(*app));
  // The false is the value inside a successful result, after asking for false; it does not signal
  // a failure.
  EXPECT_EQ(*set_webcam_overlay_always_on_top(*app, false), false);
  EXPECT_TRUE(show_webcam_overlay(*app));
  // True because there was a window to close; with none open the same call succeeds with false.
  EXPECT_EQ(*close_webcam_overlay(*app), true);
}

// Opened right after a close: the window still closing is not raised (it
// would vanish under the caller) but waited for, and a new one is made.
TEST(WebcamWindow, AWindowStillClosingIsWaitedForThenANewOneIsMade) {
  {
    FakeApp app;
    auto old = app.add_window("webcam-overlay");
    old->is_closing = true;
    // The removal may land before or during the open. Both ways must end in a new window: either
    // none is found, or the closing one is waited for until it is gone.
    std::thread goes([&] { app.remove_window("webcam-overlay"); });
    auto opened = open_webcam_overlay(app, std::nullopt, true);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    goes.join();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->created);
    EXPECT_EQ(app.built.size(), 1u);
    // The label is the same for both windows, so they are told apart by pointer. `old` keeps the
    // first one alive, so the new one cannot reuse its address.
    EXPECT_NE(app.get_window("webcam-overlay"), old);
  }
  {
    // One that never goes by itself is destroyed.
    FakeApp app;
    app.add_window("webcam-overlay")->is_closing = true;
    // No thread removes the window here, so the wait must run out; 1 ms gets there quickly.
    auto opened = open_webcam_overlay(app, std::nullopt, true, 1ms);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->created);
    // The first entry in the journal: the old window has to go before the label is used again.
    EXPECT_EQ(app.journal.front(), "destroy webcam-overlay");
  }
  {
    // One that cannot be destroyed either fails the open and stays as it was.
    FakeApp app;
    auto stuck = app.add_window("webcam-overlay");
    stuck->is_closing = true;
    stuck->failures["destroy"] = "x";
    // The text speaks of the window not closing in time and leaves out the failure of the destroy
    // itself.
    EXPECT_EQ(open_webcam_overlay(app, std::nullopt, true, 1ms).error(),
              "A janela anterior da webcam não fechou a tempo. Tente novamente.");
    EXPECT_TRUE(app.built.empty());
    EXPECT_EQ(app.get_window("webcam-overlay"), stuck);
  }
}

TEST(WebcamWindow, FailureTextsAtEachStep) {
  {
    FakeApp app;
    // Closing what is not open is no error, whereas showing or changing it is.
    EXPECT_EQ(*close_webcam_overlay(app), false);
    EXPECT_FALSE(is_webcam_overlay_open(app));
    EXPECT_EQ(show_webcam_overlay(app).error(), "A webcam flutuante não está aberta.");
    EXPECT_EQ(set_webcam_overlay_always_on_top(app, true).error(),
              "A janela flutuante da webcam não está aberta.");
  }
  // These requests are made when the overlay is already open. Their texts differ from those for
  // the same steps on a newly built window, so the two paths cannot be confused.
  const std::pair<std::string, std::string> existing[] = {
      {"always-on-top", "Não foi possível manter a webcam acima das outras janelas: x"},
      {"skip-taskbar", "Não foi possível ocultar a webcam da barra de tarefas: x"},
      {"show", "Não foi possível mostrar a webcam flutuante: x"},
  };
  for (const auto& [request, text] : existing) {
    FakeApp app;
    app.add_window("webcam-overlay")->failures[request] = "x";
    EXPECT_EQ(open_webcam_overlay(app, std::nullopt, false).error(), text);
  }
  {
    FakeApp app;
    auto w = app.add_window("webcam-overlay");
    w->failures["show"] = "x";
    EXPECT_EQ(show_webcam_overlay(app).error(), "Não foi possível mostrar a webcam: x");
    // Assigning a new map also clears the earlier failure, so showing works again and raising is
    // now the step that fails.
    w->failures = {{"always-on-top", "y"}};
    EXPECT_EQ(show_webcam_overlay(app).error(),
              "Não foi possível colocar a webcam acima das outras janelas: y");
    w->failures = {{"close", "z"}};
    EXPECT_EQ(close_webcam_overlay(app).error(), "Não foi possível fechar a webcam flutuante: z");
    w->failures = {{"always-on-top", "w"}};
    EXPECT_EQ(set_webcam_overlay_always_on_top(app, false).error(),
              "Não foi possível alterar o modo sempre no topo: w");
  }
}

TEST(WebcamWindow, NewWindowFailureTexts) {
  FakeApp app;
  // Fails the build itself, so none of the later steps has a window to work on.
  app.build_failure = "no display";
  EXPECT_EQ(open_webcam_overlay(app, std::nullopt, false).error(),
            "Não foi possível criar a janela nativa da webcam: no display");
  const std::pair<std::string, std::string> steps[] = {
      {"webview", "Não foi possível configurar a permissão da webcam: v"},
      {"always-on-top", "A webcam foi criada, mas não foi possível ativar sempre no topo: v"},
      {"skip-taskbar",
       "A webcam foi criada, mas não foi possível ocultá-la da barra de tarefas: v"},
      {"show", "A webcam foi criada, mas não pôde ser exibida: v"},
  };
  for (const auto& [request, text] : steps) {
    FakeApp a;
    // Set in advance because the window comes into being inside the call, out of the test's reach.
    a.next_window_failures = {{request, "v"}};
    EXPECT_EQ(open_webcam_overlay(a, std::nullopt, false).error(), text);
    EXPECT_TRUE(is_webcam_overlay_open(a));  // left open in the state reached
  }
  FakeApp missing;
  // The window is built but has no web view. This is reported as the permission step failing, with
  // a fixed reason in place of a system error.
  missing.next_window_webview_missing = true;
  EXPECT_EQ(open_webcam_overlay(missing, std::nullopt, false).error(),
            "Não foi possível configurar a permissão da webcam: Motor web da webcam indisponível");
}

// The monitors lie side by side and are equal in size, so it is the position, x = 0 or x = 960,
// that reveals which one was used.
std::vector<CaptureSourceEntry> monitors() {
  return {
      {"monitor:5", SourceKind::kMonitor, "Monitor principal", "960 × 1080", 0, 0, 960, 1080, true},
      {"monitor:9", SourceKind::kMonitor, "Monitor 2", "960 × 1080", 960, 0, 960, 1080, false}};
}

long count_of(const std::vector<std::string>& journal, const std::string& entry) {
  return std::count(journal.begin(), journal.end(), entry);
}

// A watcher thread holds a copy of the application handle until it ends: waits
// until only `others` copies besides the test's own are left.
bool watchers_ended(const std::shared_ptr<FakeApp>& app, long others,
                    std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // use_count is only a snapshot while other threads drop their copies, so it is polled instead of
  // read once. With `others` at 1 the loop ends when the count is down to 2.
  while (app.use_count() > 1 + others) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr auto kWatcherDeadline = 30s;  // far beyond any watch of these tests

TEST(RegionSelector, CoversTheMonitorThenWatchesOnlyItsOwnWindow) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  // 50 ms is how long the watcher waits before it closes a selector that is still open.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:9", 50ms));
  ASSERT_EQ(app->built.size(), 1u);
  const auto spec = app->built[0];
  EXPECT_EQ(spec.title, "Selecionar área - Trelvanix");
  EXPECT_EQ(spec.page, "region-selector.html");
  // Built hidden, so that it can be sized and placed before it appears; the journal below has the
  // show after both.
  EXPECT_FALSE(spec.visible || spec.decorations || spec.resizable || spec.shadow || spec.center);
  EXPECT_TRUE(spec.transparent && spec.always_on_top && spec.skip_taskbar && spec.focused);
  // A copy, because the watcher thread may add entries while the test reads.
  auto journal = app->journal_copy();
  auto opened = std::find(journal.begin(), journal.end(), "build region-selector");
  ASSERT_LE(opened + 6, journal.end());
  // Kept as an offset, not an iterator: `journal` is assigned anew below, which invalidates its
  // iterators.
  const auto first_open_end = opened + 6 - journal.begin();
  EXPECT_EQ(
      std::vector<std::string>(opened + 1, opened + 6),
      (std::vector<std::string>{"size 960x1080 region-selector", "position 960,0 region-selector",
                                "always-on-top on region-selector", "show region-selector",
                                "focus region-selector"}));
  // Open again: only raised and shown, no move, no second watcher. The watcher
  // may already have closed the selector: the fake leaves a closed window in place.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:5", 50ms));
  EXPECT_EQ(app->built.size(), 1u);
  journal = app->journal_copy();
  // The search starts after the build entry and its five requests, or it would find the raise that
  // belongs to the first opening.
  auto reopened = std::find(journal.begin() + first_open_end, journal.end(),
                            "always-on-top on region-selector");
  ASSERT_NE(reopened, journal.end());
  EXPECT_EQ(count_of(journal, "position 960,0 region-selector"), 1);
  // The second opening raises and shows the selector but does not take the focus again.
  EXPECT_EQ(count_of(journal, "focus region-selector"), 1);

  ASSERT_TRUE(app->wait_for_journal(
      [](const auto& j) { return count_of(j, "emit trelvanix-region-cancelled null") > 0; },
      kWatcherDeadline))
      << "the watcher never closed the selector";
  // The counts below are final only once no watcher is left: a second one could otherwise still
  // add a close or an event after they were read.
  ASSERT_TRUE(watchers_ended(app, 0, kWatcherDeadline)) << "a watcher never ended";
  journal = app->journal_copy();
  EXPECT_EQ(count_of(journal, "close region-selector"), 1);
  EXPECT_EQ(count_of(journal, "emit trelvanix-region-cancelled null"), 1);
}

// The still under the veil is taken for the selector's own monitor, once, when
// the selector is made; a selector only raised again takes none.
TEST(RegionSelector, ANewSelectorCarriesTheBackdropOfItsMonitor) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  std::vector<std::string> asked;
  auto still = std::make_shared<platform::shell::WindowBackdrop>();
  still->width = 1;
  still->height = 1;
  // One pixel is enough, since the test compares the pointer and not the picture.
  still->pixels = {0xFFFF0000u};
  SelectorBackdrop backdrop = [&](const CaptureSourceEntry& monitor) {
    asked.push_back(monitor.id);
    return still;
  };
  // The 60 s watch is far longer than the test, so no watcher closes the selector between the
  // calls.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:9", 60s, backdrop));
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:9", 60s, backdrop));
  // A single entry after two openings: the second found the selector in place and never asked for
  // a picture.
  EXPECT_EQ(asked, std::vector<std::string>{"monitor:9"});
  ASSERT_EQ(app->built.size(), 1u);
  // The very same object reaches the window, not a copy of it.
  EXPECT_EQ(app->built[0].backdrop, still);
  // Without one (a compositing manager draws the desktop) the spec has none.
  app->remove_window("region-selector");
  // With the old selector removed, this call builds a new one and has to ask for a backdrop again;
  // the null answer is no error.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:9", 60s,
                                      [](const CaptureSourceEntry&) { return nullptr; }));
  ASSERT_EQ(app->built.size(), 2u);
  EXPECT_EQ(app->built[1].backdrop, nullptr);
  app->remove_window("region-selector");
}

TEST(RegionSelector, AWatcherLeavesALaterSelectorAlone) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  // A short watch, so that it runs out while the later selector is open.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:5", 200ms));
  app->remove_window("region-selector");  // closed by its page
  // The new window carries the same label, so the first watcher cannot tell from the label alone
  // that its own selector has gone.
  ASSERT_TRUE(open_region_selector_on(app, monitors(), "monitor:5", 60s));
  // The first watcher ends; the second still waits.
  ASSERT_TRUE(watchers_ended(app, 1, kWatcherDeadline)) << "the first watcher never ended";
  // The first watch has run out by now, with a selector open under its label, and still nothing
  // was closed.
  EXPECT_EQ(count_of(app->journal_copy(), "close region-selector"), 0);
  EXPECT_TRUE(app->has_window("region-selector"));
}

TEST(RegionSelector, Refusals) {
  auto app = std::make_shared<FakeApp>();
  // An error in place of the monitor list is passed on word for word.
  EXPECT_EQ(open_region_selector_on(app, std::unexpected("Não foi possível enumerar os monitores."),
                                    "monitor:5", 1s)
                .error(),
            "Não foi possível enumerar os monitores.");
  // The number matches a listed monitor but the prefix does not, and the whole id counts. The
  // refusal comes before anything is built.
  EXPECT_EQ(open_region_selector_on(app, monitors(), "window:5", 1s).error(),
            "O monitor selecionado não foi encontrado.");
  EXPECT_TRUE(app->built.empty());
  const std::pair<std::string, std::string> steps[] = {
      {"size", "Não foi possível ajustar o seletor ao tamanho físico do monitor: e"},
      {"position", "Não foi possível posicionar o seletor no monitor escolhido: e"},
      {"always-on-top", "Não foi possível colocar o seletor de área acima das outras janelas: e"},
      {"show", "Não foi possível mostrar o seletor de área: e"},
      {"focus", "O seletor foi aberto, mas não recebeu foco: e"},
  };
  // There is no main window in this test, and opening gets as far as each of these steps without
  // one.
  for (const auto& [request, text] : steps) {
    auto a = std::make_shared<FakeApp>();
    a->next_window_failures = {{request, "e"}};
    EXPECT_EQ(open_region_selector_on(a, monitors(), "monitor:5", 1s).error(), text);
  }
  auto existing = std::make_shared<FakeApp>();
  // An open selector is raised without a build, and the text for that failure is not the one a new
  // selector gives.
  existing->add_window("region-selector")->failures["always-on-top"] = "e";
  EXPECT_EQ(open_region_selector_on(existing, monitors(), "monitor:5", 1s).error(),
            "Não foi possível manter o seletor de área acima das outras janelas: e");
}

TEST(RegionSelection, CompletedSendsTheCropThenClosesTheSelector) {
  FakeApp app;
  // Without a main window there is no one to notify, so both commands fail at once.
  EXPECT_EQ(region_selection_completed(app, {0, 0, 1, 1}).error(),
            "Janela principal do Trelvanix não encontrada.");
  EXPECT_EQ(region_selection_cancelled(app).error(),
            "Janela principal do Trelvanix não encontrada.");
  app.add_window("main");
  ASSERT_TRUE(region_selection_cancelled(app));  // no selector: just the event
  app.add_window("region-selector");
  // Drops the entry of the cancellation above, so the comparison below sees one command only.
  app.journal.clear();
  // The crop goes out as given, the -1 and the 3 included. Whole numbers are written with a
  // decimal, such as 0.0, and the event comes before the close.
  ASSERT_TRUE(region_selection_completed(app, {0, 0.25, -1, 3}));
  EXPECT_EQ(app.journal,
            (std::vector<std::string>{
                R"(emit trelvanix-region-selected {"x":0.0,"y":0.25,"width":-1.0,"height":3.0})",
                "close region-selector"}));
  app.emit_failure = "gone";
  EXPECT_EQ(region_selection_completed(app, {0, 0, 1, 1}).error(),
            "Não foi possível notificar o frontend sobre a região selecionada: gone");
  EXPECT_EQ(region_selection_cancelled(app).error(),
            "Não foi possível notificar o frontend sobre o cancelamento da seleção: gone");
  app.emit_failure.reset();
  // The selector can still be looked up after the earlier close because the fake keeps closed
  // windows in its map.
  app.windows["region-selector"]->failures["close"] = "busy";
  // The event has already been sent when the close fails, so the text says that the region was
  // selected all the same.
  EXPECT_EQ(region_selection_completed(app, {0, 0, 1, 1}).error(),
            "A região foi selecionada, mas a janela de seleção não pôde ser fechada: busy");
  EXPECT_EQ(region_selection_cancelled(app).error(),
            "A seleção foi cancelada, mas a janela de seleção não pôde ser fechada: busy");
}

TEST(AppWindowSource, TheCallingWindowsHandle) {
  FakeApp app;
  auto main = app.add_window("main");
  // A negative handle shows that the id is written in signed decimal.
  main->handle = -16;
  auto entry = app_window_capture_source(main.get());
  ASSERT_TRUE(entry);
  // Only the handle is asked of the window: the texts are fixed and the position and size stay
  // zero instead of being measured.
  EXPECT_EQ(*entry, (CaptureSourceEntry{"window:-16", SourceKind::kWindow, "Quadro do Trelvanix",
                                        "Área interna da apresentação", 0, 0, 0, 0, false}));
  main->failures["handle"] = "no X window";
  EXPECT_EQ(app_window_capture_source(main.get()).error(),
            "Não foi possível obter a janela do Trelvanix: no X window");
}

}  // namespace
}  // namespace trelvanix::lib
