/*
 * Unpacks a complete brotli stream held in memory by running the streaming decoder in a loop and
 * doubling the output buffer whenever it fills.
 */
#include "app_config/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace trelvanix::app_config {

std::optional<std::vector<uint8_t>> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // The minimum of 64 keeps the size above zero for empty input; doubling zero would never make
  // room.
  std::vector<uint8_t> out(compressed.size() < 64 ? 64 : compressed.size());
  size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t written = 0;
  for (;;) {
    // Worked out afresh each round because resize may move the buffer. The input pointer and count
    // carry over, as the decoder advances them itself.
    size_t available_out = out.size() - written;
    uint8_t* next_out = out.data() + written;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    written = static_cast<size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the stream's end
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace trelvanix::app_config
