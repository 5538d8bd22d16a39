/*
 * Runs the save and folder dialogs against a fake that records what it was asked to show and
 * returns a prepared answer, with files in a temporary home. Each SaveDialog test starts with one
 * finished recording in the recordings folder; save() sets the answer, runs the dialog and folds
 * the result into one string. The tests then look at both ends, the target and the recording,
 * since a save must move the whole file or leave the recording where it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/dialogs/fake_file_dialogs.hpp"
#include "lib/save_dialogs.hpp"
#include "lib/video_settings.hpp"
#include "temp_home.hpp"

namespace trelvanix::lib {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class SaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = home_.recordings() / "Trelvanix_screen_1_2_3.mp4";
    write_file(recording_, "recorded");
  }
  // Gives "ok:" and the saved path, "err:" and the message, or "null" for a cancelled dialog. An
  // answer of nullopt stands for the cancel.
  std::string save(std::optional<fs::path> answer) {
    dialogs_.answer = std::move(answer);
    auto r = save_recording_dialog(recording_.string(), dialogs_);
    if (!r) return "err:" + r.error();
    return *r ? "ok:" + **r : "null";
  }
  testing::TempHome home_;
  fakes::FakeFileDialogs dialogs_;
  fs::path recording_;
};

TEST_F(SaveDialog, ShowsTheDialogInTheDefaultFolderProposingTheRecordingsName) {
  EXPECT_EQ(save(std::nullopt), "null");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].title, "Salvar gravação do Trelvanix");
  EXPECT_EQ(dialogs_.shown[0].start_folder, home_.recordings());
  EXPECT_EQ(dialogs_.shown[0].proposed_name, "Trelvanix_screen_1_2_3.mp4");
  EXPECT_EQ(dialogs_.shown[0].filter_name, "Vídeo MP4");
  EXPECT_EQ(dialogs_.shown[0].filter_extension, "mp4");
  EXPECT_EQ(read_file(recording_), "recorded");
}

TEST_F(SaveDialog, RefusesWhatIsNotAFinishedRecordingBeforeAnyDialog) {
  write_file(home_.recordings() / "Trelvanix_x.partial.mp4", "partial");
  // An answer is ready, so the empty list of shown dialogs proves the refusal came first and not a
  // cancel.
  dialogs_.answer = home_.root() / "out.mp4";
  auto r =
      save_recording_dialog((home_.recordings() / "Trelvanix_x.partial.mp4").string(), dialogs_);
  EXPECT_EQ(r.error(), "O arquivo informado não é uma gravação temporária válida do Trelvanix.");
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(SaveDialog, ChosenNamesAndExtensions) {
  // The suffix is added just where the name has no extension. In std::filesystem a leading dot
  // starts a name and not an extension, so ".mp4" counts as having none, while "a.b.c" has ".c".
  const std::pair<std::string, std::string> cases[] = {
      {"aula", "aula.mp4"},
      {"aula.mov", "aula.mov"},
      {".mp4", ".mp4.mp4"},
      {"a.b.c", "a.b.c"},
  };
  for (const auto& [typed, saved] : cases) {
    // The turn before moved the recording away, so it is written anew, with the typed name in it
    // to tell the saves apart.
    write_file(recording_, "recorded " + typed);
    EXPECT_EQ(save(home_.root() / typed), "ok:" + (home_.root() / saved).string());
    EXPECT_EQ(read_file(home_.root() / saved), "recorded " + typed);
    EXPECT_FALSE(fs::exists(recording_));
  }
}

TEST_F(SaveDialog, SavingOntoItselfMovesNothing) {
  EXPECT_EQ(save(recording_), "ok:" + recording_.string());
  EXPECT_EQ(read_file(recording_), "recorded");
}

TEST_F(SaveDialog, ReplacesAnExistingFileOnlyWithTheCompleteRecording) {
  write_file(home_.root() / "old.mp4", "the user's old file");
  EXPECT_EQ(save(home_.root() / "old.mp4"), "ok:" + (home_.root() / "old.mp4").string());
  EXPECT_EQ(read_file(home_.root() / "old.mp4"), "recorded");
  EXPECT_FALSE(fs::exists(recording_));
}

TEST_F(SaveDialog, AFolderAtTheTargetCannotBeReplaced) {
  fs::create_directories(home_.root() / "pasta.mp4");
  EXPECT_EQ(save(home_.root() / "pasta.mp4"),
            "err:Não foi possível substituir o arquivo existente: Is a directory (os error 21)");
  EXPECT_EQ(read_file(recording_), "recorded");
}

TEST_F(SaveDialog, MissingTargetFolderFailsTheCopyAndKeepsTheRecording) {
  // The missing folder is not created on the user's behalf.
  EXPECT_EQ(save(home_.root() / "nowhere" / "x.mp4"),
            "err:Não foi possível salvar a gravação: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(recording_), "recorded");
}

TEST_F(SaveDialog, AnotherFileSystemIsCopiedThenTheRecordingRemoved) {
  struct stat a {
  }, b{};
  ::stat(home_.root().c_str(), &a);
  // A rename cannot cross file systems, so the copying path is reached just when the two device
  // numbers differ. The second stat fills b before it is compared.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  fs::path target =
      fs::path("/dev/shm") / ("trelvanix-save-" + std::to_string(::getpid()) + ".mp4");
  // The old file at the target makes this a replacement as well as a copy.
  write_file(target, "old");
  EXPECT_EQ(save(target), "ok:" + target.string());
  EXPECT_EQ(read_file(target), "recorded");
  EXPECT_FALSE(fs::exists(recording_));
  // Nothing left beside the target.
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().string().find(target.string() + ".trelvanix-"), std::string::npos);
  }
  // The target lies outside the temporary home, so the test removes it itself.
  fs::remove(target);
}

TEST(FolderDialog, CancelKeepsTheSettingsAndAChoiceIsStored) {
  testing::TempHome home;
  fakes::FakeFileDialogs dialogs;
  auto cancelled = choose_video_folder_dialog(dialogs);
  ASSERT_TRUE(cancelled);
  // A cancel is a success holding no settings, not an error, and it must not create the settings
  // file either.
  EXPECT_FALSE(*cancelled);
  EXPECT_FALSE(fs::exists(home.settings_file()));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Escolha a pasta padrão para os vídeos");
  EXPECT_EQ(dialogs.shown[0].start_folder, home.recordings());

  dialogs.answer = home.root() / "Novos";
  auto chosen = choose_video_folder_dialog(dialogs);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->default_folder, (home.root() / "Novos").string());
  // Loading again shows that the choice reached the file and not just the returned settings.
  EXPECT_EQ(load_video_save_settings()->default_folder, (home.root() / "Novos").string());
}

}  // namespace
}  // namespace trelvanix::lib
