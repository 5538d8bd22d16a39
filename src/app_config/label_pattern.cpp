/*
 * Compiles and matches glob patterns for labels, with '*', '?' and bracket sets. compile only
 * checks that each set is closed and keeps the text; matches then interprets that text directly on
 * every call. The two walk sets by the same rules, so matching can count on finding each closing
 * ']'.
 */
#include "app_config/label_pattern.hpp"

namespace trelvanix::app_config {

namespace {

// Matches the set starting at pattern[p] ('[') against c; sets p past the ']'.
bool set_matches(std::string_view pattern, size_t& p, char c) {
  ++p;
  bool negate = p < pattern.size() && pattern[p] == '!';
  if (negate) ++p;
  bool found = false;
  bool first = true;
  // The first member is taken even if it is ']', so "[]a]" matches ']' or 'a'.
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    char hi = lo;
    // A '-' right before the closing ']' is a plain member: "[a-]" matches 'a' or '-'.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      hi = pattern[p + 2];
      p += 2;
    }
    if (c >= lo && c <= hi) found = true;
    ++p;
  }
  ++p;  // the closing ']'
  return found != negate;
}

bool match_from(std::string_view pattern, size_t p, std::string_view label, size_t l) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      // Tries each length for the star, shortest first. For "web*lay" on "webcam-overlay", k runs
      // from 3 to 11, where "lay" fits.
      for (size_t k = l; k <= label.size(); ++k) {
        if (match_from(pattern, p, label, k)) return true;
      }
      return false;
    }
    if (l == label.size()) return false;
    if (pc == '?') {
      ++p;
    } else if (pc == '[') {
      // set_matches has already moved p past the set, so only the label position still advances.
      if (!set_matches(pattern, p, label[l])) return false;
    } else {
      if (pc != label[l]) return false;
      ++p;
    }
    ++l;
  }
  // The whole label must be used up: "main" does not match "main2".
  return l == label.size();
}

}  // namespace

// "[!]" is an error, because the ']' after '!' counts as a member and nothing closes the set.
std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '!') ++j;
    if (j < text.size() && text[j] == ']') ++j;  // a leading ']' is a member
    while (j < text.size() && text[j] != ']') ++j;
    if (j >= text.size()) {
      return std::unexpected("invalid range pattern at " + std::to_string(i) + " in `" +
                             std::string(text) + "`");
    }
    // Resumes after the set, so a '[' inside it, as in "[[]", does not open another.
    i = j;
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const {
  return match_from(text_, 0, label, 0);
}

}  // namespace trelvanix::app_config
