#pragma once
// The events of one built-in window's page. A page hears an event only once it has registered a
// listener for its name; what is sent before that (while the page still loads) is kept and handed
// over when the page listens, so that an event sent right after start-up is not lost.

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw::framework {

class PageEvents {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };

  // Events a page never listens to are kept too; the newest of each name are enough to hand over.
  static constexpr std::size_t kKeptPerName = 32;

  // `listens_to_everything`: a window whose page is taken as listening to every event from the
  // start (one that has no page to wait for).
  explicit PageEvents(bool listens_to_everything = false) : everything_(listens_to_everything) {}

  // The event when it goes to the page now; otherwise it is kept and nothing is returned.
  std::optional<Event> emit(Event event);
  // The page listens to `names` from now on: the kept events of those names, in the order in which
  // they were sent.
  std::vector<Event> listen(const std::vector<std::string>& names);
  // A new page starts loading in the window: it listens to nothing yet. Kept events wait for it.
  void page_started();

  bool listens(const std::string& name) const { return everything_ || names_.contains(name); }
  std::size_t kept() const { return kept_.size(); }

 private:
  bool everything_;
  std::set<std::string> names_;
  std::deque<Event> kept_;  // in the order sent
};

}  // namespace tw::framework
