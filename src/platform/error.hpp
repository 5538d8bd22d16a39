#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace trelvanix::platform {

// Codes of the Windows platform's meaning, so error texts read the same on every back-end.
namespace hresult {
inline constexpr uint32_t kFail = 0x80004005;            // E_FAIL
inline constexpr uint32_t kNotImplemented = 0x80004001;  // E_NOTIMPL
inline constexpr uint32_t kInvalidArg = 0x80070057;      // E_INVALIDARG
inline constexpr uint32_t kAccessDenied = 0x80070005;    // E_ACCESSDENIED
inline constexpr uint32_t kOutOfMemory = 0x8007000E;     // E_OUTOFMEMORY
inline constexpr uint32_t kNotFound = 0x80070490;        // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr uint32_t kFileNotFound = 0x80070002;    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr uint32_t kInvalidWindowHandle = 0x80070578;   // ERROR_INVALID_WINDOW_HANDLE
inline constexpr uint32_t kInvalidMonitorHandle = 0x800705B5;  // a monitor that no longer exists
inline constexpr uint32_t kServiceUnavailable = 0x80070424;    // the transient capture failure
inline constexpr uint32_t kUnexpected = 0x8000FFFF;            // E_UNEXPECTED
inline constexpr uint32_t kDeviceNotFound = 0x80070490;        // no default audio endpoint
}  // namespace hresult

// A failed platform call: a code and the system's own message.
struct PlatformError {
  uint32_t code = hresult::kFail;
  std::string message;

  // "message (0xXXXXXXXX)"
  std::string text() const;
};

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

inline std::unexpected<PlatformError> platform_failure(uint32_t code, std::string message) {
  return std::unexpected(PlatformError{code, std::move(message)});
}

// The system's answer to an argument it cannot use (E_INVALIDARG).
inline std::unexpected<PlatformError> invalid_argument() {
  return platform_failure(hresult::kInvalidArg, "O parâmetro está incorreto.");
}

// "strerror text (os error N)"
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace trelvanix::platform
