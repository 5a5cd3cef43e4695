/*
 * Takes a snapshot of the process environment into a map, so lookups no longer depend on environ.
 * with and without change a copy and leave the original as it was.
 */
#include "common/environment.hpp"

#include <unistd.h>

extern char** environ;

namespace tw {

Environment Environment::capture() {
  std::map<std::string, std::string, std::less<>> values;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Entries with no '=' or an empty name are skipped. The split is at the first '=', so "A=b=c"
    // gives A the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first value when a name occurs twice.
    values.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(values));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // The view points into the map, so it must not outlive this object or a change to the entry.
  return std::string_view(it->second);
}

std::optional<std::string_view> Environment::non_empty(std::string_view name) const {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Environment Environment::with(std::string name, std::string value) const {
  Environment out = *this;
  out.values_.insert_or_assign(std::move(name), std::move(value));
  return out;
}

Environment Environment::without(std::string_view name) const {
  Environment out = *this;
  if (auto it = out.values_.find(name); it != out.values_.end()) out.values_.erase(it);
  return out;
}

}  // namespace tw
