// The whole submission against the page double in real headless Chromium, reached through the
// DevTools front proxy exactly as the driver reaches the Codex application.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "desktop/codex_cdp/new_chat.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_cdp {
namespace {

namespace page = tw::testing::codex_page;
namespace fs = std::filesystem;

// The proxy's one listed page, like the probe would find it (the probe has tests of its own).
class ProxyPageLocator final : public CodexPageLocator {
 public:
  explicit ProxyPageLocator(std::uint16_t port) : port_(port) {}
  Result<std::optional<std::string>> codex_page_websocket_url() override {
    http::Request req;
    req.host = "127.0.0.1";
    req.port = port_;
    req.target = "/json/list";
    auto res = http::fetch(req, http::Options{});
    if (!res) return fail("probe failed");
    auto list = parse_json(res->body);
    if (!list || !list->is_array()) return fail("probe failed");
    for (const auto& e : *list) {
      if (e.value("title", "") == "Codex" && e.value("type", "") == "page") {
        return std::optional<std::string>(e.value("webSocketDebuggerUrl", ""));
      }
    }
    return std::optional<std::string>();
  }

 private:
  std::uint16_t port_;
};

const std::string kPng1 = "data:image/png;base64," + crypto::base64_encode(std::string("\x89PNG\r\n\x1a\nfirst", 13));
const std::string kPng2 = "data:image/png;base64," + crypto::base64_encode(std::string("\x89PNG\r\n\x1a\nsecond", 14));

class NewChatPeer : public ::testing::Test {
 protected:
  void start(const std::string& scenario, std::vector<page::Project> projects = {}) {
    if (!page::chromium_available()) GTEST_SKIP() << "chromium is not installed";
    workspace_ = (dir_.path() / "work" / "app").string();
    fs::create_directories(workspace_);
    if (projects.empty()) projects = {{"p1", workspace_, "app"}, {"p2", (dir_.path() / "other").string(), "other"}};
    harness_ = std::make_unique<page::CodexPageHarness>(dir_.path() / "codex-home", scenario, projects);
    ASSERT_TRUE(harness_->ready()) << "the page double did not come up";
    locator_ = std::make_unique<ProxyPageLocator>(harness_->proxy()->port());
    home_ = std::make_unique<FixedCodexHome>(dir_.path() / "codex-home");
    temp_ = dir_.path() / "tmp";
    fs::create_directories(temp_);
    context_.page = locator_.get();
    context_.home = home_.get();
    context_.session.port = harness_->proxy()->port();
    context_.temp_dir = temp_;
  }

  CdpResult<NewChatSubmission> submit(const std::string& prompt, std::vector<CdpAttachment> attachments = {},
                                      PersistSubmission persist = nullptr) {
    if (!persist) {
      persist = [this](std::int64_t at) -> Status {
        persisted_at_ = at;
        enters_at_persist_ = harness_->proxy()->relayed_enter_presses();
        return {};
      };
    }
    return submit_new_chat(context_, workspace_, prompt, attachments, persist);
  }

  static void expect_failure(const CdpResult<NewChatSubmission>& r, std::string_view code, bool uncertain,
                             std::string_view message_part) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code) << r.error().message;
    EXPECT_EQ(r.error().uncertain, uncertain);
    EXPECT_NE(r.error().message.find(message_part), std::string::npos) << r.error().message;
  }

  std::size_t temp_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_)) ++n;
    return n;
  }

  tw::testing::TempDir dir_;
  std::string workspace_;
  std::unique_ptr<page::CodexPageHarness> harness_;
  std::unique_ptr<ProxyPageLocator> locator_;
  std::unique_ptr<FixedCodexHome> home_;
  fs::path temp_;
  SubmissionContext context_;
  std::int64_t persisted_at_ = 0;
  int enters_at_persist_ = -1;
};

