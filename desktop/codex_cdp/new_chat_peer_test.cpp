// The whole submission against the page double in real headless Chromium, reached through the
// DevTools front proxy exactly as the driver reaches the Codex application. Chromium is required:
// without /usr/bin/chromium every test here fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "desktop/codex_cdp/detail/new_chat.hpp"
#include "tests/peers/codex_page/codex_page_peer.hpp"
#include "tests/peers/codex_page/proxy_page_locator.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_cdp {
namespace {

namespace page = tw::testing::codex_page;
using page::ProxyPageLocator;
namespace fs = std::filesystem;

// Not decodable pictures: the 8-byte PNG signature followed by a word. The lengths are counted by
// hand, 8 + 5 = 13 here and 8 + 6 = 14 below, and 13 is asserted later as the size the page
// received, so a changed text needs its number changed too.
const std::string kPng1 = "data:image/png;base64," + crypto::base64_encode(std::string("\x89PNG\r\n\x1a\nfirst", 13));
const std::string kPng2 = "data:image/png;base64," + crypto::base64_encode(std::string("\x89PNG\r\n\x1a\nsecond", 14));

// Which sidebar rows the page shows besides the workspace's own.
enum class Sidebar { distinct_labels, same_label_workspace_first, same_label_other_first };

// Shared fixture: a temporary directory, the page double behind its proxy, and a SubmissionContext
// wired to both. The page and the context are not ready until start() runs, so a test calls that
// first. The helpers then view a submission from the returned result, from what the proxy relayed,
// and from what the page and the disk still hold.
class NewChatPeerBase : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves start() only, not the calling test. The caller therefore checks
  // HasFatalFailure() next, or it would go on with a null harness_ or locator_.
  void start(const std::string& scenario, Sidebar sidebar = Sidebar::distinct_labels) {
    ASSERT_TRUE(page::chromium_available()) << "the peer tests need Chromium at /usr/bin/chromium";
    workspace_ = (dir_.path() / "work" / "app").string();
    fs::create_directories(workspace_);
    const page::Project own{"p1", workspace_, "app"};
    std::vector<page::Project> projects;
    // The list order matters when labels are equal: a search by label meets the workspace's own
    // row first when `own` leads, and the row of other/app first when it does not.
    switch (sidebar) {
      case Sidebar::distinct_labels: projects = {own, {"p2", (dir_.path() / "other").string(), "other"}}; break;
      case Sidebar::same_label_workspace_first: projects = {own, {"p2", (dir_.path() / "other" / "app").string(), "app"}}; break;
      case Sidebar::same_label_other_first: projects = {{"p2", (dir_.path() / "other" / "app").string(), "app"}, own}; break;
    }
    harness_ = std::make_unique<page::CodexPageHarness>(dir_.path() / "codex-home", scenario, projects);
    ASSERT_TRUE(harness_->ready()) << "the page double did not come up";
    locator_ = std::make_unique<ProxyPageLocator>(harness_->proxy()->port());
    home_ = std::make_unique<FixedCodexHome>(dir_.path() / "codex-home");
    temp_ = dir_.path() / "tmp";
    fs::create_directories(temp_);
    context_.page = locator_.get();
    context_.home = home_.get();
    // The proxy's port, so the submission's traffic passes the place where Enter presses are
    // counted and connections can be cut.
    context_.session.port = harness_->proxy()->port();
    context_.temp_dir = temp_;
  }

  CdpResult<NewChatSubmission> submit(const std::string& prompt, std::vector<CdpAttachment> attachments = {},
                                      PersistSubmission persist = nullptr) {
    // The default callback notes the time it was given and how many Enter presses had been relayed
    // by then, which lets a test prove that the watermark came before Enter. A caller's own
    // callback replaces it, and persisted_at_ then keeps its initial 0.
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
    // Fatal and first, because a successful result has no error for the lines below to read.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code) << r.error().message;
    EXPECT_EQ(r.error().uncertain, uncertain);
    EXPECT_NE(r.error().message.find(message_part), std::string::npos) << r.error().message;
  }

