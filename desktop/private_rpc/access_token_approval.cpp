/*
 * Turns a blocking question from a worker into an event for the hub window and brings the window's
 * reply back. The request call fills the single slot in the shared state, emits the event and
 * sleeps on a channel object it shares with the sender in that slot. The answering command empties
 * the slot and sends through that sender. Slot and channel have separate locks, and whoever takes
 * the request out of the slot holds the means to answer it.
 */
#include "desktop/private_rpc/detail/access_token_approval.hpp"

#include <algorithm>
#include <utility>

#include "desktop/app_core/app_core.hpp"

namespace tw::private_rpc {

namespace texts = approval_texts;

namespace {

// Slices of real time between looks at the clock, so that a clock that tests move by hand is seen
// while the worker still wakes at once for an answer.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

AccessTokenApprovalResponse refused(std::string_view message) {
  return AccessTokenApprovalResponse{false, std::string(message)};
}

}  // namespace

Json AccessTokenApprovalResponse::to_json() const {
  Json out = Json::object();
  out["approved"] = approved;
  out["message"] = message ? Json(*message) : Json(nullptr);
  return out;
}

// Dropping first tells the old channel's waiter that its sender is gone; otherwise it would sleep
// on until its deadline.
ApprovalSender& ApprovalSender::operator=(ApprovalSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ApprovalSender::~ApprovalSender() { drop(); }

// Runs after a successful send too, so a channel can hold an answer and have `sender_gone` set. A
// moved-from sender has a null `state_` and signals nothing.
void ApprovalSender::drop() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool ApprovalSender::send(AccessTokenApprovalResponse answer) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex the receiver uses to set the flag, so an answer is not stored once
    // the flag is up.
    if (state_->receiver_gone) return false;
    state_->answer = std::move(answer);
  }
  state_->changed.notify_all();
  return true;
}

OrderedJson access_token_approval_event(std::string_view request_id, std::string_view name,
                                        const std::optional<std::string>& expires_at,
                                        const std::optional<std::string>& origin) {
  OrderedJson out = OrderedJson::object();
  out["requestId"] = std::string(request_id);
  out["name"] = std::string(name);
  out["expiresAt"] = expires_at ? OrderedJson(*expires_at) : OrderedJson(nullptr);
  out["origin"] = origin ? OrderedJson(*origin) : OrderedJson(nullptr);
  return out;
}

std::optional<PendingAccessTokenApproval> take_pending_access_token_approval(RuntimeAccessTokenApproval& state,
                                                                             std::string_view request_id) {
  auto lock = state.pending.lock();
  if (!lock) return std::nullopt;
  auto& pending = **lock;
  // An id that does not match leaves the waiting request in its slot, still answerable.
  if (!pending || pending->request_id != request_id) return std::nullopt;
  std::optional<PendingAccessTokenApproval> taken = std::move(pending);
  // Moving from an optional leaves it engaged, so without the reset the slot would still count as
  // occupied and block later requests.
  pending.reset();
  return taken;
}

Result<AccessTokenApprovalResponse> request_access_token_approval_core(RuntimeAccessTokenApproval& state,
                                                                       const framework::AppHandle& app,
                                                                       std::string request_id, std::string name,
                                                                       std::optional<std::string> expires_at,
                                                                       std::optional<std::string> origin) {
  auto channel = std::make_shared<ApprovalChannelState>();
  // The receiving end: whatever way this function ends, a late sender learns that nobody waits.
  struct Receiver {
    std::shared_ptr<ApprovalChannelState> state;
    ~Receiver() {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
    }
  } receiver{channel};

  // Built before `name` and `expires_at` are moved into the slot below.
  OrderedJson event = access_token_approval_event(request_id, name, expires_at, origin);
  {
    auto lock = state.pending.lock();
    if (!lock) return fail(texts::kStateUnavailable);
    if (**lock) return refused(texts::kAlreadyPending);
    **lock = PendingAccessTokenApproval{request_id, std::move(name), std::move(expires_at), ApprovalSender(channel)};
  }

  // The slot is filled and its lock released before the event goes out, so even an immediate reply
  // finds the request.
  if (auto sent = app.emit_to(std::string(app_core::kHubWindow), std::string(kAccessTokenRequestedEvent), event);
      !sent) {
    (void)take_pending_access_token_approval(state, request_id);
    return refused(texts::kNoWindow);
  }

  const Clock& clock = state.clock();
  const Clock::TimePoint deadline = clock.now() + state.wait();
  {
    std::unique_lock lock(channel->mutex);
    for (;;) {
      // The answer is tested before `sender_gone`, because the sender is destroyed soon after
      // sending and both may be set on one wake-up.
      if (channel->answer) return std::move(*channel->answer);
      if (channel->sender_gone) return refused(texts::kChannelClosed);
      const Clock::TimePoint now = clock.now();
      if (now >= deadline) break;
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // With 120 ms left this waits 50 ms, with 30 ms left 30. A remainder under 1 ms truncates to
      // 0 and is raised to 1, which avoids a busy loop.
      channel->changed.wait_for(lock, std::clamp(remaining, std::chrono::milliseconds(1), kWaitSlice));
    }
  }
  // Must be declared before the lock: locals die in reverse order, and the sender inside `taken`
  // locks the same mutex when destroyed.
  auto taken = take_pending_access_token_approval(state, request_id);
  // An answer that took the request just before the deadline was already sent; it stands.
  std::lock_guard lock(channel->mutex);
  if (!taken && channel->answer) return std::move(*channel->answer);
  return refused(texts::kTimedOut);
}

Status respond_public_api_access_token_request(RuntimeAccessTokenApproval& state, std::string_view window,
                                               std::string_view request_id, bool approved) {
  // Tested before the slot is touched, so a call from another window cannot use up the request.
  if (window != app_core::kHubWindow) return fail(texts::kAnswerForbidden);
  auto pending = take_pending_access_token_approval(state, request_id);
  // Taking empties the slot, so a second reply to the same id ends here, as does a reply after the
  // timeout.
  if (!pending) return fail(texts::kRequestExpired);
  AccessTokenApprovalResponse answer = approved ? AccessTokenApprovalResponse{true, std::nullopt}
                                                : refused(texts::kUserRefused);
  if (!pending->reply.send(std::move(answer))) return fail(texts::kWaiterGone);
  return {};
}

Status approve_public_api_device(std::string_view window, std::string_view) {
  if (window != app_core::kHubWindow) return fail(texts::kDeviceForbidden);
  return fail(texts::kDeviceRetired);
}

}  // namespace tw::private_rpc
