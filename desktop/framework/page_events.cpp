/*
 * Holds back events whose names the page has not registered yet and releases them in sending order
 * once it does. Both steps share the registered names and the kept queue, and no method here takes
 * a lock.
 */
#include "desktop/framework/page_events.hpp"

#include <algorithm>
#include <utility>

namespace tw::framework {

std::optional<PageEvents::Event> PageEvents::emit(Event event) {
  if (listens(event.name)) return event;
  const auto same_name = [&event](const Event& e) { return e.name == event.name; };
  // With 32 kept under this name, its oldest goes; other names lose nothing.
  if (static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), same_name)) >= kKeptPerName) {
    kept_.erase(std::find_if(kept_.begin(), kept_.end(), same_name));
  }
  kept_.push_back(std::move(event));
  return std::nullopt;
}

std::vector<PageEvents::Event> PageEvents::listen(const std::vector<std::string>& names) {
  names_.insert(names.begin(), names.end());
  std::vector<Event> due;
  std::deque<Event> still;
  for (auto& e : kept_) {
    if (listens(e.name)) {
      due.push_back(std::move(e));
    } else {
      still.push_back(std::move(e));
    }
  }
  kept_ = std::move(still);
  return due;
}

void PageEvents::page_started() {
  everything_ = false;
  names_.clear();
}

}  // namespace tw::framework
