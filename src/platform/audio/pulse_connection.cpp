/*
 * Opens the connection to the sound server and turns its asynchronous requests into calls that
 * block. The caller holds the loop's lock, starts a request that points at a struct on its own
 * stack, and sleeps in await() until a callback on the loop's thread has filled the struct and
 * signalled. Sleeping gives up the lock, which lets those callbacks run, so a blocking call made
 * from a callback would wait for itself. The device queries are built on this, and library error
 * numbers leave as platform errors through pulse_error().
 */
#include "platform/audio/pulse_connection.hpp"

#include "platform/audio/core_audio.hpp"

namespace trelvanix::platform::audio {

void on_context_success(pa_context*, int success, void* data) {
  auto* wait = static_cast<SuccessWait*>(data);
  wait->success = success != 0;
  PulseConnection::signal(wait->loop);
}

PlatformError pulse_error(int pa_errno) {
  uint32_t code = hresult::kFail;
  switch (pa_errno) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      code = hresult::kAccessDenied;
      break;
    case PA_ERR_INVALID:
      code = hresult::kInvalidArg;
      break;
    case PA_ERR_NOENTITY:
      code = hresult::kNotFound;
      break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
      code = errors::kServiceNotRunning;
      break;
    case PA_ERR_TIMEOUT:
      code = errors::kTimeout;
      break;
    case PA_ERR_KILLED:
      code = errors::kDeviceInvalidated;
      break;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
      code = hresult::kNotImplemented;
      break;
    default:
      break;
  }
  return PlatformError{code, pa_strerror(pa_errno)};
}

namespace {

void on_context_state(pa_context*, void* loop) {
  PulseConnection::signal(static_cast<pa_threaded_mainloop*>(loop));
}

}  // namespace

PlatformResult<std::shared_ptr<PulseConnection>> PulseConnection::connect() {
  auto connection = std::make_shared<PulseConnection>(Passkey{});
  connection->mainloop_ = pa_threaded_mainloop_new();
  if (connection->mainloop_ == nullptr) {
    return platform_failure(hresult::kOutOfMemory, pa_strerror(PA_ERR_INTERNAL));
  }
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), "Trelvanix");
  if (connection->context_ == nullptr) {
    return platform_failure(hresult::kOutOfMemory, pa_strerror(PA_ERR_INTERNAL));
  }
  pa_context_set_state_callback(connection->context_, on_context_state, connection->mainloop_);
  if (pa_threaded_mainloop_start(connection->mainloop_) < 0) {
    return platform_failure(hresult::kFail, pa_strerror(PA_ERR_INTERNAL));
  }

  // Declared after `connection` so that a failing return unlocks first; the destructor takes the
  // lock again itself and then joins the loop's thread.
  PulseLock lock(*connection);
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return std::unexpected(connection->context_error());
  }
  // A signal only says that something changed, so the state is read anew after every wake: the
  // context passes through several good states before it is ready.
  for (;;) {
    pa_context_state_t state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(connection->context_error());
    connection->wait();
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (mainloop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      PulseLock lock(*this);
      // The callbacks go before the disconnect, which itself changes the state, so none runs with
      // a pointer to an object being destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  // Stopping joins the loop's thread, so it must happen outside the lock.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

bool PulseConnection::context_usable() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PlatformError PulseConnection::context_error() const {
  int error = pa_context_errno(context_);
  // A connection can be down with no error recorded; PA_OK would map to kFail, so the loss is
  // reported as kServiceNotRunning instead.
  if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
  return pulse_error(error);
}

void PulseConnection::on_subscription(pa_context*, pa_subscription_event_type_t event, uint32_t,
                                      void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  // A device's own changes (its volume, its state) move no stream.
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A new default device arrives as a change of the server facility, 0x17, and passes; a sink's
  // volume change, 0x10, stops here, while a sink's removal, 0x20, passes.
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  // A listener must not add or remove listeners, since that would alter the vector during this
  // walk.
  for (auto& [id, listener] : connection->listeners_) listener();
  signal(connection->mainloop_);
}

int PulseConnection::add_change_listener(std::function<void()> listener) {
  // The subscription is made with the first listener and then kept; if it cannot be requested, the
  // listener is still stored and the next call tries again.
  if (!subscribed_ && context_usable()) {
    pa_context_set_subscribe_callback(context_, on_subscription, this);
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
      subscribed_ = true;
    }
  }
  listeners_.emplace_back(++next_listener_, std::move(listener));
  return next_listener_;
}

void PulseConnection::remove_change_listener(int id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// Takes over the caller's reference to `op` and releases it on both ways out. Success means the
// operation is over, not that the server agreed, so callers look at what their callback stored.
PlatformResult<void> PulseConnection::await(pa_operation* op) {
  if (op == nullptr) return std::unexpected(context_error());
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!context_usable()) {
      // Cancelling keeps the callback from later writing into the caller's struct, which may be
      // gone once this returns.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return std::unexpected(context_error());
    }
    wait();
  }
  pa_operation_unref(op);
  return {};
}

