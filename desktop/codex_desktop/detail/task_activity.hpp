#pragma once
// What the driver asks of the task store: whether any task or session is running. Taken through
// this interface so the store can be wired in at start-up.

#include "common/result.hpp"

namespace tw::codex_desktop {

class RunningTaskSource {
 public:
  virtual ~RunningTaskSource() = default;
  virtual Result<bool> has_running_task() = 0;
};

}  // namespace tw::codex_desktop
