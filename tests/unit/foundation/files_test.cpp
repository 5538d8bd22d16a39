/*
 * Checks the runtime log, the saved video folder setting and the rules for temporary recordings
 * against real files, comparing exact bytes, paths and Portuguese error texts. Apart from the pure
 * line-format test, the tests build a TempHome first, then arrange files or environment variables
 * under it, then call the library and read the disk back. Changes to HOME and XDG_VIDEOS_DIR are
 * process-wide, so later tests count on a new TempHome to set the environment up again. The
 * recording tests share one fixture that creates the recordings folder and turns validation
 * results into comparable strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/runtime_log.hpp"
#include "lib/video_settings.hpp"
#include "media_foundation/recording_files.hpp"
#include "temp_home.hpp"

namespace trelvanix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The stamp is milliseconds since the epoch: seconds times 1000 plus nanoseconds cut down to whole
// milliseconds.
TEST(RuntimeLog, LineFormat) {
  EXPECT_EQ(lib::format_runtime_log_line(0, 0, ""), "[0] \n");
  // A negative second count makes the whole stamp 0; the nanosecond part is dropped too, otherwise
  // this would print 999.
  EXPECT_EQ(lib::format_runtime_log_line(-5, 999999999, "x"), "[0] x\n");
  // 123999999 ns is truncated to 123 ms, not rounded to 124. A newline inside the message is
  // written through unescaped.
  EXPECT_EQ(lib::format_runtime_log_line(1700000000, 123999999, "a\nb"), "[1700000000123] a\nb\n");
  // 9223372036854775807 * 1000 + 999 does not fit in 64 bits, so the stamp has to be formed
  // without a 64-bit product that would wrap.
  EXPECT_EQ(lib::format_runtime_log_line(INT64_MAX, 999999999, "t"),
            "[9223372036854775807999] t\n");
}

TEST(RuntimeLog, AppendsWholeLinesAndNeverFails) {
  TempHome home;
  write_file(home.log_file(), "old line without newline");
  lib::write_runtime_log("janela principal destruída; encerrando processo");
  lib::write_runtime_log("");
  std::string content = read_file(home.log_file());
  // Appending does not repair an unfinished last line: the new entry starts right after the old
  // bytes.
  ASSERT_TRUE(content.starts_with("old line without newline["));
  // The clock value is unknown, so the last stamp is read back from the content. The messages
  // contain no '[', so rfind lands on the second entry's stamp, which must be 13 digits long for
  // the suffix to match.
  EXPECT_TRUE(content.ends_with("] janela principal destruída; encerrando processo\n[" +
                                content.substr(content.rfind('[') + 1, 13) + "] \n"));

  // A file where the folder should be: nothing written, no failure.
  fs::remove_all(home.root() / ".local");
  write_file(home.root() / ".local" / "share" / "Trelvanix", "not a folder");
  // The call reports nothing back, so passing means it returned without throwing and left the
  // blocking file untouched.
  lib::write_runtime_log("lost");
  EXPECT_EQ(read_file(home.root() / ".local" / "share" / "Trelvanix"), "not a folder");

  // No folder variables at all.
  ::unsetenv("HOME");
  lib::write_runtime_log("nowhere");
}

// An unusable settings file is not an error: loading still succeeds and answers with the default
// recordings folder.
TEST(VideoSettings, LoadFallsBackToTheRecordingsFolderForUnusableFiles) {
  TempHome home;
  const fs::path stored = home.root() / "Escolhida";
  fs::create_directories(stored);
  // The path is pasted into the JSON without escaping, which works as long as the temporary path
  // holds no quote or backslash.
  const std::string stored_json = "\"" + stored.string() + "\"";
  // Accepted forms are an object with the exact key, where unknown keys are ignored, and an array
  // of exactly one string. A byte order mark, a repeated key, trailing text or a wrong type
  // rejects the whole file. A well-formed path is also rejected when it is missing or names a
  // regular file.
  const std::pair<std::string, bool> cases[] = {
      // file content, whether the stored folder is used
      {"{\n  \"defaultFolder\": " + stored_json + "\n}", true},
      {" [" + stored_json + "] ", true},
      {"{\"other\": [1, {}], \"defaultFolder\": " + stored_json + ", \"z\": null}", true},
      {"\xEF\xBB\xBF{\"defaultFolder\": " + stored_json + "}", false},
      {"{\"DefaultFolder\": " + stored_json + "}", false},
      {"{\"defaultFolder\": " + stored_json + ", \"defaultFolder\": " + stored_json + "}", false},
      {"{\"defaultFolder\": " + stored_json + "} x", false},
      {"{\"defaultFolder\": 5}", false},
      {"[]", false},
      {"[" + stored_json + ", " + stored_json + "]", false},
      {stored_json, false},
      {"null", false},
      {"{\"defaultFolder\": \"" + (home.root() / "missing").string() + "\"}", false},
      {"{\"defaultFolder\": \"" + home.settings_file().string() + "\"}", false},  // a file
      {"{\"defaultFolder\": \"\xff\"}", false},
  };
  for (const auto& [content, uses_stored] : cases) {
    write_file(home.settings_file(), content);
    auto settings = lib::load_video_save_settings();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->default_folder, uses_stored ? stored.string() : home.recordings().string())
        << content;
    EXPECT_EQ(read_file(home.settings_file()), content);  // never rewritten
  }
}

// The default is created on disk but not stored, so the next load works it out again.
TEST(VideoSettings, MissingFileCreatesTheRecordingsFolderOnly) {
  TempHome home;
  auto settings = lib::load_video_save_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->default_folder, home.recordings().string());
  EXPECT_TRUE(fs::is_directory(home.recordings()));
  EXPECT_FALSE(fs::exists(home.settings_file()));
}

TEST(VideoSettings, SaveWritesTheIndentedFormAndLoadsItBack) {
  TempHome home;
  // On POSIX a backslash and a quote are ordinary file name characters, so this is one folder with
  // one child, and its name forces JSON escaping.
  const fs::path chosen = home.root() / "Vídeos \\ \"x\"" / "sub";
  auto saved = lib::save_video_save_settings(chosen);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::is_directory(chosen));
  // Two-space indent and no final newline. The backslash and quotes are escaped, while the
  // accented letter and the slashes stay raw.
  EXPECT_EQ(read_file(home.settings_file()), "{\n  \"defaultFolder\": \"" + home.root().string() +
                                                 "/Vídeos \\\\ \\\"x\\\"/sub\"\n}");
  EXPECT_EQ(lib::load_video_save_settings()->default_folder, chosen.string());
  // Nothing left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.settings_file().parent_path()),
                          fs::directory_iterator()),
            1);
}

// Each block has its own TempHome, so variables changed in one do not decide the outcome of the
// next.
TEST(VideoSettings, FailureTexts) {
  {
    // Without HOME both the video and the settings folder are unknown; the user folder text shows
    // that the video folder is looked up first.
    TempHome home;
    ::unsetenv("HOME");
    EXPECT_EQ(lib::load_video_save_settings().error(),
              "Não foi possível localizar a pasta do usuário.");
  }
  {
    // XDG_VIDEOS_DIR lets the video folder resolve without HOME, which moves the failure on to the
    // settings folder.
    TempHome home;
    ::setenv("XDG_VIDEOS_DIR", (home.root() / "V").c_str(), 1);
    ::unsetenv("HOME");
    EXPECT_EQ(lib::load_video_save_settings().error(),
              "Não foi possível localizar a pasta de configurações.");
    EXPECT_EQ(lib::save_video_save_settings(home.root() / "C").error(),
              "Não foi possível localizar a pasta de configurações.");
    // Saving creates the chosen folder before it looks for the settings folder, so the folder
    // remains after the failure.
    EXPECT_TRUE(fs::is_directory(home.root() / "C"));
  }
  {
    TempHome home;
    write_file(home.root() / "file", "x");
    EXPECT_EQ(lib::save_video_save_settings(home.root() / "file" / "sub").error(),
              "Não foi possível criar a pasta escolhida: Not a directory (os error 20)");
    // A regular file now blocks the settings folder, while the chosen folder can be created, so
    // the second step's text appears.
    write_file(home.root() / ".config" / "Trelvanix", "x");
    EXPECT_EQ(lib::save_video_save_settings(home.root() / "ok").error(),
              "Não foi possível criar a pasta de configurações: Not a directory (os error 20)");
  }
  {
    TempHome home;
    write_file(home.root() / "Videos", "a file where the folder goes");
    auto failed = lib::load_video_save_settings();
    ASSERT_FALSE(failed);
    // Only the prefix is compared; the system's reason after it is left open.
    EXPECT_TRUE(failed.error().starts_with("Não foi possível preparar a pasta de vídeos: "));
  }
}

TEST(VideoSettings, XdgVideosFolderIsHonoured) {
  TempHome home;
  // The reader has to skip the comment line, expand $HOME and then append the application's own
  // folder.
  write_file(home.root() / ".config" / "user-dirs.dirs",
             "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filmes\"\n");
  EXPECT_EQ(*media_foundation::default_video_folder(), home.root() / "Filmes" / "Trelvanix");
  ::setenv("XDG_VIDEOS_DIR", "/somewhere", 1);
  // The environment variable outranks the user-dirs.dirs entry, which is still in place.
  EXPECT_EQ(*media_foundation::default_video_folder(), fs::path("/somewhere/Trelvanix"));
}

// GoogleTest builds a new fixture object for each test, so home_ is fresh and already constructed
// when SetUp creates the recordings folder in it.
class RecordingFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_.recordings()); }
  fs::path put(const std::string& name) {
    write_file(home_.recordings() / name, "mp4");
    return home_.recordings() / name;
  }
  // Folds both outcomes into one string; the "ok:" prefix keeps an accepted path from being
  // mistaken for an error text.
  std::string validate(const std::string& path) {
    auto r = media_foundation::validate_temporary_recording(path);
    return r ? "ok:" + r->string() : r.error();
  }
  TempHome home_;
};

// The refusal for a path that exists but does not qualify. A path that cannot be found gets a
// different text.
constexpr const char* kInvalid =
    "O arquivo informado não é uma gravação temporária válida do Trelvanix.";

TEST_F(RecordingFiles, ValidationAcceptsOnlyFinishedRecordingsOfTheFolder) {
  auto good = put("Trelvanix_screen_1_2_3.mp4");
  put("Trelvanix_screen_1_2_4.partial.mp4");
  put("Trelvanix_screen_1_2_5.MP4");
  put("Other_1.mp4");
  fs::create_directories(home_.recordings() / "sub");
  write_file(home_.recordings() / "sub" / "Trelvanix_a.mp4", "x");
  write_file(home_.root() / "Trelvanix_b.mp4", "x");
  // This link has a valid name in the right folder but points outside it; the next one is the
  // reverse.
  fs::create_symlink(home_.root() / "Trelvanix_b.mp4", home_.recordings() / "Trelvanix_link.mp4");
  fs::create_symlink(good, home_.root() / "elsewhere.mp4");

  EXPECT_EQ(validate(good.string()), "ok:" + good.string());
  // The path is resolved before it is judged, and the resolved form is what comes back. "sub" must
  // exist for the ".." to resolve.
  EXPECT_EQ(validate((home_.recordings() / "sub" / ".." / "Trelvanix_screen_1_2_3.mp4").string()),
            "ok:" + good.string());
  // A link elsewhere that names a recording is judged by its target.
  EXPECT_EQ(validate((home_.root() / "elsewhere.mp4").string()), "ok:" + good.string());
  // In order: unfinished suffix, upper-case extension, wrong prefix, subfolder, link leading
  // outside, and a directory.
  for (const char* name : {"Trelvanix_screen_1_2_4.partial.mp4", "Trelvanix_screen_1_2_5.MP4",
                           "Other_1.mp4", "sub/Trelvanix_a.mp4", "Trelvanix_link.mp4", "sub"}) {
    EXPECT_EQ(validate((home_.recordings() / name).string()), kInvalid) << name;
  }
  EXPECT_EQ(validate((home_.root() / "Trelvanix_b.mp4").string()), kInvalid);
  EXPECT_EQ(validate((home_.recordings() / "Trelvanix_missing.mp4").string()),
            "A gravação não foi encontrada: No such file or directory (os error 2)");
  // Other letter case names another file here.
  EXPECT_EQ(validate((home_.recordings() / "TRELVANIX_screen_1_2_3.mp4").string()),
            "A gravação não foi encontrada: No such file or directory (os error 2)");
  // An empty path fails at the lookup, like a missing file, and is not taken as the current
  // folder.
  EXPECT_EQ(validate(""), "A gravação não foi encontrada: No such file or directory (os error 2)");
}

// A recording whose folder refused the final name keeps the temporary one:
// that one file may be saved or discarded; another interrupted file may not.
TEST_F(RecordingFiles, ValidationAcceptsTheCompleteFileAFolderRefusedToName) {
  auto kept = put("Trelvanix_screen_7_8_9.partial.mp4");
  auto interrupted = put("Trelvanix_screen_7_8_10.partial.mp4");
  EXPECT_EQ(validate(kept.string()), kInvalid);
  // The "." makes this path differ in spelling from the one validated next, so the match cannot
  // rest on comparing raw text. The acceptance is held outside the fixture, so the file name
  // should stay unique to this test.
  media_foundation::accept_kept_temporary_recording(home_.recordings() / "." / kept.filename());
  EXPECT_EQ(validate(kept.string()), "ok:" + kept.string());
  EXPECT_EQ(validate(interrupted.string()), kInvalid);
  // Copied elsewhere under the same name, it is not the kept file.
  fs::create_directories(home_.recordings() / "sub");
  fs::copy_file(kept, home_.recordings() / "sub" / kept.filename());
  EXPECT_EQ(validate((home_.recordings() / "sub" / kept.filename()).string()), kInvalid);
}

TEST_F(RecordingFiles, ValidationWithoutFolderOrHome) {
  fs::remove_all(home_.recordings());
  // "/tmp" exists, so the error must come from the recordings folder, which is checked before the
  // given path is judged.
  EXPECT_EQ(validate("/tmp"),
            "Não foi possível validar a pasta temporária de gravações: No such file or directory "
            "(os error 2)");
  // Here a missing folder simply means nothing was interrupted, whereas validation treats it as an
  // error.
  EXPECT_EQ(*media_foundation::find_interrupted_recordings(), std::vector<std::string>{});
  ::unsetenv("HOME");
  EXPECT_EQ(validate("/tmp"), "Não foi possível localizar a pasta do usuário.");
  EXPECT_EQ(media_foundation::find_interrupted_recordings().error(),
            "Não foi possível localizar a pasta do usuário.");
}

// Selection goes by the case-sensitive ".partial.mp4" ending alone: no prefix is needed and a
// directory counts too. Byte order puts 'O' before 'T' before 'f', and "10" before "9" because '1'
// is less than '9'.
TEST_F(RecordingFiles, InterruptedListKeepsTemporaryNamesInByteOrder) {
  put("Trelvanix_screen_9.partial.mp4");
  put("Other.partial.mp4");
  put("Trelvanix_screen_10.partial.mp4");
  put("Trelvanix_screen_11.PARTIAL.MP4");
  put("Trelvanix_screen_12.mp4");
  fs::create_directories(home_.recordings() / "folder.partial.mp4");
  const auto dir = home_.recordings().string() + "/";
  EXPECT_EQ(*media_foundation::find_interrupted_recordings(),
            (std::vector<std::string>{
                dir + "Other.partial.mp4", dir + "Trelvanix_screen_10.partial.mp4",
                dir + "Trelvanix_screen_9.partial.mp4", dir + "folder.partial.mp4"}));
}

// Unlike a missing folder, which gives an empty list, a file in its place is reported as an error.
TEST_F(RecordingFiles, InterruptedListFailsOnAFileInPlaceOfTheFolder) {
  fs::remove_all(home_.recordings());
  write_file(home_.recordings(), "x");
  EXPECT_EQ(media_foundation::find_interrupted_recordings().error(),
            "Não foi possível verificar gravações interrompidas: Not a directory (os error 20)");
}

}  // namespace
}  // namespace trelvanix
