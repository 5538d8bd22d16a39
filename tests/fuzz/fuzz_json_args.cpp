// Feeds arbitrary bytes through the JSON parser, every record reader and the
// argument reader; checks that a parsed value writes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "lib/command_args.hpp"
#include "lib/json_records.hpp"

using namespace trelvanix::json;
using namespace trelvanix::lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating zero and may hold zeros inside, so its length must travel with
  // it.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  // Rejecting malformed text is a correct outcome; only accepted values go on.
  if (!value) return 0;

  auto again = parse_json(write_json(*value));
  // Text the writer produced must parse again and compare equal; the abort is what the fuzzer
  // reports as a finding.
  if (!again || !(*again == *value)) std::abort();

  (void)deserialize_capture_crop(*value);
  (void)deserialize_annotation_stroke(*value);
  (void)deserialize_annotation_point(*value);
  (void)deserialize_source_kind(*value);
  (void)describe_json_value(*value);

  std::variant<JsonValue, trelvanix::platform::shell::BytesPayload> args = *value;
  CommandArgs reader("start_recording", args);
  // Each key is read as every type, so absent and mistyped arguments are exercised too; the
  // answers are dropped, since only a crash counts.
  for (const char* key :
       {"sourceKind", "sourceId", "crop", "stroke", "enabled", "volumePercent", "deviceId"}) {
    (void)reader.text(key);
    (void)reader.optional_text(key);
    (void)reader.boolean(key);
    (void)reader.byte(key);
    (void)reader.source_kind(key);
    (void)reader.crop(key);
    (void)reader.optional_crop(key);
    (void)reader.stroke(key);
  }
  return 0;
}
