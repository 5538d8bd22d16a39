/*
 * Converts between JSON values and the records that commands take and return. On the way in, the
 * deserialize functions describe a record as an array of Field entries, and read_record walks a
 * JSON array or object with them, calling small readers such as read_double and read_byte for each
 * value; the first failure ends the read and its text is passed up unchanged. On the way out, the
 * serialize functions return complete JSON text, so one result can be placed inside another with
 * raw.
 */
#include "lib/json_records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include "json/json_writer.hpp"

namespace trelvanix::lib {

using json::append_json_string;
using json::format_json_double;
using json::JsonValue;
using json::JsonWriter;

// Names the offending value inside error texts. Scalars are shown with their value, while arrays
// and objects are named only by kind, so a large argument does not swell the message.
std::string describe_json_value(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind()) {
    case K::kNull:
      return "null";
    case K::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::kUnsigned:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case K::kSigned:
      return "integer `" + std::to_string(v.as_signed()) + "`";
    case K::kDouble:
      return "floating point `" + format_json_double(v.as_double()) + "`";
    case K::kString: {
      std::string out = "string ";
      // The string is written as a JSON string, so quotes and control characters in it appear
      // escaped in the message.
      append_json_string(out, v.as_string());
      return out;
    }
    case K::kArray:
      return "sequence";
    case K::kObject:
      return "map";
  }
  return "value";
}

namespace {

// For a value of the wrong kind. value_error is for a value of an acceptable kind whose content is
// out of range or malformed.
std::unexpected<std::string> type_error(const JsonValue& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe_json_value(v) + ", expected " +
                         std::string(expected));
}

std::unexpected<std::string> value_error(const JsonValue& v, std::string_view expected) {
  return std::unexpected("invalid value: " + describe_json_value(v) + ", expected " +
                         std::string(expected));
}

// One field of a record: its key and how its value is stored into the record.
template <class R>
struct Field {
  std::string_view key;
  // Returns an error text instead of storing when the value does not fit. The key plays no part
  // here, so the text does not say which field failed.
  std::function<std::expected<void, std::string>(R&, const JsonValue&)> read;
};

// Reads a record from an array, by position, or from an object, by key. The order of the fields
// array is therefore part of the format: [1,2,3,4] as a CaptureCrop gives x 1, y 2, width 3 and
// height 4.
template <class R, size_t N>
Outcome<R> read_record(const JsonValue& v, std::string_view name,
                       const std::array<Field<R>, N>& fields) {
  R record{};
  if (v.kind() == JsonValue::Kind::kArray) {
    const auto& elements = v.as_array();
    for (size_t i = 0; i < N; ++i) {
      // Checked one element at a time, so a bad early element is reported before a short length.
      // [1,2,3] as a CaptureCrop gives "invalid length 3, expected struct CaptureCrop with 4
      // elements".
      if (i >= elements.size()) {
        return std::unexpected("invalid length " + std::to_string(elements.size()) +
                               ", expected struct " + std::string(name) + " with " +
                               std::to_string(N) + " elements");
      }
      if (auto r = fields[i].read(record, elements[i]); !r) return std::unexpected(r.error());
    }
    if (elements.size() > N) {
      return std::unexpected("invalid length " + std::to_string(elements.size()) +
                             ", expected fewer elements in array");
    }
    return record;
  }
  if (v.kind() == JsonValue::Kind::kObject) {
    // Marks which fields have been met, to catch both repeated and missing keys.
    std::array<bool, N> seen{};
    for (const auto& [key, member] : v.as_object()) {
      // A key that matches no field falls out of this loop and is ignored.
      // deserialize_capture_crop relies on that: "window" passes through here and is read
      // afterwards.
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
        seen[i] = true;
        if (auto r = fields[i].read(record, member); !r) return std::unexpected(r.error());
        break;
      }
    }
    // Runs after all the members are read, so a bad value is reported before a missing key.
    // Missing keys are named in field order: an empty object as a CaptureCrop reports only x.
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
  }
  return type_error(v, "struct " + std::string(name));
}

// Builds a field that stores a number through a pointer to member. The pointer is captured by
// value, so the field can live on in the static arrays below.
template <class R>
Field<R> double_field(std::string_view key, double R::*member) {
  return {key, [member](R& r, const JsonValue& v) -> std::expected<void, std::string> {
            auto d = read_double(v);
            if (!d) return std::unexpected(d.error());
            r.*member = *d;
            return {};
          }};
}