  fs::path images_folder() const { return attachment_folder_path(temp_); }

  // What the composer holds now, read through a session of the test's own.
  std::string composer_text() {
    // Each step that fails yields a bracketed marker instead of an empty string, so a lost page or
    // session cannot pass for a cleared composer.
    auto url = locator_->codex_page_websocket_url();
    if (!url || !*url) return "<no page>";
    auto session = CdpSession::connect(**url, context_.session);
    if (!session) return "<no session>";
    auto text = session->evaluate(1, "document.getElementById('composer').textContent", false);
    return text && text->is_string() ? text->get<std::string>() : "<no text>";
  }

  std::size_t images_left() const {
    std::size_t n = 0;
    std::error_code ec;
    // With an error_code, a folder that was never created gives an empty iteration and a count of
    // 0 instead of an exception.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(images_folder(), ec)) ++n;
    return n;
  }

  // Declared first and so destroyed last: the harness and the other members go before the
  // directory they work in.
  tw::testing::TempDir dir_;
  std::string workspace_;
  std::unique_ptr<page::CodexPageHarness> harness_;
  std::unique_ptr<ProxyPageLocator> locator_;
  std::unique_ptr<FixedCodexHome> home_;
  fs::path temp_;
  SubmissionContext context_;
  // 0 means the default callback has not run. The counter below starts at -1 for the same purpose,
  // since 0 Enter presses is the value a test hopes to see.
  std::int64_t persisted_at_ = 0;
  int enters_at_persist_ = -1;
};

class NewChatPeer : public NewChatPeerBase {};

