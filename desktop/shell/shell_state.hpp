#pragma once
// The shell's own state objects.

#include <optional>
#include <string>
#include <vector>

#include "common/lock.hpp"

namespace tw::shell {

struct ResultWindowPayload {
  std::string title;
  std::string text;
};
struct RuntimeResult {
  Guarded<std::optional<ResultWindowPayload>> last;
};

struct TrayHistoryItem {
  std::string id;
  std::string title;
  std::string text;
};
struct RuntimeDictationHistory {
  Guarded<std::vector<TrayHistoryItem>> items;
};

}  // namespace tw::shell
