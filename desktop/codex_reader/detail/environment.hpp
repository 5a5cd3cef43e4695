#pragma once
// What the reader needs to know of the machine, taken once at start-up: Codex's home folder, the
// workspace of a thread list that names none, and how `codex app-server` is run and waited for.
// One function reads the process environment; everything else receives the value it builds.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/result.hpp"

namespace tw::codex {

inline constexpr std::string_view kHomeUnreadable = "无法读取 HOME 环境变量";
// The workspace of a thread list that names none, when TIDEWELL_CODEX_CWD does not name one.
inline constexpr std::string_view kBuiltInCodexWorkspace = "/tmp";
inline constexpr std::chrono::milliseconds kAppServerResponseDeadline{45'000};

struct CodexAppServerCommand {
  std::string program{};  // absolute path
  std::vector<std::string> args{};
};

class CodexDiagnosticLog;

struct CodexAppServerConfig {
  // Unset: the Codex desktop application's copy when it is there at each start, else `codex`
  // through the user's login shell.
  std::optional<CodexAppServerCommand> command{};
  // How long one request waits for its answer.
  std::chrono::milliseconds response_deadline{kAppServerResponseDeadline};
  // Shared by every session of the process; null: nothing is logged.
  std::shared_ptr<CodexDiagnosticLog> diagnostic_log{};
  // Set for the child on top of the environment it inherits (tests point a real server at their
  // own Codex home this way).
  std::map<std::string, std::string> child_environment{};
};

struct CodexEnvironment {
  // The failure is kept, not raised: every operation that needs the home reports it.
  Result<std::filesystem::path> home = fail(std::string(kHomeUnreadable));
  std::string default_workspace_cwd{kBuiltInCodexWorkspace};
  CodexAppServerConfig app_server{};
};

// The variables the reader depends on, as the process had them (nullopt: unset).
struct CodexEnvironmentValues {
  std::optional<std::string> codex_home{};  // CODEX_HOME
  std::optional<std::string> home{};        // HOME
  std::optional<std::string> codex_cwd{};   // TIDEWELL_CODEX_CWD
  std::optional<std::string> temp_dir{};    // TMPDIR: where the diagnostic log's folder lives
};

// The variables taken from the environment captured at start-up.
CodexEnvironmentValues codex_environment_values_of(const Environment& env);
// The reader's configuration from those values, with the diagnostic log of the process.
CodexEnvironment codex_environment_from(const CodexEnvironmentValues& values);

// CODEX_HOME (valid UTF-8, trimmed) when not blank, else HOME (valid UTF-8, untrimmed) joined with
// ".codex"; neither: "无法读取 HOME 环境变量". The folder is not checked.
Result<std::filesystem::path> codex_home_from(const std::optional<std::string>& codex_home,
                                              const std::optional<std::string>& home);
// TIDEWELL_CODEX_CWD unchanged when it is valid UTF-8 and not blank, else the built-in workspace.
std::string codex_workspace_from(const std::optional<std::string>& codex_cwd);

}  // namespace tw::codex
