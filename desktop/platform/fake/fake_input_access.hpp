#pragma once
// Input access as the test sets it, every query counted.

#include <mutex>
#include <optional>
#include <string>

#include "desktop/platform/input_access.hpp"

namespace tw::platform {

class FakeInputAccess : public InputAccess {
 public:
  Result<InputAccessStatus> query() override {
    std::lock_guard lock(mutex);
    ++queries;
    if (failure) return fail(*failure);
    return status;
  }

  std::mutex mutex;
  InputAccessStatus status;
  std::optional<std::string> failure;
  int queries = 0;
};

}  // namespace tw::platform
