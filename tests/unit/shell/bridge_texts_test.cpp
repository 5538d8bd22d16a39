/*
 * Checks the texts the shell hands out: the refusal for an unknown command, and the two scripts
 * built for a page. The cases only compare or search returned strings, so they need no window.
 */
#include <gtest/gtest.h>

#include "lib/dispatch.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/desktop_app.hpp"

namespace {

using namespace trelvanix;

TEST(BridgeTexts, TheShellRefusesUnknownNamesWithTheDispatchText) {
  for (std::string name : {"Ping", "ping ", "get_cursor_position", "", "open_native_pen"}) {
    EXPECT_EQ(platform::shell::shell_not_found_text(name), lib::command_not_found_text(name));
  }
  // Pins the wording itself, since the loop would still pass if both functions changed together.
  // The name is not trimmed, hence the two spaces.
  EXPECT_EQ(platform::shell::shell_not_found_text("ping "), "Command ping  not found");
}

TEST(BridgeTexts, TheWindowLabelIsWrittenIntoTheScriptAsAJsonString) {
  std::string script = platform::shell::bridge_script("odd \"label\"\n</script>");
  // In this raw literal \n is a backslash and a letter: the label's quote and line break must
  // arrive escaped.
  EXPECT_NE(script.find(R"(const label = "odd \"label\"\n</script>";)"), std::string::npos);
  EXPECT_EQ(script.find("__LABEL__"), std::string::npos);
  // A label cannot rename the event the relay listens to.
  std::string tricky = platform::shell::bridge_script("__CALL_EVENT__");
  EXPECT_NE(tricky.find(R"(const label = "__CALL_EVENT__";)"), std::string::npos);
}

TEST(BridgeTexts, OnlyTheRelayNamesThePageHandler) {
  using namespace platform::shell;
  const std::string page(kPageMessageHandler), event(kCallEvent);
  std::string bridge = bridge_script("main");
  std::string relay = bridge_relay_script();
  EXPECT_EQ(bridge.find(page), std::string::npos);
  EXPECT_EQ(bridge.find("messageHandlers"), std::string::npos);
  EXPECT_NE(relay.find("messageHandlers." + page), std::string::npos);
  for (const auto* script : {&bridge, &relay}) {
    EXPECT_NE(script->find("'" + event + "'"), std::string::npos);
    EXPECT_NE(script->find("'" + event + ":reply'"), std::string::npos);
    // Equal positions mean that no unfilled placeholder stands ahead of the internals name.
    EXPECT_EQ(script->find("__"), script->find("__TRELVANIX_INTERNALS__"));
  }
}

}  // namespace
