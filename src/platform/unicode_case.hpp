#pragma once

#include <string>
#include <string_view>

namespace trelvanix::platform {

// ICU's lower case of the root locale: the full mapping (one unit may become
// several) and the final sigma, the same on every machine whatever its locale.
// An unpaired surrogate is kept as it is.
std::u16string lower_case(std::u16string_view text);

}  // namespace trelvanix::platform
