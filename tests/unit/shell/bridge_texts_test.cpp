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
  EXPECT_EQ(platform::shell::shell_not_found_text("ping "), "Command ping  not found");
}

TEST(BridgeTexts, TheWindowLabelIsWrittenIntoTheScriptAsAJsonString) {
  std::string script = platform::shell::bridge_script("odd \"label\"\n</script>");
  EXPECT_NE(script.find(R"(const label = "odd \"label\"\n</script>";)"), std::string::npos);
  EXPECT_EQ(script.find("__LABEL__"), std::string::npos);
}

}  // namespace
