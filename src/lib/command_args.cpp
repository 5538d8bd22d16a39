/*
 * Turns a command's arguments into typed values. The public getters pair a reader from
 * json_records with required or optional. Both templates look the key up through member, hand what
 * they find to the reader and wrap a reader's error with refusal, so the caller gets a finished
 * message naming the key and the command. Only a reference to the arguments is kept, so they must
 * outlive this object.
 */
#include "lib/command_args.hpp"

namespace trelvanix::lib {

using json::JsonValue;

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

Outcome<const JsonValue*> CommandArgs::member(std::string_view key) const {
  if (std::holds_alternative<platform::shell::BytesPayload>(args_)) {
    return std::unexpected(refusal(key, "command " + command_ + " expected a value for key " +
                                            std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const auto& object = std::get<JsonValue>(args_);
  // Arguments that are not an object count as having no keys: a required key is then reported
  // missing and an optional one comes back empty.
  if (object.kind() != JsonValue::Kind::kObject) return nullptr;
  return object.find(key);
}

template <class T, class Reader>
Outcome<T> CommandArgs::required(std::string_view key, Reader reader) const {
  auto found = member(key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    return std::unexpected(
        refusal(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  // A null under the key is not a missing key here. It reaches the reader, so text() on a null
  // fails with "invalid type: null, expected a string".
  auto value = reader(**found);
  if (!value) return std::unexpected(refusal(key, value.error()));
  return std::move(*value);
}

template <class T, class Reader>
Outcome<std::optional<T>> CommandArgs::optional(std::string_view key, Reader reader) const {
  auto found = member(key);
  if (!found) return std::unexpected(found.error());
  // Unlike required, a null means the same as a missing key. A value of the wrong type is still
  // refused.
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto value = reader(**found);
  if (!value) return std::unexpected(refusal(key, value.error()));
  return std::optional<T>(std::move(*value));
}

Outcome<std::string> CommandArgs::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}
Outcome<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}
Outcome<bool> CommandArgs::boolean(std::string_view key) const {
  return required<bool>(key, read_boolean);
}
Outcome<uint8_t> CommandArgs::byte(std::string_view key) const {
  return required<uint8_t>(key, read_byte);
}
Outcome<SourceKind> CommandArgs::source_kind(std::string_view key) const {
  return required<SourceKind>(key, deserialize_source_kind);
}
Outcome<CaptureCrop> CommandArgs::crop(std::string_view key) const {
  return required<CaptureCrop>(key, deserialize_capture_crop);
}
Outcome<std::optional<CaptureCrop>> CommandArgs::optional_crop(std::string_view key) const {
  return optional<CaptureCrop>(key, deserialize_capture_crop);
}
Outcome<AnnotationStroke> CommandArgs::stroke(std::string_view key) const {
  return required<AnnotationStroke>(key, deserialize_annotation_stroke);
}

}  // namespace trelvanix::lib