template <class R>
Field<R> byte_field(std::string_view key, uint8_t R::*member) {
  return {key, [member](R& r, const JsonValue& v) -> std::expected<void, std::string> {
            auto b = read_byte(v);
            if (!b) return std::unexpected(b.error());
            r.*member = *b;
            return {};
          }};
}

// Used in both directions, with a name's position standing for the enumerator's value. The order
// must match SourceKind, and the list in the error text below must be kept in step by hand.
constexpr std::array<std::string_view, 4> kSourceKindNames = {"monitor", "window", "region",
                                                              "presentation"};

Outcome<SourceKind> source_kind_by_name(const std::string& name) {
  for (size_t i = 0; i < kSourceKindNames.size(); ++i) {
    if (kSourceKindNames[i] == name) return static_cast<SourceKind>(i);
  }
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `monitor`, `window`, `region`, `presentation`");
}

}  // namespace

// Accepts integers as well as floating-point numbers, so 3 reads as 3.0.
Outcome<double> read_double(const JsonValue& v) {
  if (!v.is_number()) return type_error(v, "f64");
  return v.number_as_double();
}

// Accepts 0 to 255 given as an unsigned integer: 255 passes and 256 gives "invalid value: integer
// `256`, expected u8". A floating-point number is a type error even when it is whole.
Outcome<uint8_t> read_byte(const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::kUnsigned) {
    if (v.as_unsigned() < 256) return static_cast<uint8_t>(v.as_unsigned());
    return value_error(v, "u8");
  }
  // An integer held as signed is refused without looking at its value, as out of range and not as
  // a wrong type.
  if (v.kind() == JsonValue::Kind::kSigned) return value_error(v, "u8");
  return type_error(v, "u8");
}

Outcome<std::string> read_text(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::kString) return type_error(v, "a string");
  return v.as_string();
}

Outcome<bool> read_boolean(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::kBool) return type_error(v, "a boolean");
  return v.as_bool();
}

static std::expected<void, std::string> read_window_side(const JsonValue& v, int32_t& side) {
  auto d = read_double(v);
  if (!d) return std::unexpected(d.error());
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too. The upper bound also keeps the rounded result well inside int32_t.
  if (!(*d >= 0 && *d <= 1000000)) return value_error(v, "a window side of 0 to 1000000 pixels");
  // Halves round away from zero, so 1279.5 becomes 1280. The range was tested before rounding, so
  // -0.4 is refused and does not become 0.
  side = static_cast<int32_t>(std::lround(*d));
  return {};
}

// Reads the four required numbers with read_record, then the optional window separately, because
// read_record treats each of its fields as required. The numbers are not range-checked here; only
// the window's sides are.
Outcome<CaptureCrop> deserialize_capture_crop(const JsonValue& v) {
  static const std::array<Field<CaptureCrop>, 4> kFields = {
      double_field<CaptureCrop>("x", &CaptureCrop::x),
      double_field<CaptureCrop>("y", &CaptureCrop::y),
      double_field<CaptureCrop>("width", &CaptureCrop::width),
      double_field<CaptureCrop>("height", &CaptureCrop::height)};
  auto crop = read_record(v, "CaptureCrop", kFields);
  // Passes a failure on, and returns early for the array form, which has no place for a window.
  if (!crop || v.kind() != JsonValue::Kind::kObject) return crop;
  // Optional: the window size in pixels the crop was measured on.
  const JsonValue* window = v.find("window");
  // A missing window and a null one both leave the crop's window unset.
  if (!window || window->kind() == JsonValue::Kind::kNull) return crop;
  static const std::array<Field<CropWindowSize>, 2> kSize = {
      Field<CropWindowSize>{
          "width",
          [](CropWindowSize& r, const JsonValue& e) { return read_window_side(e, r.width); }},
      Field<CropWindowSize>{"height", [](CropWindowSize& r, const JsonValue& e) {
                              return read_window_side(e, r.height);
                            }}};
  auto size = read_record(*window, "CropWindowSize", kSize);
  // A malformed window fails the whole crop; it is not dropped as if it were absent.
  if (!size) return std::unexpected(size.error());
  crop->window = *size;
  return crop;
}

Outcome<AnnotationPoint> deserialize_annotation_point(const JsonValue& v) {
  static const std::array<Field<AnnotationPoint>, 2> kFields = {
      double_field<AnnotationPoint>("x", &AnnotationPoint::x),
      double_field<AnnotationPoint>("y", &AnnotationPoint::y)};
  return read_record(v, "AnnotationPoint", kFields);
}

