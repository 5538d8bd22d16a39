/*
 * Packs bytes into one brotli stream in a single call, for tests that need compressed input.
 */
#pragma once

#include <brotli/encode.h>

#include <string>
#include <string_view>

namespace trelvanix::test {

inline std::string brotli(std::string_view bytes, int quality = 5) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size == 0 ? bytes.size() + 64 : size, '\0');
  // Goes in as the room available and comes back as the bytes written.
  size = out.size();
  BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace trelvanix::test
