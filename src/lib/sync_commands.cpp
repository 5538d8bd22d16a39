/*
 * Carries out commands called by the pages: a command reads its arguments, calls the recording,
 * window, settings or capture-source code, and turns the outcome into JSON text or an error text.
 * run_sync handles reading and running for most commands with arguments, and answer settles the
 * call. A crop update can take longer: it may keep the call until the window has painted, and it
 * gives way if a newer crop arrives meanwhile. The recorder commands share one RecordingState,
 * which is managed by the application.
 */
#include "lib/sync_commands.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "graphics_capture/source_description.hpp"
#include "lib/command_args.hpp"
#include "lib/dispatch.hpp"
#include "lib/json_records.hpp"
#include "lib/runtime_log.hpp"
#include "lib/video_settings.hpp"
#include "lib/window_commands.hpp"
#include "media_foundation/recording_files.hpp"
#include "platform/desktop/process_launcher.hpp"
#include "platform/error.hpp"
#include "platform/outcome.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/session_type.hpp"
#include "platform/shell/app.hpp"
#include "recording_state/recording_state.hpp"
#include "windows_sources/monitor_list.hpp"
#include "windows_sources/region_outline.hpp"
#include "windows_sources/window_list.hpp"

namespace trelvanix::lib {

namespace {

// A body's outcome: its value as JSON text, or its error text.
void answer(CallRequest& call, Outcome<std::string> outcome) {
  // Both branches move the answer out of the call, so a call can be settled only once and a
  // command must return after this.
  if (outcome) {
    std::move(call.answer).resolve(std::move(*outcome));
  } else {
    std::move(call.answer).reject(std::move(outcome.error()));
  }
}

// Reads the arguments, then runs the body with them; the first refusal answers.
template <class Read, class Body>
void run_sync(CallRequest& call, Read read, Body body) {
  // Both callables run before run_sync returns, so a body may capture the call by reference. The
  // body finishes before the answer is moved out, and it never sees arguments that were refused.
  CommandArgs args(call.command, call.args);
  auto values = read(args);
  if (!values) {
    std::move(call.answer).reject(std::move(values.error()));
    return;
  }
  answer(call, body(std::move(*values)));
}

// The privacy panels a page may ask for, by the permission it names.
constexpr std::pair<std::string_view, std::string_view> kPrivacyAddresses[] = {
    {"camera", "ms-settings:privacy-webcam"},
    {"microphone", "ms-settings:privacy-microphone"},
};

}  // namespace

void cmd_ping(CallRequest&& call) {
  PingReply reply;
  // The session field is set only under Wayland; otherwise the record's default stands.
  if (platform::wayland_session()) reply.session = "wayland";
  for (const auto& [panel, address] : kPrivacyAddresses) {
    // A panel is reported only if this desktop has a command for it.
    // cmd_open_windows_privacy_settings uses the same lookup, so a panel left out here would be
    // refused there.
    if (platform::desktop::privacy_settings_command(std::string(address))) {
      reply.privacy_panels.emplace_back(panel);
    }
  }
  answer(call, serialize_ping_reply(reply));
}

void cmd_list_windows(CallRequest&& call) {
  auto list = windows_sources::enumerate_windows();
  // Only a failed enumeration rejects the call; an empty list is serialized as an ordinary result.
  if (!list) return answer(call, std::unexpected(list.error()));
  answer(call, serialize_capture_source_entries(*list));
}

void cmd_list_monitors(CallRequest&& call) {
  auto list = windows_sources::enumerate_monitors();
  if (!list) return answer(call, std::unexpected(list.error()));
  answer(call, serialize_capture_source_entries(*list));
}

void cmd_hide_region_outline(CallRequest&& call) {
  auto hidden = windows_sources::region_outline().hide();
  if (!hidden) return answer(call, std::unexpected(hidden.error()));
  // Two levels are kept apart: a missing value was rejected above, while a false from hide() is
  // still a successful answer.
  answer(call, *hidden ? "true" : "false");
}

namespace {

// Callers dereference the result unchecked, relying on a missing application or state ending in
// fatal_error. The shared pointer keeps the state alive while a command uses it.
std::shared_ptr<recording_state::RecordingState> recording_state_of(const CallRequest& call) {
  auto state = call.app ? call.app->state<recording_state::RecordingState>() : nullptr;
  if (!state) platform::runtime::fatal_error("state not managed: RecordingState");
  return state;
}

// Common ending of the commands whose recorder call yields either the new status or an error text.
Outcome<std::string> status_answer(const std::expected<RecordingStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return serialize_recording_status(*status);
}

// "0.100": three digits after the point, as the crop log line wants them.
// Written with a point whatever the locale says.
std::string three_decimals(double v) {
  // The largest double has 309 digits before the point. With a sign, the point and three decimals
  // that makes 314 characters, so 400 are enough.
  char buf[400];
  auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (written.ec != std::errc()) return "nan";
  return std::string(buf, written.ptr);
}

// Most points of one stroke that are passed to the recorder; cmd_add_annotation_stroke cuts the
// rest.
constexpr size_t kStrokePointLimit = 512;

}  // namespace

void cmd_pause_recording(CallRequest&& call) {
  answer(call, status_answer(recording_state_of(call)->pause_recording_session()));
}

void cmd_resume_recording(CallRequest&& call) {
  answer(call, status_answer(recording_state_of(call)->resume_recording_session()));
}

void cmd_get_recording_status(CallRequest&& call) {
  // A snapshot has no error case, so this command bypasses status_answer.
  answer(call, serialize_recording_status(recording_state_of(call)->recording_status_snapshot()));
}

void cmd_clear_annotation_strokes(CallRequest&& call) {
  answer(call, status_answer(recording_state_of(call)->clear_annotation_strokes_session()));
}

void cmd_update_recording_crop(CallRequest&& call) {
  CommandArgs args(call.command, call.args);
  // The crop must be read before the call is moved into the shared request below.
  auto crop = args.crop("crop");
  if (!crop) return std::move(call.answer).reject(std::move(crop.error()));
  // Each call supersedes the ones before it: a crop still waiting for its
  // paint is dropped once another crop or a hold has come.
  static uint64_t latest_crop = 0;
  // If crop 7 is waiting for its paint when crop 8 arrives, latest_crop becomes 8; when the
  // callback of 7 runs, 7 differs from 8 and it leaves the recorder alone. A refused crop returned
  // earlier, so it does not supersede a waiting one.
  const uint64_t generation = ++latest_crop;
  // The callback may run after this function has returned, so it shares ownership of the call,
  // including the answer it has to settle.
  auto request = std::make_shared<CallRequest>(std::move(call));
  auto apply = [request, crop = *crop, generation](bool painted) {
    auto state = recording_state_of(*request);
    // A superseded call is still answered, with the current status, so the page is not left
    // waiting for it.
    if (generation != latest_crop) {
      return answer(*request, serialize_recording_status(state->recording_status_snapshot()));
    }
    // A missed paint deadline is only logged: the crop is applied all the same, so a window that
    // does not paint cannot block it.
    if (!painted) write_runtime_log("zoom crop sem pintura da janela no prazo");
    write_runtime_log("zoom crop recebido x=" + three_decimals(crop.x) +
                      " y=" + three_decimals(crop.y) + " w=" + three_decimals(crop.width) +
                      " h=" + three_decimals(crop.height));
    answer(*request, status_answer(state->update_recording_crop_session(crop)));
  };
  // A crop for a window's layout goes to the recorder once the window has put
  // that layout on the screen: the page measures it when its engine has drawn
  // it, and on a busy machine the window may take several frames more, which
  // the recorder would otherwise cut with the new crop. A hold (no window
  // size) or a crop without one goes at once.
  const bool keyed = crop->window && crop->window->width > 0 && crop->window->height > 0;
  // A crop with a 1280 by 720 window waits for the paint; one with 1280 by 0 does not. A call
  // without a window has nothing to wait for and is also applied at once.
  if (keyed && request->window) return request->window->after_next_paint(std::move(apply));
  // Passing true skips the log line about a missed paint, since none was awaited.
  apply(true);
}

void cmd_add_annotation_stroke(CallRequest&& call) {
  run_sync(
      call, [](const CommandArgs& a) { return a.stroke("stroke"); },
      [&](AnnotationStroke stroke) -> Outcome<std::string> {
        // The state is looked up before anything is logged or sent.
        auto state = recording_state_of(call);
        write_runtime_log("traço recebido com " + std::to_string(stroke.points.size()) + " pontos");
        // The first 512 points are kept. A stroke of 600 is logged as 600 above, but the recorder
        // gets points 0 to 511.
        if (stroke.points.size() > kStrokePointLimit) stroke.points.resize(kStrokePointLimit);
        auto sent = state->send_recorder_command(AddStrokeCommand{std::move(stroke)});
        if (!sent) return std::unexpected(sent.error());
        // The reply is a snapshot taken after the command was sent, since sending itself returns
        // no status.
        return serialize_recording_status(state->recording_status_snapshot());
      });
}

void cmd_prepare_capture_source(CallRequest&& call) {
  run_sync(
      call,
      [](const CommandArgs& a) -> std::expected<std::pair<SourceKind, std::string>, std::string> {
        // The kind is read first, so when both arguments are bad the page is told about the kind.
        auto kind = a.source_kind("sourceKind");
        if (!kind) return std::unexpected(kind.error());
        auto id = a.text("sourceId");
        if (!id) return std::unexpected(id.error());
        return std::pair{*kind, std::move(*id)};
      },
      [](std::pair<SourceKind, std::string> source) -> Outcome<std::string> {
        auto description = graphics_capture::describe_source(source.first, source.second);
        if (!description) return std::unexpected(std::move(description.error()));
        return serialize_source_description(*description);
      });
}

void cmd_show_region_outline(CallRequest&& call) {
  run_sync(
      call,
      [](const CommandArgs& a) -> std::expected<std::pair<std::string, CaptureCrop>, std::string> {
        auto id = a.text("sourceId");
        if (!id) return std::unexpected(id.error());
        auto crop = a.crop("crop");
        if (!crop) return std::unexpected(crop.error());
        return std::pair{std::move(*id), *crop};
      },
      [](std::pair<std::string, CaptureCrop> a) -> Outcome<std::string> {
        // The monitors are listed anew for each call, so the outline is placed by the present
        // layout. If listing fails, show() is not reached.
        auto monitors = windows_sources::enumerate_monitors();
        if (!monitors) return std::unexpected(monitors.error());
        auto shown = windows_sources::region_outline().show(a.first, a.second, *monitors);
        if (!shown) return std::unexpected(shown.error());
        return "true";
      });
}

// The body needs the call's application, so the call must carry one. The same holds for the cancel
// command and the overlay commands below.
void cmd_region_selection_completed(CallRequest&& call) {
  run_sync(
      call, [](const CommandArgs& a) { return a.crop("crop"); },
      [&](CaptureCrop crop) -> Outcome<std::string> {
        auto done = region_selection_completed(*call.app, crop);
        if (!done) return std::unexpected(done.error());
        return "true";
      });
}

void cmd_region_selection_cancelled(CallRequest&& call) {
  // There are no arguments to read, so run_sync is not needed.
  auto done = region_selection_cancelled(*call.app);
  if (!done) return answer(call, std::unexpected(done.error()));
  answer(call, "true");
}

void cmd_set_webcam_overlay_always_on_top(CallRequest&& call) {
  run_sync(
      call, [](const CommandArgs& a) { return a.boolean("enabled"); },
      [&](bool enabled) -> Outcome<std::string> {
        auto set = set_webcam_overlay_always_on_top(*call.app, enabled);
        if (!set) return std::unexpected(set.error());
        // The answer is what the window code reports back, not an echo of the requested value.
        return *set ? "true" : "false";
      });
}

void cmd_show_webcam_overlay(CallRequest&& call) {
  auto shown = show_webcam_overlay(*call.app);
  if (!shown) return answer(call, std::unexpected(shown.error()));
  // Showing yields no value, so success is JSON null; closing, in contrast, reports a boolean.
  answer(call, "null");
}

void cmd_close_webcam_overlay(CallRequest&& call) {
  auto closed = close_webcam_overlay(*call.app);
  if (!closed) return answer(call, std::unexpected(closed.error()));
  answer(call, *closed ? "true" : "false");
}

void cmd_is_webcam_overlay_open(CallRequest&& call) {
  answer(call, is_webcam_overlay_open(*call.app) ? "true" : "false");
}

void cmd_get_app_window_capture_source(CallRequest&& call) {
  // The pointer is only lent and may be null; the call keeps the ownership, and
  // app_window_capture_source has to deal with a call that has no window.
  auto entry = app_window_capture_source(call.window.get());
  if (!entry) return answer(call, std::unexpected(entry.error()));
  answer(call, serialize_capture_source_entry(*entry));
}

void cmd_get_video_save_settings(CallRequest&& call) {
  // Loading is not a pure read: it also creates the video folder if that is missing, so this query
  // can fail on a folder that cannot be made.
  auto settings = load_video_save_settings();
  if (!settings) return answer(call, std::unexpected(settings.error()));
  answer(call, serialize_video_save_settings(*settings));
}

void cmd_list_interrupted_recordings(CallRequest&& call) {
  auto list = media_foundation::find_interrupted_recordings();
  if (!list) return answer(call, std::unexpected(list.error()));
  answer(call, serialize_string_list(*list));
}

void cmd_discard_recording(CallRequest&& call) {
  run_sync(
      call, [](const CommandArgs& a) { return a.text("sourcePath"); },
      [](std::string source) -> Outcome<std::string> {
        // The path comes from the page, so nothing is touched until validation has returned the
        // path to use.
        auto path = media_foundation::validate_temporary_recording(source);
        if (!path) return std::unexpected(path.error());
        // unlink, not remove: a folder named like a recording stays, and
        // only a regular file is deleted.
        struct stat info {};
        int failure = 0;
        // lstat looks at the entry itself, so a symbolic link is seen as a link and refused with
        // EINVAL. A folder is let through to unlink, which fails on it and supplies the system's
        // own reason.
        if (::lstat(path->c_str(), &info) != 0) {
          failure = errno;
        } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
          failure = EINVAL;
        } else if (::unlink(path->c_str()) != 0) {
          failure = errno;
        }
        if (failure != 0) {
          return std::unexpected("Não foi possível excluir a gravação: " +
                                 platform::os_error_text(failure));
        }
        return "true";
      });
}

