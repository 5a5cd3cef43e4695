#pragma once
// Helpers shared by the tests: assertions on results and temporary folders that clean up.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

#define ASSERT_OK(expr)                                                        \
  do {                                                                         \
    const auto& tw_r_ = (expr);                                                \
    ASSERT_TRUE(tw_r_.has_value()) << "failed: " << ::tw::testing::error_of(tw_r_); \
  } while (0)
#define EXPECT_OK(expr)                                                        \
  do {                                                                         \
    const auto& tw_r_ = (expr);                                                \
    EXPECT_TRUE(tw_r_.has_value()) << "failed: " << ::tw::testing::error_of(tw_r_); \
  } while (0)

namespace tw::testing {

template <class R>
std::string error_of(const R& r) {
  if (r.has_value()) return {};
  if constexpr (requires { r.error().text; }) {
    return r.error().text + (r.error().code.empty() ? std::string() : " [" + r.error().code + "]");
  } else if constexpr (requires { std::string(r.error()); }) {
    return std::string(r.error());
  } else {
    return "(error)";
  }
}

// Sets (or, with no value, unsets) one environment variable for the guard's lifetime and puts back
// what was there before, so that a test never leaks its environment into the next one.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Held while a test uses the product's fixed ports (18080, 18081, 9333...): an advisory lock on one
// file in the system's temporary folder, so tests of every build tree on this machine take turns.
class ProductPortsLock {
 public:
  ProductPortsLock();
  ~ProductPortsLock();
  ProductPortsLock(const ProductPortsLock&) = delete;
  ProductPortsLock& operator=(const ProductPortsLock&) = delete;

 private:
  UniqueFd fd_;
};

// A listener on 127.0.0.1:port in a process group of its own whose command line also names
// `named`, so that only its executable tells it apart from that program; returned once it listens.
// It prints "TERM" when it receives SIGTERM and otherwise stays until it is killed.
Result<process::Child> spawn_named_port_listener(std::uint16_t port, const std::filesystem::path& named);

// A TCP port for a server a test starts in another process (which binds it itself, later): a
// port below the system's ephemeral range, where neither bind(0) nor an outgoing connection lands,
// and above the hosted apps' range, free when chosen and held through an advisory lock until this
// process ends, so two tests running at once are never handed the same one.
std::uint16_t reserve_port();

// Blocking socket I/O for test peers: the whole buffer, or false once the peer closes or fails.
bool write_all(int fd, const char* data, std::size_t n);
bool read_exact(int fd, char* data, std::size_t n);
// A blocking TCP connection to 127.0.0.1:port, or an empty descriptor.
UniqueFd connect_loopback(std::uint16_t port);

// One line of /proc as far as the tests look at it.
struct ProcEntry {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  std::string argv0;
};
// The process `pid` while it is listed (a zombie too); nothing once it is gone.
std::optional<ProcEntry> proc_entry(pid_t pid);
std::vector<ProcEntry> processes();
// Every process below `root` in the process tree, as listed now.
std::vector<pid_t> descendants_of(pid_t root);

// Writes a whole file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace tw::testing
