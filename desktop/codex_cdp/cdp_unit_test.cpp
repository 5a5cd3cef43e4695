// The page driver's parts that need no page: address checks, the request id table, Codex's
// workspace state and its wait (on a manual clock), attachment files and their folder, failure
// records and Codex's home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "desktop/codex_cdp/detail/cdp_session.hpp"
#include "desktop/codex_cdp/detail/devtools_url.hpp"
#include "desktop/codex_cdp/detail/new_chat.hpp"
#include "desktop/codex_cdp/detail/request_ids.hpp"
#include "desktop/codex_cdp/detail/workspace_state.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_cdp {
namespace {

namespace fs = std::filesystem;

// Exercises the driver's decisions and file handling without a browser, mostly as tables of inputs
// with the expected outcome. Files live in a temporary folder made for each test, and time comes
// from a manual clock, so waits of seconds pass at once and can be measured exactly. The workspace
// tests go from single reads of the state file to the polling wait built on them; the attachment
// tests cover writing an image, preparing its folder and clearing out old images.
TEST(DevtoolsUrl, PageAddresses) {
  struct Row {
    const char* url;
    bool accepted;
    // Compared for refused rows only; in accepted rows it is a filler.
    DevtoolsUrlProblem problem;
  };
  using enum DevtoolsUrlProblem;
  for (const Row& row : std::vector<Row>{
           {"ws://127.0.0.1:9333/devtools/page/ABC", true, untrusted},
           {"ws://localhost:9333/devtools/page/ABC", true, untrusted},
           {"ws://LOCALHOST:9333/devtools/page/ABC", true, untrusted},
           {"ws://127.0.0.1:9333/devtools/page/", false, untrusted},
           {"ws://127.0.0.1:9333/devtools/page//devtools/page/", false, untrusted},
           {"ws://127.0.0.1/devtools/page/ABC", false, untrusted},
           {"ws://127.0.0.1:9334/devtools/page/ABC", false, untrusted},
           {"wss://127.0.0.1:9333/devtools/page/ABC", false, untrusted},
           {"ws://user@127.0.0.1:9333/devtools/page/ABC", false, untrusted},
           {"ws://127.0.0.1:9333/devtools/page/ABC?", false, untrusted},
           {"ws://127.0.0.1:9333/devtools/page/ABC?x=1", false, untrusted},
           {"ws://127.0.0.1:9333/devtools/page/ABC#f", false, untrusted},
           {"ws://10.0.0.1:9333/devtools/page/ABC", false, untrusted},
           {"ws://127.0.0.1:9333/devtools/browser/ABC", false, untrusted},
           {"not a url", false, invalid},
       }) {
    SCOPED_TRACE(row.url);
    // Every row is checked as a page address on port 9333, so the row with 9334 fails on its port
    // alone and the browser row on its path alone. Leaving the port out is refused too.
    auto checked = check_devtools_url(row.url, DevtoolsTargetKind::page, 9333);
    EXPECT_EQ(checked.address.has_value(), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(checked.problem, row.problem);
    }
  }
  // The host name is kept as localhost, not rewritten to 127.0.0.1.
  EXPECT_EQ(check_devtools_url("ws://localhost:9333/devtools/page/ABC", DevtoolsTargetKind::page, 9333).address->host,
            "localhost");
}

TEST(DevtoolsUrl, MainPageUrls) {
  EXPECT_TRUE(is_codex_main_page_url("app://-/index.html", "chatgpt.com"));
  // A fragment is accepted behind a query, as in "?x=1#y", but not directly behind the path, as
  // the "#x" case below shows.
  EXPECT_TRUE(is_codex_main_page_url("app://codex/index.html?x=1#y", "chatgpt.com"));
  // This host passes because it equals the vendor host given as the second argument.
  EXPECT_TRUE(is_codex_main_page_url("app://chatgpt.com/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/index.html?initialRoute=/settings", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/other.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("http://-/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://evil/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/index.html#x", "chatgpt.com"));
}

TEST(RequestIds, NoTwoCommandsShareAnId) {
  EXPECT_TRUE(request_ids_are_unique(kRequestIds));
  SubmissionRequestIds clash = kRequestIds;
  clash.clear_select_down = {64, 64};  // the Enter key-up's id
  EXPECT_FALSE(request_ids_are_unique(clash));
  SubmissionRequestIds overlap = kRequestIds;
  // Entries are ranges of ids, so uniqueness has to hold across whole ranges and not just their
  // first ids.
  overlap.composer_ready = {10, 51};  // runs into the leftover-attachment cleanup
  EXPECT_FALSE(request_ids_are_unique(overlap));
  EXPECT_EQ(kRequestIds.composer_ready.attempts(), 40u);
  EXPECT_EQ(kRequestIds.new_thread_id.attempts(), 40u);
}

TEST(CdpFailure, CertainAndUncertainForms) {
  // The flag alone picks the code and the sentence, and the stage is inserted into either. The
  // first sentence says the local protocol exchange failed, the second that the result of the send
  // cannot be confirmed.
  auto certain = protocol_failure_at(false, "request read failed");
  EXPECT_EQ(certain.code, "CODEX_CDP_PROTOCOL_FAILED");
  EXPECT_FALSE(certain.uncertain);
  EXPECT_EQ(certain.message, "Codex Desktop 本机协议交互失败（阶段：request read failed）。");
  auto uncertain = protocol_failure_at(true, "request read failed");
  EXPECT_EQ(uncertain.code, "CODEX_SEND_UNCERTAIN");
  EXPECT_TRUE(uncertain.uncertain);
  EXPECT_EQ(uncertain.message, "Codex Desktop 未返回可靠提交确认，发送结果无法确认（阶段：request read failed）。");
  EXPECT_EQ(workspace_state_failure().display_text(),
            "Codex Desktop 未确认精确工作空间切换。（错误码：CODEX_CDP_WORKSPACE_SWITCH_FAILED）");
}

TEST(CodexHome, Rule) {
  // CODEX_HOME is used as it stands once trimmed, while HOME gets ".codex" appended. A blank
  // CODEX_HOME counts as unset, so only the lack of both values fails.
  EXPECT_EQ(*codex_home_from(std::string("  /x/home \n"), std::string("/h")), fs::path("/x/home"));
  EXPECT_EQ(*codex_home_from(std::string("   "), std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(*codex_home_from(std::nullopt, std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(codex_home_from(std::nullopt, std::nullopt).error().text, "无法读取 HOME 环境变量");
}

// Pastes its arguments in unescaped: `projects` must itself be JSON text. The nested "other"
// member stands for content the reader has to skip.
std::string state_text(const std::string& type, const std::string& selected, const std::string& projects) {
  return R"({"other":{"deep":[1,2]},"selected-project":{"type":")" + type + R"(","projectId":")" + selected +
         R"("},"local-projects":)" + projects + "}";
}

TEST(WorkspaceState, ReadsAndMatches) {
  tw::testing::TempDir dir;
  const auto file = dir / ".codex-global-state.json";
  struct Row {
    std::string text;
    std::string workspace;
    // Three outcomes are kept apart: true is confirmed, false is not confirmed by this read, and
    // nothing is a failure. The wait tests below show false being read again.
    std::optional<bool> expected;  // nothing: failure
  };
  // The two roots differ only by the trailing slash and still give true, while the same root
  // listed twice gives false: exactly one root must equal the workspace, compared as text.
  const std::string app = R"({"p1":{"id":"p1","rootPaths":["/projects/app","/projects/app/"]}})";
  std::string many = "{";
  // Builds p0 to p512. The selected p1 is among them, yet the read must fail rather than answer
  // false, because 513 projects are over the limit.
  for (int i = 0; i < 513; ++i) many += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":{\"id\":\"p" + std::to_string(i) + "\",\"rootPaths\":[]}");
  many += "}";
  // A file that cannot be parsed, whether cut off, followed by extra text or not JSON at all,
  // gives false, since it may be caught half written. A record whose id differs from its key
  // fails, and so does a relative workspace path. The last row has both an unreadable file and a
  // relative path and expects false, so the file's readability is settled before the path is
  // judged.
  const std::vector<Row> rows = {
      {state_text("local", "p1", app), "/projects/app", true},
      {state_text("remote", "p1", app), "/projects/app", false},
      {state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/projects/app","/projects/app"]}})"), "/projects/app", false},
      {state_text("local", "p1", R"({"p1":{"id":"p2","rootPaths":["/projects/app"]}})"), "/projects/app", std::nullopt},
      {state_text("local", "p9", app), "/projects/app", false},
      {state_text("local", "", app), "/projects/app", false},
      {state_text("local", "p1", app), "projects/app", std::nullopt},
      {state_text("local", "p1", many), "/projects/app", std::nullopt},
      // A later duplicate project key counts; a member twice in a record makes the file unreadable.
      {state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":[]},"p1":{"id":"p1","rootPaths":["/projects/app"]}})"),
       "/projects/app", true},
      {state_text("local", "p1", R"({"p1":{"id":"p1","id":"p1","rootPaths":["/projects/app"]}})"), "/projects/app", false},
      {R"({"selected-project":{"type":"local","projectId":"p1"},"local-projects":{"p1":{"id":"p1","rootPaths":["/projects/ap)",
       "/projects/app", false},
      {state_text("local", "p1", app) + " x", "/projects/app", false},
      {"not json", "relative", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 120));
    tw::testing::write_file(file, row.text);
    auto read = read_selected_workspace_state(file, row.workspace);
    // Tests whether an outcome is expected at all, not its value: a row expecting false also takes
    // this branch.
    if (row.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *row.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, "CODEX_CDP_WORKSPACE_SWITCH_FAILED");
    }
  }
}