// All six fields are required. Colours must be bytes, while opacity and width may be any number,
// since no range is applied here. In the array form the points come first, then red, green, blue,
// opacity and width.
Outcome<AnnotationStroke> deserialize_annotation_stroke(const JsonValue& v) {
  static const std::array<Field<AnnotationStroke>, 6> kFields = {
      Field<AnnotationStroke>{
          "points",
          [](AnnotationStroke& s, const JsonValue& p) -> std::expected<void, std::string> {
            // Checked before as_array is used. An empty array is accepted and gives a stroke
            // without points.
            if (p.kind() != JsonValue::Kind::kArray) return type_error(p, "a sequence");
            s.points.reserve(p.as_array().size());
            for (const auto& element : p.as_array()) {
              auto point = deserialize_annotation_point(element);
              // One bad point refuses the whole stroke.
              if (!point) return std::unexpected(point.error());
              s.points.push_back(*point);
            }
            return {};
          }},
      byte_field<AnnotationStroke>("red", &AnnotationStroke::red),
      byte_field<AnnotationStroke>("green", &AnnotationStroke::green),
      byte_field<AnnotationStroke>("blue", &AnnotationStroke::blue),
      double_field<AnnotationStroke>("opacity", &AnnotationStroke::opacity),
      double_field<AnnotationStroke>("width", &AnnotationStroke::width)};
  return read_record(v, "AnnotationStroke", kFields);
}

// Accepts the plain name or an object whose single key is the name and whose value is null:
// "window" and {"window":null} give the same kind.
Outcome<SourceKind> deserialize_source_kind(const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::kString) return source_kind_by_name(v.as_string());
  if (v.kind() == JsonValue::Kind::kObject) {
    const auto& members = v.as_object();
    // Guards the front() calls below, since an empty object is refused here along with one of
    // several keys.
    if (members.size() != 1) return value_error(v, "map with a single key");
    // The name is checked before the value, so an unknown name is the error reported when both are
    // wrong.
    auto kind = source_kind_by_name(members.front().first);
    if (!kind) return kind;
    if (!members.front().second.is_null()) return type_error(members.front().second, "null");
    return kind;
  }
  return type_error(v, "string or map");
}

std::string serialize_recording_phase(RecordingPhase p) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "idle", "starting", "recording", "paused", "stopping", "completed", "failed"};
  std::string out;
  // The phase's value is the index, so kNames must follow the order of RecordingPhase. The result
  // includes its quotes, which is why callers insert it with raw and not string.
  append_json_string(out, kNames[static_cast<size_t>(p)]);
  return out;
}

std::string serialize_source_kind(SourceKind k) {
  std::string out;
  append_json_string(out, kSourceKindNames[static_cast<size_t>(k)]);
  return out;
}

std::string serialize_recording_status(const RecordingStatus& s) {
  JsonWriter w;
  // All four keys are written whatever the phase, so a page can count on finding them.
  w.begin_object()
      .key("phase")
      .raw(serialize_recording_phase(s.phase))
      .key("sessionId")
      .optional_string(s.session_id)
      .key("outputPath")
      .optional_string(s.output_path)
      .key("error")
      .optional_string(s.error)
      .end_object();
  return std::move(w).text();
}

std::string serialize_recording_summary(const RecordingSummary& s) {
  JsonWriter w;
  w.begin_object()
      .key("outputPath")
      .string(s.output_path)
      .key("framesWritten")
      .unsigned_integer(s.frames_written)
      .key("width")
      .unsigned_integer(s.width)
      .key("height")
      .unsigned_integer(s.height)
      .key("durationMs")
      .unsigned_integer(s.duration_ms);
  // The one key that may be absent: without an end reason it is left out altogether.
  if (s.end_reason) w.key("endReason").string(*s.end_reason);
  w.end_object();
  return std::move(w).text();
}

namespace {
// Writes into the caller's writer, so a single entry and a list of entries share one layout.
void write_entry(JsonWriter& w, const CaptureSourceEntry& e) {
  w.begin_object()
      .key("id")
      .string(e.id)
      .key("kind")
      .raw(serialize_source_kind(e.kind))
      .key("name")
      .string(e.name)
      .key("detail")
      .string(e.detail)
      .key("x")
      .signed_integer(e.x)
      .key("y")
      .signed_integer(e.y)
      .key("width")
      .unsigned_integer(e.width)
      .key("height")
      .unsigned_integer(e.height)
      .key("primary")
      .boolean(e.primary)
      .end_object();
}
}  // namespace

std::string serialize_capture_source_entry(const CaptureSourceEntry& e) {
  JsonWriter w;
  write_entry(w, e);
  return std::move(w).text();
}

