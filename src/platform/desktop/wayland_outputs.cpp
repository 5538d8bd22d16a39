/*
 * Collects the compositor's outputs over a connection that lives for one call. Listener callbacks
 * fill one record per output during two round trips: the first discovers and binds the globals,
 * the second delivers the properties of the bound objects. The records are then named, filtered
 * and copied into the result before the proxies and the connection are released.
 */
#include "platform/desktop/wayland_outputs.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace trelvanix::platform::desktop {

namespace {

struct Output {
  uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  WaylandOutput info;
  // Set once xdg-output has given a position, so that a later core geometry event cannot overwrite
  // it.
  bool has_logical_position = false;
};

struct Registry {
  // Held by pointer because the listeners keep each record's address, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void output_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                     const char* make, const char* model, int32_t) {
  auto* out = static_cast<Output*>(data);
  if (!out->has_logical_position) {
    out->info.x = x;
    out->info.y = y;
  }
  // Maker and model are a fallback: they fill only an empty description, while xdg_description
  // replaces whatever is there.
  if (out->info.description.empty()) {
    out->info.description =
        std::string(make != nullptr ? make : "") + " " + std::string(model != nullptr ? model : "");
  }
}

void output_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* out = static_cast<Output*>(data);
  // An output may announce several modes and only the current one gives the size. Without one the
  // size stays 0x0 and the output is left out of the list.
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
    out->info.width = width;
    out->info.height = height;
  }
}

// Completion is judged by the round trip, not by this event. The empty handlers are still needed,
// since libwayland aborts when an event arrives for a null listener entry.
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, int32_t) {}

const wl_output_listener kOutputListener = {output_geometry, output_mode, output_done,
                                            output_scale};

void xdg_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* out = static_cast<Output*>(data);
  out->info.x = x;
  out->info.y = y;
  out->has_logical_position = true;
}
// The logical size is ignored on purpose of the record: width and height hold the mode's pixels.
void xdg_size(void*, zxdg_output_v1*, int32_t, int32_t) {}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Output*>(data)->info.name = name != nullptr ? name : "";
}
void xdg_description(void* data, zxdg_output_v1*, const char* description) {
  if (description != nullptr) static_cast<Output*>(data)->info.description = description;
}

const zxdg_output_v1_listener kXdgListener = {xdg_position, xdg_size, xdg_done, xdg_name,
                                              xdg_description};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
  auto* state = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto out = std::make_unique<Output>();
    out->global = name;
    // Version 2 has the scale and done events the listener above answers.
    out->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 2)));
    wl_output_add_listener(out->output, &kOutputListener, out.get());
    state->outputs.push_back(std::move(out));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    // Names and descriptions came with version 2 of this protocol; a version 1 manager sends
    // positions only, and the name is then made up later.
    state->manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 2)));
  }
}

void registry_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

}  // namespace

int64_t wayland_output_handle(const std::string& name) {
  // FNV-1a, kept to 31 bits so that it reads the same signed or not.
  uint32_t hash = 2166136261u;
  // Reading the bytes as unsigned keeps those above 0x7F from being sign-extended into the hash.
  // The multiplication wraps modulo 2^32, as FNV-1a requires.
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  hash &= 0x7FFFFFFF;
  // Zero is replaced by 1, which leaves 0 free to mean no output.
  return hash == 0 ? 1 : int64_t(hash);
}

PlatformResult<std::vector<WaylandOutput>> wayland_outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    return platform_failure(hresult::kFail, "o compositor Wayland não pôde ser contatado");
  }
  Registry state;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  int ok = wl_display_roundtrip(display);
  // The xdg objects are requested only after the first round trip, because the registry may
  // announce the manager after some of the outputs.
  if (ok >= 0 && state.manager != nullptr) {
    for (auto& out : state.outputs) {
      out->xdg = zxdg_output_manager_v1_get_xdg_output(state.manager, out->output);
      zxdg_output_v1_add_listener(out->xdg, &kXdgListener, out.get());
    }
  }
  // Brings the events of everything bound so far, core and xdg alike; without it the records would
  // still lack sizes and names.
  if (ok >= 0) ok = wl_display_roundtrip(display);
  std::vector<WaylandOutput> list;
  for (auto& out : state.outputs) {
    // The name must be settled before the handle is hashed from it. An output with global number 7
    // and no name becomes "WL-7".
    if (out->info.name.empty()) out->info.name = "WL-" + std::to_string(out->global);
    out->info.handle = wayland_output_handle(out->info.name);
    if (out->info.width > 0 && out->info.height > 0) list.push_back(out->info);
    if (out->xdg != nullptr) zxdg_output_v1_destroy(out->xdg);
    wl_output_destroy(out->output);
  }
  if (state.manager != nullptr) zxdg_output_manager_v1_destroy(state.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // Checked only after the cleanup, so a lost connection releases the same objects as a success;
  // the partly filled list is discarded.
  if (ok < 0) return platform_failure(hresult::kFail, "a conexão com o compositor Wayland caiu");
  return list;
}

}  // namespace trelvanix::platform::desktop
