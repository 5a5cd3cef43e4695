/*
 * Owns a connection to the sound server: a threaded main loop and the context that runs on it.
 * Opening blocks until the context is ready or has failed, and later requests are waited for in
 * the same way, by sleeping on the loop until a callback signals it. Once the loop runs, its lock
 * must be held for any use of the context.
 */
#include "desktop/platform/linux/pulse_connection.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

namespace tw::platform::pulse {

namespace {

void on_context_state(pa_context* /*context*/, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

Connection::Lock::Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
Connection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

Result<std::unique_ptr<Connection>> Connection::open(const SoundServerSettings& settings) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  // An early return destroys the half-built connection; the destructor copes through its null
  // checks and started_.
  if (c->loop_ == nullptr) return fail(std::string("pa_threaded_mainloop_new failed"));
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), settings.client_name.c_str());
  if (c->context_ == nullptr) return fail(std::string("pa_context_new failed"));
  pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
  // Never start a server behind the caller's back: the address given, or the user's own server.
  const char* server = settings.server ? settings.server->c_str() : nullptr;
  if (pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(c->last_error());
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail(std::string("pa_threaded_mainloop_start failed"));
  c->started_ = true;
  // Declared after c, so a failing return unlocks before c's destructor takes the lock again and
  // stops the loop.
  Lock lock(*c);
  while (true) {
    const pa_context_state_t state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(c->last_error());
    // Waiting releases the lock while asleep and retakes it on waking. The state is read under
    // that lock, so a change cannot slip in unnoticed between the check and the wait.
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

// The context goes first because it uses the loop's API. The lock is released before the stop,
// which joins the loop's thread and would deadlock if that thread still needed it.
Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string Connection::last_error() const {
  const char* text = pa_strerror(pa_context_errno(context_));
  return text != nullptr ? text : "unknown sound server error";
}

// The caller holds the Lock, and the operation's own callback must signal the loop or the wait may
// not wake. Takes over the operation's reference; a null operation, meaning the request could not
// be issued, gives false, as does a cancelled one.
bool Connection::wait(pa_operation* operation) const {
  if (operation == nullptr) return false;
  pa_operation_state_t state;
  while ((state = pa_operation_get_state(operation)) == PA_OPERATION_RUNNING) {
    // A failing context cancels the operation and signals through the context's state callback.
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(operation);
  return state == PA_OPERATION_DONE;
}

}  // namespace tw::platform::pulse
