#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json_records.hpp"
#include "platform/shell/call.hpp"

namespace trelvanix::lib {

// Reads one command's arguments by key. Every failure is the full refusal text
// "invalid args `{key}` for command `{command}`: {reason}".
class CommandArgs {
 public:
  CommandArgs(std::string_view command,
              const std::variant<json::JsonValue, platform::shell::BytesPayload>& args)
      : command_(command), args_(args) {}

  Outcome<std::string> text(std::string_view key) const;
  Outcome<std::optional<std::string>> optional_text(std::string_view key) const;
  Outcome<bool> boolean(std::string_view key) const;
  Outcome<uint8_t> byte(std::string_view key) const;
  Outcome<SourceKind> source_kind(std::string_view key) const;
  Outcome<CaptureCrop> crop(std::string_view key) const;
  Outcome<std::optional<CaptureCrop>> optional_crop(std::string_view key) const;
  Outcome<AnnotationStroke> stroke(std::string_view key) const;

 private:
  template <class T, class Reader>
  Outcome<T> required(std::string_view key, Reader reader) const;
  template <class T, class Reader>
  Outcome<std::optional<T>> optional(std::string_view key, Reader reader) const;
  // The member under the key, nullptr when missing, or the refusal for a bytes payload.
  Outcome<const json::JsonValue*> member(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  const std::variant<json::JsonValue, platform::shell::BytesPayload>& args_;
};

}  // namespace trelvanix::lib
