#include "desktop/codex_cdp/detail/codex_home.hpp"

namespace tw::codex_cdp {

// The Codex data reader owns the rule; the driver uses the same one.
Result<std::filesystem::path> codex_home_from(const std::optional<std::string>& codex_home_env,
                                              const std::optional<std::string>& home_env) {
  return codex::codex_home_from(codex_home_env, home_env);
}

}  // namespace tw::codex_cdp
