#pragma once
// Which processes are the genuine Codex application, which of them own the DevTools port, and
// whether a process seen earlier is still the same one. Nothing is trusted on the port and no
// signal is sent without this.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/codex_desktop/detail/codex_settings.hpp"
#include "desktop/platform/platform.hpp"

namespace tw::codex_desktop {

struct CodeSignatureIdentity {
  std::string identifier;
  std::string team_identifier;
  bool operator==(const CodeSignatureIdentity&) const = default;
};

// "Identifier=" and "TeamIdentifier=" lines of the signing tool's description, exactly one each.
Result<CodeSignatureIdentity> parse_code_signature_identity(std::string_view text);

// Signature checks by the macOS signing tool: strict verification, then the description.
class CodesignProgramSigning final : public platform::CodeSigning {
 public:
  CodesignProgramSigning(std::shared_ptr<platform::ProgramRunner> runner, std::string codesign_program,
                         std::chrono::milliseconds time_limit);
  Result<platform::CodeSignature> signature(const std::string& path) override;

 private:
  std::shared_ptr<platform::ProgramRunner> runner_;
  std::string program_;
  std::chrono::milliseconds time_limit_;
};

// Successful verifications, keyed by the path and the identity of the file found there (device,
// inode, size, modification time), so a program replaced under the same path is checked again.
class SignatureCache {
 public:
  struct Key {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const Key&) const = default;
  };
  Guarded<std::map<Key, CodeSignatureIdentity>> entries;
};

struct RestartProcessSnapshot {
  pid_t pid = 0;
  std::string start_identity;
  std::string executable_path;
  CodeSignatureIdentity signature;
  std::vector<pid_t> parent_chain;
  bool is_main = false;
  bool is_listener = false;
};

struct CodexRestartSnapshot {
  std::vector<RestartProcessSnapshot> processes;
  std::vector<pid_t> listener_pids;
};

enum class TrustForm { listener, main };

class CodexProcessInspector {
 public:
  CodexProcessInspector(CodexDesktopSettings settings, std::shared_ptr<platform::ProgramRunner> runner,
                        std::shared_ptr<platform::ProcessInfo> processes,
                        std::shared_ptr<platform::CodeSigning> signing,
                        std::shared_ptr<SignatureCache> cache = std::make_shared<SignatureCache>());

  Result<std::vector<pid_t>> codex_main_pids();
  Result<std::vector<pid_t>> listener_pids_on_port();
  Result<std::string> process_executable_path(pid_t pid);
  Result<std::optional<std::vector<pid_t>>> process_parent_chain_to_main(pid_t pid, const std::vector<pid_t>& main_pids);
  Result<std::optional<std::string>> process_start_identity(pid_t pid);
  Result<CodeSignatureIdentity> code_signature_identity(const std::string& path);
  bool is_trusted_codex_identity(TrustForm form, const std::string& executable_path,
                                 const CodeSignatureIdentity& signature) const;

  Result<RestartProcessSnapshot> capture_process_snapshot(pid_t pid, bool is_main, bool is_listener,
                                                          std::vector<pid_t> parent_chain);
  Result<bool> snapshot_process_is_live_and_matching(const RestartProcessSnapshot& process);
  Status validate_snapshot_listener_set(const CodexRestartSnapshot& snapshot);
  Result<std::vector<const RestartProcessSnapshot*>> live_snapshot_processes(const CodexRestartSnapshot& snapshot);

  const CodexDesktopSettings& settings() const { return settings_; }
  platform::ProgramRunner& runner() { return *runner_; }
  platform::ProcessInfo& processes() { return *processes_; }

 private:
  struct ProgramTexts {
    const char* cannot_run;
    const char* failed;
    const char* invalid;
  };
  Result<std::string> run_for_output(const std::string& program, std::vector<std::string> args,
                                     const ProgramTexts& texts, bool status_one_is_empty, bool* was_empty);

  CodexDesktopSettings settings_;
  std::shared_ptr<platform::ProgramRunner> runner_;
  std::shared_ptr<platform::ProcessInfo> processes_;
  std::shared_ptr<platform::CodeSigning> signing_;
  std::shared_ptr<SignatureCache> cache_;
};

// A program request with only what the driver sets.
platform::ProgramRequest program_request(std::string program, std::vector<std::string> args,
                                        std::chrono::milliseconds time_limit);

// Lines split at line feeds, one trailing carriage return removed from each.
std::vector<std::string_view> output_lines(std::string_view text);
// An optional "+" or "-", then digits only; 32-bit range.
std::optional<std::int32_t> parse_pid_number(std::string_view text);

}  // namespace tw::codex_desktop
