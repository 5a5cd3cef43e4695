#pragma once
// A sound server in memory: the mute switch and the input's presence as fields, failures set by the
// test, every change counted.

#include <mutex>
#include <optional>
#include <string>

#include "desktop/platform/sound.hpp"

namespace tw::platform {

class FakeSoundServer : public SoundServer {
 public:
  Result<bool> output_muted() override {
    std::lock_guard lock(mutex);
    if (fail_query) return fail(*fail_query);
    return muted;
  }
  Status set_output_muted(bool value) override {
    std::lock_guard lock(mutex);
    if (fail_set) return fail(*fail_set);
    muted = value;
    ++set_calls;
    return {};
  }
  Result<bool> has_input_source() override {
    std::lock_guard lock(mutex);
    return input_source;
  }

  std::mutex mutex;
  bool muted = false;
  bool input_source = true;
  int set_calls = 0;
  std::optional<std::string> fail_query;
  std::optional<std::string> fail_set;
};

}  // namespace tw::platform
