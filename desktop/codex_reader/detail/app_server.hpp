#pragma once
// The client of `codex app-server`: a short-lived child speaking line-delimited JSON-RPC on its
// standard input and output. Every use starts a child, initialises it, sends one request and drops
// the session, which kills and reaps the child. Beside it lives a small diagnostic log of codes
// (never the child's text) in a per-user folder of the system's temporary directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/detail/environment.hpp"

namespace tw::codex {

class BoundedReader;

inline constexpr std::size_t kAppServerFrameLimit = 4'194'304;
inline constexpr std::size_t kAppServerStderrRecordLimit = 65'536;
inline constexpr std::size_t kAppServerChannelCapacity = 128;
inline constexpr std::size_t kAppServerNotificationLimit = 128;
inline constexpr std::uint64_t kDiagnosticLogRotateBytes = 2'097'152;
inline constexpr std::string_view kDesktopCodexProgram = "/Applications/ChatGPT.app/Contents/Resources/codex";
inline constexpr std::string_view kLoginShell = "/bin/zsh";
inline constexpr std::string_view kDiagnosticLogName = "tidewell-codex-app-server.log";

// The configured command, else the Codex desktop application's copy when present, else `codex`
// through the user's login shell.
CodexAppServerCommand resolve_codex_app_server_command(const CodexAppServerConfig& config);

// The diagnostic log of the app-server sessions: one per process, made at start-up. It lives in
// the per-user folder "tidewell-<uid>" (0700, ours) of the temporary folder it is given.
class CodexDiagnosticLog {
 public:
  explicit CodexDiagnosticLog(std::filesystem::path temp_folder) : temp_folder_(std::move(temp_folder)) {}
  CodexDiagnosticLog(const CodexDiagnosticLog&) = delete;
  CodexDiagnosticLog& operator=(const CodexDiagnosticLog&) = delete;

  // The log file, its folder made when missing; empty when no such folder can be had, and then
  // nothing is logged.
  std::filesystem::path path() const;
  // Empties both generations the first time a session of this log starts; later starts keep them.
  void initialize_once(const std::filesystem::path& log_path);

 private:
  std::filesystem::path temp_folder_;
  std::once_flag initialized_;
};

class CodexAppServerSession {
 public:
  struct Shared;  // the channel between the stdout reader and the session

  // The clock measures every request's deadline; it must outlive the session.
  static Result<std::unique_ptr<CodexAppServerSession>> start(const CodexAppServerConfig& config,
                                                              const Clock& clock);
  ~CodexAppServerSession();
  CodexAppServerSession(const CodexAppServerSession&) = delete;
  CodexAppServerSession& operator=(const CodexAppServerSession&) = delete;

  // "initialize" (id 1), then the "initialized" notification.
  Status initialize();
  // One request; the whole response object, or the error text.
  Result<Json> request(std::uint64_t id, std::string_view method, const Json& params);
  // The same with the next id of this session (1 for the first request).
  Result<Json> request(std::string_view method, const Json& params);
  Status write_value(const Json& value);

  const std::vector<Json>& notifications() const { return notifications_; }
  int pid() const;

 private:
  CodexAppServerSession() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Json> notifications_;
  std::uint64_t next_id_ = 1;
};

// The bounded line read of the child's standard output: a line, nothing at the end, or the error.
Result<std::optional<std::string>> read_bounded_codex_jsonl_frame(BoundedReader& reader, std::size_t limit);

enum class StderrRecord { end, within_limit, over_limit, read_failed };
// One standard-error record (up to and including a line feed, or to the end), counted and dropped.
StderrRecord consume_codex_stderr_record(BoundedReader& reader, std::size_t limit);

// The diagnostic log's operations on its path (nothing happens on an empty path); both never fail
// towards the caller.
void initialize_codex_diagnostic_log(const std::filesystem::path& log_path);
void append_codex_diagnostic(const std::filesystem::path& log_path, std::string_view code);

}  // namespace tw::codex
