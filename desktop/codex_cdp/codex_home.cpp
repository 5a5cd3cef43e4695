#include "desktop/codex_cdp/codex_home.hpp"

#include <cstdlib>

#include "common/text.hpp"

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

Result<std::filesystem::path> EnvironmentCodexHome::codex_home_dir() const {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return codex_home_from(read("CODEX_HOME"), read("HOME"));
}

}  // namespace tw::codex_cdp
