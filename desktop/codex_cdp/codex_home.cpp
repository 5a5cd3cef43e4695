#include "desktop/codex_cdp/codex_home.hpp"

#include "common/text.hpp"
#include "desktop/codex_reader/codex_home.hpp"

namespace tw::codex_cdp {

Result<std::filesystem::path> codex_home_from(const std::optional<std::string>& codex_home_env,
                                              const std::optional<std::string>& home_env) {
  if (codex_home_env) {
    auto trimmed = text::trim(*codex_home_env);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (!home_env) return fail("无法读取 HOME 环境变量");
  return std::filesystem::path(*home_env) / ".codex";
}

// The Codex data reader owns the rule on the process environment; the driver uses the same one.
Result<std::filesystem::path> EnvironmentCodexHome::codex_home_dir() const { return codex::codex_home_dir(); }

}  // namespace tw::codex_cdp
