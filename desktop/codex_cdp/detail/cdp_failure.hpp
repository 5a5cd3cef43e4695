#pragma once
// The failure of a Codex page operation. Everything downstream rests on one distinction: a
// failure that certainly happened before the prompt could reach Codex (`uncertain` false: the task
// may be queued again) and one after which the prompt may have been sent (`uncertain` true, code
// CODEX_SEND_UNCERTAIN: the task must never be sent again automatically).

#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tw::codex_cdp {

inline constexpr std::string_view kSendUncertainCode = "CODEX_SEND_UNCERTAIN";
inline constexpr std::string_view kProtocolFailedCode = "CODEX_CDP_PROTOCOL_FAILED";
inline constexpr std::string_view kWorkspaceSwitchFailedCode = "CODEX_CDP_WORKSPACE_SWITCH_FAILED";

struct CodexCdpFailure {
  std::string message;
  std::string code;
  bool uncertain = false;  // true exactly when code is CODEX_SEND_UNCERTAIN

  // "message（错误码：CODE）", how a pre-submission failure is shown.
  std::string display_text() const;
};

template <class T>
using CdpResult = expected<T, CodexCdpFailure>;
using CdpStatus = expected<void, CodexCdpFailure>;

CodexCdpFailure pre_submission_failure(std::string_view code, std::string_view message);
CodexCdpFailure protocol_failure_at(bool uncertain, std::string_view stage);
CodexCdpFailure workspace_state_failure();

inline unexpected<CodexCdpFailure> cdp_fail(CodexCdpFailure f) { return unexpected<CodexCdpFailure>(std::move(f)); }

}  // namespace tw::codex_cdp
