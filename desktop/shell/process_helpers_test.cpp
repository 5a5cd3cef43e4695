#include "desktop/shell/process_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

TEST(RunCommandOutput, RealProgramsOutputAndFailures) {
  auto runner = platform::make_program_runner({});
  EXPECT_EQ(run_command_output(*runner, "echo", {"word"}).value(), "word\n");
  EXPECT_EQ(run_command_output(*runner, "sh", {"-c", "exit 1"}).error().text, "执行 sh 失败：");
  EXPECT_EQ(run_command_output(*runner, "sh", {"-c", "echo ' bad thing ' >&2; exit 3"}).error().text, "执行 sh 失败：bad thing");
  EXPECT_TRUE(run_command_output(*runner, "no-such-program-here", {}).error().text.starts_with("执行 no-such-program-here 失败："));
  // Arguments are never a shell line.
  EXPECT_EQ(run_command_output(*runner, "echo", {"$(id); rm -rf /"}).value(), "$(id); rm -rf /\n");
}

TEST(Osascript, OutputIsKeptAndFailuresArePrefixed) {
  platform::FakeProgramRunner fake;
  fake.on_output("osascript", "Safari\n");
  EXPECT_EQ(run_osascript_inline(fake, "x").value(), "Safari\n");
  ASSERT_EQ(fake.calls().back().args.size(), 2u);
  EXPECT_EQ(fake.calls().back().args[0], "-e");
  platform::FakeProgramRunner missing;
  EXPECT_TRUE(run_osascript_inline(missing, "x").error().text.starts_with("执行 osascript 失败："));
}

TEST(FrontmostApp, TheDisplaySessionsNameTrimmedAndItsFailuresPrefixed) {
  platform::fake::FakeFrontApplication front;
  front.names = {std::string("Safari\n"), std::string(""), fail("窗口已关闭")};
  EXPECT_EQ(get_frontmost_app(&front).value(), "Safari");
  EXPECT_EQ(get_frontmost_app(&front).value(), "") << "no application in front";
  EXPECT_EQ(get_frontmost_app(&front).error().text, "读取前台应用失败：窗口已关闭");
  EXPECT_EQ(get_frontmost_app(nullptr).error().text, "读取前台应用失败：没有可用的桌面会话");
}

TEST(NormalizeTargetAppName, OnlyExactOwnNamesAreRemoved) {
  EXPECT_EQ(normalize_target_app_name("  Tidewell "), "");
  EXPECT_EQ(normalize_target_app_name("tarvik"), "");
  EXPECT_EQ(normalize_target_app_name("TIDEWELL"), "TIDEWELL");
  EXPECT_EQ(normalize_target_app_name("Tidewell Helper"), "Tidewell Helper");
  EXPECT_EQ(normalize_target_app_name("  "), "");
}

TEST(OpenApplicationBundle, NeedsAnExistingDotApp) {
  testing::TempDir dir;
  fs::create_directories(dir / "Notes.app");
  fs::create_directories(dir / "Caps.APP");
  platform::FakeProgramRunner fake;
  fake.on_output("open", "");
  const std::string notes = (dir / "Notes.app").string();
  // A trailing "/" still names the bundle: the last component decides.
  for (const std::string& given : {" " + notes + " ", notes + "/", notes + "//"}) {
    EXPECT_OK(open_application_bundle(fake, given));
  }
  EXPECT_EQ(open_application_bundle(fake, (dir / "Caps.APP").string()).error().text, "目标 APP 不存在或不是有效的 .app 应用");
  EXPECT_EQ(open_application_bundle(fake, (dir / "Gone.app").string()).error().text, "目标 APP 不存在或不是有效的 .app 应用");
  EXPECT_EQ(open_application_bundle(fake, "/").error().text, "目标 APP 不存在或不是有效的 .app 应用");
  ASSERT_EQ(fake.detached_calls().size(), 3u);
  for (const auto& call : fake.detached_calls()) EXPECT_EQ(call.args, std::vector<std::string>{notes});
}

TEST(OpenLocalFile, OpensOnlyRegularDocuments) {
  testing::TempDir dir;
  testing::write_file(dir / "report.pdf", "%PDF");
  fs::create_symlink(dir / "report.pdf", dir / "link.pdf");
  testing::write_file(dir / "run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  testing::write_file(dir / "setup.pkg", "x");
  platform::FakeProgramRunner fake;
  fake.on_output("open", "");
  EXPECT_EQ(open_local_file_with_default_app(fake, "main", "x").error().text,
            "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", "  ").error().text, "文件路径不能为空");
  EXPECT_TRUE(open_local_file_with_default_app(fake, "hub", (dir / "none").string()).error().text.starts_with("文件不存在或无法访问："));
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", dir.path().string()).error().text, "只能打开本机文件，不能打开目录");
  EXPECT_FALSE(open_local_file_with_default_app(fake, "hub", (dir / "run.sh").string()).has_value());
  EXPECT_FALSE(open_local_file_with_default_app(fake, "hub", (dir / "setup.pkg").string()).has_value());
  EXPECT_OK(open_local_file_with_default_app(fake, "hub", (dir / "link.pdf").string()));
  ASSERT_EQ(fake.detached_calls().size(), 1u);
  EXPECT_EQ(fake.detached_calls()[0].args[0], fs::canonical(dir / "report.pdf").string());
}

TEST(InstalledApplications, SortedByLowerCasedNameThenPath) {
  testing::TempDir a, b;
  for (auto n : {"zeta.app", "Alpha.app", "notes.txt"}) fs::create_directories(a / n);
  for (auto n : {"alpha.app", "Zeta.app"}) fs::create_directories(b / n);
  testing::write_file(b / "File.app", "not a folder, still listed");
  auto apps = list_applications_in({a.path().string(), b.path().string(), a.path().string(), "/no/such/root"});
  std::vector<std::string> names;
  for (const auto& x : apps) names.push_back(x.name);
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], apps[0].path.starts_with(a.path().string()) ? "Alpha" : "alpha");
  EXPECT_EQ(names[2], "File");
  EXPECT_LT(apps[0].path, apps[1].path);
  EXPECT_EQ(list_installed_applications("toast", std::nullopt).error().text, "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
}

}  // namespace
}  // namespace tw::shell
