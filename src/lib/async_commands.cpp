/*
 * Defines the page's commands that run as runtime tasks, each taking over one shell call and its
 * answer channel. Most describe themselves to start_async_command, which reads the arguments on a
 * worker, runs the body on the blocking pool and answers from the completion handler. The webcam
 * overlay and the region selector use start_task_command instead and do their work inside the
 * task. On both paths a refused argument rejects the call before any work starts, and results go
 * back to the page as JSON text.
 */
#include "lib/async_commands.hpp"

#include "graphics_capture/capture_preview.hpp"
#include "graphics_capture/capture_probe.hpp"
#include "graphics_capture/microphone_volume.hpp"
#include "graphics_capture/recording_loop.hpp"
#include "json/json_writer.hpp"
#include "lib/async_command.hpp"
#include "lib/dispatch.hpp"
#include "lib/json_records.hpp"
#include "lib/runtime_log.hpp"
#include "lib/save_dialogs.hpp"
#include "lib/window_commands.hpp"
#include "media_foundation/mp4_encoder.hpp"
#include "recording_state/recording_state.hpp"

namespace trelvanix::lib {

using json::JsonWriter;

namespace {

using platform::shell::CallRequest;

// The arguments shared by the probe, preview and record_selected_source commands. The id is an
// owned string because the body runs in a later job that receives these values and not the call.
struct SourceArgs {
  SourceKind kind;
  std::string id;
};

// The kind is read first, so when both arguments are bad the page gets the error about the kind.
std::expected<SourceArgs, std::string> read_source(const CommandArgs& args, const CallRequest&) {
  auto kind = args.source_kind("sourceKind");
  if (!kind) return std::unexpected(kind.error());
  auto id = args.text("sourceId");
  if (!id) return std::unexpected(id.error());
  return SourceArgs{*kind, std::move(*id)};
}

// A task that reads its arguments and then does its work in the task itself
// (the window commands), answering from there.
template <class Values>
void start_task_command(CallRequest&& call, std::string_view name,
                        std::expected<Values, std::string> (*read)(const CommandArgs&,
                                                                   const CallRequest&),
                        void (*work)(CallRequest&&, Values)) {
  // The task owns the call, since the starter's own reference is gone by the time it runs. name is
  // only a view, so callers must pass text that outlives the task, such as a literal. read and
  // work are plain function pointers, which a lambda can become only if it captures nothing.
  platform::runtime::Runtime::global().spawn([call = std::move(call), name, read, work]() mutable {
    CommandArgs args(name, call.args);
    auto values = read(args, call);
    if (!values) {
      // Rejecting uses up the answer channel, so the task must return here without reaching work.
      std::move(call.answer).reject(std::move(values.error()));
      return;
    }
    // From here work owns the call and must answer it on each of its paths; nothing after it does.
    // It runs on the runtime's worker, not on the blocking pool, so a long wait inside it would
    // hold that worker.
    work(std::move(call), std::move(*values));
  });
}

}  // namespace

namespace {

// Carries the application beside the request because the body sees only these values; the shared
// pointer keeps the application alive until the job has used it.
struct StartArgs {
  std::shared_ptr<platform::shell::App> app;
  RecordingRequest request;
};

}  // namespace

// The answer is the status that start_recording_blocking returns, sent once that call is over, so
// the page gets either a status or an error text and no progress in between.
void cmd_start_recording(CallRequest&& call) {
  start_async_command<StartArgs, RecordingStatus>(
      std::move(call),
      {.name = "start_recording",
       .failed_job_prefix = "O processo de inicialização da gravação foi interrompido: ",
       .read = [](const CommandArgs& args,
                  const CallRequest& call) -> std::expected<StartArgs, std::string> {
         // The request is filled field by field, and the first argument that cannot be read ends
         // the call with its own error. A partly filled request therefore never reaches the body.
         RecordingRequest r;
         auto kind = args.source_kind("sourceKind");
         if (!kind) return std::unexpected(kind.error());
         r.source_kind = *kind;
         auto id = args.text("sourceId");
         if (!id) return std::unexpected(id.error());
         r.source_id = std::move(*id);
         auto mic = args.boolean("includeMicrophone");
         if (!mic) return std::unexpected(mic.error());
         r.include_microphone = *mic;
         auto system = args.boolean("includeSystemAudio");
         if (!system) return std::unexpected(system.error());
         r.include_system_audio = *system;
         auto quality = args.text("qualityProfile");
         if (!quality) return std::unexpected(quality.error());
         r.quality_profile = std::move(*quality);
         // Read last, so an error in the crop is reported only when the five arguments before it
         // were accepted.
         auto crop = args.optional_crop("crop");
         if (!crop) return std::unexpected(crop.error());
         r.crop = *crop;
         return StartArgs{call.app, std::move(r)};
       },
       .body =
           [](StartArgs a) {
             // The body owns its argument, so the request can be moved out of it; the application
             // is passed on as a shared pointer.
             return recording_state::start_recording_blocking(a.app, std::move(a.request));
           },
       .write = serialize_recording_status});
}

// There are no page arguments, so the value handed from read to body is the application pointer
// itself. The first log line is written before the job is queued, the second after the body
// returned but before the answer goes out. If the job itself fails, after_body is skipped and the
// log shows only the first line.
void cmd_stop_recording(CallRequest&& call) {
  using App = std::shared_ptr<platform::shell::App>;
  start_async_command<App, RecordingSummary>(
      std::move(call),
      {.name = "stop_recording",
       .failed_job_prefix = "O processo de finalização da gravação foi interrompido: ",
       .read = [](const CommandArgs&, const CallRequest& call) -> std::expected<App, std::string> {
         return call.app;
       },
       .body = [](App app) { return recording_state::stop_recording_blocking(app); },
       .write = serialize_recording_summary,
       .before_body = [](const App&) { write_runtime_log("comando stop_recording recebido"); },
       .after_body =
           [](const std::expected<RecordingSummary, std::string>& outcome) {
             // An error text from the body is logged here and then also sent to the page as the
             // rejection.
             if (outcome) {
               write_runtime_log(
                   "stop_recording concluído frames=" + std::to_string(outcome->frames_written) +
                   " arquivo=" + outcome->output_path);
             } else {
               write_runtime_log("stop_recording falhou: " + outcome.error());
             }
           }});
}

// Separates three results: an error rejects the call, an empty path resolves it with null, and a
// chosen path resolves it with a JSON string. Cancelling is thus a success for the page, not an
// error.
void cmd_save_recording_as(CallRequest&& call) {
  start_async_command<std::string, std::optional<std::string>>(
      std::move(call),
      {.name = "save_recording_as",
       .failed_job_prefix = "O salvamento da gravação foi interrompido: ",
       .read = [](const CommandArgs& args, const CallRequest&) { return args.text("sourcePath"); },
       .body = [](std::string source) { return save_recording_dialog(source); },
       .write =
           [](const std::optional<std::string>& path) {
             // The path goes through the writer because it may hold backslashes or quotes, which
             // must be escaped to stay valid JSON.
             JsonWriter w;
             w.optional_string(path);
             return std::move(w).text();
           },
       .before_body =
           [](const std::string& source) {
             // Reached only when sourcePath could be read; a refused argument leaves no line in
             // the log.
             write_runtime_log("save_recording_as iniciado origem=" + source);
           },
       .after_body =
           [](const std::expected<std::optional<std::string>, std::string>& outcome) {
             // The order of the tests matters: *outcome is valid only without an error, and
             // **outcome only when the optional inside holds a path.
             if (!outcome) {
               write_runtime_log("save_recording_as falhou: " + outcome.error());
             } else if (!*outcome) {
               write_runtime_log("save_recording_as cancelado pelo usuário");
             } else {
               write_runtime_log("save_recording_as concluído destino=" + **outcome);
             }
           }});
}

void cmd_choose_default_video_folder(CallRequest&& call) {
  start_async_command<NoValues, std::optional<VideoSaveSettings>>(
      std::move(call), {.name = "choose_default_video_folder",
                        .failed_job_prefix = "A seleção da pasta foi interrompida: ",
                        .read = read_nothing,
                        .body = [](NoValues) { return choose_video_folder_dialog(); },
                        .write =
                            [](const std::optional<VideoSaveSettings>& s) {
                              // No settings means the answer is null and the call still succeeds,
                              // as with a cancelled save.
                              return s ? serialize_video_save_settings(*s) : std::string("null");
                            }});
}

// read_nothing cannot refuse, so the job is queued for every call and an error can come only from
// the body or from the job itself.
void cmd_get_microphone_system_status(CallRequest&& call) {
  start_async_command<NoValues, MicrophoneStatus>(
      std::move(call), {.name = "get_microphone_system_status",
                        .failed_job_prefix = "O worker de áudio foi interrompido: ",
                        .read = read_nothing,
                        .body = [](NoValues) { return graphics_capture::get_microphone_volume(); },
                        .write = serialize_microphone_status});
}

// Answers with the status returned by the setter, in the same form as
// get_microphone_system_status, so the page can treat both answers alike.
void cmd_set_microphone_system_volume(CallRequest&& call) {
  start_async_command<uint8_t, MicrophoneStatus>(
      std::move(call),
      {.name = "set_microphone_system_volume",
       .failed_job_prefix = "O worker de áudio foi interrompido: ",
       .read = [](const CommandArgs& args,
                  const CallRequest&) { return args.byte("volumePercent"); },
       .body = [](uint8_t percent) { return graphics_capture::set_microphone_volume(percent); },
       .write = serialize_microphone_status});
}

// Only the id is moved out of source; the kind is a plain value and stays readable in the same
// call expression.
void cmd_probe_capture_source(CallRequest&& call) {
  start_async_command<SourceArgs, CaptureProbe>(
      std::move(call), {.name = "probe_capture_source",
                        .failed_job_prefix = "O worker de captura foi interrompido: ",
                        .read = read_source,
                        .body =
                            [](SourceArgs source) {
                              return graphics_capture::probe_capture_source_blocking(
                                  source.kind, std::move(source.id));
                            },
                        .write = serialize_capture_probe});
}

// Takes the same arguments as the probe, through the same reader, but answers with a preview image
// record.
void cmd_capture_source_preview(CallRequest&& call) {
  start_async_command<SourceArgs, PreviewImage>(
      std::move(call), {.name = "capture_source_preview",
                        .failed_job_prefix = "O worker de prévia foi interrompido: ",
                        .read = read_source,
                        .body =
                            [](SourceArgs source) {
                              return graphics_capture::capture_source_preview_blocking(
                                  source.kind, std::move(source.id));
                            },
                        .write = serialize_preview_image});
}

// Unlike start_recording, the body gets no application pointer and calls the capture code
// directly, not through recording_state. The page is answered only when the blocking call returns,
// with the same summary record that stop_recording gives.
void cmd_record_selected_source(CallRequest&& call) {
  start_async_command<SourceArgs, RecordingSummary>(
      std::move(call), {.name = "record_selected_source",
                        .failed_job_prefix = "O worker de gravação foi interrompido: ",
                        .read = read_source,
                        .body =
                            [](SourceArgs a) {
                              return graphics_capture::record_selected_source_blocking(
                                  a.kind, std::move(a.id));
                            },
                        .write = serialize_recording_summary});
}

// Started by its synchronous starter: the answer channel moves into a detached task.
void cmd_create_encoder_test_video(CallRequest&& call) {
  // The result uses the summary record of a real recording, so the page needs no separate form for
  // the test video.
  start_async_command<NoValues, RecordingSummary>(
      std::move(call),
      {.name = "create_encoder_test_video",
       .failed_job_prefix = "O worker do encoder foi interrompido: ",
       .read = read_nothing,
       .body = [](NoValues) { return media_foundation::write_encoder_test_video(); },
       .write = serialize_recording_summary});
}

namespace {

// An empty device_id means that no device was named; it is passed on as it is, and the choice is
// left to open_webcam_overlay.
struct WebcamArgs {
  std::optional<std::string> device_id;
  bool mirrored = false;
};

}  // namespace

void cmd_open_webcam_overlay(CallRequest&& call) {
  start_task_command<WebcamArgs>(
      std::move(call), "open_webcam_overlay",
      [](const CommandArgs& args, const CallRequest&) -> std::expected<WebcamArgs, std::string> {
        // Two layers are at work: the outer result is a reading error, which ends the call, while
        // the optional inside may be empty and is still accepted.
        auto device = args.optional_text("deviceId");
        if (!device) return std::unexpected(device.error());
        auto mirrored = args.boolean("mirrored");
        if (!mirrored) return std::unexpected(mirrored.error());
        return WebcamArgs{std::move(*device), *mirrored};
      },
      [](CallRequest&& call, WebcamArgs a) {
        // The call stays owned by this function until it is answered, so the application it points
        // to remains alive while the overlay opens.
        auto status = open_webcam_overlay(*call.app, a.device_id, a.mirrored);
        if (!status) return std::move(call.answer).reject(std::move(status.error()));
        std::move(call.answer).resolve(serialize_webcam_overlay_status(*status));
      });
}

// Passes the application as a shared pointer, where the webcam command passes a plain reference.
void cmd_open_region_selector(CallRequest&& call) {
  start_task_command<std::string>(
      std::move(call), "open_region_selector",
      [](const CommandArgs& args, const CallRequest&) { return args.text("sourceId"); },
      [](CallRequest&& call, std::string source_id) {
        auto opened = open_region_selector(call.app, source_id);
        if (!opened) return std::move(call.answer).reject(std::move(opened.error()));
        // The answer is JSON text, so this is the boolean true and not a string.
        std::move(call.answer).resolve("true");
      });
}

}  // namespace trelvanix::lib
