#pragma once

#include <cstdint>
#include <span>

namespace trelvanix::windows_sources {

// Code points start, start + stride, ... up to end map to themselves plus delta.
struct LowerCaseRun {
  char32_t start;
  char32_t end;
  int32_t stride;
  int32_t delta;
};

// A code point whose lower case is several (unused slots are 0).
struct LowerCaseExpansion {
  char32_t code;
  char32_t lower[3];
};

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// All sorted by code point.
extern const std::span<const LowerCaseRun> kLowerCaseRuns;
extern const std::span<const LowerCaseExpansion> kLowerCaseExpansions;
extern const std::span<const CodePointRange> kCasedRanges;
extern const std::span<const CodePointRange> kCaseIgnorableRanges;

}  // namespace trelvanix::windows_sources
