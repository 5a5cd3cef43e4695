#pragma once
// Child processes: posix_spawn with an explicit argument vector, close-on-exec pipes, an optional
// process group of its own, time limits and a kill of the whole group. No shell is ever involved.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tw::process {

enum class Stdio { inherit, null, pipe };

// Variables of our environment that carry a secret: the tunnel's authentication token (the tunnel
// client gets it in its own configuration file, never from the environment) and the development
// access token settings, which only the sidecar reads. No child inherits one unless its spawn names
// it in `SpawnOptions::pass_secrets`.
inline constexpr std::string_view kTunnelTokenVariable = "TARVIK_FRP_AUTH_TOKEN";
inline constexpr std::array<std::string_view, 3> kDevelopmentTokenVariables = {
    "TARVIK_ENABLE_DEV_BEARER_TOKEN", "TARVIK_DEV_ACCESS_TOKEN", "TARVIK_DEV_BEARER_TOKEN"};
bool is_secret_variable(std::string_view name);

struct SpawnOptions {
  std::string program;                 // an absolute path, or a bare name looked up through PATH
  std::vector<std::string> args;       // without argv[0]
  std::optional<std::string> cwd;
  // When set, the child's whole environment; otherwise it inherits ours with `env_set` applied,
  // without `env_unset` and without the secret variables other than those in `pass_secrets`.
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_unset;
  std::vector<std::string> pass_secrets;
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  bool new_process_group = false;
};

struct ExitStatus {
  int code = -1;     // exit code when exited normally
  int signal = 0;    // terminating signal, 0 when exited normally
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

// A started child. Owns its pipe ends; the destructor kills and reaps a child still running so no
// zombie is left behind.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Hands a pipe end to the caller, who then owns it.
  UniqueFd release_stdin();
  UniqueFd release_stdout();
  UniqueFd release_stderr();
  void close_stdin();

  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Nothing while still running.
  std::optional<ExitStatus> try_wait();
  // Waits up to `limit`; nothing when still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Sends a signal to the child, or to its group when it has one of its own.
  bool signal(int sig);
  bool signal_group(int sig);
  // TERM (group when it has one), wait up to grace, then KILL, then reap.
  ExitStatus terminate(std::chrono::milliseconds grace);
  bool running() const { return pid_ > 0 && !status_; }
  std::optional<ExitStatus> status() const { return status_; }

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// Starts the child. The error text is the system's text ("No such file or directory", ...).
Result<Child> spawn(const SpawnOptions& options);

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> time_limit;  // none: wait as long as it takes
  std::string input;                                    // written to stdin when in == pipe
  std::size_t max_output = 16 * 1024 * 1024;            // per stream; more is dropped
};

// Runs to the end (or the time limit, after which the group or child is killed), capturing output.
// Fails only when the program cannot be started or waited for.
Result<CapturedRun> run(SpawnOptions options, const RunOptions& run_options = {});

// The system's text for an errno value.
std::string errno_text(int err);
// The errno value's symbolic name ("ESRCH", "EPERM"), "ERRNO_<number>" for a value without one.
std::string errno_code(int err);
// A failure callers decide on by its code (`errno_code`) while the text stays `errno_text`.
Error errno_error(int err);

// Ignores SIGPIPE once for the process: writes to closed pipes and sockets become EPIPE.
void ignore_sigpipe();

}  // namespace tw::process
