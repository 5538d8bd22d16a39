/*
 * Turns a chosen source into what a running capture needs: the runtime is started, capture support
 * is checked, the source id becomes a handle and then a capture item, and the device is built with
 * its wrapper. Steps hand back their object or a text fit for the user, with platform errors
 * passing through capture_error. The support check and the two item calls run under
 * retry_transient and may sleep on the backend's clock, while device creation is tried once.
 */
#include "graphics_capture/capture_items.hpp"

#include <charconv>

namespace trelvanix::graphics_capture {

namespace {

constexpr std::string_view kMonitorPrefix = "monitor:";
constexpr std::string_view kWindowPrefix = "window:";
constexpr uint32_t kPointerCode = 0x80004003;  // E_POINTER

// Empty text counts as not being digits. That rejects a bare "monitor:" or a lone sign, and it
// lets parse_source_handle call number.front() afterwards without a length test.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

CaptureBackend CaptureBackend::system() {
  return CaptureBackend{pc::system_capture_platform(), CaptureClock::system()};
}

std::string capture_error(const platform::PlatformError& error) {
  return std::string(kCaptureRefusedPrefix) + error.text();
}

platform::PlatformError missing_object_error() {
  return platform::PlatformError{kPointerCode, "Ponteiro inválido"};
}

std::string hstring_to_string(std::u16string text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate counts only when a low one follows, and both units are then consumed. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. A high
    // surrogate at the end of the text fails the bounds test and falls to the next branch.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

Outcome<WindowsRuntimeScope> init_windows_runtime(pc::CapturePlatform& platform) {
  auto started = platform.ro_initialize();
  if (!started) return std::unexpected(capture_error(started.error()));
  // The scope is made only after a successful start, so a failed one is never paired with
  // ro_uninitialize. Moving it into the result empties the temporary, which leaves one owner of
  // the shutdown.
  return WindowsRuntimeScope(platform);
}

Outcome<void> ensure_capture_supported(CaptureBackend& backend) {
  auto supported =
      retry_transient(backend.clock, [&] { return backend.platform.is_capture_supported(); });
  if (!supported) return std::unexpected(capture_error(supported.error()));
  // A call that failed was reported above with its error code; here the call worked and the answer
  // was no, which gets its own text.
  if (!*supported) {
    return std::unexpected(
        "A captura de tela do sistema não está disponível neste computador. Atualize o sistema "
        "para uma versão que a ofereça.");
  }
  return {};
}

Outcome<int64_t> parse_source_handle(SourceKind kind, std::string_view source_id) {
  std::string_view prefix;
  switch (kind) {
    case SourceKind::kMonitor:
      prefix = kMonitorPrefix;
      break;
    case SourceKind::kWindow:
      prefix = kWindowPrefix;
      break;
    default:
      return std::unexpected("O tipo de fonte não possui um identificador do sistema.");
  }
  if (!source_id.starts_with(prefix)) {
    return std::unexpected("O identificador da fonte não corresponde ao tipo selecionado.");
  }
  std::string_view number = source_id.substr(prefix.size());
  // An optional single sign, then ASCII digits only.
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::unexpected("O identificador da fonte é inválido.");
  // from_chars accepts a leading minus but not a plus, so the plus is dropped here: "window:+42"
  // gives 42 and "window:-42" gives -42. Two signs never get this far, because only one was
  // stripped before the digit check.
  if (number.front() == '+') number.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The characters are known to be good by now, so this catches a number that does not fit in 64
  // signed bits.
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::unexpected("O identificador da fonte é inválido.");
  }
  if (value == 0) return std::unexpected("O identificador da fonte está vazio.");
  return value;
}

Outcome<std::shared_ptr<pc::GraphicsCaptureItem>> resolve_capture_item(CaptureBackend& backend,
                                                                       SourceKind kind,
                                                                       std::string_view source_id) {
  // The id is parsed before any platform call, so a malformed one is refused without retries or
  // sleeps.
  auto handle = parse_source_handle(kind, source_id);
  if (!handle) return std::unexpected(handle.error());
  auto interop =
      retry_transient(backend.clock, [&] { return backend.platform.capture_item_interop(); });
  if (!interop) return std::unexpected(capture_error(interop.error()));
  if (!*interop) return std::unexpected(capture_error(missing_object_error()));
  auto item = retry_transient(
      backend.clock, [&]() -> platform::PlatformResult<std::shared_ptr<pc::GraphicsCaptureItem>> {
        auto made = kind == SourceKind::kWindow ? (*interop)->create_for_window(*handle)
                                                : (*interop)->create_for_monitor(*handle);
        // A success without an object becomes an error inside the attempt, so the result below
        // needs only one test. Its code is not the transient one, so it ends the retries at once.
        if (made && !*made) return std::unexpected(missing_object_error());
        return made;
      });
  if (!item) return std::unexpected(capture_error(item.error()));
  return std::move(*item);
}

Outcome<CaptureDevice> create_capture_device(pc::CapturePlatform& platform) {
  static constexpr uint32_t kFeatureLevels[] = {pc::kFeatureLevel11_0};
  pc::DeviceCreationParams params;
  params.driver_type = pc::DriverType::kHardware;
  params.flags = pc::kCreateDeviceBgraSupport;
  params.feature_levels = kFeatureLevels;
  params.sdk_version = pc::kSdkVersion;
  auto device = platform.create_d3d11_device(params);
  if (!device) return std::unexpected(capture_error(device.error()));
  if (!*device) return std::unexpected("O sistema não retornou um dispositivo gráfico.");

  auto dxgi = (*device)->query_dxgi_device();
  if (!dxgi) return std::unexpected(capture_error(dxgi.error()));
  if (!*dxgi) return std::unexpected(capture_error(missing_object_error()));
  auto context = (*device)->immediate_context();
  // immediate_context hands back a bare pointer with no error of its own, so null is the only sign
  // of failure and is given the missing-object text.
  if (!context) return std::unexpected(capture_error(missing_object_error()));
  auto winrt_device = platform.create_direct3d_device(**dxgi);
  if (!winrt_device) return std::unexpected(capture_error(winrt_device.error()));
  if (!*winrt_device) return std::unexpected(capture_error(missing_object_error()));
  return CaptureDevice{std::move(*winrt_device), std::move(*device), std::move(context)};
}

}  // namespace trelvanix::graphics_capture