namespace {

template <class Facts>
struct Query {
  pa_threaded_mainloop* loop;
  bool found = false;
  int error = PA_OK;
  Facts facts;
};

// Runs once with the source and again to mark the end of the list, or with a negative `eol` on
// failure. The name is copied because `info` is valid only during the call.
void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<Query<PulseSourceFacts>*>(data);
  if (eol < 0) {
    query->error = pa_context_errno(context);
  } else if (info != nullptr) {
    query->found = true;
    query->facts.name = info->name != nullptr ? info->name : "";
    query->facts.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->facts.volume = info->volume;
    query->facts.muted = info->mute != 0;
  }
  PulseConnection::signal(query->loop);
}

void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* data) {
  auto* query = static_cast<Query<PulseSinkFacts>*>(data);
  if (eol < 0) {
    query->error = pa_context_errno(context);
  } else if (info != nullptr) {
    query->found = true;
    query->facts.name = info->name != nullptr ? info->name : "";
    query->facts.monitor_source =
        info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  }
  PulseConnection::signal(query->loop);
}

template <class Facts>
PlatformResult<Facts> finish_query(PulseConnection& connection, pa_operation* op,
                                   Query<Facts>& query) {
  if (auto done = connection.await(op); !done) return std::unexpected(done.error());
  if (query.error != PA_OK) return std::unexpected(pulse_error(query.error));
  if (!query.found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
  return std::move(query.facts);
}

}  // namespace

PlatformResult<PulseSourceFacts> query_source(PulseConnection& connection,
                                              const std::string& name) {
  Query<PulseSourceFacts> query{connection.mainloop()};
  pa_operation* op = pa_context_get_source_info_by_name(connection.context(), name.c_str(),
                                                        on_source_info, &query);
  return finish_query(connection, op, query);
}

PlatformResult<PulseSinkFacts> query_sink(PulseConnection& connection, const std::string& name) {
  Query<PulseSinkFacts> query{connection.mainloop()};
  pa_operation* op =
      pa_context_get_sink_info_by_name(connection.context(), name.c_str(), on_sink_info, &query);
  return finish_query(connection, op, query);
}

// A failed query and a missing device both come back empty, so a caller that must tell them apart
// checks the connection itself. The server is asked on each call, so a changed default is seen at
// once.
std::string default_record_source(PulseConnection& connection, bool render) {
  if (render) {
    auto sink = query_sink(connection, "@DEFAULT_SINK@");
    if (!sink || sink->name == kPlaceholderDevice) return {};
    return sink->monitor_source;
  }
  auto source = query_source(connection, "@DEFAULT_SOURCE@");
  if (!source || source->is_monitor || source->name == kPlaceholderDevice) return {};
  return source->name;
}

}  // namespace trelvanix::platform::audio
