/*
 * Declares the handlers that the table in dispatch.cpp marks kAsync. They share one signature so
 * that their addresses fit CommandHandler, and they take the request as an rvalue, so the caller
 * gives the call up when it invokes one.
 */
#pragma once

#include "platform/shell/call.hpp"

namespace trelvanix::lib {

// The asynchronous commands: each starts a task and returns at once.
using platform::shell::CallRequest;

void cmd_stop_recording(CallRequest&& call);
void cmd_start_recording(CallRequest&& call);
void cmd_save_recording_as(CallRequest&& call);
void cmd_open_webcam_overlay(CallRequest&& call);
void cmd_probe_capture_source(CallRequest&& call);
void cmd_open_region_selector(CallRequest&& call);
void cmd_capture_source_preview(CallRequest&& call);
void cmd_record_selected_source(CallRequest&& call);
void cmd_create_encoder_test_video(CallRequest&& call);
void cmd_choose_default_video_folder(CallRequest&& call);
void cmd_get_microphone_system_status(CallRequest&& call);
void cmd_set_microphone_system_volume(CallRequest&& call);

}  // namespace trelvanix::lib
