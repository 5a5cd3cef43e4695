// The access-token approval: one pending request, the event to `hub`, the answer command and its
// window check, the 60-second wait measured on a clock the test moves.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/private_rpc/detail/access_token_approval.hpp"
#include "tests/support/test_support.hpp"

namespace tw::private_rpc {
namespace {

namespace texts = approval_texts;
using Answer = AccessTokenApprovalResponse;

// Runs the real approval functions against a headless backend and a clock that only the test
// moves. A request blocks until it is answered, so tests that expect a wait start it through `ask`
// and give the answer from the test thread.
class ApprovalTest : public ::testing::Test {
 protected:
  // May be called again within a test: `emplace` replaces the previous builder, and `headless` and
  // `app` then refer to the new one. `state` is left as it was.
  void build(bool with_hub = true) {
    auto backend = std::make_unique<framework::HeadlessBackend>(dir.path());
    // Taken before the move: the builder then owns the backend, and this raw pointer is how the
    // tests still read its events.
    headless = backend.get();
    builder.emplace(std::move(backend));
    framework::AppContext context;
    context.identifier = "com.tidewell.test";
    if (with_hub) context.windows.push_back(framework::WindowConfig{.label = "hub", .visible = false});
    context.windows.push_back(framework::WindowConfig{.label = "main"});
    auto built = builder->build(context);
    ASSERT_OK(built);
    app = built->handle();
  }
  void SetUp() override { build(); }

