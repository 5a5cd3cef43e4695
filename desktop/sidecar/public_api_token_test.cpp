// The hub's token slot: who may use it, what each command keeps, and what reaches the interface
// when the clearing and refreshing commands fail.

#include <gtest/gtest.h>

#include <regex>

#include "desktop/sidecar/sidecar_test_support.hpp"

namespace tw::sidecar {
namespace {

using testing::SidecarApp;

// The diagnostic ID is matched by its form alone, 36 lowercase hex digits or dashes; the sentence
// and the code must match exactly.
const std::regex kGenericFailure(
    R"(桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：[0-9a-f-]{36}）)");

// Writes the slot directly, past the window check and the trimming of set_public_api_token, so a
// test can begin with a text of its choice.
void hold(SidecarApp& app, const std::string& text) { **app.token().token.lock() = text; }
std::string held(SidecarApp& app) { return **app.token().token.lock(); }

// One recorded line per failure, always the generic code and operation.
void expect_recorded_failures(const SidecarApp& app, std::size_t n) {
  const auto lines = app.error_lines();
  // Ends this helper on a wrong count, before any line is parsed.
  ASSERT_EQ(lines.size(), n);
  for (const auto& l : lines) {
    auto j = Json::parse(l);
    EXPECT_EQ(j["code"], "DESKTOP_OPERATION_FAILED");
    EXPECT_EQ(j["operation"], "desktop_operation");
  }
}

TEST(PublicApiToken, OnlyTheHubWindow) {
  SidecarApp app;
  hold(app, "t");
  // The result window reads the session for its retry, and changes nothing.
  EXPECT_EQ(get_public_api_token("result", app.token()).value(), "t");
  // Window names are compared exactly, so "Hub" is refused just as the empty name is.
  for (const std::string window : {"main", "toast", "result", "", "Hub"}) {
    if (window != "result") {
      EXPECT_EQ(get_public_api_token(window, app.token()).error().text, kPublicApiTokenForbidden.text());
      EXPECT_TRUE(get_public_api_token(window, app.token()).error().has_code("PUBLIC_API_TOKEN_FORBIDDEN"));
    }
    EXPECT_EQ(set_public_api_token(window, app.token(), "x").error().text, kPublicApiTokenForbidden.text());
    // The expected text equals the held one here and in the refresh below, so the window alone can
    // be the reason for the refusal.
    auto cleared = clear_public_api_token_if_matches(app.handle, window, app.token(), "t");
    ASSERT_FALSE(cleared.has_value());
    EXPECT_TRUE(std::regex_match(cleared.error().text, kGenericFailure)) << cleared.error().text;
    auto refreshed = refresh_public_api_token_if_matches(app.handle, window, app.token(), *app.sidecar, "t");
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(std::regex_match(refreshed.error().text, kGenericFailure));
  }
  EXPECT_EQ(held(app), "t");
  // Five windows, each refused one clear and one refresh, give 10 records; the refused reads and
  // writes record nothing.
  expect_recorded_failures(app, 10);
}

TEST(PublicApiToken, SetTrimsAndClearMatchesExactly) {
  SidecarApp app;
  ASSERT_OK(set_public_api_token("hub", app.token(), " \t tok-1 \n"));
  EXPECT_EQ(get_public_api_token("hub", app.token()).value(), "tok-1");
  // Clearing does not trim what it is given: "tok-1 " with its trailing space differs from the
  // held "tok-1", which is an answer of false and not an error.
  EXPECT_FALSE(clear_public_api_token_if_matches(app.handle, "hub", app.token(), "tok-1 ").value());
  EXPECT_EQ(held(app), "tok-1");
  EXPECT_TRUE(clear_public_api_token_if_matches(app.handle, "hub", app.token(), "tok-1").value());
  EXPECT_EQ(held(app), "");
  // An empty slot is never "matched", not even by the empty text.
  EXPECT_FALSE(clear_public_api_token_if_matches(app.handle, "hub", app.token(), "").value());
  // Setting a blank text succeeds and leaves the slot empty.
  ASSERT_OK(set_public_api_token("hub", app.token(), "   "));
  EXPECT_EQ(held(app), "");
  expect_recorded_failures(app, 0);
}

// The differing token is returned before the sidecar is involved, so no running sidecar is needed
// and nothing is recorded.
TEST(PublicApiToken, RefreshReturnsAHeldTextThatIsNotTheExpectedOne) {
  SidecarApp app;
  hold(app, "current");
  EXPECT_EQ(refresh_public_api_token_if_matches(app.handle, "hub", app.token(), *app.sidecar, "stale").value(),
            "current");
  expect_recorded_failures(app, 0);
}

TEST(PublicApiToken, RefreshFailuresReachTheInterfaceOnlyAsTheGenericText) {
  struct Case {
    std::string held;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"current", "  "},         // blank expectation
      {"", "current"},           // cleared slot
      {"current", " current "},  // the sidecar is not running, and never renews anyway
  };
  // Each case gets a new app, so exactly one recorded line is expected. The third expectation
  // equals the held token once trimmed, which takes it past the comparison and on to the sidecar.
  for (const auto& c : cases) {
    SidecarApp app;
    hold(app, c.held);
    auto r = refresh_public_api_token_if_matches(app.handle, "hub", app.token(), *app.sidecar, c.expected);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::regex_match(r.error().text, kGenericFailure)) << r.error().text;
    // A failed refresh must leave the slot as it was.
    EXPECT_EQ(held(app), c.held);
    expect_recorded_failures(app, 1);
  }
}

TEST(PublicApiToken, APoisonedSlot) {
  SidecarApp app;
  app.token().token.poison();
  EXPECT_EQ(get_public_api_token("hub", app.token()).error().text, "读取公共 HTTP 会话失败：状态锁已损坏");
  EXPECT_EQ(set_public_api_token("hub", app.token(), "x").error().text, "保存公共 HTTP 会话失败：状态锁已损坏");
  EXPECT_TRUE(std::regex_match(clear_public_api_token_if_matches(app.handle, "hub", app.token(), "x").error().text,
                               kGenericFailure));
  EXPECT_TRUE(std::regex_match(
      refresh_public_api_token_if_matches(app.handle, "hub", app.token(), *app.sidecar, "x").error().text,
      kGenericFailure));
  // All four calls fail on the poisoned lock, but reading and setting return their own texts
  // unrecorded, which leaves two records.
  expect_recorded_failures(app, 2);
}

}  // namespace
}  // namespace tw::sidecar
