/*
 * Checks how helper programs are started and what may be handed to the system's opener. A real
 * runner is used where output, exit status or the inherited environment matter; elsewhere a fake
 * runner records the command lines. run_command_output waits for its program, while the open
 * functions start theirs detached, so their effect is read from detached_calls. The document tests
 * write files to a temporary folder and depend on the type database of the machine they run on.
 */
#include "desktop/shell/process_helpers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "common/clock.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

TEST(RunCommandOutput, RealProgramsOutputAndFailures) {
  auto runner = platform::make_program_runner({});
  EXPECT_EQ(run_command_output(*runner, "echo", {"word"}).value(), "word\n");
  // With nothing on stderr the message ends after its prefix; the exit status is not mentioned in
  // it.
  EXPECT_EQ(run_command_output(*runner, "sh", {"-c", "exit 1"}).error().text, "执行 sh 失败：");
  // The error text is trimmed on both sides, unlike the output of a successful run, which keeps
  // its newline.
  EXPECT_EQ(run_command_output(*runner, "sh", {"-c", "echo ' bad thing ' >&2; exit 3"}).error().text, "执行 sh 失败：bad thing");
  EXPECT_TRUE(run_command_output(*runner, "no-such-program-here", {}).error().text.starts_with("执行 no-such-program-here 失败："));
  // Arguments are never a shell line.
  EXPECT_EQ(run_command_output(*runner, "echo", {"$(id); rm -rf /"}).value(), "$(id); rm -rf /\n");
}

TEST(Osascript, OutputIsKeptAndFailuresArePrefixed) {
  platform::FakeProgramRunner fake;
  fake.on_output("osascript", "Safari\n");
  EXPECT_EQ(run_osascript_inline(fake, "x").value(), "Safari\n");
  // The script travels as a single argument behind "-e", so its own blanks and quotes need no
  // escaping.
  ASSERT_EQ(fake.calls().back().args.size(), 2u);
  EXPECT_EQ(fake.calls().back().args[0], "-e");
  // A fake with no output set for osascript fails the run, which stands in for a program that is
  // not installed.
  platform::FakeProgramRunner missing;
  EXPECT_TRUE(run_osascript_inline(missing, "x").error().text.starts_with("执行 osascript 失败："));
}

TEST(FrontmostApp, TheDisplaySessionsNameTrimmedAndItsFailuresPrefixed) {
  platform::fake::FakeFrontApplication front;
  // One answer for each call, in this order: a name with a newline to trim, an empty name, and a
  // failure.
  front.names = {std::string("Safari\n"), std::string(""), fail("窗口已关闭")};
  EXPECT_EQ(get_frontmost_app(&front).value(), "Safari");
  // An empty name is a successful answer and must stay distinct from a failed reading.
  EXPECT_EQ(get_frontmost_app(&front).value(), "") << "no application in front";
  EXPECT_EQ(get_frontmost_app(&front).error().text, "读取前台应用失败：窗口已关闭");
  EXPECT_EQ(get_frontmost_app(nullptr).error().text, "读取前台应用失败：没有可用的桌面会话");
}

TEST(NormalizeTargetAppName, OnlyExactOwnNamesAreRemoved) {
  EXPECT_EQ(normalize_target_app_name("  Tidewell "), "");
  EXPECT_EQ(normalize_target_app_name("tarvik"), "");
  // The comparison is case-sensitive and covers the whole trimmed name, so other spellings and
  // longer names are kept as targets.
  EXPECT_EQ(normalize_target_app_name("TIDEWELL"), "TIDEWELL");
  EXPECT_EQ(normalize_target_app_name("Tidewell Helper"), "Tidewell Helper");
  EXPECT_EQ(normalize_target_app_name("  "), "");
}

TEST(OpenApplicationBundle, NeedsAnExistingDotApp) {
  testing::TempDir dir;
  fs::create_directories(dir / "Notes.app");
  // Exists but ends in ".APP". Together with the missing Gone.app it tests the two halves of the
  // check separately: the exact extension and the existence.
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
  // Stripping slashes stops at one character, so "/" stays "/" and is refused for having no
  // extension.
  EXPECT_EQ(open_application_bundle(fake, "/").error().text, "目标 APP 不存在或不是有效的 .app 应用");
  ASSERT_EQ(fake.detached_calls().size(), 3u);
  // The three accepted spellings, padded with blanks or ending in slashes, all reach the opener as
  // the same plain path.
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
  // The path "x" names nothing, yet the window error comes back: the window is judged before the
  // path is looked at.
  EXPECT_EQ(open_local_file_with_default_app(fake, "main", "x").error().text,
            "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", "  ").error().text, "文件路径不能为空");
  EXPECT_TRUE(open_local_file_with_default_app(fake, "hub", (dir / "none").string()).error().text.starts_with("文件不存在或无法访问："));
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", dir.path().string()).error().text, "只能打开本机文件，不能打开目录");
  EXPECT_FALSE(open_local_file_with_default_app(fake, "hub", (dir / "run.sh").string()).has_value());
  // Not executable by its mode, so this one is refused by its type, whereas run.sh already fails
  // on its execute bits.
  EXPECT_FALSE(open_local_file_with_default_app(fake, "hub", (dir / "setup.pkg").string()).has_value());
  EXPECT_OK(open_local_file_with_default_app(fake, "hub", (dir / "link.pdf").string()));
  ASSERT_EQ(fake.detached_calls().size(), 1u);
  // The opener gets the resolved target, not the link. The expected path is made canonical as
  // well, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(fake.detached_calls()[0].args[0], fs::canonical(dir / "report.pdf").string());
}

