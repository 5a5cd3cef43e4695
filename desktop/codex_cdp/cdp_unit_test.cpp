// Pure parts of the page driver: address checks, Codex's workspace state, attachment files,
// failure records and Codex's home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/crypto.hpp"
#include "desktop/codex_cdp/cdp_session.hpp"
#include "desktop/codex_cdp/devtools_url.hpp"
#include "desktop/codex_cdp/new_chat.hpp"
#include "desktop/codex_cdp/workspace_state.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_cdp {
namespace {

namespace fs = std::filesystem;

TEST(DevtoolsUrl, PageAddresses) {
  struct Row {
    const char* url;
    bool accepted;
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
    auto checked = check_devtools_url(row.url, DevtoolsTargetKind::page, 9333);
    EXPECT_EQ(checked.address.has_value(), row.accepted);
    if (!row.accepted) EXPECT_EQ(checked.problem, row.problem);
  }
  EXPECT_EQ(check_devtools_url("ws://localhost:9333/devtools/page/ABC", DevtoolsTargetKind::page, 9333).address->host,
            "localhost");
}

TEST(DevtoolsUrl, MainPageUrls) {
  EXPECT_TRUE(is_codex_main_page_url("app://-/index.html", "chatgpt.com"));
  EXPECT_TRUE(is_codex_main_page_url("app://codex/index.html?x=1#y", "chatgpt.com"));
  EXPECT_TRUE(is_codex_main_page_url("app://chatgpt.com/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/index.html?initialRoute=/settings", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/other.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("http://-/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://evil/index.html", "chatgpt.com"));
  EXPECT_FALSE(is_codex_main_page_url("app://-/index.html#x", "chatgpt.com"));
}

TEST(CdpFailure, CertainAndUncertainForms) {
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
  EXPECT_EQ(*codex_home_from(std::string("  /x/home \n"), std::string("/h")), fs::path("/x/home"));
  EXPECT_EQ(*codex_home_from(std::string("   "), std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(*codex_home_from(std::nullopt, std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(codex_home_from(std::nullopt, std::nullopt).error().text, "无法读取 HOME 环境变量");
}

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
    std::optional<bool> expected;  // nothing: failure
  };
  const std::string app = R"({"p1":{"id":"p1","rootPaths":["/projects/app","/projects/app/"]}})";
  std::string many = "{";
  for (int i = 0; i < 513; ++i) many += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":{\"id\":\"p" + std::to_string(i) + "\",\"rootPaths\":[]}");
  many += "}";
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
  EXPECT_EQ(read_selected_workspace_state(file, "/projects/app").value(), false) << "missing file";
  std::string base = state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/projects/app"]}})");
  std::string exact = base + std::string(kGlobalStateMaxBytes - base.size(), ' ');
  tw::testing::write_file(file, exact);
  EXPECT_EQ(read_selected_workspace_state(file, "/projects/app").value(), true);
  tw::testing::write_file(file, exact + " ");
  EXPECT_FALSE(read_selected_workspace_state(file, "/projects/app").has_value());
  fs::remove(file);
  tw::testing::write_file(dir / "real.json", base);
  fs::create_symlink(dir / "real.json", file);
  FixedCodexHome home(dir.path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_selected_workspace(home, "/projects/app").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "a link fails without waiting";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(read_selected_workspace_state(file, "/projects/app").has_value());
}

TEST(WorkspaceState, WaitReadsAgainUntilTheFileNamesTheWorkspace) {
  tw::testing::TempDir dir;
  FixedCodexHome home(dir.path());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tw::testing::write_file(dir / ".codex-global-state.json",
                            state_text("local", "p1", R"({"p1":{"id":"p1","rootPaths":["/w"]}})"));
  });
  EXPECT_TRUE(wait_for_selected_workspace(home, "/w").has_value());
  writer.join();
  EXPECT_FALSE(wait_for_selected_workspace(home, "/other", WorkspaceWait{3, std::chrono::milliseconds(10)}).has_value());
}

TEST(AttachmentFile, DecodesWritesPrivatelyAndRemoves) {
  tw::testing::TempDir dir;
  const std::string bytes("\x89PNG\r\n\x1a\n", 8);
  fs::path kept;
  {
    auto file = write_attachment_temp_file({"image/png", "data:image/png;base64," + crypto::base64_encode(bytes)}, dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    kept = file->path();
    EXPECT_EQ(tw::testing::read_file(kept), bytes);
    EXPECT_TRUE(kept.filename().string().starts_with("tidewell-task-attachment-"));
    EXPECT_EQ(kept.extension(), ".png");
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(kept));
  struct Row {
    const char* mime;
    std::string url;
    const char* message;
  };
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
  auto missing = write_attachment_temp_file({"image/png", "data:image/png;base64,AAAA"}, dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "CODEX_CDP_ATTACHMENT_WRITE_FAILED");
}

}  // namespace
}  // namespace tw::codex_cdp
