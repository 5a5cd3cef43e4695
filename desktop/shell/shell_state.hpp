#pragma once
// The shell's own state objects.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/lock.hpp"

namespace tw::shell {

// What `result` last showed.
struct ResultWindowPayload {
  std::string text;
  std::string reason;
  bool requires_accessibility = false;
  bool operator==(const ResultWindowPayload&) const = default;
};
struct RuntimeResult {
  Guarded<std::optional<ResultWindowPayload>> last;
};

struct TrayHistoryItem {
  std::string id;
  std::string title;
  std::string text;
  bool operator==(const TrayHistoryItem&) const = default;
};
// The history the tray menu shows; the copy action reads an entry by its position in the menu.
struct RuntimeDictationHistory {
  Guarded<std::vector<TrayHistoryItem>> items;
  // Set once the tray icon exists: the framework offers no lookup of a tray by its id.
  std::atomic<bool> tray_created{false};
};

}  // namespace tw::shell
