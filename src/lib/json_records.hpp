#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "platform/outcome.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::lib {

// Readers: the value found under an argument's key to a record, or the English
// reason that goes into the "invalid args" text.

Outcome<CaptureCrop> deserialize_capture_crop(const json::JsonValue& v);
Outcome<AnnotationPoint> deserialize_annotation_point(const json::JsonValue& v);
Outcome<AnnotationStroke> deserialize_annotation_stroke(const json::JsonValue& v);
Outcome<SourceKind> deserialize_source_kind(const json::JsonValue& v);

// Scalar readers of the dispatch.
Outcome<std::string> read_text(const json::JsonValue& v);
Outcome<bool> read_boolean(const json::JsonValue& v);
Outcome<uint8_t> read_byte(const json::JsonValue& v);
Outcome<double> read_double(const json::JsonValue& v);

// How a reason names a value it refuses: "integer `5`", "floating point `255.0`"...
std::string describe_json_value(const json::JsonValue& v);

// Writers: compact JSON text.
std::string serialize_recording_phase(RecordingPhase p);
std::string serialize_source_kind(SourceKind k);
std::string serialize_recording_status(const RecordingStatus& s);
std::string serialize_recording_summary(const RecordingSummary& s);
std::string serialize_capture_source_entry(const CaptureSourceEntry& e);
std::string serialize_capture_source_entries(const std::vector<CaptureSourceEntry>& list);
std::string serialize_source_description(const SourceDescription& d);
std::string serialize_microphone_status(const MicrophoneStatus& m);
std::string serialize_preview_image(const PreviewImage& p);
std::string serialize_capture_probe(const CaptureProbe& p);
std::string serialize_ping_reply(const PingReply& p);
std::string serialize_webcam_overlay_status(const WebcamOverlayStatus& s);
std::string serialize_video_save_settings(const VideoSaveSettings& s);
std::string serialize_capture_crop(const CaptureCrop& c);
std::string serialize_string_list(const std::vector<std::string>& list);

}  // namespace trelvanix::lib