TEST(WorkspaceState, FileLimitsAndKinds) {
  tw::testing::TempDir dir;
  const auto file = dir / ".codex-global-state.json";
  // A missing file is false and not a failure, which lets the wait go on until Codex writes it.
  EXPECT_EQ(read_selected_workspace_state(file, "/projects/app").value(), false) << "missing file";
  std::string base = state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/projects/app"]}})");
  // Trailing spaces are valid JSON whitespace, so the file reaches the size limit and stays
  // readable; one more space below makes it fail. The base text must be shorter than the limit, or
  // the unsigned subtraction would wrap.
  std::string exact = base + std::string(kGlobalStateMaxBytes - base.size(), ' ');
  tw::testing::write_file(file, exact);
  EXPECT_EQ(read_selected_workspace_state(file, "/projects/app").value(), true);
  tw::testing::write_file(file, exact + " ");
  EXPECT_FALSE(read_selected_workspace_state(file, "/projects/app").has_value());
  fs::remove(file);
  // The link's target holds a state that would be confirmed, so the refusal is due to the link
  // itself.
  tw::testing::write_file(dir / "real.json", base);
  fs::create_symlink(dir / "real.json", file);
  FixedCodexHome home(dir.path());
  tw::ManualClock clock;
  EXPECT_FALSE(wait_for_selected_workspace(home, "/projects/app", clock).has_value());
  EXPECT_EQ(clock.slept(), tw::Clock::Duration::zero()) << "a link fails without waiting";
  fs::remove(file);
  // A folder under the file's name is a failure too, unlike a missing file.
  fs::create_directory(file);
  EXPECT_FALSE(read_selected_workspace_state(file, "/projects/app").has_value());
}

