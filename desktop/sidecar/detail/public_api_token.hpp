#pragma once
// The hub window's public API token, in memory only, and the cores of its four commands. Lock
// order: the slot first, then `RuntimeSidecar`; nothing takes them the other way round.

#include <string>
#include <string_view>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::sidecar {

class RuntimeSidecar;

inline constexpr CodedText kPublicApiTokenForbidden{"PUBLIC_API_TOKEN_FORBIDDEN", "当前窗口无权访问公共 API Token"};

struct RuntimePublicApiToken {
  Guarded<std::string> token;  // empty: no token held
};

// Only the hub may use the slot.
Status check_public_api_token_window(std::string_view window);

// `get_public_api_token`: the held text, possibly empty.
Result<std::string> get_public_api_token(std::string_view window, RuntimePublicApiToken& slot);
// `set_public_api_token`: keeps `token` trimmed.
Status set_public_api_token(std::string_view window, RuntimePublicApiToken& slot, std::string_view token);
// `clear_public_api_token_if_matches`: true when the slot held exactly that text and is now empty.
Result<bool> clear_public_api_token_if_matches(const framework::AppHandle& app, std::string_view window,
                                               RuntimePublicApiToken& slot, std::string_view expected_token);
// `refresh_public_api_token_if_matches`: the held text when it is not the one expected; otherwise
// the sidecar is asked for a renewal, which it never gives.
Result<std::string> refresh_public_api_token_if_matches(const framework::AppHandle& app, std::string_view window,
                                                        RuntimePublicApiToken& slot, RuntimeSidecar& sidecar,
                                                        std::string_view expected_token);

}  // namespace tw::sidecar
