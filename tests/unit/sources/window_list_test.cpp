/*
 * Runs enumerate_windows against an in-memory desktop and checks which windows are listed, what
 * their entries say, how titles are converted and sorted, and what a failing enumeration returns.
 * A test fills the fake's window vector in enumeration order, makes the call and inspects the list
 * or the error. A default FakeWindow passes the filters, so a test sets just the fields it is
 * about.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/desktop/fake_desktop.hpp"
#include "windows_sources/window_list.hpp"

namespace trelvanix::windows_sources {
namespace {

using fakes::DesktopRect;
using fakes::FakeDesktop;
using fakes::FakeWindow;
using fakes::WindowHandle;

std::vector<std::string> names(const std::vector<CaptureSourceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

std::vector<std::string> ids(const std::vector<CaptureSourceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// Right and bottom are exclusive edges: a width of 80 spans 10 to 90. The origin is not zero, so
// an edge mistaken for a size would show.
FakeWindow window_of_size(int32_t width, int32_t height) {
  FakeWindow w;
  w.frame_bounds = DesktopRect{10, 20, 10 + width, 20 + height};
  return w;
}

// `change` turns a window that would be listed into the case at hand, and `listed` tells whether
// it still gets through.
struct FilterCase {
  const char* what;
  std::function<void(FakeWindow&)> change;
  bool listed;
};

TEST(WindowList, EachTestLeavesTheWindowOutOrLetsItThrough) {
  // The size limits are inclusive: 80 x 60 passes, 79 or 59 does not. Failed queries differ in
  // effect: an unknown owner or an unanswered cloak query keeps the window, while an unreadable
  // title drops it.
  const std::vector<FilterCase> cases = {
      {"exactly 80 x 60", [](FakeWindow& w) { w = window_of_size(80, 60); }, true},
      {"79 wide", [](FakeWindow& w) { w = window_of_size(79, 60); }, false},
      {"59 high", [](FakeWindow& w) { w = window_of_size(80, 59); }, false},
      {"bounds turned inside out",
       [](FakeWindow& w) {
         // The width is 0 - 500 = -500. Taken as unsigned it would be huge and pass the size test,
         // although the height of 600 is fine.
         w.frame_bounds = DesktopRect{500, 0, 0, 600};
       },
       false},
      {"not visible", [](FakeWindow& w) { w.visible = false; }, false},
      {"tool window", [](FakeWindow& w) { w.tool = true; }, false},
      {"this program's window", [](FakeWindow& w) { w.process_id = 1000; }, false},
      {"owner unknown", [](FakeWindow& w) { w.process_id = 0; }, true},
      {"cloaked", [](FakeWindow& w) { w.cloaked = true; }, false},
      {"cloak query fails", [](FakeWindow& w) { w.cloaked = std::nullopt; }, true},
      {"empty title", [](FakeWindow& w) { w.title = u""; }, false},
      {"title unreadable after its length", [](FakeWindow& w) { w.text_fails = true; }, false},
      {"title gone between length and text",
       [](FakeWindow& w) {
         // The length promises text but the read brings none, so the text itself has to be tested
         // for emptiness as well as the length.
         w.reported_length = 5;
         w.title = u"";
       },
       false},
      {"frame bounds unreadable", [](FakeWindow& w) { w.frame_bounds = std::nullopt; }, true},
      {"no rectangle at all",
       [](FakeWindow& w) {
         // With the frame bounds alone missing the window is still listed, as the case above
         // shows; only the loss of both rectangles leaves it without a size.
         w.frame_bounds = std::nullopt;
         w.window_rect = std::nullopt;
       },
       false},
  };
  for (const FilterCase& c : cases) {
    FakeDesktop desktop;
    FakeWindow window;
    window.handle = 458;
    c.change(window);
    // Set again because the size cases assign a whole new window, which discards the handle given
    // before.
    window.handle = 458;
    desktop.windows = {window};
    auto list = enumerate_windows(desktop);
    // Leaving every window out is a success with an empty list, not an error.
    ASSERT_TRUE(list.has_value()) << c.what;
    EXPECT_EQ(list->size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST(WindowList, EntryCarriesIdTitleBoundsAndDetail) {
  FakeDesktop desktop;
  FakeWindow w = window_of_size(80, 60);
  w.handle = 458;
  w.title = u"  Editor — notas  ";
  FakeWindow negative;
  negative.handle = -16;
  negative.title = u"Outra";
  // Signed edges on a monitor left of and above the origin: -480 - (-1280) = 800 wide and 560 -
  // (-40) = 600 high.
  negative.frame_bounds = DesktopRect{-1280, -40, -480, 560};
  desktop.windows = {w, negative};

  auto list = enumerate_windows(desktop);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const CaptureSourceEntry expected_first{.id = "window:458",
                                          .kind = SourceKind::kWindow,
                                          .name = "  Editor — notas  ",
                                          .detail = "80 \u00D7 60",
                                          .x = 10,
                                          .y = 20,
                                          .width = 80,
                                          .height = 60,
                                          .primary = false};
  EXPECT_EQ((*list)[0], expected_first);  // blanks sort before letters; title kept untrimmed
  const CaptureSourceEntry expected_second{.id = "window:-16",
                                           .kind = SourceKind::kWindow,
                                           .name = "Outra",
                                           .detail = "800 \u00D7 600",
                                           .x = -1280,
                                           .y = -40,
                                           .width = 800,
                                           .height = 600,
                                           .primary = false};
  EXPECT_EQ((*list)[1], expected_second);
}

// The entry names the part of the window its recording holds, made even as
// the recording makes it; the frame around it still decides the smallest size.
TEST(WindowList, EntryNamesTheRecordedSizeNotTheFrame) {
  // `frame` is the outer rectangle that the size filter looks at; `captured` is the inner one that
  // the entry reports.
  struct Case {
    const char* what;
    DesktopRect frame, captured;
    uint32_t width, height;
  };
  // Odd sizes are rounded down. The second case spans 1 to 486, so 485 becomes 484, while its
  // height of 266 stays. The third has a frame of exactly 80 x 60 and is listed, although its
  // inside of 78 x 35 gives an entry of only 78 x 34.
  const Case cases[] = {
      {"framed, even inside", {100, 50, 586, 339}, {101, 74, 585, 338}, 484, 264},
      {"odd inside", {0, 0, 487, 291}, {1, 24, 486, 290}, 484, 266},
      {"frame at the smallest size", {0, 0, 80, 60}, {1, 24, 79, 59}, 78, 34},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    FakeWindow w;
    w.frame_bounds = c.frame;
    w.captured_rect = c.captured;
    desktop.windows = {w};
    auto list = enumerate_windows(desktop);
    ASSERT_TRUE(list.has_value()) << c.what;
    ASSERT_EQ(list->size(), 1u) << c.what;
    const auto& entry = (*list)[0];
    // Rounding takes the odd pixel off the right or bottom, so the position stays at the captured
    // corner.
    EXPECT_EQ(entry.x, c.captured.left) << c.what;
    EXPECT_EQ(entry.y, c.captured.top) << c.what;
    EXPECT_EQ(entry.width, c.width) << c.what;
    EXPECT_EQ(entry.height, c.height) << c.what;
    EXPECT_EQ(entry.detail, std::to_string(c.width) + " \u00D7 " + std::to_string(c.height))
        << c.what;
  }
}

TEST(WindowList, WindowRectStandsInForUnreadableFrameBounds) {
  FakeDesktop desktop;
  FakeWindow w;
  w.frame_bounds = std::nullopt;
  // Gives 95 - (-5) = 100 by 77 - 7 = 70, above the size limits.
  w.window_rect = DesktopRect{-5, 7, 95, 77};
  desktop.windows = {w};
  auto list = enumerate_windows(desktop);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].x, -5);
  EXPECT_EQ((*list)[0].y, 7);
  EXPECT_EQ((*list)[0].detail, "100 \u00D7 70");
}

TEST(WindowList, TitleIsReadUpToTheLengthToldFirstAndConvertedLossily) {
  // Without a reported length the title is read whole.
  struct Case {
    std::u16string title;
    std::optional<int> reported_length;
    std::string name;
  };
  // The shorter of the told length and the actual text wins: 3 units of "Planilha" give "Pla", and
  // 10 units of "abc" give just "abc". A lone surrogate of either kind becomes one U+FFFD, and the
  // text after it is kept.
  const std::vector<Case> cases = {
      {u"Planilha", 3, "Pla"},  // grew between the two calls
      {u"abc", 10, "abc"},      // shrank
      {std::u16string(u"a") + char16_t(0xD800) + u"b", std::nullopt, "a\uFFFDb"},
      {std::u16string(u"x") + char16_t(0xDC00), std::nullopt, "x\uFFFD"},
      {u"\U0001F3A5 Filme", std::nullopt, "\U0001F3A5 Filme"},
      // A pair cut in half by the length keeps its first half only, as U+FFFD.
      {u"\U0001F3A5", 1, "\uFFFD"},
  };
  for (const Case& c : cases) {
    FakeDesktop desktop;
    FakeWindow w;
    w.title = c.title;
    w.reported_length = c.reported_length;
    desktop.windows = {w};
    auto list = enumerate_windows(desktop);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u) << c.name;
    EXPECT_EQ((*list)[0].name, c.name);
  }
}

// Handles count up from 100 in the order of the titles, so an id tells the place in the
// enumeration even when titles compare equal.
std::vector<FakeWindow> titled(const std::vector<std::u16string>& titles) {
  std::vector<FakeWindow> out;
  WindowHandle handle = 100;
  for (const auto& t : titles) {
    FakeWindow w;
    w.handle = handle++;
    w.title = t;
    out.push_back(w);
  }
  return out;
}

TEST(WindowList, SortsByLowerCasedTitleAndKeepsEnumerationOrderOfEqualOnes) {
  FakeDesktop desktop;
  // "Alpha" and "alpha" share one key and keep their order, and "alphabet" follows as the longer
  // text. "Éclair" comes after "zeta" because é has a higher code point than z: the order is not
  // that of a dictionary.
  desktop.windows = titled({u"beta", u"Alpha", u"alpha", u"Éclair", u"zeta", u"alphabet"});
  auto list = enumerate_windows(desktop);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{"Alpha", "alpha", "alphabet", "beta", "zeta", "Éclair"}));

  desktop.windows = titled({u"alpha", u"ALPHA", u"Alpha"});
  list = enumerate_windows(desktop);
  ASSERT_TRUE(list.has_value());
  // All three keys are "alpha", so this order rests on the sort being stable.
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"window:100", "window:101", "window:102"}));
}

TEST(WindowList, FullLowerCaseMappingDecidesTheOrder) {
  struct Case {
    std::vector<std::u16string> enumerated;
    std::vector<std::string> listed;
  };
  // The first two cases are enumerated in the reverse of the expected order, so leaving the list
  // untouched fails them. In the second, lowering letter by letter without regard to position
  // would make both keys "ασ" and keep the enumeration order.
  const std::vector<Case> cases = {
      // İ lowers to i and a combining dot, so plain i is its prefix.
      {{u"İ", u"i"}, {"i", "İ"}},
      // A word-final capital sigma lowers to ς, which sorts before σ.
      {{u"ασ", u"ΑΣ"}, {"ΑΣ", "ασ"}},
      {{u"ΑΣΑ", u"ασα"}, {"ΑΣΑ", "ασα"}},  // not final: equal, enumeration order
      {{u"b", u"B", u"a"}, {"a", "b", "B"}},
  };
  for (const Case& c : cases) {
    FakeDesktop desktop;
    desktop.windows = titled(c.enumerated);
    auto list = enumerate_windows(desktop);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(names(*list), c.listed);
  }
}

TEST(WindowList, EnumerationFailure) {
  FakeDesktop desktop;
  desktop.windows = titled({u"primeira", u"segunda"});
  // Counts the windows handed over before the enumeration fails; at 0 neither of the two is seen.
  desktop.windows_fail_after = 0;
  auto list = enumerate_windows(desktop);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(),
            "Não foi possível enumerar as janelas: Memória insuficiente (0x80070008)");

  // Nothing accepted before the failure is still an empty list: the error stands.
  desktop.windows[0].visible = false;
  // The one window delivered is invisible and filtered out, so what counts is the windows
  // accepted, not those delivered.
  desktop.windows_fail_after = 1;
  list = enumerate_windows(desktop);
  ASSERT_FALSE(list.has_value());

  // Windows collected before the failure are the answer.
  desktop.windows[0].visible = true;
  // The same failure after the same single window, now accepted: the error is dropped and
  // "segunda" is simply absent.
  list = enumerate_windows(desktop);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(names(*list), (std::vector<std::string>{"primeira"}));
}

}  // namespace
}  // namespace trelvanix::windows_sources
