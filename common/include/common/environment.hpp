#pragma once
// The process environment as a value: captured once at start-up and handed to whatever derives its
// configuration from it, so that nothing below `main` reads the environment behind its caller's
// back and tests describe an environment without changing their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

  // The variables of this process, as they are now.
  static Environment capture();

  std::optional<std::string_view> get(std::string_view name) const;
  // The value when set and not empty.
  std::optional<std::string_view> non_empty(std::string_view name) const;
  Environment with(std::string name, std::string value) const;
  Environment without(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tw