  // Starts a request on its own thread, as an RPC worker would, and waits until it is pending.
  std::future<Result<Answer>> ask(std::string id, std::optional<std::string> expires = std::nullopt) {
    // Counted before the thread starts. Counted later, the request's event might already be
    // included and the loop below would wait for a second one.
    const std::size_t before = headless->events().size();
    // The future of `std::async` joins its thread when destroyed, so a test has to answer, time
    // out or drop each request it starts, or it hangs at the end of its scope.
    auto f = std::async(std::launch::async, [this, id, expires] {
      return request_access_token_approval_core(state, app, id, "CLI", expires);
    });
    while (headless->events().size() == before) {
      // A request that ends without sending an event would otherwise keep this loop running
      // forever. The 5 ms wait also paces the polling.
      if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    return f;
  }
  // Waits 100 ms of real time, not of `clock`, so the approval's own deadline comes no closer.
  static bool still_waiting(std::future<Result<Answer>>& f) {
    return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  }

  tw::testing::TempDir dir;
  // Declared before `state`, which keeps a pointer to it, and therefore destroyed after it.
  ManualClock clock;
  RuntimeAccessTokenApproval state{clock};
  framework::HeadlessBackend* headless = nullptr;
  std::optional<framework::AppBuilder> builder;
  framework::AppHandle app;
};

TEST_F(ApprovalTest, TheHubWindowsAnswerReachesTheWaitingRequest) {
  const std::vector<std::pair<bool, Answer>> rows = {{true, {true, std::nullopt}},
                                                     {false, {false, std::string(texts::kUserRefused)}}};
  // `std::to_string` turns the bool into 1 or 0, so the ids are "req-1", then "req-0". The second
  // round also needs the slot that the first answer freed.
  for (const auto& [approved, expected] : rows) {
    auto waiting = ask("req-" + std::to_string(approved), "2030-01-01T00:00:00Z");
    ASSERT_OK(respond_public_api_access_token_request(state, "hub", "req-" + std::to_string(approved), approved));
    auto answer = waiting.get();
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, expected);
  }
  const auto events = headless->events();
  // One event for each request; answering sends none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, std::optional<std::string>("hub"));
  EXPECT_EQ(events[0].event, "public-api-access-token-requested");
  EXPECT_EQ(events[0].payload,
            Json({{"requestId", "req-1"}, {"name", "CLI"}, {"expiresAt", "2030-01-01T00:00:00Z"}, {"origin", nullptr}}));
  // Compared as text, since comparing JSON values would not notice a change in how they are
  // written.
  EXPECT_EQ(Answer({true, std::nullopt}).to_json().dump(), R"({"approved":true,"message":null})");
  // The members keep their order; the caller's origin comes last.
  EXPECT_EQ(access_token_approval_event("r", "CLI", std::nullopt, std::string("http://localhost:5173")).dump(),
            R"({"requestId":"r","name":"CLI","expiresAt":null,"origin":"http://localhost:5173"})");
  EXPECT_EQ(access_token_approval_event("r", "CLI", std::string("2030-01-01T00:00:00Z")).dump(),
            R"({"requestId":"r","name":"CLI","expiresAt":"2030-01-01T00:00:00Z","origin":null})");
}

TEST_F(ApprovalTest, OnlyOneRequestWaitsAndWrongAnswersChangeNothing) {
  auto first = ask("first");
  EXPECT_TRUE(headless->events().back().payload["expiresAt"].is_null());
  // Called on the test thread itself: a request refused for a busy slot must return at once,
  // because nobody is left here to answer it.
  auto second = request_access_token_approval_core(state, app, "second", "Other", std::nullopt);
  ASSERT_OK(second);
  EXPECT_EQ(*second, Answer({false, std::string(texts::kAlreadyPending)}));
  EXPECT_EQ(headless->events().size(), 1u);  // no event for the refused one

  struct Row {
    std::string window;
    std::string id;
    std::string text;
  };
  // The right id from the wrong window, the id that was refused and never stored, and a mere
  // prefix of the pending id.
  const std::vector<Row> rows = {
      {"main", "first", texts::kAnswerForbidden.text()},
      {"hub", "second", std::string(texts::kRequestExpired)},
      {"hub", "firs", std::string(texts::kRequestExpired)},
  };
  for (const auto& row : rows) {
    // Each wrong answer says true, so one that slipped through would end `first` as approved.
    auto r = respond_public_api_access_token_request(state, row.window, row.id, true);
    ASSERT_FALSE(r) << row.window << row.id;
    EXPECT_EQ(r.error().text, row.text);
    EXPECT_TRUE(still_waiting(first));
  }
  EXPECT_EQ(respond_public_api_access_token_request(state, "main", "first", true).error().code,
            "ACCESS_TOKEN_APPROVAL_FORBIDDEN");
  // The same request can still be answered, so none of the failed attempts took it out of the
  // state.
  ASSERT_OK(respond_public_api_access_token_request(state, "hub", "first", false));
  EXPECT_EQ(*first.get(), Answer({false, std::string(texts::kUserRefused)}));
}

TEST_F(ApprovalTest, SixtySecondsWithoutAnAnswerTimeOutAndALateAnswerFindsNothing) {
  auto waiting = ask("slow");
  // One second short of `kApprovalWait`.
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(still_waiting(waiting));
  // 59 + 1 = 60: reaching the limit exactly is enough to time out.
  clock.advance(std::chrono::seconds(1));
  auto answer = waiting.get();
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, Answer({false, std::string(texts::kTimedOut)}));
  // The timed-out request has left the state, so even its correct id from the right window matches
  // nothing.
  auto late = respond_public_api_access_token_request(state, "hub", "slow", true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, texts::kRequestExpired);
  // The slot is free again.
  auto next = ask("next");
  ASSERT_OK(respond_public_api_access_token_request(state, "hub", "next", true));
  EXPECT_TRUE(next.get()->approved);
}

TEST_F(ApprovalTest, AChannelWhoseSenderIsDroppedAnswersClosed) {
  auto waiting = ask("dropped");
  // Moves the pending approval out together with its `ApprovalSender`, the only end that can
  // answer the waiting request.
  auto taken = take_pending_access_token_approval(state, "dropped");
  ASSERT_TRUE(taken);
  // Destroys the sender unused. The clock has not moved, so the closed channel and not the timeout
  // is what wakes the waiter.
  taken.reset();
  EXPECT_EQ(*waiting.get(), Answer({false, std::string(texts::kChannelClosed)}));
}

TEST_F(ApprovalTest, WithoutAHubWindowTheRequestIsRefusedAtOnce) {
  // Replaces the application from `SetUp` with one that has only the "main" window.
  build(false);
  auto answer = request_access_token_approval_core(state, app, "r", "n", std::nullopt);
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, Answer({false, std::string(texts::kNoWindow)}));
  // Nothing is left pending.
  EXPECT_FALSE(take_pending_access_token_approval(state, "r"));
}

TEST_F(ApprovalTest, APoisonedStateIsTheOnlyFailure) {
  // Damages the guarded slot before the request tries to use it.
  state.pending.poison();
  auto answer = request_access_token_approval_core(state, app, "r", "n", std::nullopt);
  // Refusals, timeouts and a closed channel come back as answers with `approved` false; here the
  // `Result` itself holds an error.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, texts::kStateUnavailable);
  // Taking from a damaged state gives nothing, the same result as an id that does not match.
  EXPECT_FALSE(take_pending_access_token_approval(state, "r"));
}

TEST_F(ApprovalTest, TheDeviceCodeCommandIsRetired) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"hub", std::string(texts::kDeviceRetired)},
      {"main", texts::kDeviceForbidden.text()},
      {"toast", texts::kDeviceForbidden.text()},
  };
  // The window decides which failure is given: "hub" learns that the command is retired, the
  // others that they may not use it. Only the name is passed, so "toast" needs no real window.
  for (const auto& [window, text] : rows) {
    auto r = approve_public_api_device(window, "ABCD-EFGH");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text) << window;
  }
  // The short code "x" makes no difference: "main" is still refused for its window.
  EXPECT_TRUE(approve_public_api_device("main", "x").error().has_code("DEVICE_APPROVAL_FORBIDDEN"));
}

}  // namespace
}  // namespace tw::private_rpc
