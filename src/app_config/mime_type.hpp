#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trelvanix::app_config {

// The type a served file is sent with, from its bytes and the requested path.
std::string mime_type_for(std::span<const uint8_t> bytes, std::string_view path);

// Recognition by leading bytes; nothing when the content is not recognised.
std::optional<std::string_view> mime_type_from_content(std::span<const uint8_t> bytes);

// The extension rule; every unknown extension gives "text/html".
std::string_view mime_type_from_extension(std::string_view path);

}  // namespace trelvanix::app_config
