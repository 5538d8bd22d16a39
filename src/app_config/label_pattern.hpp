#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace trelvanix::app_config {

// A wildcard pattern over a whole label, case-sensitive: '*' any run, '?' one
// character, "[abc]", "[a-z]" and "[!abc]" one character of (or not of) a set.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace trelvanix::app_config
