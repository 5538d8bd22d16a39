#include "windows_sources/lower_case.hpp"

#include <algorithm>
#include <vector>

#include "windows_sources/lower_case_table.hpp"
#include "windows_sources/unicode_text.hpp"

namespace trelvanix::windows_sources {

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

bool in_ranges(std::span<const CodePointRange> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(kCasedRanges, cp);
}
bool is_case_ignorable(char32_t cp) {
  return in_ranges(kCaseIgnorableRanges, cp);
}

char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(kLowerCaseRuns.begin(), kLowerCaseRuns.end(), cp,
                             [](char32_t c, const LowerCaseRun& r) { return c < r.start; });
  if (it == kLowerCaseRuns.begin()) return cp;
  const LowerCaseRun& run = *std::prev(it);
  if (cp > run.end || (cp - run.start) % static_cast<char32_t>(run.stride) != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + run.delta);
}

const LowerCaseExpansion* expansion(char32_t cp) {
  auto it = std::lower_bound(kLowerCaseExpansions.begin(), kLowerCaseExpansions.end(), cp,
                             [](const LowerCaseExpansion& e, char32_t c) { return e.code < c; });
  return it != kLowerCaseExpansions.end() && it->code == cp ? &*it : nullptr;
}

// Final when a cased letter comes before it and none after it, case-ignorable
// letters (apostrophes, combining marks...) skipped on both sides.
bool ends_word(const std::vector<char32_t>& cps, size_t at) {
  size_t i = at;
  while (i > 0 && is_case_ignorable(cps[i - 1])) --i;
  if (i == 0 || !is_cased(cps[i - 1])) return false;
  size_t j = at + 1;
  while (j < cps.size() && is_case_ignorable(cps[j])) ++j;
  return j == cps.size() || !is_cased(cps[j]);
}

}  // namespace

std::string to_lower_case(std::string_view text) {
  std::vector<char32_t> cps = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == kCapitalSigma) {
      append_utf8(out, ends_word(cps, i) ? kFinalSigma : kSmallSigma);
    } else if (const LowerCaseExpansion* e = expansion(cp)) {
      for (char32_t lower : e->lower) {
        if (lower != 0) append_utf8(out, lower);
      }
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace trelvanix::windows_sources
