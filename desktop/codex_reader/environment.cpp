/*
 * Turns four environment variables into the settings the Codex reader runs on, in two steps: the
 * raw values are copied out first, then each is resolved with its fallback, so the rules can be
 * run on plain values without a real environment.
 */
#include "desktop/codex_reader/detail/environment.hpp"

#include "common/text.hpp"
#include "desktop/codex_reader/detail/app_server.hpp"

namespace tw::codex {

namespace {

// The C library's rule for the temporary folder, on TMPDIR alone.
std::filesystem::path temp_folder_from(const std::optional<std::string>& temp_dir) {
  if (temp_dir && !temp_dir->empty()) return *temp_dir;
  return "/tmp";
}

}  // namespace

CodexEnvironmentValues codex_environment_values_of(const Environment& env) {
  auto variable = [&env](std::string_view name) -> std::optional<std::string> {
    if (auto value = env.get(name)) return std::string(*value);
    return std::nullopt;
  };
  return CodexEnvironmentValues{
      .codex_home = variable("CODEX_HOME"),
      .home = variable("HOME"),
      .codex_cwd = variable("TIDEWELL_CODEX_CWD"),
      .temp_dir = variable("TMPDIR"),
  };
}

// CODEX_HOME wins once trimmed, so " /data/codex " gives /data/codex; when it is unset, blank or
// not UTF-8, HOME decides, and only an unusable HOME fails.
Result<std::filesystem::path> codex_home_from(const std::optional<std::string>& codex_home,
                                              const std::optional<std::string>& home) {
  if (codex_home && text::is_valid_utf8(*codex_home)) {
    const std::string_view trimmed = text::trim(*codex_home);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (!home || !text::is_valid_utf8(*home)) return fail(std::string(kHomeUnreadable));
  return std::filesystem::path(*home) / ".codex";
}

std::string codex_workspace_from(const std::optional<std::string>& codex_cwd) {
  // Blankness is only tested here: unlike CODEX_HOME, an accepted value is returned with its
  // surrounding spaces.
  if (codex_cwd && text::is_valid_utf8(*codex_cwd) && !text::is_blank(*codex_cwd)) return *codex_cwd;
  return std::string(kBuiltInCodexWorkspace);
}

CodexEnvironment codex_environment_from(const CodexEnvironmentValues& values) {
  CodexEnvironment environment;
  // A failed lookup is stored, not returned, so building the environment still succeeds and
  // whoever uses `home` must check it.
  environment.home = codex_home_from(values.codex_home, values.home);
  environment.default_workspace_cwd = codex_workspace_from(values.codex_cwd);
  environment.app_server.diagnostic_log = std::make_shared<CodexDiagnosticLog>(temp_folder_from(values.temp_dir));
  return environment;
}

}  // namespace tw::codex