void set_age(const fs::path& file, std::chrono::hours age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(NewChatPeer, SubmitsPromptWithImagesIntoNewChatOfTheWorkspace) {
  start("");
  ASSERT_FALSE(HasFatalFailure());
  // Images of earlier submissions: a week old is kept no longer, six days is.
  ASSERT_TRUE(attachment_folder(temp_).has_value());
  const fs::path expired = images_folder() / "tidewell-task-attachment-expired.png";
  const fs::path recent = images_folder() / "tidewell-task-attachment-recent.png";
  tw::testing::write_file(expired, "old");
  tw::testing::write_file(recent, "new");
  // 169 hours is one hour past seven days, and 144 hours is a full day inside; the time the test
  // itself takes cannot change either verdict.
  set_age(expired, std::chrono::hours(24 * 7 + 1));
  set_age(recent, std::chrono::hours(24 * 6));

  // Chosen for what could break on the way: non-ASCII text, a line break, quotes that need
  // escaping in a script argument, and a closing tag.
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

  // The submitted images stay for Codex to read after Enter, private to this user.
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(recent));
  std::size_t submitted_images = 0;
  for (const auto& e : fs::directory_iterator(images_folder())) {
    // The six-day file is skipped and the expired one is already shown to be gone, so the count
    // covers this submission's files alone.
    if (e.path() == recent) continue;
    ++submitted_images;
    EXPECT_TRUE(e.path().filename().string().starts_with("tidewell-task-attachment-"));
    EXPECT_EQ(e.path().extension(), ".png");
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0600));
  }
  EXPECT_EQ(submitted_images, 2u);
  EXPECT_EQ(fs::status(images_folder()).permissions(), fs::perms(0700));

  // What Codex writes: the selected workspace and the session file.
  EXPECT_TRUE(fs::exists(dir_.path() / "codex-home" / ".codex-global-state.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "codex-home" / "state_5.sqlite"));
}

// Three refusals share one page, so the switch count at the end is a total: 1 also proves that the
// blank workspace and the oversized prompt never got as far as the switch. The blank case bypasses
// submit(), which always passes the valid workspace_.
TEST_F(NewChatPeer, BadInputsFailBeforeThePageIsAsked) {
  start("");
  ASSERT_FALSE(HasFatalFailure());
  auto blank = submit_new_chat(context_, "   ", "prompt", {}, [](std::int64_t) -> Status { return {}; });
  expect_failure(blank, "CODEX_CDP_INPUT_INVALID", false, "提交参数无效");
  std::string big(kMaxPromptBytes + 1, 'x');
  expect_failure(submit(big), "CODEX_CDP_PROMPT_TOO_LARGE", false, "提交上限");
  expect_failure(submit("p", {{"image/gif", "data:image/gif;base64,R0lG"}}), "CODEX_CDP_ATTACHMENT_INVALID", false,
                 "类型不支持");
  EXPECT_EQ(harness_->backend.workspace_switches(), 1) << "the gif is refused after the switch, as a step of its own";
}

// The machine's time, with every pause of the submission counted.
class PauseCountingClock final : public tw::Clock {
 public:
  TimePoint now() const override { return tw::system_clock().now(); }
  std::chrono::system_clock::time_point wall_now() const override { return tw::system_clock().wall_now(); }
  void sleep_for(Duration d) const override {
    // Counts calls, not time slept, so the result does not depend on how long a pause is. The
    // counter is mutable because sleep_for is const.
    ++pauses_;
    tw::system_clock().sleep_for(d);
  }
  int pauses() const { return pauses_.load(); }

 private:
  mutable std::atomic<int> pauses_{0};
};

TEST_F(NewChatPeer, ThreadIdWaitPausesBetweenItsFortyAttemptsOnly) {
  start("local-thread-only");
  ASSERT_FALSE(HasFatalFailure());
  PauseCountingClock clock;
  // The context keeps the address of this local, so the clock has to live until submit() has
  // returned.
  context_.clock = &clock;
  int pauses_before_enter = -1;
  auto r = submit("a prompt", {}, [&](std::int64_t) -> Status {
    // Taking the count at the watermark leaves out the pauses of earlier steps. The initial -1
    // would show that this callback never ran.
    pauses_before_enter = clock.pauses();
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->thread_id.has_value());
  ASSERT_GE(pauses_before_enter, 0);
  // Nothing after the watermark sleeps but the thread-id wait: 40 empty reads, a pause between
  // each two of them and none after the last.
  EXPECT_EQ(clock.pauses() - pauses_before_enter, 39);
}

// ---- one submission per row, each against a page of its own -----------------------------------

// What else happens to the connection or the caller during the submission.
enum class Disturbance { none, persist_fails, drop_after_enter, drop_after_insert, drop_during_failing_persist };

// `unchecked`: the root route's navigation lands 250 ms after the script returns, and a fast
// submission may be typed before it; the new chat then resets the active thread and no id shows.
enum class ThreadId { any, none, padded, unchecked };

// One scenario with the outcome expected of it. Not every field applies to every row: thread_id is
// read for successes alone and images_left for certain failures alone, because the test returns
// before those checks otherwise.
struct SubmissionRow {
  const char* name;
  const char* scenario;
  Sidebar sidebar;
  bool with_image;
  Disturbance disturbance;
  const char* code;  // empty: the submission succeeds
  bool uncertain;
  const char* message_part;
  ThreadId thread_id;
  std::size_t images_left;  // for the certain failures: files written before the failure stay
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing row would be
// printed as raw bytes.
void PrintTo(const SubmissionRow& row, std::ostream* out) { *out << row.name; }

using enum Disturbance;
using enum Sidebar;

// Plain `none` is Disturbance::none, since ThreadId is not brought in by a using-declaration.
// images_left shows how far a failure got: 0 for the switch failures even with an image supplied,
// 1 for the missing previews and the mangled prompt, which come after the file was written. In
// WrongProjectRowIsCaughtByTheStateFile the row of other/app is listed first, so the search by
// label picks it, and the state file then names a project whose root is not the workspace.
const SubmissionRow kSubmissionRows[] = {
    // Successes.
    {"NoNewChatButtonOpensThroughTheRootRoute", "no-new-chat-button", distinct_labels, false, none, "", false, "",
     ThreadId::unchecked, 0},
    {"LocalThreadIdOnlyGivesNoThreadId", "local-thread-only", distinct_labels, false, none, "", false, "",
     ThreadId::none, 0},
    {"ThreadIdIsReturnedUntrimmed", "padded-thread-id", distinct_labels, false, none, "", false, "", ThreadId::padded,
     0},
    {"FirstOfTwoRowsWithTheLabelIsUsed", "", same_label_workspace_first, false, none, "", false, "", ThreadId::any, 0},
    // Certain failures: nothing typed stays behind.
    {"BridgeRejectsTheSwitch", "bridge-reject", distinct_labels, true, none, "CODEX_CDP_PROTOCOL_FAILED", false,
     "evaluate value missing", ThreadId::any, 0},
    {"NoBridge", "bridge-missing", distinct_labels, true, none, "CODEX_CDP_WORKSPACE_SWITCH_FAILED", false,
     "未确认精确工作空间切换", ThreadId::any, 0},
    {"SwitchNeverRecorded", "state-not-written", distinct_labels, true, none, "CODEX_CDP_WORKSPACE_SWITCH_FAILED",
     false, "未确认精确工作空间切换", ThreadId::any, 0},
    {"EventFloodDuringTheSwitch", "flood-on-switch", distinct_labels, true, none, "CODEX_CDP_PROTOCOL_FAILED", false,
     "response id not received", ThreadId::any, 0},
    {"SwitchThatNeverSettlesTimesOut", "bridge-hang", distinct_labels, false, none, "CODEX_CDP_PROTOCOL_FAILED", false,
     "request read failed", ThreadId::any, 0},
    {"WrongProjectRowIsCaughtByTheStateFile", "", same_label_other_first, false, none,
     "CODEX_CDP_WORKSPACE_SWITCH_FAILED", false, "未确认精确工作空间切换", ThreadId::any, 0},
    {"NoPreviews", "no-previews", distinct_labels, true, none, "CODEX_CDP_ATTACHMENT_INPUT_MISSING", false,
     "未确认图片附件预览", ThreadId::any, 1},
    {"MangledPrompt", "mangle-prompt", distinct_labels, true, none, "CODEX_CDP_COMPOSER_WRITE_FAILED", false,
     "未确认完整任务内容", ThreadId::any, 1},
    {"PersistFailureClearsTheComposer", "", distinct_labels, false, persist_fails,
     "CODEX_CDP_SUBMISSION_PERSIST_FAILED", false, "无法在发送前持久化", ThreadId::any, 0},
    // Uncertain failures. A socket lost between the insertion and the watermark leaves the prompt
    // typed: the session is never reconnected to clear it, so the send cannot be called certain.
    {"InsertLostWithTheSocketIsUncertain", "", distinct_labels, false, drop_after_insert, "CODEX_SEND_UNCERTAIN",
     true, "composer cleanup failed after insert error", ThreadId::any, 0},
    {"SocketLostBeforeThePersistCleanupIsUncertain", "", distinct_labels, false, drop_during_failing_persist,
     "CODEX_SEND_UNCERTAIN", true, "composer cleanup failed after persist error", ThreadId::any, 0},
    {"PersistFailureWithStickyComposer", "sticky-composer", distinct_labels, false, persist_fails,
     "CODEX_SEND_UNCERTAIN", true, "composer cleanup failed after persist error", ThreadId::any, 0},
    {"InsertLostWithStickyComposer", "sticky-composer", distinct_labels, false, drop_after_insert,
     "CODEX_SEND_UNCERTAIN", true, "composer cleanup failed after insert error", ThreadId::any, 0},
    {"ConnectionDroppedRightAfterEnter", "", distinct_labels, false, drop_after_enter, "CODEX_SEND_UNCERTAIN", true,
     "request read failed", ThreadId::any, 0},
    {"EventFloodAfterEnter", "flood-on-enter", distinct_labels, false, none, "CODEX_SEND_UNCERTAIN", true,
     "response id not received", ThreadId::any, 0},
};

class NewChatRows : public NewChatPeerBase, public ::testing::WithParamInterface<SubmissionRow> {};

// Starts the scenario, arms the disturbance, submits once and checks one of three outcomes.
// Success and uncertain failure return early, so the checks at the end hold for certain failures
// alone.
TEST_P(NewChatRows, Submission) {
  const SubmissionRow& row = GetParam();
  start(row.scenario, row.sidebar);
  ASSERT_FALSE(HasFatalFailure());

  // Stays null for rows without a failing callback, and submit() then installs its recording one.
  PersistSubmission persist;
  int persist_calls = 0;
  if (row.disturbance == persist_fails || row.disturbance == drop_during_failing_persist) {
    persist = [&](std::int64_t) -> Status {
      ++persist_calls;
      // Cut before the failure is returned, so the cleanup that follows the failure already finds
      // its socket gone.
      if (row.disturbance == drop_during_failing_persist) harness_->proxy()->drop_connections();
      return fail("disk full");
    };
  }
  // Both cuts are armed beforehand, because the test cannot step in while submit() blocks.
  if (row.disturbance == drop_after_enter) harness_->proxy()->drop_after_enter(true);
  if (row.disturbance == drop_after_insert) harness_->proxy()->drop_after_method("Input.insertText");

  std::vector<CdpAttachment> attachments;
  if (row.with_image) attachments.push_back({"image/png", kPng1});
  auto r = submit("a prompt", attachments, persist);

  if (std::string_view(row.code).empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->submitted_at_ms, persisted_at_);
    auto subs = harness_->backend.submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].workspace, workspace_);
    switch (row.thread_id) {
      case ThreadId::any: EXPECT_TRUE(r->thread_id.has_value()); break;
      case ThreadId::none: EXPECT_FALSE(r->thread_id.has_value()); break;
      case ThreadId::unchecked: break;
      case ThreadId::padded:
        ASSERT_TRUE(r->thread_id.has_value());
        EXPECT_TRUE(r->thread_id->starts_with("  ")) << *r->thread_id;
        EXPECT_EQ(*r->thread_id, "  " + subs[0].thread_id + "  ");
        break;
    }
    return;
  }

  // The page-side preview wait (50 counts 100 ms apart) lies close to the 5-second read limit; on
  // a loaded machine the read limit may end it first. Either way it is certain.
  if (std::string_view(row.scenario) == "no-previews" && !r && r.error().code == "CODEX_CDP_PROTOCOL_FAILED") {
    expect_failure(r, "CODEX_CDP_PROTOCOL_FAILED", false, "request read failed");
  } else {
    expect_failure(r, row.code, row.uncertain, row.message_part);
  }
  if (row.uncertain) {
    // Enter went out here, so the stored watermark is the evidence to check. A flood after Enter
    // has no check beyond the error itself.
    if (row.disturbance == drop_after_enter) {
      EXPECT_NE(persisted_at_, 0);
    }
    if (row.disturbance == persist_fails || row.disturbance == drop_after_insert ||
        row.disturbance == drop_during_failing_persist) {
      // Failed before Enter and never cleared: the prompt is still typed, and nothing was sent.
      EXPECT_EQ(harness_->proxy()->relayed_enter_presses(), 0);
      EXPECT_TRUE(harness_->backend.submissions().empty());
      // composer_text() connects anew, so it can read the page although the submission's own
      // socket was cut.
      EXPECT_EQ(composer_text(), "a prompt");
    }
    return;
  }
  // Among certain failures the disturbance is either none or persist_fails. In the second case a
  // count of 1 shows that the callback was asked once and not retried.
  if (row.disturbance == none) {
    EXPECT_EQ(persisted_at_, 0) << "nothing may be persisted before a pre-submission failure";
  } else {
    EXPECT_EQ(persist_calls, 1);
  }
  EXPECT_EQ(harness_->proxy()->relayed_enter_presses(), 0);
  EXPECT_TRUE(harness_->backend.submissions().empty());
  EXPECT_EQ(composer_text(), "") << "a certain failure leaves the composer empty";
  EXPECT_EQ(images_left(), row.images_left);
}

// Tests are named after their rows. GoogleTest wants these names unique and made of letters,
// digits and underscores, which binds the name of a new row as well.
INSTANTIATE_TEST_SUITE_P(Rows, NewChatRows, ::testing::ValuesIn(kSubmissionRows),
                         [](const ::testing::TestParamInfo<SubmissionRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::codex_cdp
