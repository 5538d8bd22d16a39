/*
 * Pins down the JSON layer and the records built on it, in both directions. Incoming text goes
 * through parse_json to a JsonValue and then to a deserialize function, which gives a record or a
 * reason; outgoing records go straight to compact text. Reasons and output are compared character
 * by character, so wording, key order and number format are all part of the contract. Most tests
 * are tables of input and expected text run through the two helpers at the top.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "lib/json_records.hpp"

namespace trelvanix::lib {
namespace {

using json::append_json_string;
using json::format_json_double;
using json::JsonValue;
using json::JsonWriter;
using json::kMaxJsonDepth;
using json::parse_json;
using json::write_json;

// For text that must be valid. A failure is recorded without stopping the test, and a default
// value is returned so the caller can go on; texts meant to be refused go to parse_json directly.
JsonValue parse(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : JsonValue();
}

// The reader's reason, or "ok" when the value reads.
template <class Reader>
std::string reason(Reader reader, const std::string& json) {
  // The value itself is dropped, so one table can mix accepted and refused inputs for readers with
  // different result types.
  auto r = reader(parse(json));
  return r ? "ok" : r.error();
}

// Members are sorted by key, and repeats stay in their order of arrival: b, a, c, a becomes a(-2),
// a(max), b, c.
TEST(JsonValue, KeepsNumberFormsAndSortsKeysKeepingRepeats) {
  ASSERT_FALSE(parse_json(R"({"d":1e400})").has_value());  // not a finite number
  auto v = parse(R"({"b":1,"a":-2,"c":2.5,"a":18446744073709551615})");
  const auto& members = v.as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second.kind(), JsonValue::Kind::kSigned);
  EXPECT_EQ(members[1].first, "a");
  // The largest unsigned 64-bit value must survive exactly; passing through a double would round
  // it.
  EXPECT_EQ(members[1].second.as_unsigned(), 18446744073709551615ull);
  // This is "b":1. A non-negative integer is stored as unsigned, and the signed kind appears for
  // the negative one above.
  EXPECT_EQ(members[2].second.kind(), JsonValue::Kind::kUnsigned);
  EXPECT_EQ(members[3].second.kind(), JsonValue::Kind::kDouble);
  // Lookup takes the last of repeated keys.
  EXPECT_EQ(v.find("a")->as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(v.find("zz"), nullptr);
  // Integers beyond 64 bits become doubles.
  EXPECT_EQ(parse("18446744073709551616").kind(), JsonValue::Kind::kDouble);
  EXPECT_FALSE(parse_json("[1,]").has_value());
  // A lone 0xff byte is not valid UTF-8, so the reader refuses it even inside a string.
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());
  EXPECT_FALSE(parse_json("1 2").has_value());
}

TEST(JsonValue, NestingIsBoundedWhateverTheShape) {
  // Repeats the opening piece depth times and then the closing piece as often; an empty closing
  // piece gives text that never ends.
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // At the limit the value reads and writes back unchanged.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":[", "]}"}}) {
    // The object form opens two levels per piece, an object and an array, so half as many pieces
    // reach the same depth.
    std::string deepest = nested(kMaxJsonDepth / (open[0] == '{' ? 2 : 1), open, close);
    auto v = parse_json(deepest);
    ASSERT_TRUE(v.has_value()) << v.error();
    // The explicit copy makes copying at the full depth part of the check, as well as writing.
    EXPECT_EQ(write_json(JsonValue(*v)), deepest);
  }
  // One level more, and a depth that would overflow the stack when copied,
  // are refused like any malformed text.
  for (size_t depth : {kMaxJsonDepth + 1, size_t{150000}, size_t{2000000}}) {
    // The two enclosing objects add levels of their own, while the unclosed text further down has
    // exactly the given depth.
    auto v = parse_json("{\"id\":1,\"args\":{\"a\":" + nested(depth, "[", "]") + "}}");
    ASSERT_FALSE(v.has_value()) << depth;
    // Checking the reason shows that the depth caused the refusal, not some other syntax error in
    // the built text.
    EXPECT_NE(v.error().find("nesting too deep"), std::string::npos) << v.error();
    EXPECT_FALSE(parse_json(nested(depth, "[", "")).has_value()) << depth;  // never closed
  }
}

TEST(CaptureCropReader, ReadsObjectsAndArraysAndRefusesWithTheRightReason) {
  auto full = deserialize_capture_crop(parse(R"({"x":0,"y":0,"width":1,"height":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (CaptureCrop{0.0, 0.0, 1.0, 1.0}));
  // The array form is positional: x, y, width, height.
  EXPECT_EQ(*deserialize_capture_crop(parse("[0,0,1,1]")), (CaptureCrop{0, 0, 1, 1}));
  // Keys may come in any order, and the reader does not limit the range: -1 and 2.5 pass as they
  // are.
  EXPECT_EQ(*deserialize_capture_crop(parse(R"({"height":0.5,"x":-1,"y":2.5,"width":0.25})")),
            (CaptureCrop{-1, 2.5, 0.25, 0.5}));

  // Unknown keys are ignored, and the first missing field in x, y, width, height order is named.
  // Array elements are read before the length is judged, so [0,"a",1] fails on the string and not
  // on its length of 3. Object members are visited in sorted order, so the bad "x" is reported
  // although the bad "y" comes first in the text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":0,"y":0,"width":1,"height":1,"extra":{"whatever":[1]}})", "ok"},
      {R"({"x":0,"y":0,"width":1})", "missing field `height`"},
      {R"({"y":0})", "missing field `x`"},
      {"[0,0,1]", "invalid length 3, expected struct CaptureCrop with 4 elements"},
      {"[0,0,1,1,1]", "invalid length 5, expected fewer elements in array"},
      {"[0,\"a\",1]", "invalid type: string \"a\", expected f64"},
      {R"({"y":true,"x":"a","width":1,"height":1})", "invalid type: string \"a\", expected f64"},
      {R"({"x":1,"x":2,"y":0,"width":1,"height":1})", "duplicate field `x`"},
      {"5", "invalid type: integer `5`, expected struct CaptureCrop"},
      {"null", "invalid type: null, expected struct CaptureCrop"},
      {"\"crop\"", "invalid type: string \"crop\", expected struct CaptureCrop"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(reason(deserialize_capture_crop, json), expected) << json;
  }
}

// The window size a crop was measured on comes along when given, and goes
// out again as it came.
TEST(CaptureCropReader, TheWindowSizeOfTheCrop) {
  auto keyed = deserialize_capture_crop(
      parse(R"({"x":0.25,"y":0,"width":0.5,"height":1,"window":{"width":1040,"height":900}})"));
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(*keyed, (CaptureCrop{0.25, 0, 0.5, 1, CropWindowSize{1040, 900}}));
  // The written form must read back to an equal crop, window size included.
  auto again = deserialize_capture_crop(parse(serialize_capture_crop(*keyed)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *keyed);
  // A null window counts as no window and is not a type error.
  EXPECT_FALSE(
      deserialize_capture_crop(parse(R"({"x":0,"y":0,"width":1,"height":1,"window":null})"))
          ->window);
  // Zero sides are accepted and stay distinct from an absent window.
  EXPECT_EQ(*deserialize_capture_crop(
                 parse(R"({"x":0,"y":0,"width":1,"height":1,"window":{"width":0,"height":0}})"))
                 ->window,
            (CropWindowSize{0, 0}));

  // Reasons from the nested object come through without a prefix: the missing `height` is the
  // window's, since the crop has its own. A side is first read as a number and then checked for
  // range, so a string gives the f64 text and -1 gives the range text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":0,"y":0,"width":1,"height":1,"window":{"width":10}})", "missing field `height`"},
      {R"({"x":0,"y":0,"width":1,"height":1,"window":{"width":-1,"height":5}})",
       "invalid value: integer `-1`, expected a window side of 0 to 1000000 pixels"},
      {R"({"x":0,"y":0,"width":1,"height":1,"window":{"width":"a","height":5}})",
       "invalid type: string \"a\", expected f64"},
      {R"({"x":0,"y":0,"width":1,"height":1,"window":7})",
       "invalid type: integer `7`, expected struct CropWindowSize"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(reason(deserialize_capture_crop, json), expected) << json;
  }
}

TEST(AnnotationStrokeReader, BytesPointsAndForms) {
  // Both point forms may be mixed in one list, and the second point has its keys swapped to show
  // that names decide, not positions.
  auto stroke = deserialize_annotation_stroke(parse(
      R"({"points":[[0.1,0.2],{"y":0.4,"x":0.3}],"red":255,"green":0,"blue":7,"opacity":0.5,"width":0.01})"));
  ASSERT_TRUE(stroke) << stroke.error();
  EXPECT_EQ(stroke->points, (std::vector<AnnotationPoint>{{0.1, 0.2}, {0.3, 0.4}}));
  EXPECT_EQ(stroke->red, 255);
  EXPECT_EQ(stroke->blue, 7);
  EXPECT_EQ(stroke->opacity, 0.5);

  // The fixed remainder of the object, so that the rows using it differ just in points and red.
  const std::string tail = R"(,"green":0,"blue":0,"opacity":1,"width":1})";
  // A colour must be an integer from 0 to 255: 256 and -1 fail on value, while 255.0 fails on type
  // although it is whole. An error inside a point is passed on as the stroke's reason. The array
  // form needs all six elements.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"points":[],"red":0)" + tail, "ok"},
      {R"({"points":[],"red":256)" + tail, "invalid value: integer `256`, expected u8"},
      {R"({"points":[],"red":-1)" + tail, "invalid value: integer `-1`, expected u8"},
      {R"({"points":[],"red":255.0)" + tail, "invalid type: floating point `255.0`, expected u8"},
      {R"({"points":[],"red":"1")" + tail, "invalid type: string \"1\", expected u8"},
      {R"({"points":{},"red":1)" + tail, "invalid type: map, expected a sequence"},
      {R"({"points":[[1]],"red":1)" + tail,
       "invalid length 1, expected struct AnnotationPoint with 2 elements"},
      {R"({"points":[{"x":1}],"red":1)" + tail, "missing field `y`"},
      {"[[],1,2,3,0.5]", "invalid length 5, expected struct AnnotationStroke with 6 elements"},
      {"[[],1,2,3,0.5,0.1]", "ok"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(reason(deserialize_annotation_stroke, json), expected) << json;
  }
}

TEST(SourceKindReader, NamesAndUnitObjects) {
  EXPECT_EQ(*deserialize_source_kind(parse("\"monitor\"")), SourceKind::kMonitor);
  EXPECT_EQ(*deserialize_source_kind(parse("\"presentation\"")), SourceKind::kPresentation);
  // A kind may also be written as an object with one key and a null value.
  EXPECT_EQ(*deserialize_source_kind(parse(R"({"region":null})")), SourceKind::kRegion);
  // Names are case-sensitive. The object form needs exactly one key, so an empty object and one
  // with two known kinds get the same reason, and a value other than null is refused even under a
  // known name.
  const std::pair<const char*, const char*> cases[] = {
      {"\"Monitor\"",
       "unknown variant `Monitor`, expected one of `monitor`, `window`, `region`, `presentation`"},
      {R"({"region":1})", "invalid type: integer `1`, expected null"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"region":null,"window":null})", "invalid value: map, expected map with a single key"},
      {R"({"screen":null})",
       "unknown variant `screen`, expected one of `monitor`, `window`, `region`, `presentation`"},
      {"2", "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(reason(deserialize_source_kind, json), expected) << json;
  }
}

// Plain notation runs from 1e-5 up to but not including 1e16: 0.00001 stays plain while 9.9e-6
// does not, and 9999999999999998.0 stays plain while 1e16 does not. Whole numbers in that range
// keep ".0", so they read back as doubles. Positive exponents carry a plus sign, negative zero
// keeps its sign, and NaN and infinities become null because JSON has no form for them.
TEST(JsonDouble, ShortestFormWithPlainAndScientificRanges) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {100.0, "100.0"},
      {0.00001, "0.00001"},
      {1234.5678, "1234.5678"},
      {-2.5, "-2.5"},
      {0.000001, "1e-6"},
      {9.9e-6, "9.9e-6"},
      {1e-7, "1e-7"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_json_double(value), expected);
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string out;
  static constexpr char kRaw[] = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f é C:\\x";
  // The length leaves out the terminating zero of the array, which would otherwise be written as
  // one more control character.
  append_json_string(out, std::string_view(kRaw, sizeof kRaw - 1));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é C:\\\\x\"");
}

TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A bad byte becomes one replacement character, so the three-byte surrogate gives three, and the
  // quote after it is still escaped. The literals around "b" are split because b is a hex digit
  // and would extend the \xff escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \xc3\xa9", "\"ok \xc3\xa9\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},  // cut sequence
      {"\xed\xa0\x80\"",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\""},  // surrogate, then a quote
  };
  for (auto [raw, written] : cases) {
    std::string out;
    append_json_string(out, raw);
    EXPECT_EQ(out, written);
    // The parser refuses invalid UTF-8, so reading the output back proves that the result is well
    // formed.
    EXPECT_TRUE(parse_json(out).has_value()) << out;
  }
}

TEST(RecordWriters, CompactKeysInOrderAndFullDigits) {
  // Unset optional fields are written as null and not left out.
  EXPECT_EQ(serialize_recording_status({}),
            R"({"phase":"idle","sessionId":null,"outputPath":null,"error":null})");
  EXPECT_EQ(serialize_recording_status({RecordingPhase::kFailed, "1700000000000", "/a", "e"}),
            R"({"phase":"failed","sessionId":"1700000000000","outputPath":"/a","error":"e"})");
  CaptureProbe probe;
  probe.source_id = "monitor:1";
  // The checksum is written with all 20 digits, as an integer and never in exponent form.
  probe.checksum = 18446744073709551615ull;
  probe.frames_received = 3;
  EXPECT_EQ(
      serialize_capture_probe(probe),
      R"({"sourceId":"monitor:1","framesReceived":3,"width":0,"height":0,"durationMs":0,)"
      R"("pixelFormat":"BGRA8","texturesRead":0,"bytesRead":0,"checksum":18446744073709551615})");
  EXPECT_EQ(
      serialize_ping_reply({}),
      R"({"name":"Trelvanix","version":"2.0.0","phase":"native-webcam-overlay","session":"x11",)"
      R"("privacyPanels":[]})");
  EXPECT_EQ(
      serialize_ping_reply({.session = "wayland", .privacy_panels = {"camera", "microphone"}}),
      R"({"name":"Trelvanix","version":"2.0.0","phase":"native-webcam-overlay",)"
      R"("session":"wayland","privacyPanels":["camera","microphone"]})");
  CaptureSourceEntry entry{
      "monitor:-5", SourceKind::kMonitor, "Monitor 2", "960 × 1080", -960, 0, 960, 1080, false};
  // Two entries plus two brackets and one comma, hence the 3 extra characters; there is no
  // whitespace.
  EXPECT_EQ(serialize_capture_source_entries({entry, entry}).size(),
            2 * serialize_capture_source_entry(entry).size() + 3);
  EXPECT_EQ(serialize_capture_source_entry(entry),
            R"({"id":"monitor:-5","kind":"monitor","name":"Monitor 2","detail":"960 × 1080",)"
            R"("x":-960,"y":0,"width":960,"height":1080,"primary":false})");
  EXPECT_EQ(serialize_capture_source_entries({}), "[]");
  // Whole doubles keep ".0", small ones use the exponent form, and the window key is absent when
  // no window size is set.
  EXPECT_EQ(serialize_capture_crop({0.1, 0.000001, 0, 3}),
            R"({"x":0.1,"y":1e-6,"width":0.0,"height":3.0})");
  // Two pixels of four bytes each, written as plain numbers in one flat array.
  EXPECT_EQ(serialize_preview_image({2, 1, {0, 255, 10, 255, 1, 2, 3, 255}}),
            R"({"width":2,"height":1,"rgba":[0,255,10,255,1,2,3,255]})");
  EXPECT_EQ(serialize_microphone_status({33, true}), R"({"volumePercent":33,"muted":true})");
  EXPECT_EQ(serialize_webcam_overlay_status({true}),
            R"({"created":true,"label":"webcam-overlay","alwaysOnTop":true})");
  EXPECT_EQ(serialize_video_save_settings({"C:\\V"}), R"({"defaultFolder":"C:\\V"})");
  EXPECT_EQ(serialize_string_list({"a", "b"}), R"(["a","b"])");
  // The capitalised name is separate from the lower-case phase names used in the status JSON
  // above.
  EXPECT_EQ(capitalised_phase_name(RecordingPhase::kStarting), "Starting");
  // Why a recording ended by itself follows the rest, and only when there is a reason.
  RecordingSummary summary{"/v/a.mp4", 30, 640, 360, 1000};
  EXPECT_EQ(serialize_recording_summary(summary),
            R"({"outputPath":"/v/a.mp4","framesWritten":30,"width":640,"height":360,)"
            R"("durationMs":1000})");
  // Unlike the null fields of the recording status, an unset end reason leaves its key out
  // altogether. The quotes in this text also show that it is escaped.
  summary.end_reason = "A janela \"x\" foi fechada.";
  EXPECT_EQ(serialize_recording_summary(summary),
            R"({"outputPath":"/v/a.mp4","framesWritten":30,"width":640,"height":360,)"
            R"("durationMs":1000,"endReason":"A janela \"x\" foi fechada."})");
}

}  // namespace
}  // namespace trelvanix::lib
