/*
 * Declares the handlers for page commands. A handler takes the call by rvalue reference and
 * returns nothing, because its result or error text travels through the call's answer. Since they
 * run on the event-loop thread, a slow handler holds up the windows as well.
 */
#pragma once

#include "platform/shell/call.hpp"

namespace trelvanix::lib {

// The synchronous commands: run inside the dispatch on the event-loop thread.
using platform::shell::CallRequest;

void cmd_ping(CallRequest&& call);
void cmd_list_windows(CallRequest&& call);
void cmd_list_monitors(CallRequest&& call);
void cmd_pause_recording(CallRequest&& call);
void cmd_resume_recording(CallRequest&& call);
void cmd_discard_recording(CallRequest&& call);
void cmd_show_webcam_overlay(CallRequest&& call);
void cmd_show_region_outline(CallRequest&& call);
void cmd_hide_region_outline(CallRequest&& call);
void cmd_get_recording_status(CallRequest&& call);
void cmd_close_webcam_overlay(CallRequest&& call);
void cmd_add_annotation_stroke(CallRequest&& call);
// May return before the call is answered: a crop tied to a window size waits for that window's
// next paint.
void cmd_update_recording_crop(CallRequest&& call);
void cmd_is_webcam_overlay_open(CallRequest&& call);
void cmd_prepare_capture_source(CallRequest&& call);
void cmd_get_video_save_settings(CallRequest&& call);
void cmd_clear_annotation_strokes(CallRequest&& call);
void cmd_open_default_video_folder(CallRequest&& call);
void cmd_region_selection_cancelled(CallRequest&& call);
void cmd_region_selection_completed(CallRequest&& call);
void cmd_list_interrupted_recordings(CallRequest&& call);
void cmd_get_app_window_capture_source(CallRequest&& call);
void cmd_open_windows_privacy_settings(CallRequest&& call);
void cmd_set_webcam_overlay_always_on_top(CallRequest&& call);

}  // namespace trelvanix::lib
