#pragma once
// Our layer for the operating-system services the desktop relies on. Each service is one narrow
// interface; `linux/` implements it with what Debian offers and `fake/` stands in for tests.
// Programs are always started by absolute path, with an argument vector and a time limit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "desktop/platform/credential_store.hpp"

namespace tw::platform {

// ---- programs the system starts ---------------------------------------------------------------

// Where each program lives: a setting, so tests point a name at a fake. A name without an entry
// is looked up in the default folders (/usr/bin, /bin, /usr/sbin, /sbin) and must resolve to an
// absolute path; the search path of the process is never consulted.
struct ProgramPaths {
  std::map<std::string, std::string> paths;
  std::vector<std::string> search_dirs{"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"};
  // The absolute path of `name`, or nothing when it is not installed.
  std::optional<std::string> resolve(const std::string& name) const;
};

struct ProgramRequest {
  std::string program;  // a name ("ps", "osascript") or an absolute path
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> time_limit = std::chrono::seconds(30);
  std::string input;
  std::map<std::string, std::string> env_set;
  std::optional<std::string> cwd;
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs to its end and captures both streams. Fails (system text) when it cannot be started; a
  // missing program fails with "No such file or directory".
  virtual Result<process::CapturedRun> run(const ProgramRequest& request) = 0;
  // Starts without waiting; output discarded; the child is reaped in the background.
  virtual Status start_detached(const ProgramRequest& request) = 0;
};

std::shared_ptr<ProgramRunner> make_program_runner(ProgramPaths paths);

// ---- process information ----------------------------------------------------------------------

struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string comm;
  // Start time in clock ticks since boot (field 22 of /proc/<pid>/stat): with the pid it tells a
  // process from a later one that reuses the number.
  std::uint64_t start_ticks = 0;
  std::optional<std::string> exe;  // the resolved executable, when readable
  std::vector<std::string> cmdline;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual std::optional<ProcessStat> stat(pid_t pid) = 0;
  virtual std::vector<pid_t> list_pids() = 0;
  // Whether the process exists (kill 0); a zombie still counts.
  virtual bool alive(pid_t pid) = 0;
  virtual Status send_signal(pid_t pid, int sig) = 0;
};

std::shared_ptr<ProcessInfo> make_proc_process_info();

// ---- code signing -----------------------------------------------------------------------------

struct CodeSignature {
  std::optional<std::string> team_identifier;
  std::optional<std::string> identifier;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // The signature of the program at `path`; an error text when it cannot be read.
  virtual Result<CodeSignature> signature(const std::string& path) = 0;
};

// The product checks signatures with the signing tool (see the Codex desktop driver); where that
// tool is missing, as on Linux, the check reports that it could not run.

}  // namespace tw::platform
