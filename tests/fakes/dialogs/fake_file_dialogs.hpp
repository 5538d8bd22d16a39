/*
 * Replaces the file dialogs with an immediate reply: each call appends its arguments to `shown`
 * and returns `answer`. Both kinds of dialog share the one list and the one answer, which is not
 * used up and so serves until it is changed.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/file_dialogs.hpp"

namespace trelvanix::fakes {

// Answers each dialog with a scripted path (or a cancel) and records what it was asked.
class FakeFileDialogs : public platform::dialogs::FileDialogs {
 public:
  struct Shown {
    std::string title;
    std::filesystem::path start_folder;
    std::string proposed_name;
    std::string filter_name;
    std::string filter_extension;
  };

  // Empty by default, so a dialog is cancelled unless a path was set before the call.
  std::optional<std::filesystem::path> answer;
  std::vector<Shown> shown;

  std::optional<std::filesystem::path> save_file(const std::string& title,
                                                 const std::filesystem::path& start_folder,
                                                 const std::string& proposed_name,
                                                 const std::string& filter_name,
                                                 const std::string& filter_extension) override {
    shown.push_back({title, start_folder, proposed_name, filter_name, filter_extension});
    return answer;
  }
  std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::filesystem::path& start_folder) override {
    // A folder dialog has no name or filter, so those fields are recorded as empty strings.
    shown.push_back({title, start_folder, "", "", ""});
    return answer;
  }
};

}  // namespace trelvanix::fakes
