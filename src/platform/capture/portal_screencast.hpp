#pragma once

// The desktop's ScreenCast portal (org.freedesktop.portal.ScreenCast) over
// the D-Bus session bus: the route to the screen in a Wayland session. A
// session picks one monitor (in the desktop's own dialog where it shows one)
// and hands over a PipeWire remote with the monitor's stream on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace trelvanix::platform::capture {

// What the portal offers, read from its properties.
struct ScreenCastOffer {
  uint32_t version = 0;
  uint32_t source_types = 0;  // 1 monitor, 2 window, 4 virtual
  uint32_t cursor_modes = 0;  // 1 hidden, 2 embedded, 4 metadata
};

// The portal's properties; a failure whose text says what is missing when no
// portal answers, or one that cannot record a monitor.
PlatformResult<ScreenCastOffer> screen_cast_offer();

// One started session: its PipeWire remote and the stream of the monitor.
// Closing (or destroying) it ends the session at the portal.
class ScreenCastSession {
 public:
  struct Stream {
    uint32_t node = 0;
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;  // 0 when the portal did not say
  };

  // Asks for one monitor. `restore_key` names the monitor asked for: a token
  // the portal gave for it before is handed back, so the desktop need not
  // ask the person again, and the new token is kept under the same key.
  static PlatformResult<std::unique_ptr<ScreenCastSession>> start(const std::string& restore_key);
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const Stream& stream() const { return stream_; }
  // The PipeWire remote's descriptor; the caller owns it after taking it.
  int take_remote();
  void close();

  struct Bus;

 private:
  ScreenCastSession() = default;
  std::shared_ptr<Bus> bus_;
  std::string session_path_;
  Stream stream_;
  int remote_ = -1;
};

// The restore token kept for a key, if any (for tests of the handshake).
std::optional<std::string> screen_cast_restore_token(const std::string& restore_key);

}  // namespace trelvanix::platform::capture
