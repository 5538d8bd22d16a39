#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The plain records shared by the recording engine, the source lists and the
// command interface, below all of them. Their JSON forms live in lib/json_records.

namespace trelvanix {

// The size in pixels of the window a crop was measured on.
struct CropWindowSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const CropWindowSize&) const = default;
};

// Fractions 0..1 of the captured monitor or window. A crop with `window`
// holds only for pictures of that size (a size no picture has: none fits).
struct CaptureCrop {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
  std::optional<CropWindowSize> window;
  bool operator==(const CaptureCrop&) const = default;
};

// Fractions 0..1 of the recorded frame.
struct AnnotationPoint {
  double x = 0;
  double y = 0;
  bool operator==(const AnnotationPoint&) const = default;
};

struct AnnotationStroke {
  std::vector<AnnotationPoint> points;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  double opacity = 1;
  double width = 0;  // brush radius as a fraction of the frame's shorter side
  bool operator==(const AnnotationStroke&) const = default;
};

enum class SourceKind : uint8_t { kMonitor, kWindow, kRegion, kPresentation };

enum class RecordingPhase : uint8_t {
  kIdle,
  kStarting,
  kRecording,
  kPaused,
  kStopping,
  kCompleted,
  kFailed
};

// "Idle", "Starting"...: the phase as the refusal texts name it.
std::string capitalised_phase_name(RecordingPhase p);

struct RecordingStatus {
  RecordingPhase phase = RecordingPhase::kIdle;
  std::optional<std::string> session_id;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  bool operator==(const RecordingStatus&) const = default;
};

struct RecordingSummary {
  std::string output_path;
  uint32_t frames_written = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t duration_ms = 0;
  // Why a recording ended by itself with its file finished (its source went
  // away); none after a stop or the duration.
  std::optional<std::string> end_reason;
  bool operator==(const RecordingSummary&) const = default;
};

struct CaptureSourceEntry {
  std::string id;
  SourceKind kind = SourceKind::kWindow;
  std::string name;
  std::string detail;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const CaptureSourceEntry&) const = default;
};

struct SourceDescription {
  std::string id;
  SourceKind kind = SourceKind::kMonitor;
  std::string display_name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool capture_supported = true;
  bool operator==(const SourceDescription&) const = default;
};

struct MicrophoneStatus {
  uint8_t volume_percent = 0;
  bool muted = false;
  bool operator==(const MicrophoneStatus&) const = default;
};

struct PreviewImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, R G B A
};

struct CaptureProbe {
  std::string source_id;
  uint64_t frames_received = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t duration_ms = 0;
  std::string pixel_format = "BGRA8";
  uint64_t textures_read = 0;
  uint64_t bytes_read = 0;
  uint64_t checksum = 0;
};

struct PingReply {
  std::string name = "Trelvanix";
  std::string version = "2.0.0";
  std::string phase = "native-webcam-overlay";
  // "wayland" where the native windows of the desktop cannot be listed (only
  // those of X11 programs are), else "x11".
  std::string session = "x11";
  // Of "camera" and "microphone": those this desktop has a settings panel for,
  // so the page shows only the settings buttons that lead somewhere.
  std::vector<std::string> privacy_panels;
};

struct WebcamOverlayStatus {
  bool created = false;
  std::string label = "webcam-overlay";
  bool always_on_top = true;
};

struct VideoSaveSettings {
  std::string default_folder;
  bool operator==(const VideoSaveSettings&) const = default;
};

// The start arguments of one recording.
struct RecordingRequest {
  SourceKind source_kind = SourceKind::kMonitor;
  std::string source_id;
  std::optional<CaptureCrop> crop;
  bool include_microphone = false;
  bool include_system_audio = false;
  std::string quality_profile;
};

}  // namespace trelvanix
