// The page session against real Chromium (through the DevTools front proxy). Chromium is required:
// without /usr/bin/chromium every test here fails.
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "desktop/codex_cdp/detail/cdp_session.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_cdp {
namespace {

namespace page = tw::testing::codex_page;

// Drives a page session over a real websocket into Chromium, checking how values, refused commands
// and a lost connection come back to the caller. The fixture starts the page harness, asks its
// proxy for the list of targets and keeps the websocket address of the one titled Codex. Each test
// then opens its own session from that address and the proxy's port, and numbers its commands
// itself.
class CdpSessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use harness_ and
    // url_ unchecked.
    ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
    harness_ = std::make_unique<page::CodexPageHarness>(dir_.path() / "home", "", std::vector<page::Project>{});
    ASSERT_TRUE(harness_->ready());
    settings_.port = harness_->proxy()->port();
    http::Request req;
    req.host = "127.0.0.1";
    req.port = settings_.port;
    req.target = "/json/list";
    auto res = http::fetch(req, http::Options{});
    ASSERT_TRUE(res.has_value());
    for (const auto& e : Json::parse(res->body)) {
      // An entry without a title reads as "" and is passed over; if several are titled Codex, the
      // last one listed is kept.
      if (e.value("title", "") == "Codex") url_ = e.value("webSocketDebuggerUrl", "");
    }
    ASSERT_FALSE(url_.empty());
  }

  // Declared before the harness, so it is destroyed after it: the harness keeps its home inside
  // this folder.
  tw::testing::TempDir dir_;
  std::unique_ptr<page::CodexPageHarness> harness_;
  CdpSessionSettings settings_;
  std::string url_;
};

TEST_F(CdpSessionPeer, EvaluateValues) {
  auto session = CdpSession::connect(url_, settings_);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // null is a value and succeeds, while undefined comes back from Chromium with no value member
  // and is a failure.
  auto null_value = session->evaluate(1, "null", false);
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());
  auto undefined_value = session->evaluate(2, "undefined", false);
  ASSERT_FALSE(undefined_value.has_value());
  EXPECT_NE(undefined_value.error().message.find("evaluate value missing"), std::string::npos);
  // A script that throws (or a promise that rejects) has no value, also when Chromium sends the
  // thrown object's by-value form beside the exception details.
  for (const char* script : {"(async () => { throw new Error('no'); })()", "(() => { throw 'text'; })()"}) {
    // Reusing id 3 works because the call blocks: the first script's answer has been taken before
    // the second is sent.
    auto thrown = session->evaluate(3, script, true);
    ASSERT_FALSE(thrown.has_value()) << script << " gave " << dump_json(*thrown);
    EXPECT_EQ(thrown.error().code, "CODEX_SEND_UNCERTAIN");
    EXPECT_NE(thrown.error().message.find("evaluate value missing"), std::string::npos);
  }
  // With `uncertain` false the same kind of failure carries the protocol code instead of
  // CODEX_SEND_UNCERTAIN.
  auto failed_command = session->request(4, "No.suchMethod", Json::object(), false);
  ASSERT_FALSE(failed_command.has_value());
  EXPECT_EQ(failed_command.error().code, "CODEX_CDP_PROTOCOL_FAILED");
  EXPECT_NE(failed_command.error().message.find("response contains error"), std::string::npos);
  EXPECT_FALSE(session->connection_lost()) << "a refused command leaves the connection usable";
}

TEST_F(CdpSessionPeer, CallOnADroppedConnectionMarksItLost) {
  auto session = CdpSession::connect(url_, settings_);
  ASSERT_TRUE(session.has_value());
  // One answered call first, so the later failure can only come from the drop.
  ASSERT_TRUE(session->evaluate(1, "1", false).has_value());
  harness_->proxy()->drop_connections();
  auto after = session->evaluate(2, "2", false);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, "CODEX_CDP_PROTOCOL_FAILED");
  EXPECT_TRUE(session->connection_lost());
  auto fresh = CdpSession::connect(url_, settings_);
  ASSERT_TRUE(fresh.has_value()) << "the page target still takes a new session";
  EXPECT_TRUE(fresh->evaluate(3, "3", false).has_value());
}

TEST_F(CdpSessionPeer, LocalHostNameStillConnectsToLoopback) {
  std::string local = url_;
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  auto session = CdpSession::connect(local, settings_);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_TRUE(session->evaluate(1, "1 + 1", false).has_value());
}

TEST_F(CdpSessionPeer, ClearComposerEmptiesTypedText) {
  auto session = CdpSession::connect(url_, settings_);
  ASSERT_TRUE(session.has_value());
  // focus() returns undefined, which evaluate reports as a failure, so the comma expression
  // supplies true as the value.
  ASSERT_TRUE(session->evaluate(1, "document.getElementById('composer').focus(), true", false).has_value());
  // The text goes to whatever has the focus, so the composer must be focused first.
  ASSERT_TRUE(session->request(2, "Input.insertText", Json{{"text", "some\ndraft"}}, false).has_value());
  auto text = session->evaluate(3, "document.getElementById('composer').innerText", false);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->get<std::string>().find("draft"), std::string::npos);
  // Success is the proof here, since clear_composer checks the composer is empty before it
  // returns.
  EXPECT_TRUE(session->clear_composer().has_value());
}

}  // namespace
}  // namespace tw::codex_cdp
