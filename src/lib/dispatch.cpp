/*
 * Routes a page's call to its handler by name. The names sit in one table, and a second table
 * built at compile time groups their indices by name length, so match_command compares a name only
 * with those of equal length. dispatch_command uses the index it returns to invoke the handler and
 * hand the request over. The mode is stored for readers of the table; dispatching does not look at
 * it.
 */
#include "lib/dispatch.hpp"

#include <array>
#include <cstring>

#include "lib/async_commands.hpp"
#include "lib/sync_commands.hpp"

namespace trelvanix::lib {

namespace {

using enum CommandMode;

// In the order of the command interface's table.
constexpr std::array<CommandEntry, 36> kCommands = {{
    {"ping", kSync, cmd_ping},
    {"list_windows", kSync, cmd_list_windows},
    {"list_monitors", kSync, cmd_list_monitors},
    {"stop_recording", kAsync, cmd_stop_recording},
    {"pause_recording", kSync, cmd_pause_recording},
    {"start_recording", kAsync, cmd_start_recording},
    {"resume_recording", kSync, cmd_resume_recording},
    {"discard_recording", kSync, cmd_discard_recording},
    {"save_recording_as", kAsync, cmd_save_recording_as},
    {"show_webcam_overlay", kSync, cmd_show_webcam_overlay},
    {"open_webcam_overlay", kAsync, cmd_open_webcam_overlay},
    {"show_region_outline", kSync, cmd_show_region_outline},
    {"hide_region_outline", kSync, cmd_hide_region_outline},
    {"get_recording_status", kSync, cmd_get_recording_status},
    {"probe_capture_source", kAsync, cmd_probe_capture_source},
    {"close_webcam_overlay", kSync, cmd_close_webcam_overlay},
    {"open_region_selector", kAsync, cmd_open_region_selector},
    {"add_annotation_stroke", kSync, cmd_add_annotation_stroke},
    {"update_recording_crop", kSync, cmd_update_recording_crop},
    {"is_webcam_overlay_open", kSync, cmd_is_webcam_overlay_open},
    {"prepare_capture_source", kSync, cmd_prepare_capture_source},
    {"capture_source_preview", kAsync, cmd_capture_source_preview},
    {"record_selected_source", kAsync, cmd_record_selected_source},
    {"get_video_save_settings", kSync, cmd_get_video_save_settings},
    {"clear_annotation_strokes", kSync, cmd_clear_annotation_strokes},
    {"create_encoder_test_video", kAsync, cmd_create_encoder_test_video},
    {"open_default_video_folder", kSync, cmd_open_default_video_folder},
    {"region_selection_cancelled", kSync, cmd_region_selection_cancelled},
    {"region_selection_completed", kSync, cmd_region_selection_completed},
    {"list_interrupted_recordings", kSync, cmd_list_interrupted_recordings},
    {"choose_default_video_folder", kAsync, cmd_choose_default_video_folder},
    {"get_microphone_system_status", kAsync, cmd_get_microphone_system_status},
    {"set_microphone_system_volume", kAsync, cmd_set_microphone_system_volume},
    {"get_app_window_capture_source", kSync, cmd_get_app_window_capture_source},
    {"open_windows_privacy_settings", kSync, cmd_open_windows_privacy_settings},
    {"set_webcam_overlay_always_on_top", kSync, cmd_set_webcam_overlay_always_on_top},
}};

// Length of the longest name in the table, set_webcam_overlay_always_on_top. A longer command
// needs this raised.
constexpr size_t kMaxNameLength = 32;

// For each name length, the commands of that length.
struct LengthBucket {
  // Positions in kCommands, of which the first count are valid. The fullest buckets now hold four,
  // for example the names of 19 characters.
  std::array<uint8_t, 8> indices{};
  uint8_t count = 0;
};

// Because kBuckets is constexpr, a name longer than kMaxNameLength or a ninth name of one length
// indexes outside an array during constant evaluation and stops the build.
constexpr std::array<LengthBucket, kMaxNameLength + 1> make_buckets() {
  std::array<LengthBucket, kMaxNameLength + 1> buckets{};
  for (size_t i = 0; i < kCommands.size(); ++i) {
    auto& bucket = buckets[kCommands[i].name.size()];
    bucket.indices[bucket.count++] = static_cast<uint8_t>(i);
  }
  return buckets;
}

constexpr auto kBuckets = make_buckets();

}  // namespace

std::optional<size_t> match_command(std::string_view name) {
  // Must come before the lookup, since the length is used as the index into kBuckets.
  if (name.size() > kMaxNameLength) return std::nullopt;
  const auto& bucket = kBuckets[name.size()];
  for (uint8_t k = 0; k < bucket.count; ++k) {
    const auto& entry = kCommands[bucket.indices[k]];
    // The bucket guarantees equal lengths, so comparing name.size() bytes decides the match. An
    // empty name finds an empty bucket and never gets here.
    if (std::memcmp(entry.name.data(), name.data(), name.size()) == 0) return bucket.indices[k];
  }
  return std::nullopt;
}

// An index of command_count() or more throws std::out_of_range.
const CommandEntry& command_entry(size_t index) {
  return kCommands.at(index);
}
size_t command_count() {
  return kCommands.size();
}

bool dispatch_command(platform::shell::CallRequest& call) {
  auto index = match_command(call.command);
  if (!index) return false;
  // The request is moved from only on this path. After true the caller must not use it as a live
  // call; after false it is untouched and can still be answered.
  kCommands[*index].handler(std::move(call));
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace trelvanix::lib