// An empty list still gives an array, never an empty text.
std::string serialize_capture_source_entries(const std::vector<CaptureSourceEntry>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& e : list) write_entry(w, e);
  w.end_array();
  return std::move(w).text();
}

std::string serialize_source_description(const SourceDescription& d) {
  JsonWriter w;
  w.begin_object()
      .key("id")
      .string(d.id)
      .key("kind")
      .raw(serialize_source_kind(d.kind))
      .key("displayName")
      .string(d.display_name)
      .key("width")
      .unsigned_integer(d.width)
      .key("height")
      .unsigned_integer(d.height)
      .key("captureSupported")
      .boolean(d.capture_supported)
      .end_object();
  return std::move(w).text();
}

std::string serialize_microphone_status(const MicrophoneStatus& m) {
  JsonWriter w;
  w.begin_object()
      .key("volumePercent")
      .unsigned_integer(m.volume_percent)
      .key("muted")
      .boolean(m.muted)
      .end_object();
  return std::move(w).text();
}

// Builds the text by hand, since the pixel data dominates it. One pixel of 0, 128, 255, 255 gives
// {"width":1,"height":1,"rgba":[0,128,255,255]}.
std::string serialize_preview_image(const PreviewImage& p) {
  std::string out = "{\"width\":" + std::to_string(p.width) +
                    ",\"height\":" + std::to_string(p.height) + ",\"rgba\":[";
  // Each byte needs at most three digits and a comma, and the closing needs two characters, so the
  // loop does not have to reallocate.
  out.reserve(out.size() + p.rgba.size() * 4 + 2);
  bool first = true;
  for (uint8_t byte : p.rgba) {
    if (!first) out += ',';
    first = false;
    char digits[4];
    // The largest value, 255, takes three digits, so the conversion always fits. to_chars adds no
    // terminator, hence the append up to end.
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(byte)).ptr;
    out.append(digits, end);
  }
  out += "]}";
  return out;
}

std::string serialize_capture_probe(const CaptureProbe& p) {
  JsonWriter w;
  w.begin_object()
      .key("sourceId")
      .string(p.source_id)
      .key("framesReceived")
      .unsigned_integer(p.frames_received)
      .key("width")
      .unsigned_integer(p.width)
      .key("height")
      .unsigned_integer(p.height)
      .key("durationMs")
      .unsigned_integer(p.duration_ms)
      .key("pixelFormat")
      .string(p.pixel_format)
      .key("texturesRead")
      .unsigned_integer(p.textures_read)
      .key("bytesRead")
      .unsigned_integer(p.bytes_read)
      .key("checksum")
      .unsigned_integer(p.checksum)
      .end_object();
  return std::move(w).text();
}

std::string serialize_ping_reply(const PingReply& p) {
  JsonWriter w;
  w.begin_object()
      .key("name")
      .string(p.name)
      .key("version")
      .string(p.version)
      .key("phase")
      .string(p.phase)
      .key("session")
      .string(p.session)
      .key("privacyPanels")
      .begin_array();
  // The chain is broken here to loop over the panels; the array and the object are still open and
  // are closed just below.
  for (const auto& panel : p.privacy_panels) w.string(panel);
  w.end_array().end_object();
  return std::move(w).text();
}

std::string serialize_webcam_overlay_status(const WebcamOverlayStatus& s) {
  JsonWriter w;
  w.begin_object()
      .key("created")
      .boolean(s.created)
      .key("label")
      .string(s.label)
      .key("alwaysOnTop")
      .boolean(s.always_on_top)
      .end_object();
  return std::move(w).text();
}

std::string serialize_video_save_settings(const VideoSaveSettings& s) {
  JsonWriter w;
  w.begin_object().key("defaultFolder").string(s.default_folder).end_object();
  return std::move(w).text();
}

// Uses the same keys and nesting that deserialize_capture_crop reads.
std::string serialize_capture_crop(const CaptureCrop& c) {
  JsonWriter w;
  w.begin_object()
      .key("x")
      .floating(c.x)
      .key("y")
      .floating(c.y)
      .key("width")
      .floating(c.width)
      .key("height")
      .floating(c.height);
  // Left out when no window size is known, which the reader treats the same as null.
  if (c.window) {
    w.key("window")
        .begin_object()
        .key("width")
        .signed_integer(c.window->width)
        .key("height")
        .signed_integer(c.window->height)
        .end_object();
  }
  w.end_object();
  return std::move(w).text();
}

std::string serialize_string_list(const std::vector<std::string>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  return std::move(w).text();
}

}  // namespace trelvanix::lib
