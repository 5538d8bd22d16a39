/*
 * Checks which page calls the built capability lets through, by operation key, window label and
 * page origin. The first two capability tests share one built instance: one inspects its grants
 * directly, the other sends calls through check_page_call and compares the answer text. The label
 * patterns behind the grants are tested on their own. The last test fills a capability by hand,
 * because the built one holds local grants and no denials.
 */
#include "app_config/window_capability.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace trelvanix::app_config;

// Built on first use and then shared by the tests that call it; they get a const reference, so one
// test cannot alter what the next one sees.
const WindowCapability& capability() {
  static const WindowCapability built = *build_window_capability();
  return built;
}

// Folds the result into one string, so a refusal is compared together with its exact message. The
// same label is passed for both label arguments, as for a window whose page carries the window's
// own label.
std::string check(std::string_view name, std::string_view window, const PageOrigin& origin) {
  auto result = check_page_call(capability(), name, window, window, origin);
  return result ? "allowed" : result.error();
}

TEST(WindowCapability, GrantsTheSameOperationsToTheSevenLabels) {
  const auto& allowed = capability().allowed;
  EXPECT_EQ(allowed.size(), 104u);
  EXPECT_TRUE(capability().denied.empty());
  EXPECT_TRUE(capability().command_scopes.empty());
  EXPECT_TRUE(capability().global_scopes.empty());
  EXPECT_FALSE(capability().governs_own_commands);
  std::set<std::string> groups;
  for (const auto& [key, grants] : allowed) {
    // ASSERT rather than EXPECT, since front() on an empty list would be undefined. One grant per
    // key means a key's labels are not spread over several entries.
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& grant = grants.front();
    EXPECT_TRUE(grant.context.local);
    EXPECT_TRUE(grant.webview_labels.empty());
    EXPECT_FALSE(grant.scope.has_value());
    std::vector<std::string> labels;
    for (const auto& p : grant.window_labels) labels.push_back(p.text());
    // Compared as vectors, so the order of the labels counts as well as their text.
    EXPECT_EQ(labels,
              (std::vector<std::string>(std::begin(kGrantedLabels), std::end(kGrantedLabels))));
    // Cuts the group out of the key: "plugin:" is 7 characters long, so in "plugin:event|listen"
    // the bar sits at 12 and the 12 - 7 = 5 characters from index 7 give "event".
    groups.insert(key.substr(7, key.find('|') - 7));
  }
  // The set drops repeats, leaving one entry per group however many operations it has.
  EXPECT_EQ(groups, (std::set<std::string>{"app", "event", "image", "menu", "path", "resources",
                                           "tray", "webview", "window"}));
}

TEST(WindowCapability, PageCallsAreAllowedOrRefused) {
  const auto local = PageOrigin::local_pages();
  const auto remote = PageOrigin::remote("https://example.com/page.html");
  struct Case {
    std::string_view name, window;
    PageOrigin origin;
    bool allowed;
  };
  // A key starting with "plugin:" needs a grant that fits both label and origin. A name without
  // that prefix, such as ping, passes from embedded pages whatever the label, yet is refused from
  // a remote page.
  const Case cases[] = {
      // what the pages use
      {"plugin:event|listen", "main", local, true},
      {"plugin:window|set_always_on_top", "webcam-overlay", local, true},
      {"plugin:window|start_dragging", "webcam-overlay", local, true},
      {"plugin:window|close", "webcam-overlay", local, true},
      {"plugin:window|close", "region-selector", local, true},
      // granted to every label alike
      {"plugin:window|close", "main", local, true},
      {"plugin:window|set_size", "main", local, true},
      {"plugin:event|unlisten", "region-outline-top", local, true},
      {"plugin:webview|create_webview_window", "region-selector", local, true},
      {"plugin:app|version", "webcam-overlay", local, true},
      // not granted to anyone
      {"plugin:window|hide", "main", local, false},
      {"plugin:window|minimize", "webcam-overlay", local, false},
      {"plugin:window|set_focus", "region-selector", local, false},
      {"plugin:window|destroy", "main", local, false},
      {"plugin:webview|print", "main", local, false},
      {"plugin:app|app_hide", "main", local, false},
      // labels are matched whole and by case
      {"plugin:event|listen", "Main", local, false},
      {"plugin:event|listen", "main2", local, false},
      {"plugin:event|listen", "", local, false},
      // a key that names no operation at all
      {"plugin:nothing|listen", "main", local, false},
      {"plugin:event|listen|extra", "main", local, false},
      {"plugin:", "main", local, false},
      // other origins match no grant, own commands included
      {"plugin:event|listen", "main", remote, false},
      {"ping", "main", remote, false},
      {"start_recording", "webcam-overlay", remote, false},
      // own commands of the embedded pages are not tested at all
      {"ping", "main", local, true},
      {"ping", "a window nobody granted", local, true},
      {"get_cursor_position", "main", local, true},
  };
  for (const auto& c : cases) {
    // A refusal must quote the key as it was asked, for example "Command plugin:window|hide not
    // allowed by ACL", even when the key names no operation.
    std::string expected =
        c.allowed ? "allowed" : "Command " + std::string(c.name) + " not allowed by ACL";
    EXPECT_EQ(check(c.name, c.window, c.origin), expected) << c.name << " @ " << c.window;
  }
}

TEST(LabelPattern, MatchesWholeLabelsWithWildcards) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // A star may stand for no characters, so "*" matches the empty label, but "region-*" still needs
  // the hyphen. A question mark takes exactly one character, which is why "m?in" fails on "min".
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "Main", false},
                                         {"main", "main ", false},
                                         {"region-*", "region-selector", true},
                                         {"region-*", "region", false},
                                         {"*", "", true},
                                         {"m?in", "main", true},
                                         {"m?in", "min", false},
                                         {"[mM]ain", "Main", true},
                                         {"[!m]ain", "main", false},
                                         {"[a-c]x", "bx", true},
                                         {"*-overlay", "webcam-overlay", true}}) {
    auto pattern = LabelPattern::compile(c.pattern);
    // Stops here if the pattern did not compile, because the next line dereferences it.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " / " << c.label;
  }
  // A bracket that is never closed makes compile return no value instead of matching the bracket
  // as a plain character.
  EXPECT_FALSE(LabelPattern::compile("main[").has_value());
  EXPECT_FALSE(LabelPattern::compile("[abc").has_value());
}

TEST(WindowCapability, RemoteGrantsMatchTheirUrlPattern) {
  WindowCapability custom;
  OperationGrant grant;
  // With local off and a URL pattern set, this grant fits remote pages alone; the local call
  // further down is refused although key and label match.
  grant.context.local = false;
  grant.context.remote_url = *LabelPattern::compile("https://example.com/*");
  grant.window_labels.push_back(*LabelPattern::compile("main"));
  custom.allowed["plugin:event|listen"].push_back(std::move(grant));
  // Indexing is enough to insert the key with a default value.
  custom.denied["plugin:window|close"];
  EXPECT_TRUE(check_page_call(custom, "plugin:event|listen", "main", "main",
                              PageOrigin::remote("https://example.com/a")));
  // The label and key fit, so the host in the URL is what decides this refusal.
  EXPECT_FALSE(check_page_call(custom, "plugin:event|listen", "main", "main",
                               PageOrigin::remote("https://other.example/a")));
  EXPECT_FALSE(
      check_page_call(custom, "plugin:event|listen", "main", "main", PageOrigin::local_pages()));
  EXPECT_FALSE(
      check_page_call(custom, "plugin:window|close", "main", "main", PageOrigin::local_pages()));
}

}  // namespace
