#include <gtest/gtest.h>

#include <string>

#include "platform/shell/navigation_policy.hpp"

namespace {

using namespace trelvanix::platform::shell;

TEST(NavigationPolicy, TheTopDocumentShowsOnlyTheProgramsPages) {
  struct Case {
    const char* uri;
    bool followed;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"trelvanix://localhost/index.html", false, NavigationVerdict::kAllow},
      {"trelvanix://localhost/index.html?x#y", true, NavigationVerdict::kAllow},
      {"trelvanix://localhost", false, NavigationVerdict::kAllow},
      // Lookalikes of the program's origin are other origins.
      {"trelvanix://localhost.example/index.html", false, NavigationVerdict::kRefuse},
      {"trelvanix://localhostx/", true, NavigationVerdict::kRefuse},
      {"trelvanix://other/index.html", false, NavigationVerdict::kRefuse},
      // A script, a drop or a redirect never leaves; a person's click goes to the browser.
      {"https://example.com/", false, NavigationVerdict::kRefuse},
      {"https://example.com/", true, NavigationVerdict::kOpenOutside},
      {"HTTP://example.com/", true, NavigationVerdict::kOpenOutside},
      {"mailto:someone@example.com", true, NavigationVerdict::kOpenOutside},
      // What the browser must not be handed, even on a click.
      {"file:///etc/passwd", true, NavigationVerdict::kRefuse},
      {"data:text/html,<p>x</p>", true, NavigationVerdict::kRefuse},
      {"about:blank", true, NavigationVerdict::kRefuse},
      {"blob:trelvanix://localhost/1234", true, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", true, NavigationVerdict::kRefuse},
      {"httpx://example.com/", true, NavigationVerdict::kRefuse},
      {"", true, NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_top_navigation(c.uri, c.followed), c.verdict)
        << c.uri << (c.followed ? " (followed)" : "");
  }
}

TEST(NavigationPolicy, ANavigationIsJudgedBeforeAnythingIsRequested) {
  struct Case {
    const char* uri;
    bool followed;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"trelvanix://localhost/index.html", false, NavigationVerdict::kAllow},
      {"trelvanix://localhost/overlay.html?deviceId=a", false, NavigationVerdict::kAllow},
      // What a page makes in place, in a frame or as the top document (where
      // the answer's check sends all but the window's page home).
      {"about:blank", false, NavigationVerdict::kAllow},
      {"about:srcdoc", false, NavigationVerdict::kAllow},
      {"data:text/html,<p>x</p>", false, NavigationVerdict::kAllow},
      {"DATA:text/html,<p>x</p>", true, NavigationVerdict::kAllow},
      {"blob:trelvanix://localhost/1234-5678", false, NavigationVerdict::kAllow},
      // Another origin's blob, or one that only looks like ours, is not.
      {"blob:trelvanix://localhost.example/1234", false, NavigationVerdict::kRefuse},
      {"blob:http://127.0.0.1:8000/1234", false, NavigationVerdict::kRefuse},
      {"about:blank#x", false, NavigationVerdict::kRefuse},
      {"about:config", false, NavigationVerdict::kRefuse},
      // Whatever would reach the network or the disk.
      {"http://127.0.0.1:8000/away", false, NavigationVerdict::kRefuse},
      {"http://unreachable.invalid/", false, NavigationVerdict::kRefuse},
      {"https://example.com/", false, NavigationVerdict::kRefuse},
      {"ws://127.0.0.1:8000/", true, NavigationVerdict::kRefuse},
      {"ftp://example.com/", true, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", false, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", false, NavigationVerdict::kRefuse},
      {"", false, NavigationVerdict::kRefuse},
      // A person's click on a web or mail link is the desktop browser's.
      {"https://example.com/", true, NavigationVerdict::kOpenOutside},
      {"mailto:someone@example.com", true, NavigationVerdict::kOpenOutside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.followed), c.verdict)
        << c.uri << (c.followed ? " (followed)" : "");
  }
}

TEST(NavigationPolicy, NoPageOpensAWindowOfItsOwn) {
  for (const char* uri : {"trelvanix://localhost/index.html", "about:blank", "https://example.com/",
                          "file:///tmp/x", ""}) {
    EXPECT_EQ(judge_new_window(uri, false), NavigationVerdict::kRefuse) << uri;
  }
  EXPECT_EQ(judge_new_window("trelvanix://localhost/index.html", true), NavigationVerdict::kRefuse);
  EXPECT_EQ(judge_new_window("https://example.com/", true), NavigationVerdict::kOpenOutside);
}

TEST(NavigationPolicy, TheRelaysReportIsReadStrictly) {
  struct Case {
    const char* line;
    bool ok;
    bool main;
    int own_frames;
  };
  const Case cases[] = {
      {"main 0", true, true, 0},
      {"main 3", true, true, 3},
      {"main -1", true, true, -1},
      {"frame 0", true, false, 0},
      {"main", false, false, 0},
      {"main ", false, false, 0},
      {"main 0 ", false, false, 0},
      {"main x", false, false, 0},
      {"main -2", false, false, 0},
      {"top 0", false, false, 0},
      {"Main 0", false, false, 0},
      {"", false, false, 0},
      {"main 99999999999999999999", false, false, 0},
  };
  for (const auto& c : cases) {
    RelayedFrame frame{true, 7};
    ASSERT_EQ(parse_relayed_frame(c.line, frame), c.ok) << '"' << c.line << '"';
    if (c.ok) {
      EXPECT_EQ(frame.main, c.main) << c.line;
      EXPECT_EQ(frame.own_frames, c.own_frames) << c.line;
    } else {
      // A refused report changes nothing.
      EXPECT_TRUE(frame.main);
      EXPECT_EQ(frame.own_frames, 7);
    }
  }
}

}  // namespace
