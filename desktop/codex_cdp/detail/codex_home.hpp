#pragma once
// Where Codex keeps its files. The Codex data reader owns this rule; the driver takes it through
// this narrow interface so the two can be wired together at start-up.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/codex_reader/codex_reader.hpp"

namespace tw::codex_cdp {

class CodexHomeSource {
 public:
  virtual ~CodexHomeSource() = default;
  virtual Result<std::filesystem::path> codex_home_dir() const = 0;
};

// The reader's home of the environment built at start-up: CODEX_HOME when set and not blank
// (trimmed), else "$HOME/.codex"; without HOME it fails.
class EnvironmentCodexHome final : public CodexHomeSource {
 public:
  explicit EnvironmentCodexHome(const codex::CodexEnvironment& environment) : home_(environment.home) {}
  Result<std::filesystem::path> codex_home_dir() const override { return home_; }

 private:
  Result<std::filesystem::path> home_;
};

// A home decided by the caller (tests, or a reader that has already resolved it).
class FixedCodexHome final : public CodexHomeSource {
 public:
  explicit FixedCodexHome(std::filesystem::path home) : home_(std::move(home)) {}
  Result<std::filesystem::path> codex_home_dir() const override { return home_; }

 private:
  std::filesystem::path home_;
};

// The rule itself, on given environment values, so it can be tested without touching the process
// environment.
Result<std::filesystem::path> codex_home_from(const std::optional<std::string>& codex_home_env,
                                              const std::optional<std::string>& home_env);

}  // namespace tw::codex_cdp
