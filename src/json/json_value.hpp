#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelvanix::json {

// A parsed JSON value. Numbers keep the form their text had (unsigned, negative
// integer, or double); objects keep their members sorted by key bytes, repeated
// keys included, so readers can tell a duplicate field.
class JsonValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;  // sorted by key, stable for repeated keys

  enum class Kind { kNull, kBool, kUnsigned, kSigned, kDouble, kString, kArray, kObject };

  JsonValue() : data_(Null{}) {}
  JsonValue(std::nullptr_t) : data_(Null{}) {}
  JsonValue(bool b) : data_(b) {}
  JsonValue(uint64_t u) : data_(u) {}
  JsonValue(int64_t i);  // non-negative values are kept as unsigned
  JsonValue(int i) : JsonValue(static_cast<int64_t>(i)) {}
  JsonValue(double d) : data_(d) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(Array a) : data_(std::move(a)) {}
  static JsonValue object(Object members);  // sorts the members

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const {
    return kind() == Kind::kUnsigned || kind() == Kind::kSigned || kind() == Kind::kDouble;
  }

  bool as_bool() const { return std::get<bool>(data_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(data_); }
  int64_t as_signed() const { return std::get<int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  // Any number converted to the nearest double.
  double number_as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }

  // The member under a key (the last one when the key repeats), or null.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<Null, bool, uint64_t, int64_t, double, std::string, Array, Object> data_;
};

// Arrays and objects nested deeper than this are refused by the parser; the
// pages send a handful of levels.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON text (UTF-8, nothing but white space around the value).
std::expected<JsonValue, std::string> parse_json(std::string_view text);

}  // namespace trelvanix::json
