/*
 * Builds the failure values of the protocol code, each holding a message, a code and a flag that
 * is true when the outcome of a send is unknown.
 */
#include "desktop/codex_cdp/detail/cdp_failure.hpp"

#include "common/result.hpp"

namespace tw::codex_cdp {

std::string CodexCdpFailure::display_text() const { return with_code(message, code); }

CodexCdpFailure pre_submission_failure(std::string_view code, std::string_view message) {
  return CodexCdpFailure{std::string(message), std::string(code), false};
}

// With `uncertain` set, the failure says the send may have gone through; otherwise it is a plain
// protocol failure. Both name the stage.
CodexCdpFailure protocol_failure_at(bool uncertain, std::string_view stage) {
  if (uncertain) {
    return CodexCdpFailure{
        "Codex Desktop 未返回可靠提交确认，发送结果无法确认（阶段：" + std::string(stage) + "）。",
        std::string(kSendUncertainCode), true};
  }
  return CodexCdpFailure{"Codex Desktop 本机协议交互失败（阶段：" + std::string(stage) + "）。",
                         std::string(kProtocolFailedCode), false};
}

CodexCdpFailure workspace_state_failure() {
  return pre_submission_failure(kWorkspaceSwitchFailedCode, "Codex Desktop 未确认精确工作空间切换。");
}

}  // namespace tw::codex_cdp