// Which files of a thread link reach the default application, by their type in the desktop's own
// type database: documents, pictures and plain texts do; programs, installers, package and
// launcher files, scripts and programs dressed as documents do not, each with its text.
TEST(OpenLocalFile, DocumentsOpenAndProgramsInstallersAndScriptsAreRefused) {
  testing::TempDir dir;
  constexpr const char* kOpened = "";
  constexpr const char* kNotADocument = "出于安全考虑，不能直接打开应用、脚本或安装包";
  constexpr const char* kExecutable = "出于安全考虑，不能直接打开可执行文件或脚本";
  struct Row {
    const char* name;
    // A std::string, because several rows contain zero bytes. Those rows pass their length
    // explicitly, as a plain literal would end at its first zero.
    std::string bytes;
    unsigned mode;
    // An empty text marks a row that must open; otherwise it is the exact message expected.
    const char* refusal;
  };
  // Both name and bytes must agree. photo.png holds the start of an ELF program and readme.txt
  // starts with "#!", so their bytes refuse them despite the names; setup.exe already fails by
  // name. run.txt gets the other message because the execute bits are checked before the type. The
  // ELF literal is split in two, or the E would be read as part of the hex escape.
  const Row rows[] = {
      {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", 0644, kOpened},
      {"screen.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 0644, kOpened},
      {"notes.txt", "明天十点开会\n", 0644, kOpened},
      {"main.c", "#include <stdio.h>\nint main(void) { return 0; }\n", 0644, kOpened},
      {"README.md", "<p align=\"center\">logo</p>\n# Title\n", 0600, kOpened},
      {"empty.txt", "", 0644, kOpened},
      {"setup.exe", std::string("MZ\x90\0\3\0\0\0", 8), 0644, kNotADocument},
      {"setup.msi", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), 0644, kNotADocument},
      {"app.jnlp", "<?xml version=\"1.0\"?>\n<jnlp codebase=\"http://x\"></jnlp>\n", 0644, kNotADocument},
      {"tool.rpm", std::string("\xed\xab\xee\xdb\3\0", 6), 0644, kNotADocument},
      {"app.flatpakref", "[Flatpak Ref]\nName=org.example.App\nUrl=http://x\n", 0644, kNotADocument},
      {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", 0644, kNotADocument},
      {"install.sh", "#!/bin/sh\necho\n", 0644, kNotADocument},
      {"tool.py", "print(1)\n", 0644, kNotADocument},
      {"photo.png", std::string("\x7f" "ELF\2\1\1\0", 8), 0644, kNotADocument},
      {"readme.txt", "#!/bin/sh\nrm -rf ~\n", 0644, kNotADocument},
      {"blob", std::string("\0\1\2\3\xff\xfe", 6), 0644, kNotADocument},
      {"run.txt", "#!/bin/sh\n", 0755, kExecutable},
  };
  platform::FakeProgramRunner fake;
  fake.on_output("open", "");
  std::vector<std::string> expected_opened;
  for (const auto& row : rows) {
    const fs::path file = dir / row.name;
    testing::write_file(file, row.bytes);
    ::chmod(file.c_str(), row.mode);
    auto r = open_local_file_with_default_app(fake, "hub", file.string());
    if (std::string_view(row.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error();
      // Collected in table order, because the starts recorded by the fake are compared as a
      // sequence at the end.
      expected_opened.push_back(fs::canonical(file).string());
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().text, row.refusal) << row.name;
    }
  }
  // A link is judged by what it points to, and a folder is no file.
  fs::create_symlink(dir / "setup.exe", dir / "harmless.pdf");
  // The link is resolved first, so the type is guessed from the name setup.exe and the .pdf of the
  // link counts for nothing.
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", (dir / "harmless.pdf").string()).error().text, kNotADocument);
  fs::create_symlink(dir / "report.pdf", dir / "shortcut");
  // The reverse case: the link has no extension, but its target is a document, so it opens.
  EXPECT_OK(open_local_file_with_default_app(fake, "hub", (dir / "shortcut").string()));
  expected_opened.push_back(fs::canonical(dir / "report.pdf").string());
  fs::create_directories(dir / "folder.pdf");
  // The name alone would pass as a document; the test for a regular file comes before the type is
  // looked at.
  EXPECT_EQ(open_local_file_with_default_app(fake, "hub", (dir / "folder.pdf").string()).error().text,
            "只能打开本机文件，不能打开目录");

  std::vector<std::string> opened;
  for (const auto& call : fake.detached_calls()) {
    EXPECT_EQ(call.program, "open");
    ASSERT_EQ(call.args.size(), 1u);
    opened.push_back(call.args[0]);
  }
  // Equality of the full lists also proves that no refused file was started.
  EXPECT_EQ(opened, expected_opened);
}

// The program the opener starts reads its environment from us: the tunnel's token and the
// development token settings are not in it, the rest of ours is.
TEST(OpenLocalFile, TheStartedProgramGetsNoSecretOfOurs) {
  testing::ScopedEnv tunnel("TARVIK_FRP_AUTH_TOKEN", "frp-token-of-the-user");
  testing::ScopedEnv flag("TARVIK_ENABLE_DEV_BEARER_TOKEN", "1");
  testing::ScopedEnv dev("TARVIK_DEV_ACCESS_TOKEN", std::string(40, 'd'));
  // The control value: finding it shows that the environment was passed on, so the absence of the
  // tokens is not just the result of an empty environment.
  testing::ScopedEnv mark("TIDEWELL_TEST_MARK", "inherited");
  testing::TempDir dir;
  const fs::path opener = dir / "opener";
  // The output goes to a temporary name and is then renamed, so once the .seen file exists it is
  // complete. The script's pid is written first, for the wait at the end.
  testing::write_file(opener, "#!/bin/sh\n{ echo \"pid=$$\"; env; } > \"$1.seen.tmp\" && mv \"$1.seen.tmp\" \"$1.seen\"\n");
  ::chmod(opener.c_str(), 0755);
  testing::write_file(dir / "notes.txt", "x\n");
  // A real runner whose "open" is mapped to the script above, so the environment seen is that of
  // an actual child process.
  auto runner = platform::make_program_runner(platform::ProgramPaths{{{"open", opener.string()}}});
  ASSERT_OK(open_local_file_with_default_app(*runner, "hub", (dir / "notes.txt").string()));

  const fs::path seen = fs::canonical(dir / "notes.txt").string() + ".seen";
  // The opener is started detached and the call returns without waiting for it, so the test polls
  // for its file for up to 30 seconds.
  ASSERT_EQ(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30), std::chrono::milliseconds(10),
                       [&] { return fs::exists(seen); }),
            PollOutcome::done);
  const std::string env = testing::read_file(seen);
  // The pid line comes first, so even the first variable has a newline before it and the search
  // matches a whole line.
  EXPECT_NE(env.find("\nTIDEWELL_TEST_MARK=inherited\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("TARVIK_FRP_AUTH_TOKEN"), std::string::npos) << env;
  // The value is searched for as well, which would catch the token being passed on under another
  // name.
  EXPECT_EQ(env.find("frp-token-of-the-user"), std::string::npos) << env;
  EXPECT_EQ(env.find("TARVIK_DEV_ACCESS_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("TARVIK_ENABLE_DEV_BEARER_TOKEN"), std::string::npos) << env;
  // The runner reaps what it started; the test ends once it has.
  const pid_t pid = static_cast<pid_t>(std::stol(env.substr(4)));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process that has
  // not been reaped still exists, so ESRCH shows that the runner has collected it.
  EXPECT_EQ(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30), std::chrono::milliseconds(10),
                       [&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }),
            PollOutcome::done);
}

TEST(InstalledApplications, SortedByLowerCasedNameThenPath) {
  testing::TempDir a, b;
  for (auto n : {"zeta.app", "Alpha.app", "notes.txt"}) fs::create_directories(a / n);
  for (auto n : {"alpha.app", "Zeta.app"}) fs::create_directories(b / n);
  testing::write_file(b / "File.app", "not a folder, still listed");
  // The first root is given twice and the last does not exist. Neither adds an entry: a path
  // already seen is dropped and a missing root is skipped.
  auto apps = list_applications_in({a.path().string(), b.path().string(), a.path().string(), "/no/such/root"});
  std::vector<std::string> names;
  for (const auto& x : apps) names.push_back(x.name);
  // Two bundles from the first folder and three from the second; notes.txt is left out for its
  // extension although it is a folder.
  EXPECT_EQ(names.size(), 5u);
  // "Alpha" and "alpha" are equal once lower-cased, so the path decides. Which temporary folder
  // sorts first varies from run to run, so the expected spelling is taken from the path found.
  EXPECT_EQ(names[0], apps[0].path.starts_with(a.path().string()) ? "Alpha" : "alpha");
  EXPECT_EQ(names[2], "File");
  EXPECT_LT(apps[0].path, apps[1].path);
  EXPECT_EQ(list_installed_applications("toast", std::nullopt).error().text, "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
}

}  // namespace
}  // namespace tw::shell
