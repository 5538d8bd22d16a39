/*
 * Feeds window events to the main window's handler with a fake app, then checks two records: the
 * app's journal of destroy and exit calls, and the runtime log on disk. The fixture points
 * XDG_DATA_HOME at its own folder before each test, so the log is written where it is read back.
 * The cases cover the destruction of main, events that must change nothing, and failures that must
 * not keep the process from ending.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/shell/fake_app.hpp"
#include "lib/main_window_events.hpp"

namespace {

using trelvanix::fakes::shell::FakeApp;
using trelvanix::lib::handle_main_window_event;
using trelvanix::platform::shell::WindowEvent;
using Kind = trelvanix::platform::shell::WindowEventKind;

// A data folder of the test's own, so the runtime log can be read back.
class MainWindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal below clears what an earlier process with the same id may have left.
    data_ = std::filesystem::temp_directory_path() /
            ("trelvanix-main-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  std::string log_text() const {
    // A log that was never written fails to open and reads as empty text, which is how a test sees
    // that nothing was logged.
    std::ifstream in(data_ / "Trelvanix" / "trelvanix-runtime.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path data_;
};

TEST_F(MainWindowEvents, DestroyingMainClosesTheOtherWindowsThenLogsAndExits) {
  FakeApp app;
  auto main = app.add_window("main");
  app.add_window("webcam-overlay");
  app.add_window("region-selector");
  app.add_window("other");

  handle_main_window_event(app, *main, WindowEvent{Kind::kDestroyed});

  // The exit comes last, after both helper windows; "other" must be absent, because only the
  // windows known by label are closed.
  EXPECT_EQ(app.journal, (std::vector<std::string>{"destroy webcam-overlay",
                                                   "destroy region-selector", "exit 0"}));
  EXPECT_TRUE(app.windows.contains("other"));
  std::string log = log_text();
  // The search starts at the bracket that ends the line's prefix, so the varying part before it
  // need not be known.
  EXPECT_NE(log.find("] janela principal destruída; encerrando processo\n"), std::string::npos)
      << log;
}

TEST_F(MainWindowEvents, OtherEventsAndOtherWindowsChangeNothing) {
  FakeApp app;
  auto main = app.add_window("main");
  app.add_window("webcam-overlay");
  for (auto kind :
       {Kind::kCloseRequested, Kind::kFocused, Kind::kUnfocused, Kind::kResized, Kind::kMoved}) {
    handle_main_window_event(app, *main, WindowEvent{kind});
  }
  // Labels that only resemble "main".
  for (std::string label : {"Main", "MAIN", "main2", "mai", " main", "webcam-overlay"}) {
    auto window = app.add_window(label);
    handle_main_window_event(app, *window, WindowEvent{Kind::kDestroyed});
  }
  EXPECT_TRUE(app.journal.empty());
  EXPECT_EQ(log_text(), "");
}

TEST_F(MainWindowEvents, FailedDestroysAreIgnoredAndMissingWindowsSkipped) {
  FakeApp app;
  auto main = app.add_window("main");
  // The journal records the attempt even though it fails. No region-selector was added, so no
  // entry for it may appear.
  app.add_window("webcam-overlay")->failures["destroy"] = "no";
  handle_main_window_event(app, *main, WindowEvent{Kind::kDestroyed});
  EXPECT_EQ(app.journal, (std::vector<std::string>{"destroy webcam-overlay", "exit 0"}));
}

TEST_F(MainWindowEvents, UndeliverableExitEndsTheProcessWithZero) {
  FakeApp app;
  app.exit_deliverable = false;
  auto main = app.add_window("main");
  // The fake throws where a real process would end, which lets the journal be read afterwards: the
  // ordinary exit is tried first, the direct one second.
  EXPECT_THROW(handle_main_window_event(app, *main, WindowEvent{Kind::kDestroyed}),
               FakeApp::ProcessExit);
  EXPECT_EQ(app.journal, (std::vector<std::string>{"exit 0", "exit-process 0"}));
}

TEST_F(MainWindowEvents, WithoutADataFolderTheProcessStillEnds) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied before HOME is unset, because the pointer from getenv may not outlive that change.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  FakeApp app;
  auto main = app.add_window("main");
  handle_main_window_event(app, *main, WindowEvent{Kind::kDestroyed});
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(app.journal, (std::vector<std::string>{"exit 0"}));
}

}  // namespace
