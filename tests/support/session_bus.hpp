#pragma once
// A D-Bus session bus of a test's own: no service activation (nothing starts behind the test's
// back), everything allowed between its clients, ended and reaped with the object.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace tw::testing {

class PrivateSessionBus {
 public:
  // The socket and the configuration go into `dir`; `env_set` is the daemon's extra environment.
  explicit PrivateSessionBus(const std::filesystem::path& dir, std::map<std::string, std::string> env_set = {});
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when the bus answers.
  const std::string& problem() const { return problem_; }
  // Only while `problem()` is empty.
  const std::string& address() const { return address_; }
  void stop();

 private:
  std::optional<process::Child> daemon_;
  std::string address_;
  std::string problem_;
};

// One line from `fd` (without its newline), or nothing when it did not come within `limit` or the
// stream ended first.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);

}  // namespace tw::testing