// A manual clock that writes the state file when the wait has paused a given number of times, the
// way Codex writes it while the driver waits.
class WritingClock final : public tw::Clock {
 public:
  WritingClock(fs::path file, std::string text, int after_pauses)
      : file_(std::move(file)), text_(std::move(text)), after_pauses_(after_pauses) {}
  TimePoint now() const override { return clock_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return clock_.wall_now(); }
  // Time moves on before the file is written, so the read after that pause is the first to see it.
  // The count starts at 1 and is compared for equality, so the file is written once at most.
  void sleep_for(Duration d) const override {
    clock_.sleep_for(d);
    if (++pauses_ == after_pauses_) tw::testing::write_file(file_, text_);
  }
  Duration slept() const { return clock_.slept(); }

 private:
  tw::ManualClock clock_;
  fs::path file_;
  std::string text_;
  int after_pauses_;
  // Mutable because the clock interface declares sleep_for const.
  mutable int pauses_ = 0;
};

TEST(WorkspaceState, WaitReadsAgainUntilTheFileNamesTheWorkspace) {
  const std::string named = state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/w"]}})");
  const std::string other = state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/other"]}})");
  struct Row {
    const char* what;
    std::optional<std::string> at_start;  // nothing: no file yet
    std::string written;
    int after_pauses;
    bool confirmed;
    std::chrono::milliseconds slept;
  };
  using std::chrono::milliseconds;
  // Pauses last 100 ms and come between reads only, so 40 reads take 39 pauses, or 3900 ms. A file
  // written during the third pause is confirmed by the fourth read, after 300 ms. In the last row
  // 100 pauses are never reached, so the file is never written.
  const std::vector<Row> rows = {
      {"written during the third pause", std::nullopt, named, 3, true, milliseconds(300)},
      {"cut off mid-string, whole after one pause", named.substr(0, named.size() / 2), named, 1, true, milliseconds(100)},
      {"names another workspace throughout", other, other, 1, false, milliseconds(3900)},
      {"never written: 40 reads, 39 pauses", std::nullopt, named, 100, false, milliseconds(3900)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tw::testing::TempDir dir;
    const fs::path file = dir / ".codex-global-state.json";
    if (row.at_start) tw::testing::write_file(file, *row.at_start);
    // The wait is given only the home folder and finds the state file in it by name, so `file`
    // must carry exactly that name.
    FixedCodexHome home(dir.path());
    WritingClock clock(file, row.written, row.after_pauses);
    auto waited = wait_for_selected_workspace(home, "/w", clock);
    EXPECT_EQ(waited.has_value(), row.confirmed);
    if (!row.confirmed) {
      EXPECT_EQ(waited.error().code, "CODEX_CDP_WORKSPACE_SWITCH_FAILED");
    }
    // Checked for both outcomes: a confirmed wait stops at once, and a failed one does not pause
    // after its last read.
    EXPECT_EQ(clock.slept(), row.slept);
  }
}

