#pragma once
// The sound server as the desktop uses it outside of capture: the default output's mute switch and
// whether a default input exists (on Linux the sound server's answer stands in for the microphone
// permission). The Linux implementation speaks to PulseAudio; `fake/` stands in for unit tests.

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tw::platform {

// Where the sound server listens: an explicit server address ("unix:/run/.../native"), else the
// library's own default for the user (its runtime folder). Read from the environment at start-up.
struct SoundServerSettings {
  std::optional<std::string> server;
  std::string client_name = "tidewell";
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // The default output's mute state.
  virtual Result<bool> output_muted() = 0;
  virtual Status set_output_muted(bool muted) = 0;
  // Whether the server offers a default input that can be recorded from.
  virtual Result<bool> has_input_source() = 0;
};

std::shared_ptr<SoundServer> make_pulse_sound_server(SoundServerSettings settings);

}  // namespace tw::platform
