/*
 * Sends commands by name through dispatch_command and checks whether each was taken and what text
 * it answered. A request carries the arguments, an app, perhaps a window, and an answer channel
 * whose capturing responder the tests wait on, because an answer may come after the dispatch
 * returned. call() serves tests that need no app state; the crop tests build their own request
 * with a RecordingState and read the effect from the log file. Locale and environment belong to
 * the whole process, so small guard classes put them back when a test ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capturing_responder.hpp"
#include "fakes/shell/fake_app.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "lib/dispatch.hpp"
#include "lib/json_records.hpp"
#include "lib/video_settings.hpp"
#include "platform/shell/headless_app.hpp"
#include "recording_state/recording_state.hpp"
#include "temp_home.hpp"

namespace trelvanix::lib {
namespace {

using json::append_json_string;
using json::JsonValue;
using json::parse_json;

using platform::shell::CallRequest;
using testing::CapturingResponder;

// An unhandled name leaves the answer empty; so does a handled one that gave none, which is why
// both members are needed.
struct Outcome {
  bool handled;
  std::string answer;  // "ok:..." / "err:..." / "" when unanswered
};

// Dispatches one command with a fresh headless app that has no state managed in it and no window,
// then waits for the answer. A command that looks up app state finds none here.
Outcome call_with(const std::string& name,
                  std::variant<JsonValue, platform::shell::BytesPayload> args) {
  auto responder = std::make_shared<CapturingResponder>();
  CallRequest request{name, std::move(args),
                      std::make_shared<platform::shell::HeadlessApp>(nullptr), nullptr,
                      platform::shell::AnswerChannel(responder)};
  bool handled = dispatch_command(request);
  if (!handled) return {false, ""};
  auto answer = responder->wait();
  // Counted after the wait: a command that is taken must answer once, neither twice nor not at
  // all.
  EXPECT_EQ(responder->answers(), 1) << name;
  return {true, answer.value_or("")};
}

// The text must be valid JSON, since the parsed value is used without a check.
Outcome call(const std::string& name, const std::string& args_json = "{}") {
  return call_with(name, *parse_json(args_json));
}

// A new command needs its name here and a higher count in the test below. The names go by length,
// but the order plays no part, as each is looked up by itself.
constexpr const char* kAllCommands[] = {"ping",
                                        "list_windows",
                                        "list_monitors",
                                        "stop_recording",
                                        "pause_recording",
                                        "start_recording",
                                        "resume_recording",
                                        "discard_recording",
                                        "save_recording_as",
                                        "show_webcam_overlay",
                                        "open_webcam_overlay",
                                        "show_region_outline",
                                        "hide_region_outline",
                                        "get_recording_status",
                                        "probe_capture_source",
                                        "close_webcam_overlay",
                                        "open_region_selector",
                                        "add_annotation_stroke",
                                        "update_recording_crop",
                                        "is_webcam_overlay_open",
                                        "prepare_capture_source",
                                        "capture_source_preview",
                                        "record_selected_source",
                                        "get_video_save_settings",
                                        "clear_annotation_strokes",
                                        "create_encoder_test_video",
                                        "open_default_video_folder",
                                        "region_selection_cancelled",
                                        "region_selection_completed",
                                        "list_interrupted_recordings",
                                        "choose_default_video_folder",
                                        "get_microphone_system_status",
                                        "set_microphone_system_volume",
                                        "get_app_window_capture_source",
                                        "open_windows_privacy_settings",
                                        "set_webcam_overlay_always_on_top"};

// The count and the lookups work together: 36 different names that each lead to their own entry
// leave no room for a further command.
TEST(CommandMatch, KnowsExactlyTheThirtySixNames) {
  ASSERT_EQ(command_count(), 36u);
  for (const char* name : kAllCommands) {
    auto index = match_command(name);
    ASSERT_TRUE(index) << name;
    EXPECT_EQ(command_entry(*index).name, name);
  }
  // Near misses: a shortened name, another case, a space at either end, one letter too many and
  // one letter changed.
  for (const char* unknown :
       {"", "pin", "Ping", "ping ", " ping", "get_cursor_position", "open_native_pen",
        "set_webcam_overlay_always_on_topp", "list_windowz", "plugin:window|close"}) {
    EXPECT_FALSE(match_command(unknown)) << unknown;
  }
  // The view is 5 bytes long and includes the NUL. A comparison that stopped at the NUL, as C
  // strings do, would take it for "ping".
  EXPECT_FALSE(match_command(std::string_view("ping\0", 5)));
}

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  EXPECT_FALSE(call("Ping").handled);
  EXPECT_FALSE(call("get_cursor_position").handled);
  // The name is put in unaltered, so its trailing space and the one of the sentence stand side by
  // side.
  EXPECT_EQ(command_not_found_text("ping "), "Command ping  not found");
}

// A Brazilian desktop's locale, which writes and reads "0,5", for a test's length.
class BrazilianLocale {
 public:
  // setlocale returns null and changes nothing when the system lacks the locale; set() lets the
  // test tell that apart. The change holds for the whole process, other threads included.
  BrazilianLocale() : set_(std::setlocale(LC_ALL, "pt_BR.UTF-8") != nullptr) {}
  // "C" is the locale a program starts in, so later tests find the usual decimal point.
  ~BrazilianLocale() { std::setlocale(LC_ALL, "C"); }
  // A copy's destructor would switch the locale back while the test still needs it.
  BrazilianLocale(const BrazilianLocale&) = delete;
  BrazilianLocale& operator=(const BrazilianLocale&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

// Numbers in the log, in the answers and arguments, and in the settings file
// keep their point under a locale whose decimal separator is a comma.
TEST(Dispatch, NumbersIgnoreTheLocale) {
  testing::TempHome home;
  BrazilianLocale locale;
  ASSERT_TRUE(locale.set())
      << "the pt_BR.UTF-8 locale is missing (scripts/install-deps.sh makes it)";
  // Shows that the C library really writes a comma now. Without this the checks below could pass
  // under any locale and prove nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5") << "the locale's separator is not in effect";

  {
    auto app = std::make_shared<platform::shell::HeadlessApp>(nullptr);
    // The crop command needs a RecordingState in the app. Its recorder refuses every recording, so
    // no capture starts.
    app->manage(std::make_shared<recording_state::RecordingState>(
        [](RecordingRequest, RecordingLimits) -> RecordingResult {
          return std::unexpected("sem gravação");
        }));
    auto responder = std::make_shared<CapturingResponder>();
    CallRequest request{"update_recording_crop",
                        *parse_json(R"({"crop":{"x":0.1,"y":0.2,"width":0.5,"height":0.25}})"), app,
                        nullptr, platform::shell::AnswerChannel(responder)};
    ASSERT_TRUE(dispatch_command(request));
    // The log is read right after this block, so the command has to be finished first.
    responder->wait();
  }
  std::ifstream in(home.log_file());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("zoom crop recebido x=0.100 y=0.200 w=0.500 h=0.250\n"), std::string::npos)
      << log;

  struct Number {
    const char* text;
    double value;
  };
  for (const auto& [text, value] : {Number{"0.25", 0.25}, Number{"-1.5e-7", -1.5e-7},
                                    Number{"12345.678", 12345.678}, Number{"2.5E+20", 2.5e20}}) {
    auto parsed = parse_json(std::string("[") + text + "]");
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    // Compared for exact equality: the parser must reach the very double the compiler makes of the
    // same digits. Under the comma locale strtod would stop at the point and read 0.25 as 0.
    EXPECT_EQ(parsed->as_array().at(0).number_as_double(), value) << text;
  }
  // 1.0 / 3 has no finite binary form. Sixteen threes are enough to lead back to the same double,
  // which the comparison of the heights confirms.
  const CaptureCrop crop{0.1, 0.25, 0.5, 1.0 / 3};
  const std::string written = serialize_capture_crop(crop);
  EXPECT_EQ(written, R"({"x":0.1,"y":0.25,"width":0.5,"height":0.3333333333333333})");
  auto read = deserialize_capture_crop(*parse_json(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->height, crop.height);
  // A stroke's numbers come through whole.
  auto stroke = deserialize_annotation_stroke(*parse_json(
      R"({"points":[{"x":0.5,"y":0.75}],"red":1,"green":2,"blue":3,"opacity":0.5,"width":0.01})"));
  ASSERT_TRUE(stroke);
  EXPECT_EQ(stroke->points.at(0).y, 0.75);
  EXPECT_EQ(stroke->opacity, 0.5);
  EXPECT_EQ(stroke->width, 0.01);

  // The settings file: other members with fractions are read past, and what
  // is saved loads back.
  auto folder = parse_settings_text(R"({"scale": 1.25, "defaultFolder": "/v/0.5", "r": -2.5e3})");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, "/v/0.5");
  // The name has a point and a letter outside ASCII, and both must survive the way through the
  // file.
  const auto chosen = home.root() / "Vídeos 1.5";
  ASSERT_TRUE(save_video_save_settings(chosen));
  EXPECT_EQ(load_video_save_settings()->default_folder, chosen.string());
}

// A window whose paints come when the test says.
class PaintHeldWindow : public fakes::shell::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  // Keeps the callback instead of running it, so a crop stays waiting until the test calls
  // paint().
  void after_next_paint(std::function<void(bool)> f) override { pending.push_back(std::move(f)); }
  // Runs the callbacks kept so far; false tells them that the paint did not come.
  void paint(bool painted = true) {
    // The list is taken over before the calls, so a callback that asks for another paint adds to
    // the next round and does not change the vector being walked.
    auto due = std::move(pending);
    pending.clear();
    for (auto& f : due) f(painted);
  }
  std::vector<std::function<void(bool)>> pending;
};

// A crop measured on a window's layout reaches the recorder once the window
// has drawn that layout; a hold goes at once and drops a crop still waiting.
TEST(Dispatch, AStageCropWaitsForItsWindowsPaintAndAHoldDoesNot) {
  testing::TempHome home;
  auto app = std::make_shared<platform::shell::HeadlessApp>(nullptr);
  app->manage(std::make_shared<recording_state::RecordingState>(
      [](RecordingRequest, RecordingLimits) -> RecordingResult {
        return std::unexpected("sem gravação");
      }));
  fakes::shell::FakeApp windows;
  auto window = std::make_shared<PaintHeldWindow>(windows, "main");
  // Reads the whole file on every call, so each check sees the lines written up to then.
  auto log = [&] {
    std::ifstream in(home.log_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Returns the responder without waiting, because a crop held for a paint has not been answered
  // yet and a wait here would come before the paint.
  auto send = [&](const char* crop) {
    auto responder = std::make_shared<CapturingResponder>();
    CallRequest request{"update_recording_crop",
                        *parse_json(std::string(R"({"crop":)") + crop + "}"), app, window,
                        platform::shell::AnswerChannel(responder)};
    EXPECT_TRUE(dispatch_command(request));
    return responder;
  };
  // A crop with the size of the window it was measured on; this is the kind that waits for the
  // paint.
  constexpr const char* kKeyed =
      R"({"x":0.1,"y":0.2,"width":0.5,"height":0.5,"window":{"width":800,"height":600}})";
  // The whole picture with a window of 0 × 0: the hold, which goes through without a paint.
  constexpr const char* kHold =
      R"({"x":0,"y":0,"width":1,"height":1,"window":{"width":0,"height":0}})";

  auto first = send(kKeyed);
  EXPECT_EQ(first->answers(), 0);
  EXPECT_EQ(log().find("zoom crop recebido"), std::string::npos) << "applied before the paint";
  window->paint();
  ASSERT_TRUE(first->wait());
  EXPECT_NE(log().find("zoom crop recebido x=0.100 y=0.200"), std::string::npos) << log();

  // Measured, then held before its paint: the hold is the last word.
  auto stale = send(kKeyed);
  // Sent while the first crop is still pending, with no paint in between, so its answer proves
  // that it did not wait.
  auto hold = send(kHold);
  ASSERT_TRUE(hold->wait());
  // Taken before the paint: the late callback of the dropped crop must not add a line to it.
  const auto lines_after_hold = log();
  window->paint();
  ASSERT_TRUE(stale->wait());
  EXPECT_EQ(log(), lines_after_hold) << "a crop measured before the hold was applied after it";
  // The dropped crop is still answered with a success, so its caller is not left waiting and sees
  // no error.
  EXPECT_EQ(stale->wait()->rfind("ok:", 0), 0u) << *stale->wait();

  // A window that never paints still gets its crop, after the wait, and the
  // log says the paint did not come.
  EXPECT_EQ(log().find("sem pintura"), std::string::npos);
  auto unpainted = send(kKeyed);
  window->paint(false);
  ASSERT_TRUE(unpainted->wait());
  const auto text = log();
  const auto late = text.find("zoom crop sem pintura da janela no prazo");
  ASSERT_NE(late, std::string::npos) << text;
  // The search starts at the warning, because the first crop already logged the same text. It also
  // fixes the order: first the warning, then the crop.
  EXPECT_NE(text.find("zoom crop recebido x=0.100", late), std::string::npos) << text;
}

// Sets environment variables for one test and puts them back as they were.
class EnvironmentKept {
 public:
  // The old value is noted before the change; the other way round the new one would be restored.
  void set(const char* name, const std::string& value) {
    keep(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    keep(name);
    ::unsetenv(name);
  }
  ~EnvironmentKept() {
    // Undone backwards, because a name set twice is kept twice. For XDG_SESSION_TYPE in the ping
    // test the entries are the value from outside and then "x11"; going back, the outside value is
    // written last.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                 : ::unsetenv(it->first.c_str());
    }
  }

 private:
  // The value is copied at once, as a later setenv may invalidate the pointer getenv gave. nullopt
  // means the variable was not set, which differs from set but empty.
  void keep(const char* name) {
    const char* value = std::getenv(name);
    kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST(Dispatch, PingIgnoresItsArgumentsAndNamesTheSession) {
  EnvironmentKept environment;
  // Cleared so that the machine running the test has no say in the session named in the answer.
  environment.unset("WAYLAND_DISPLAY");
  environment.set("XDG_CURRENT_DESKTOP", "openbox");  // no settings panel known
  for (const char* session : {"x11", "wayland"}) {
    environment.set("XDG_SESSION_TYPE", session);
    const std::string reply =
        std::string(
            R"(ok:{"name":"Trelvanix","version":"2.0.0","phase":"native-webcam-overlay",)") +
        R"("session":")" + session + R"(","privacyPanels":[]})";
    // The same reply must come for no arguments, for members of odd types, for an array and for
    // raw bytes, since ping reads none of them.
    EXPECT_EQ(call("ping").answer, reply);
    EXPECT_EQ(call("ping", R"({"anything":[1,2],"sourceId":5})").answer, reply);
    EXPECT_EQ(call("ping", "[1]").answer, reply);
    EXPECT_EQ(call_with("ping", platform::shell::BytesPayload{{1, 2}}).answer, reply);
  }
}

TEST(Dispatch, PingNamesTheSettingsPanelsThisDesktopHas) {
  testing::TempHome home;
  EnvironmentKept environment;
  // Settings programs of both desktops, and one that cannot be run.
  const auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* program : {"gnome-control-center", "systemsettings", "not-runnable"}) {
    std::ofstream(bin / program) << "#!/bin/sh\n";
  }
  ::chmod((bin / "gnome-control-center").c_str(), 0755);
  ::chmod((bin / "systemsettings").c_str(), 0755);
  // This folder is not created, so a search along PATH finds no program in it.
  const std::string empty = (home.root() / "empty").string();
  // The desktop variable is a list split at colons and its entries are compared whole:
  // "ubuntu:GNOME" counts as GNOME, "GNOME-Flashback" does not, although the programs are there.
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"GNOME", bin.string(), R"(["camera","microphone"])"},
      {"ubuntu:GNOME", bin.string(), R"(["camera","microphone"])"},
      {"KDE", bin.string(), R"(["microphone"])"},  // a sound panel, no camera panel
      {"GNOME", empty, "[]"},                      // its settings not installed
      {"KDE", empty, "[]"},
      {"GNOME-Flashback", bin.string(), "[]"},
      {"openbox", bin.string(), "[]"},
      {"", bin.string(), "[]"},
  };
  for (const auto& [desktop, path, panels] : cases) {
    environment.set("XDG_CURRENT_DESKTOP", desktop);
    environment.set("PATH", path);
    const std::string answer = call("ping").answer;
    // The closing brace is part of the search, so the list must end where expected and be the last
    // member.
    EXPECT_NE(answer.find(std::string(R"("privacyPanels":)") + panels + "}"), std::string::npos)
        << desktop << " " << path << ": " << answer;
  }
}

TEST(Dispatch, ArgumentRefusalsNameKeyCommandAndReason) {
  testing::TempHome home;
  // Each case fails in reading the arguments, before the command does its work. For several
  // missing keys the first one read is named, as with start_recording and {}. A u8 takes 0 to 255,
  // so 300 and -1 are invalid values, while 12.5 is already an invalid type. A stroke given as an
  // array is read by position and needs all 6 elements.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"discard_recording", "{}",
       "invalid args `sourcePath` for command `discard_recording`: command discard_recording "
       "missing required key sourcePath"},
      {"set_webcam_overlay_always_on_top", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_webcam_overlay_always_on_top`: invalid type: "
       "string \"true\", expected a boolean"},
      {"update_recording_crop", "{}",
       "invalid args `crop` for command `update_recording_crop`: command update_recording_crop "
       "missing required key crop"},
      {"update_recording_crop", R"({"crop":null})",
       "invalid args `crop` for command `update_recording_crop`: invalid type: null, expected "
       "struct CaptureCrop"},
      {"open_webcam_overlay", R"({"deviceId":null})",
       "invalid args `mirrored` for command `open_webcam_overlay`: command open_webcam_overlay "
       "missing required key mirrored"},
      {"probe_capture_source", R"({"sourceKind":"screen","sourceId":"monitor:1"})",
       "invalid args `sourceKind` for command `probe_capture_source`: unknown variant `screen`, "
       "expected one of `monitor`, `window`, `region`, `presentation`"},
      {"start_recording", "{}",
       "invalid args `sourceKind` for command `start_recording`: command start_recording missing "
       "required key sourceKind"},
      {"start_recording",
       R"({"sourceKind":"monitor","sourceId":"monitor:1","includeMicrophone":true,)"
       R"("includeSystemAudio":false,"qualityProfile":"720-30","crop":"all"})",
       "invalid args `crop` for command `start_recording`: invalid type: string \"all\", expected "
       "struct CaptureCrop"},
      {"set_microphone_system_volume", R"({"volumePercent":300})",
       "invalid args `volumePercent` for command `set_microphone_system_volume`: invalid value: "
       "integer `300`, expected u8"},
      {"set_microphone_system_volume", R"({"volumePercent":-1})",
       "invalid args `volumePercent` for command `set_microphone_system_volume`: invalid value: "
       "integer `-1`, expected u8"},
      {"set_microphone_system_volume", R"({"volumePercent":12.5})",
       "invalid args `volumePercent` for command `set_microphone_system_volume`: invalid type: "
       "floating point `12.5`, expected u8"},
      {"save_recording_as", R"({"sourcePath":7})",
       "invalid args `sourcePath` for command `save_recording_as`: invalid type: integer `7`, "
       "expected a string"},
      {"add_annotation_stroke", R"({"stroke":[[],1,2,3]})",
       "invalid args `stroke` for command `add_annotation_stroke`: invalid length 4, expected "
       "struct AnnotationStroke with 6 elements"},
  };
  for (const auto& [name, args, expected] : cases) {
    auto outcome = call(name, args);
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.answer, std::string("err:") + expected) << name << " " << args;
  }
}

TEST(Dispatch, DiscardDeletesOnlyARegularFile) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  fs::create_directories(home.recordings());
  // The path goes through append_json_string, which quotes and escapes it, so the arguments stay
  // valid JSON whatever the temporary folder is called.
  auto discard = [](const fs::path& path) {
    std::string args = "{\"sourcePath\":";
    append_json_string(args, path.string());
    return call("discard_recording", args + "}").answer;
  };
  const fs::path file = home.recordings() / "Trelvanix_screen_1_2_3.mp4";
  std::ofstream(file) << "mp4";
  EXPECT_EQ(discard(file), "ok:true");
  EXPECT_FALSE(fs::exists(file));

  // Other kinds of file named like a recording stay, with the system's refusal.
  const fs::path folder = home.recordings() / "Trelvanix_screen_1_2_4.mp4";
  fs::create_directory(folder);
  const fs::path fifo = home.recordings() / "Trelvanix_screen_1_2_5.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, const char*> refused[] = {
      {folder, "Is a directory (os error 21)"},
      {fifo, "Invalid argument (os error 22)"},
  };
  for (const auto& [path, reason] : refused) {
    EXPECT_EQ(discard(path), std::string("err:Não foi possível excluir a gravação: ") + reason)
        << path;
    // symlink_status looks at the entry itself and does not follow a link, so this asks whether
    // the name is still in the folder.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
}

// Raw bytes are refused when a command asks for a key, not at the dispatch. That is why ping,
// which asks for none, accepts them above.
TEST(Dispatch, BytesPayloadFailsTheFirstArgumentRead) {
  auto outcome = call_with("discard_recording", platform::shell::BytesPayload{{1}});
  EXPECT_EQ(outcome.answer,
            "err:invalid args `sourcePath` for command `discard_recording`: command "
            "discard_recording expected a value for key sourcePath but the IPC call used a bytes "
            "payload");
}

TEST(Dispatch, OptionalArgumentsAcceptMissingAndNull) {
  // Reading passes; what answers is the body.
  for (const char* args : {R"({"mirrored":true})", R"({"mirrored":false,"deviceId":null})",
                           R"({"mirrored":false,"deviceId":"cam"})"}) {
    auto outcome = call("open_webcam_overlay", args);
    // rfind from position 0 can match just at the start, so this checks that the answer does not
    // begin with an argument refusal. The command may still fail for other reasons.
    EXPECT_EQ(outcome.answer.rfind("err:invalid args", 0), std::string::npos) << args;
  }
  const std::string start =
      R"("sourceKind":"monitor","sourceId":"monitor:1","includeMicrophone":true,)"
      R"("includeSystemAudio":false,"qualityProfile":"x")";
  // The crop may be left out, be null or be an array of its four numbers in order; an array
  // without a window is enough.
  for (const std::string& crop :
       {std::string(""), std::string(R"(,"crop":null)"), std::string(R"(,"crop":[0,0,1,1])")}) {
    auto outcome = call("start_recording", "{" + start + crop + "}");
    EXPECT_EQ(outcome.answer.rfind("err:invalid args", 0), std::string::npos) << crop;
  }
}

TEST(Dispatch, AsynchronousCommandsIgnoreUnaskedArguments) {
  testing::TempHome home;
  // No dialog can be shown here: answered as a cancel.
  EXPECT_EQ(call("choose_default_video_folder", R"({"volumePercent":"x"})").answer, "ok:null");
}

}  // namespace
}  // namespace trelvanix::lib