TEST(AttachmentFile, DecodesWritesPrivatelyAndKeepsTheFile) {
  tw::testing::TempDir dir;
  // Just the eight-byte PNG signature: the writer accepts it without a complete picture behind it.
  // The first byte is not ASCII, so a text conversion on the way would show.
  const std::string bytes("\x89PNG\r\n\x1a\n", 8);
  auto path = write_attachment_temp_file({"image/png", "data:image/png;base64," + crypto::base64_encode(bytes)}, dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const fs::path kept(*path);
  EXPECT_EQ(kept.parent_path(), dir.path());
  EXPECT_EQ(tw::testing::read_file(kept), bytes);
  EXPECT_TRUE(kept.filename().string().starts_with("tidewell-task-attachment-"));
  EXPECT_EQ(kept.extension(), ".png");
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct Row {
    const char* mime;
    std::string url;
    const char* message;
  };
  // The rows follow three checks, each with its own message: the type must be supported, the URL's
  // prefix must match it exactly, letter case included, and the rest must be strict base64. "AAA"
  // lacks its padding and "AA AA" holds a space. "AB==" carries 12 bits for one byte, and the four
  // left over are 0001 where strict decoding wants zeros.
  for (const Row& row : std::vector<Row>{
           {"image/gif", "data:image/gif;base64,R0lGODlh", "任务图片附件类型不支持。"},
           {"image/png", "data:image/jpeg;base64,AAAA", "任务图片附件格式无效。"},
           {"image/png", "data:IMAGE/PNG;base64,AAAA", "任务图片附件格式无效。"},
           {"image/png", "data:image/png;base64,AAA", "任务图片附件无法解码。"},
           {"image/png", "data:image/png;base64,AA AA", "任务图片附件无法解码。"},
           {"image/png", "data:image/png;base64,AB==", "任务图片附件无法解码。"},
       }) {
    SCOPED_TRACE(row.url);
    auto file = write_attachment_temp_file({row.mime, row.url}, dir.path());
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, row.message);
  }
  // The image is valid, so the failure comes from the folder: the writer does not create it, which
  // is the job of attachment_folder.
  auto missing = write_attachment_temp_file({"image/png", "data:image/png;base64,AAAA"}, dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "CODEX_CDP_ATTACHMENT_WRITE_FAILED");
  EXPECT_EQ(missing.error().message, "任务图片附件写入失败。");
}

