// The sound server outside of capture: each call opens its own short connection, so a server that
// restarted between two calls is simply found again.

#include <optional>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>

#include "desktop/platform/linux/pulse_connection.hpp"
#include "desktop/platform/sound.hpp"

namespace tw::platform {

namespace {

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// Filled by a callback on the loop's thread while the caller waits, and kept on the caller's
// stack, so the wait has to end before it goes out of scope. What flag means depends on the
// callback: muted for a sink, a real input for a source.
struct Lookup {
  pa_threaded_mainloop* loop = nullptr;
  bool found = false;
  bool flag = false;
};

// The library calls this once with the sink and once more with a nonzero eol to end the list. That
// last call carries no info and must leave the stored answer alone. Both signal, so a waiter has
// to check the operation again after waking.
void on_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  if (eol == 0 && info != nullptr) {
    lookup->found = true;
    lookup->flag = info->mute != 0;
  }
  pa_threaded_mainloop_signal(lookup->loop, 0);
}

void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  if (eol == 0 && info != nullptr) {
    lookup->found = true;
    // A monitor records what the output plays, which is no microphone.
    lookup->flag = info->monitor_of_sink == PA_INVALID_INDEX;
  }
  pa_threaded_mainloop_signal(lookup->loop, 0);
}

void on_success(pa_context* /*context*/, int success, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // A refusal by the server still completes the operation, so it is passed on through found.
  lookup->found = success != 0;
  pa_threaded_mainloop_signal(lookup->loop, 0);
}

class PulseSoundServer final : public SoundServer {
 public:
  explicit PulseSoundServer(SoundServerSettings settings) : settings_(std::move(settings)) {}

  Result<bool> output_muted() override {
    auto connection = pulse::Connection::open(settings_);
    if (!connection) return fail(connection.error());
    const pulse::Connection& c = **connection;
    // Declared after the connection and therefore released before it: the connection's destructor
    // joins the loop thread, which could not finish while this lock was held.
    pulse::Connection::Lock lock(c);
    Lookup lookup{c.loop()};
    if (!c.wait(pa_context_get_sink_info_by_name(c.context(), kDefaultSink, on_sink, &lookup))) {
      return fail(c.last_error());
    }
    if (!lookup.found) return fail(std::string("the sound server has no default output"));
    return lookup.flag;
  }

  Status set_output_muted(bool muted) override {
    auto connection = pulse::Connection::open(settings_);
    if (!connection) return fail(connection.error());
    const pulse::Connection& c = **connection;
    pulse::Connection::Lock lock(c);
    Lookup lookup{c.loop()};
    // The wait has to come first, since found means nothing until on_success has run.
    if (!c.wait(pa_context_set_sink_mute_by_name(c.context(), kDefaultSink, muted ? 1 : 0, on_success, &lookup)) ||
        !lookup.found) {
      return fail(c.last_error());
    }
    return {};
  }

  Result<bool> has_input_source() override {
    auto connection = pulse::Connection::open(settings_);
    if (!connection) return fail(connection.error());
    const pulse::Connection& c = **connection;
    pulse::Connection::Lock lock(c);
    Lookup lookup{c.loop()};
    // A missing default source ends the lookup with an error, which here means "none".
    (void)c.wait(pa_context_get_source_info_by_name(c.context(), kDefaultSource, on_source, &lookup));
    // The wait's result cannot tell a missing source from a lost connection; the context's state
    // can.
    if (pa_context_get_state(c.context()) != PA_CONTEXT_READY) return fail(c.last_error());
    // A default source that is a monitor gives found = true and flag = false, so the answer is
    // false.
    return lookup.found && lookup.flag;
  }

 private:
  SoundServerSettings settings_;
};

}  // namespace

std::shared_ptr<SoundServer> make_pulse_sound_server(SoundServerSettings settings) {
  return std::make_shared<PulseSoundServer>(std::move(settings));
}

}  // namespace tw::platform
