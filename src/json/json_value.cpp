/*
 * Builds a JsonValue tree straight from the events of nlohmann's SAX parser. Each open array or
 * object is a frame on a stack; a finished value goes into the top frame, or becomes the result
 * once the stack is empty, and a closing bracket pops its frame and passes the container on the
 * same way. Objects are sorted when they close, and lookup by key depends on that order.
 */
#include "json/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace trelvanix::json {

// Gives each integer one form, so JsonValue(5) equals a parsed 5 and kSigned means a negative
// number; equality compares the variant's alternative before its value.
JsonValue::JsonValue(int64_t i) {
  if (i >= 0) {
    data_ = static_cast<uint64_t>(i);
  } else {
    data_ = i;
  }
}

JsonValue JsonValue::object(Object members) {
  // The sort is stable so that repeated keys stay in text order and find can return the last:
  // {"a":1,"a":2} gives 2.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  JsonValue v;
  v.data_ = std::move(members);
  return v;
}

double JsonValue::number_as_double() const {
  switch (kind()) {
    case Kind::kUnsigned:
      return static_cast<double>(as_unsigned());
    case Kind::kSigned:
      return static_cast<double>(as_signed());
    default:
      // A value that is not a number also lands here, and std::get throws std::bad_variant_access.
      return as_double();
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto& members = as_object();
  // upper_bound stops just past the last equal key: with a, b, b, c and key b it stops at c, and
  // one step back is the second b. For a missing bb the step back reaches b, which differs, so the
  // answer is null.
  auto it = std::upper_bound(members.begin(), members.end(), key,
                             [](std::string_view k, const Member& m) { return k < m.first; });
  if (it == members.begin()) return nullptr;
  --it;
  return it->first == key ? &it->second : nullptr;
}

namespace {

// Builds JsonValue directly from nlohmann's SAX events, keeping repeated keys.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JsonValue()); }
  bool boolean(bool b) override { return put(JsonValue(b)); }
  bool number_integer(number_integer_t i) override { return put(JsonValue(int64_t{i})); }
  bool number_unsigned(number_unsigned_t u) override { return put(JsonValue(uint64_t{u})); }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) {
      error_ = "number out of range";
      return false;
    }
    return put(JsonValue(d));
  }
  bool string(string_t& s) override { return put(JsonValue(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    // The frame leaves the stack before put, which must find the parent on top.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return put(JsonValue::object(std::move(frame.members)));
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return put(JsonValue(std::move(frame.elements)));
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  JsonValue result;
  std::string error_;

 private:
  struct Frame {
    bool is_object;
    std::string pending_key;
    JsonValue::Object members;
    JsonValue::Array elements;
  };

  // Copying, destroying and writing a value recurse once per level, so the
  // depth of untrusted text is bounded here.
  bool open(bool is_object) {
    // Checked before the push, so 128 open containers pass and the 129th is refused.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nesting too deep (more than " + std::to_string(kMaxJsonDepth) + " levels)";
      return false;
    }
    stack_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }

  bool put(JsonValue v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().is_object) {
      stack_.back().members.emplace_back(std::move(stack_.back().pending_key), std::move(v));
    } else {
      stack_.back().elements.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  Builder builder;
  // The last argument is strict mode, which refuses text after the value, as in 1 2.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  }
  return std::move(builder.result);
}

}  // namespace trelvanix::json