TEST(AttachmentFile, FolderIsThisUsersOwnAndNeverALink) {
  tw::testing::TempDir dir;
  const fs::path folder = attachment_folder_path(dir.path());
  // The effective user id in the name gives users who share a temporary root separate folders.
  EXPECT_EQ(folder.filename().string(), "tidewell-task-attachments-" + std::to_string(::geteuid()));
  auto made = attachment_folder(dir.path());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, folder);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  // Loosens the mode so that the second call has something to restore.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(attachment_folder(dir.path()).has_value());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << "an existing folder is closed again";

  // Something else under the name: a link to a folder, or a file.
  fs::remove(folder);
  // The link points to a real folder of the same user, so being a link is the only ground for
  // refusal.
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", folder);
  auto linked = attachment_folder(dir.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, "CODEX_CDP_ATTACHMENT_WRITE_FAILED");
  // Removes the link itself and leaves its target in place, which frees the name for the plain
  // file.
  fs::remove(folder);
  tw::testing::write_file(folder, "x");
  EXPECT_FALSE(attachment_folder(dir.path()).has_value());
}

TEST(AttachmentFile, ImagesOlderThanAWeekAreRemoved) {
  tw::testing::TempDir dir;
  auto folder = attachment_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  tw::ManualClock clock;
  const auto now = clock.wall_now();
  // Writes a file and then sets its times back from `now`. The order matters, as writing
  // afterwards would renew the modification time.
  auto aged = [&](const std::string& name, std::chrono::hours age) {
    const fs::path p = *folder / name;
    tw::testing::write_file(p, "x");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    // The first entry is the access time, the second the modification time. Fractions of a second
    // are dropped, which the hour of margin on either side of the week absorbs.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p;
  };
  const auto week = std::chrono::hours(24 * 7);
  const fs::path expired = aged("tidewell-task-attachment-a.png", week + std::chrono::hours(1));
  const fs::path young = aged("tidewell-task-attachment-b.png", week - std::chrono::hours(1));
  // Well past the week but without the attachment prefix, so age alone must not remove it.
  const fs::path foreign = aged("notes.txt", week * 2);
  // Has the prefix and points to a file two weeks old: judging the link by its target would remove
  // it.
  const fs::path linked = *folder / "tidewell-task-attachment-link.png";
  fs::create_symlink(foreign, linked);
  remove_expired_attachment_files(*folder, now);
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(foreign)) << "only our own images are removed";
  // Asks about the link itself, where exists() would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(linked));
  // A week later the young one goes too.
  clock.advance(std::chrono::hours(2));
  remove_expired_attachment_files(*folder, clock.wall_now());
  EXPECT_FALSE(fs::exists(young));
  // A missing folder is nothing to do.
  remove_expired_attachment_files(dir / "absent", now);
}

TEST(SubmissionWatermark, MillisecondsOfTheClocksWallTime) {
  tw::ManualClock clock;
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  EXPECT_EQ(current_unix_millis(clock), expected.count());
  // Advancing the manual clock moves its wall time as well, so the watermark grows by exactly
  // 1500.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(current_unix_millis(clock), expected.count() + 1500);
}

}  // namespace
}  // namespace tw::codex_cdp
