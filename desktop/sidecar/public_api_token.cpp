/*
 * Lets desktop windows read, set, clear and refresh one token held in a RuntimePublicApiToken
 * slot. Each of these four operations checks the calling window before it takes the slot's lock,
 * so a refused window does not reach the token. Reading and setting return their own error texts,
 * while clearing and refreshing hand back what recorded_failure makes of the failure.
 */
#include "desktop/sidecar/detail/public_api_token.hpp"

#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/sidecar/detail/sidecar_process.hpp"

namespace tw::sidecar {

namespace {

using app_core::DesktopErrorCode;
using app_core::DesktopOperation;

// The detail stays in the caller's hands; the interface sees only the sink's generic text.
unexpected<Error> recorded_failure(const framework::AppHandle& app) {
  return fail(app_core::record_desktop_error(app, DesktopErrorCode::DESKTOP_OPERATION_FAILED,
                                             DesktopOperation::desktop_operation));
}

}  // namespace

Status check_public_api_token_window(std::string_view window) {
  if (window != app_core::kHubWindow) return fail(kPublicApiTokenForbidden);
  return {};
}

Result<std::string> get_public_api_token(std::string_view window, RuntimePublicApiToken& slot) {
  // The result window's retry calls the API too; only the hub sets the session.
  if (!app_core::may_retry_polish(window)) return fail(kPublicApiTokenForbidden);
  auto lock = slot.token.lock();
  if (!lock) return fail("读取公共 HTTP 会话失败：状态锁已损坏");
  return **lock;
}

// Surrounding whitespace is dropped, so a blank text empties the slot, which clearing and
// refreshing treat as holding no token.
Status set_public_api_token(std::string_view window, RuntimePublicApiToken& slot, std::string_view token) {
  if (auto allowed = check_public_api_token_window(window); !allowed) return allowed;
  auto lock = slot.token.lock();
  if (!lock) return fail("保存公共 HTTP 会话失败：状态锁已损坏");
  **lock = std::string(text::trim(token));
  return {};
}

// True means this call emptied the slot; false means the token was already gone or is a different
// one. The expected text is compared untrimmed.
Result<bool> clear_public_api_token_if_matches(const framework::AppHandle& app, std::string_view window,
                                               RuntimePublicApiToken& slot, std::string_view expected_token) {
  if (!check_public_api_token_window(window)) return recorded_failure(app);
  auto lock = slot.token.lock();
  if (!lock) return recorded_failure(app);
  std::string& held = **lock;
  if (held.empty() || held != expected_token) return false;
  held.clear();
  return true;
}

Result<std::string> refresh_public_api_token_if_matches(const framework::AppHandle& app, std::string_view window,
                                                        RuntimePublicApiToken& slot, RuntimeSidecar& sidecar,
                                                        std::string_view expected_token) {
  if (!check_public_api_token_window(window)) return recorded_failure(app);
  const std::string_view expected = text::trim(expected_token);
  if (expected.empty()) return recorded_failure(app);
  auto lock = slot.token.lock();
  if (!lock) return recorded_failure(app);
  std::string& held = **lock;
  if (held.empty()) return recorded_failure(app);
  // The token has already changed: a caller expecting "stale" while "current" is held gets
  // "current", and the sidecar is not asked.
  if (held != expected) return held;
  // Still holding the slot: a renewal replaces exactly the text that was expected.
  auto renewed = sidecar.refresh_access_token();
  if (!renewed) return recorded_failure(app);
  const std::string_view fresh = text::trim(*renewed);
  // The slot is written after this last check, so a failed refresh keeps the held token.
  if (fresh.empty()) return recorded_failure(app);
  held = std::string(fresh);
  return held;
}

}  // namespace tw::sidecar
