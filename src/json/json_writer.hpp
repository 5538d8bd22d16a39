#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace trelvanix::json {

// Compact JSON text, appended piece by piece; the records' writers use it so
// every answer has the same number, string and double forms.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& unsigned_integer(uint64_t u);
  JsonWriter& signed_integer(int64_t i);
  JsonWriter& floating(double d);
  JsonWriter& string(std::string_view s);
  JsonWriter& optional_string(const std::optional<std::string>& s);
  // An already written JSON text as the next value.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string: only '"', '\\' and control characters escaped;
// bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Shortest round-trip digits; plain from 1e-5 up to below 1e16, else scientific;
// NaN and the infinities as null.
std::string format_json_double(double d);

// Writes a parsed value back in the compact form.
std::string write_json(const JsonValue& value);

}  // namespace trelvanix::json
