#pragma once

#include <expected>
#include <string>

namespace trelvanix {

// A value, or the one text that says why there is none: a pt-BR message in the
// engine and the commands, the English reason inside an argument refusal.
template <class T>
using Outcome = std::expected<T, std::string>;

}  // namespace trelvanix
