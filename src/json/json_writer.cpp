/*
 * Writes compact JSON into one string without a tree or a stack of levels. A single flag says
 * whether the next key or value needs a comma: separate sets it, an opening bracket or a colon
 * clears it, and a closing bracket sets it again. Nesting is not checked, so callers must pair
 * begin with end and put a key before each object value. write_json walks a JsonValue through the
 * same calls.
 */
#include "json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace trelvanix::json {

// For {"a":1,"b":2} the brace clears the flag, a gets no comma, its colon clears the flag again, 1
// sets it, and b gets the comma.
void JsonWriter::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // An empty object left the flag clear, yet the object itself counts as a value for what follows,
  // as in [{},1].
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::unsigned_integer(uint64_t u) {
  separate();
  out_ += std::to_string(u);
  return *this;
}
JsonWriter& JsonWriter::signed_integer(int64_t i) {
  separate();
  out_ += std::to_string(i);
  return *this;
}
JsonWriter& JsonWriter::floating(double d) {
  separate();
  out_ += format_json_double(d);
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  return *this;
}
JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  // Appended unchecked, so json must be exactly one complete value.
  out_ += json;
  return *this;
}

void append_json_string(std::string& out, std::string_view s) {
  // Every answer is valid UTF-8, whatever bytes an error text carries.
  if (!platform::is_valid_utf8(s)) {
    // The recursion relies on lossy_utf8 returning text that passes the check.
    append_json_string(out, platform::lossy_utf8(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // As a signed char, a byte of 0x80 or more would be negative and pass the test for control
    // characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_json_double(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero is handled first because it lies below 1e-5 and would otherwise come out as 0e+0.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits in scientific form: d[.ddd]e±XX
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer is large
  // enough.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  double magnitude = std::fabs(d);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent < 0) {
      out += "0.";
      // 0.00012 has digits 12 and exponent -4, so three zeros go in after the point.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // 1234.5 has digits 12345 and exponent 3, so four digits precede the point; 100 has the
      // single digit 1 and gets two zeros and .0, which keeps it a double when parsed again.
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  // Going through an integer drops the padding of to_chars: 1e-07 becomes 1e-7.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

namespace {
void write_value(JsonWriter& w, const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind()) {
    case K::kNull:
      w.null();
      break;
    case K::kBool:
      w.boolean(v.as_bool());
      break;
    case K::kUnsigned:
      w.unsigned_integer(v.as_unsigned());
      break;
    case K::kSigned:
      w.signed_integer(v.as_signed());
      break;
    case K::kDouble:
      w.floating(v.as_double());
      break;
    case K::kString:
      w.string(v.as_string());
      break;
    case K::kArray:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      break;
    case K::kObject:
      w.begin_object();
      // Members come out in sorted key order, not in that of the parsed text, and repeated keys
      // are all written.
      for (const auto& [k, m] : v.as_object()) {
        w.key(k);
        write_value(w, m);
      }
      w.end_object();
      break;
  }
}
}  // namespace

std::string write_json(const JsonValue& value) {
  JsonWriter w;
  write_value(w, value);
  return std::move(w).text();
}

}  // namespace trelvanix::json