void cmd_open_default_video_folder(CallRequest&& call) {
  // Loading also makes sure the folder exists, so the command started below has something to open.
  auto settings = load_video_save_settings();
  if (!settings) return answer(call, std::unexpected(settings.error()));
  auto started = platform::desktop::start_detached(
      platform::desktop::open_folder_command(settings->default_folder));
  if (!started) {
    return answer(call,
                  std::unexpected("Não foi possível abrir a pasta de vídeos: " + started.error()));
  }
  answer(call, "true");
}

void cmd_open_windows_privacy_settings(CallRequest&& call) {
  run_sync(
      call, [](const CommandArgs& a) { return a.text("permission"); },
      [](std::string permission) -> Outcome<std::string> {
        std::string address;
        for (const auto& [panel, known] : kPrivacyAddresses) {
          // Only exact names match: "camera" becomes "ms-settings:privacy-webcam", while "Camera"
          // leaves the address empty and is refused. The page thus picks from the table and cannot
          // supply an address of its own.
          if (permission == panel) address = known;
        }
        if (address.empty()) return std::unexpected("Tipo de permissão desconhecido.");
        auto command = platform::desktop::privacy_settings_command(address);
        // No known privacy panel on this desktop: as a program that is not there.
        auto started = command ? platform::desktop::start_detached(*command)
                               : std::expected<void, std::string>(
                                     std::unexpected(platform::os_error_text(ENOENT)));
        if (!started) {
          return std::unexpected("Não foi possível abrir as permissões do sistema: " +
                                 started.error());
        }
        return "true";
      });
}

}  // namespace trelvanix::lib
