#pragma once
// The user's approval of an App access token: at most one request waits at a time, the `hub`
// window is told of it, and the RPC worker that asked waits up to 60 seconds for the answer that
// the window's command gives. Every outcome but a damaged state is an answer, never a failure.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::private_rpc {

inline constexpr std::string_view kAccessTokenRequestedEvent = "public-api-access-token-requested";
inline constexpr std::chrono::seconds kApprovalWait{60};

namespace approval_texts {
inline constexpr std::string_view kUserRefused = "用户已拒绝授权。";
inline constexpr std::string_view kAlreadyPending = "已有一条授权申请正在等待确认。";
inline constexpr std::string_view kNoWindow = "未找到可确认授权的主窗口。";
inline constexpr std::string_view kTimedOut = "授权确认已超时。";
inline constexpr std::string_view kChannelClosed = "授权确认通道已关闭。";
inline constexpr std::string_view kStateUnavailable = "授权确认状态不可用";
inline constexpr CodedText kAnswerForbidden{"ACCESS_TOKEN_APPROVAL_FORBIDDEN", "当前窗口无权确认 App 授权"};
inline constexpr std::string_view kRequestExpired = "授权申请已失效，请重新发起。";
inline constexpr std::string_view kWaiterGone = "授权申请等待通道已关闭，请重新发起。";
inline constexpr CodedText kDeviceForbidden{"DEVICE_APPROVAL_FORBIDDEN", "当前窗口无权批准设备码"};
inline constexpr std::string_view kDeviceRetired = "设备码授权已下线，请在系统设置中创建或申请 App 授权码。";
}  // namespace approval_texts

struct AccessTokenApprovalResponse {
  bool approved = false;
  std::optional<std::string> message;  // none only when approved
  Json to_json() const;                // {approved, message}
  bool operator==(const AccessTokenApprovalResponse&) const = default;
};

// The one answer travelling from the command to the waiting worker.
struct ApprovalChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<AccessTokenApprovalResponse> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class ApprovalSender {
 public:
  explicit ApprovalSender(std::shared_ptr<ApprovalChannelState> state) : state_(std::move(state)) {}
  ApprovalSender(ApprovalSender&&) noexcept = default;
  ApprovalSender& operator=(ApprovalSender&&) noexcept;
  ApprovalSender(const ApprovalSender&) = delete;
  ApprovalSender& operator=(const ApprovalSender&) = delete;
  ~ApprovalSender();
  // False when the waiting side is gone.
  bool send(AccessTokenApprovalResponse answer);

 private:
  void drop() noexcept;
  std::shared_ptr<ApprovalChannelState> state_;
};

struct PendingAccessTokenApproval {
  std::string request_id;
  std::string name;
  std::optional<std::string> expires_at;
  ApprovalSender reply;
};

class RuntimeAccessTokenApproval {
 public:
  // `clock` measures the wait and must outlive the object.
  explicit RuntimeAccessTokenApproval(const Clock& clock = system_clock(),
                                      Clock::Duration wait = std::chrono::duration_cast<Clock::Duration>(kApprovalWait))
      : clock_(&clock), wait_(wait) {}

  Guarded<std::optional<PendingAccessTokenApproval>> pending;
  const Clock& clock() const { return *clock_; }
  Clock::Duration wait() const { return wait_; }

 private:
  const Clock* clock_;
  Clock::Duration wait_;
};

// {requestId, name, expiresAt, origin}, the last two null when absent. The origin is the caller's
// own claim, shown to the user so that they can tell who asks.
OrderedJson access_token_approval_event(std::string_view request_id, std::string_view name,
                                        const std::optional<std::string>& expires_at,
                                        const std::optional<std::string>& origin = std::nullopt);

// Asks the user and waits for the answer, the timeout, or the channel's end; blocks the calling RPC
// worker. Fails only with "授权确认状态不可用".
Result<AccessTokenApprovalResponse> request_access_token_approval_core(RuntimeAccessTokenApproval& state,
                                                                       const framework::AppHandle& app,
                                                                       std::string request_id, std::string name,
                                                                       std::optional<std::string> expires_at,
                                                                       std::optional<std::string> origin = std::nullopt);

// The pending approval when its id is `request_id` (byte for byte), removed from the state.
std::optional<PendingAccessTokenApproval> take_pending_access_token_approval(RuntimeAccessTokenApproval& state,
                                                                             std::string_view request_id);

// The command of the `hub` window that answers the pending request.
Status respond_public_api_access_token_request(RuntimeAccessTokenApproval& state, std::string_view window,
                                               std::string_view request_id, bool approved);

// The retired device-code command: refused outside `hub`, and always failing inside it. The shell
// runs it on the blocking pool.
Status approve_public_api_device(std::string_view window, std::string_view user_code);

}  // namespace tw::private_rpc
