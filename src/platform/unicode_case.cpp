#include "platform/unicode_case.hpp"

#include <unicode/ustring.h>

#include <climits>

namespace trelvanix::platform {

std::u16string lower_case(std::u16string_view text) {
  if (text.size() > INT32_MAX / 3) return std::u16string(text);
  const auto length = static_cast<int32_t>(text.size());
  // Lower case seldom grows a text; a longer one is measured and asked again.
  std::u16string out(text.size(), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(written), u'\0');
      continue;
    }
    // Only a lack of memory fails here; the text as it came still sorts.
    if (U_FAILURE(status)) return std::u16string(text);
    out.resize(static_cast<size_t>(written));
    return out;
  }
  return std::u16string(text);
}

}  // namespace trelvanix::platform
