#pragma once
// One connection to the sound server on a threaded main loop of its own. The library's types stay
// opaque here so that only the PulseAudio sources of this folder include its headers.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "desktop/platform/sound.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace tw::platform::pulse {

class Connection {
 public:
  // Connects and waits until the context is ready or has failed; the error is the library's text.
  static Result<std::unique_ptr<Connection>> open(const SoundServerSettings& settings);
  // Disconnects and joins the loop thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The library's text for the context's last error.
  std::string last_error() const;
  // With the loop locked: waits until the operation is done or cancelled and releases it; false when
  // it was cancelled (the context failed).
  bool wait(pa_operation* operation) const;

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace tw::platform::pulse