TEST_F(NewChatPeer, SubmitsPromptWithImagesIntoNewChatOfTheWorkspace) {
  start("");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string prompt = "修复登录页\n第二行 \"quoted\" </script>";
  auto r = submit(prompt, {{"image/png", kPng1}, {"image/png", kPng2}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->thread_id.has_value());
  EXPECT_EQ(r->submitted_at_ms, persisted_at_);
  EXPECT_EQ(enters_at_persist_, 0) << "the watermark must be stored before Enter";
  auto subs = harness_->backend.submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].prompt, prompt);
  EXPECT_EQ(subs[0].workspace, workspace_);
  EXPECT_EQ(subs[0].thread_id, *r->thread_id);
  ASSERT_EQ(subs[0].attachments.size(), 2u);
  EXPECT_EQ(subs[0].attachments[0].value("size", 0), 13);
  EXPECT_EQ(temp_files(), 0u) << "temporary images are removed when the submission returns";
  // What Codex writes: the selected workspace and the session file.
  EXPECT_TRUE(fs::exists(dir_.path() / "codex-home" / ".codex-global-state.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "codex-home" / "state_5.sqlite"));
}

TEST_F(NewChatPeer, WithoutNewChatButtonOpensThroughTheRootRoute) {
  start("no-new-chat-button");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("plain prompt");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(harness_->backend.submissions().size(), 1u);
}

TEST_F(NewChatPeer, PreSubmissionFailuresLeaveNothingTyped) {
  struct Row {
    const char* scenario;
    const char* code;
    const char* message_part;
  };
  // One Chromium per scenario: each row starts its own page.
  for (const Row& row : {
           Row{"bridge-reject", "CODEX_CDP_PROTOCOL_FAILED", "evaluate value missing"},
           Row{"bridge-missing", "CODEX_CDP_WORKSPACE_SWITCH_FAILED", "未确认精确工作空间切换"},
           Row{"state-not-written", "CODEX_CDP_WORKSPACE_SWITCH_FAILED", "未确认精确工作空间切换"},
           Row{"flood-on-switch", "CODEX_CDP_PROTOCOL_FAILED", "response id not received"},
           Row{"no-previews", "CODEX_CDP_ATTACHMENT_INPUT_MISSING", "未确认图片附件预览"},
           Row{"mangle-prompt", "CODEX_CDP_COMPOSER_WRITE_FAILED", "未确认完整任务内容"},
       }) {
    SCOPED_TRACE(row.scenario);
    harness_.reset();
    start(row.scenario);
    if (HasFatalFailure() || IsSkipped()) return;
    if (IsSkipped()) return;
    auto r = submit("a prompt", {{"image/png", kPng1}});
    // The page-side preview wait (50 counts 100 ms apart) lies close to the 5-second read limit; on
    // a loaded machine the read limit may end it first. Either way it is certain.
    if (std::string_view(row.scenario) == "no-previews" && r.error().code == "CODEX_CDP_PROTOCOL_FAILED") {
      expect_failure(r, "CODEX_CDP_PROTOCOL_FAILED", false, "request read failed");
    } else {
      expect_failure(r, row.code, false, row.message_part);
    }
    EXPECT_EQ(persisted_at_, 0) << "nothing may be persisted before a pre-submission failure";
    EXPECT_EQ(harness_->proxy()->relayed_enter_presses(), 0);
    EXPECT_TRUE(harness_->backend.submissions().empty());
    EXPECT_EQ(temp_files(), 0u);
  }
}

TEST_F(NewChatPeer, TwoRowsWithTheWorkspaceLabelAreRefused) {
  tw::testing::TempDir other;
  start("", {});
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<page::Project> projects = {{"p1", workspace_, "app"}, {"p2", (other.path() / "app").string(), "app"}};
  harness_.reset();
  start("", projects);
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt");
  expect_failure(r, "CODEX_CDP_NEW_CHAT_FAILED", false, "未确认新会话导航");
  EXPECT_TRUE(harness_->backend.submissions().empty());
}

TEST_F(NewChatPeer, EvaluationThatNeverSettlesTimesOut) {
  start("bridge-hang");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt");
  expect_failure(r, "CODEX_CDP_PROTOCOL_FAILED", false, "request read failed");
}

TEST_F(NewChatPeer, PersistFailureClearsTheComposer) {
  start("");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt", {}, [](std::int64_t) -> Status { return fail("disk full"); });
  expect_failure(r, "CODEX_CDP_SUBMISSION_PERSIST_FAILED", false, "无法在发送前持久化");
  EXPECT_TRUE(harness_->backend.submissions().empty());
}

TEST_F(NewChatPeer, PersistFailureWithStickyComposerIsUncertain) {
  start("sticky-composer");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt", {}, [](std::int64_t) -> Status { return fail("disk full"); });
  expect_failure(r, "CODEX_SEND_UNCERTAIN", true, "composer cleanup failed after persist error");
}

TEST_F(NewChatPeer, ConnectionDroppedRightAfterEnterIsUncertain) {
  start("");
  if (HasFatalFailure() || IsSkipped()) return;
  harness_->proxy()->drop_after_enter(true);
  auto r = submit("a prompt");
  expect_failure(r, "CODEX_SEND_UNCERTAIN", true, "request read failed");
  EXPECT_NE(persisted_at_, 0);
}

TEST_F(NewChatPeer, ConsoleFloodAfterEnterIsUncertain) {
  start("flood-on-enter");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt");
  expect_failure(r, "CODEX_SEND_UNCERTAIN", true, "response id not received");
}

TEST_F(NewChatPeer, LocalThreadIdOnlyGivesNoThreadId) {
  start("local-thread-only");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->thread_id.has_value());
  EXPECT_EQ(harness_->backend.submissions().size(), 1u);
}

TEST_F(NewChatPeer, ThreadIdIsReturnedUntrimmed) {
  start("padded-thread-id");
  if (HasFatalFailure() || IsSkipped()) return;
  auto r = submit("a prompt");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->thread_id.has_value());
  EXPECT_TRUE(r->thread_id->starts_with("  "));
}

TEST_F(NewChatPeer, BadInputsFailBeforeThePageIsAsked) {
  start("");
  if (HasFatalFailure() || IsSkipped()) return;
  auto blank = submit_new_chat(context_, "   ", "prompt", {}, [](std::int64_t) -> Status { return {}; });
  expect_failure(blank, "CODEX_CDP_INPUT_INVALID", false, "提交参数无效");
  std::string big(kMaxPromptBytes + 1, 'x');
  expect_failure(submit(big), "CODEX_CDP_PROMPT_TOO_LARGE", false, "提交上限");
  expect_failure(submit("p", {{"image/gif", "data:image/gif;base64,R0lG"}}), "CODEX_CDP_ATTACHMENT_INVALID", false,
                 "类型不支持");
  EXPECT_EQ(harness_->backend.workspace_switches(), 1) << "the gif is refused after the switch, as a step of its own";
}

}  // namespace
}  // namespace tw::codex_cdp
