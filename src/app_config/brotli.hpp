#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace trelvanix::app_config {

// Unpacks one raw brotli stream (RFC 7932). Nothing when the stream is not
// valid or ends early. The buffer starts at the stored size and grows.
std::optional<std::vector<uint8_t>> brotli_decompress(std::string_view compressed);

}  // namespace trelvanix::app_config
