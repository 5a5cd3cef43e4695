/*
 * Exercises the switch that starts the desktop at login, which is kept as a .desktop entry in the
 * session's autostart folder. settings_in points the switch at a temporary folder and a fixed
 * program path, so set_login_launch and get_login_launch can be checked against the bytes on disk.
 * The text layer is tested apart from that: desktop_entry_exec_argument is read back by an
 * independent parser, and our_login_entry_enabled is given whole entry texts. The closing tests
 * cover how the folder follows from the environment and which window may use the switch, with a
 * headless backend recording what reached the task bar.
 */
#include "desktop/shell/launch_at_login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/shell/desktop_integration.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// Compared in full, so a change to the wording or to the code inside it fails the window test.
const std::string kForbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
// Serves twice: as the entry's file name before ".desktop" and as the value of its
// X-Tidewell-Label line, which is what marks a file as ours.
const std::string kLabel = "com.tidewell.desktop.login";

// The default program path holds a space on purpose, so the entries written through these settings
// also depend on the quoting of Exec.
LoginLaunchSettings settings_in(const fs::path& autostart, std::string program = "/opt/tide well/bin/tidewell") {
  LoginLaunchSettings s;
  s.autostart_dir = autostart;
  s.label = kLabel;
  s.display_name = "Tidewell";
  // The path is captured by value, because the callback is called long after this function and its
  // parameter are gone.
  s.current_executable = [program]() -> Result<fs::path> { return fs::path(program); };
  return s;
}

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// missing folder throws here and fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads one quoted Exec argument back the way a session's launcher does: string escapes first,
// then the quoting, then the field-code escape.
std::string read_back_exec_argument(std::string_view value) {
  // First layer, the string escapes. For the path /opt/a"b the file holds a, two backslashes, a
  // quote and b; this pass leaves one backslash before the quote, and the pass below then yields
  // the bare quote.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      // An escape outside s, n, t and r stands for the character itself, which is how a doubled
      // backslash becomes a single one.
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  // The outer quotes are checked here and then left out by the bounds of the loop below, which
  // runs from 1 to the last but one character.
  EXPECT_GE(unescaped.size(), 2u);
  EXPECT_EQ(unescaped.front(), '"');
  EXPECT_EQ(unescaped.back(), '"');
  std::string out;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (c == '\\') {
      // The escaped character is consumed together with its backslash, so the second of two
      // backslashes is not taken for the start of another escape.
      const char n = unescaped[++i];
      EXPECT_TRUE(n == '"' || n == '`' || n == '$' || n == '\\') << "stray escape of " << n;
      out += n;
    } else if (c == '%') {
      // A literal percent has to be doubled. A single one, as in %f, would be a field code that
      // the launcher replaces.
      EXPECT_EQ(unescaped[++i], '%') << "a field code in the path";
      out += '%';
    } else {
      // Inside the quotes these three may appear only after a backslash, so meeting one bare means
      // the writer missed an escape.
      EXPECT_TRUE(c != '"' && c != '`' && c != '$') << "unescaped " << c;
      out += c;
    }
  }
  return out;
}

// Two rounds are needed: the first has to create both missing folder levels, the second writes
// into a folder that is already there.
TEST(LoginLaunch, OnOffOnWritesExactlyOurEntryAndReadsItBack) {
  testing::TempDir dir;
  const fs::path autostart = dir / "config" / "autostart";
  const auto settings = settings_in(autostart);
  const fs::path entry = autostart / "com.tidewell.desktop.login.desktop";
  const std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tidewell\n"
      "Exec=\"/opt/tide well/bin/tidewell\"\n"
      "Terminal=false\n"
      "X-Tidewell-Label=com.tidewell.desktop.login\n";

  // Asked before the folder exists: a missing entry reads as off, not as an error.
  EXPECT_EQ(get_login_launch("hub", settings).value(), false);
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK(set_login_launch("hub", settings, true));
    EXPECT_EQ(testing::read_file(entry), expected);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so one extra
    // bit of any of these fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Written through a temporary file that is gone once the entry is in place.
    EXPECT_EQ(names_in(autostart), std::vector<std::string>{"com.tidewell.desktop.login.desktop"});
    EXPECT_EQ(get_login_launch("hub", settings).value(), true);
    // Turning it on again rewrites the same entry.
    ASSERT_OK(set_login_launch("hub", settings, true));
    EXPECT_EQ(testing::read_file(entry), expected);

    ASSERT_OK(set_login_launch("hub", settings, false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(get_login_launch("hub", settings).value(), false);
    // Off without an entry still succeeds.
    ASSERT_OK(set_login_launch("hub", settings, false));
  }
}

// Uses the settings built from an environment with HOME alone, so the default folder and the real
// lookup of the running program are covered together.
TEST(LoginLaunch, TheEntryStartsTheRunningProgram) {
  testing::TempDir dir;
  auto settings = desktop_integration_from(Environment({{"HOME", dir.path().string()}}), "com.tidewell.desktop",
                                           "Tidewell")
                      .login;
  ASSERT_OK(set_login_launch("hub", settings, true));
  const std::string content = testing::read_file(dir / ".config" / "autostart" / "com.tidewell.desktop.login.desktop");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(self.starts_with('/'));
  // The newlines on both sides pin the whole Exec line. The path is inserted as it is, so this
  // holds while the test binary's own path has no character that the Exec argument escapes.
  EXPECT_NE(content.find("\nExec=\"" + self + "\"\n"), std::string::npos) << content;
  EXPECT_EQ(get_login_launch("hub", settings).value(), true);
}

TEST(LoginLaunch, ExecArgumentSurvivesTheLaunchersReading) {
  struct Case {
    std::string path;
    std::string written;
  };
  // The expected texts are raw strings, so each backslash is one in the file. A dollar sign gets
  // one backslash from the quoting, which the string layer doubles, giving two; a newline or tab
  // needs the string layer alone, giving \n or \t. A percent is doubled, and other characters,
  // non-ASCII ones included, pass unchanged.
  const std::vector<Case> cases = {
      {"/usr/bin/tidewell", R"("/usr/bin/tidewell")"},
      {"/opt/my apps/tidewell", R"("/opt/my apps/tidewell")"},
      {"/opt/a\"b/tidewell", R"("/opt/a\\"b/tidewell")"},
      {"/opt/a\\b/tidewell", R"("/opt/a\\\\b/tidewell")"},
      {"/opt/$HOME/tidewell", R"("/opt/\\$HOME/tidewell")"},
      {"/opt/`id`/tidewell", R"("/opt/\\`id\\`/tidewell")"},
      {"/opt/100%/%f", R"("/opt/100%%/%%f")"},
      {"/opt/it's & <more>;/tidewell", R"("/opt/it's & <more>;/tidewell")"},
      {"/opt/a\nb\tc/tidewell", R"("/opt/a\nb\tc/tidewell")"},
      {"/opt/潮汐/tidewell", R"("/opt/潮汐/tidewell")"},
  };
  for (const auto& c : cases) {
    const std::string written = desktop_entry_exec_argument(c.path);
    EXPECT_EQ(written, c.written) << c.path;
    EXPECT_EQ(read_back_exec_argument(written), c.path);
    // One line of the entry, whatever the path holds.
    EXPECT_EQ(written.find('\n'), std::string::npos);
  }
}

TEST(LoginLaunch, OnlyOurEntryCountsAsTheSwitch) {
  struct Case {
    std::string content;
    // Three answers: true for our entry in force, false for our entry hidden by the session, and
    // nullopt for a text that is not ours at all.
    std::optional<bool> enabled;
  };
  // Ownership rests on the label line within [Desktop Entry]. CRLF line ends and blanks around "="
  // are accepted, while the same label in another group, in a comment line or with a different
  // value does not count.
  const std::vector<Case> cases = {
      {login_entry_text(kLabel, "Tidewell", "/usr/bin/tidewell"), true},
      {"[Desktop Entry]\r\nExec=/usr/bin/tidewell\r\nX-Tidewell-Label = com.tidewell.desktop.login\r\n", true},
      {login_entry_text(kLabel, "Tidewell", "/usr/bin/tidewell") + "Hidden=true\n", false},
      {login_entry_text(kLabel, "Tidewell", "/usr/bin/tidewell") + "Hidden=false\n", true},
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", std::nullopt},
      {login_entry_text("com.other.login", "Other", "/usr/bin/other"), std::nullopt},
      {"[Desktop Action x]\nX-Tidewell-Label=com.tidewell.desktop.login\n[Desktop Entry]\nExec=x\n", std::nullopt},
      {"# X-Tidewell-Label=com.tidewell.desktop.login\n[Desktop Entry]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(our_login_entry_enabled(c.content, kLabel), c.enabled) << c.content;
}

// The file name alone proves nothing, so a file without our label reads as off and survives being
// switched off.
TEST(LoginLaunch, AForeignFileOfTheSameNameIsNeitherReportedNorDeleted) {
  testing::TempDir dir;
  const auto settings = settings_in(dir / "autostart");
  const fs::path entry = dir / "autostart" / "com.tidewell.desktop.login.desktop";
  fs::create_directories(entry.parent_path());
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/someone-else\n";
  testing::write_file(entry, foreign);

  EXPECT_EQ(get_login_launch("hub", settings).value(), false);
  ASSERT_OK(set_login_launch("hub", settings, false));
  EXPECT_EQ(testing::read_file(entry), foreign);
  // Turning the switch on makes the name ours.
  ASSERT_OK(set_login_launch("hub", settings, true));
  // The foreign text is replaced as a whole; nothing of it is merged into the new entry.
  EXPECT_EQ(testing::read_file(entry), login_entry_text(kLabel, "Tidewell", "/opt/tide well/bin/tidewell"));
  EXPECT_EQ(get_login_launch("hub", settings).value(), true);

  // Our entry that the session hid is off, and turning off removes it.
  testing::write_file(entry, login_entry_text(kLabel, "Tidewell", "/x") + "Hidden=true\n");
  EXPECT_EQ(get_login_launch("hub", settings).value(), false);
  ASSERT_OK(set_login_launch("hub", settings, false));
  EXPECT_FALSE(fs::exists(entry));

  // A folder of that name is not an entry either.
  fs::create_directories(entry);
  EXPECT_EQ(get_login_launch("hub", settings).value(), false);
  ASSERT_OK(set_login_launch("hub", settings, false));
  EXPECT_TRUE(fs::is_directory(entry));
}

// Each message is a prefix naming the step that failed, followed by the system's text for the
// error. The cases also fix the order of work: the folder is made first, then the program path is
// read.
TEST(LoginLaunch, FileStepFailuresGiveTheirTexts) {
  testing::TempDir dir;
  // The folder cannot be made where a file stands in its way.
  testing::write_file(dir / "config", "not a folder");
  EXPECT_EQ(set_login_launch("hub", settings_in(dir / "config" / "autostart"), true).error().text,
            "创建开机启动目录失败：Not a directory");

  // The entry cannot replace a folder of its name.
  const fs::path autostart = dir / "autostart";
  // The subfolder keeps the blocking folder from being empty, so it cannot simply be replaced by
  // the entry.
  fs::create_directories(autostart / "com.tidewell.desktop.login.desktop" / "inside");
  EXPECT_EQ(set_login_launch("hub", settings_in(autostart), true).error().text, "写入开机启动配置失败：Is a directory");
  // Only the blocking folder is left, so the temporary file is removed even when moving it into
  // place fails.
  EXPECT_EQ(names_in(autostart), std::vector<std::string>{"com.tidewell.desktop.login.desktop"});

  // A folder the user may not write to (permissions do not hold back the superuser).
  if (::geteuid() != 0) {
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // Mode 0555 still lets the folder be found and entered, so the failure comes from writing the
    // entry and carries that step's prefix.
    fs::permissions(locked, fs::perms(0555));
    EXPECT_EQ(set_login_launch("hub", settings_in(locked), true).error().text, "写入开机启动配置失败：Permission denied");
    fs::permissions(locked, fs::perms(0755));
  }

  // No program path: the folder made before stays, and no entry is written.
  auto no_program = settings_in(dir / "fresh" / "autostart");
  no_program.current_executable = []() -> Result<fs::path> { return fail("No such file or directory"); };
  EXPECT_EQ(set_login_launch("hub", no_program, true).error().text, "读取当前程序路径失败：No such file or directory");
  EXPECT_TRUE(fs::is_directory(dir / "fresh" / "autostart"));
  EXPECT_TRUE(fs::is_empty(dir / "fresh" / "autostart"));
}

TEST(LoginLaunch, WithoutAnAutostartFolderEveryOperationFails) {
  LoginLaunchSettings none = settings_in("/unused");
  // An empty optional is how the settings say that no folder could be worked out, as the
  // environment cases below produce it. Even switching off is an error then, not a silent success.
  none.autostart_dir.reset();
  EXPECT_EQ(get_login_launch("hub", none).error().text, "无法读取 HOME 目录");
  EXPECT_EQ(set_login_launch("hub", none, true).error().text, "无法读取 HOME 目录");
  EXPECT_EQ(set_login_launch("hub", none, false).error().text, "无法读取 HOME 目录");
}

TEST(LoginLaunch, TheAutostartFolderFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<fs::path> autostart;
  };
  // An absolute XDG_CONFIG_HOME wins and is enough without HOME. An empty or relative one is
  // passed over in favour of HOME plus .config, and HOME itself must be absolute too, or there is
  // no folder.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, fs::path("/cfg/autostart")},
      {{{"HOME", "/home/u"}}, fs::path("/home/u/.config/autostart")},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative/cfg"}}, fs::path("/home/u/.config/autostart")},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, fs::path("/home/u/.config/autostart")},
      {{{"XDG_CONFIG_HOME", "/cfg"}}, fs::path("/cfg/autostart")},
      {{{"HOME", ""}}, std::nullopt},
      {{{"HOME", "relative/home"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto settings = desktop_integration_from(Environment(c.env), "com.tidewell.desktop", "Tidewell");
    EXPECT_EQ(settings.login.autostart_dir, c.autostart);
    // The label is the identifier with ".login" added, and it is set even in the cases that find
    // no folder.
    EXPECT_EQ(settings.login.label, kLabel);
  }
}

TEST(LoginLaunch, OnlyTheHubWindowMayTouchTheSwitchOrTheTaskBar) {
  testing::TempDir dir;
  const auto settings = settings_in(dir / "autostart");
  auto backend = std::make_unique<framework::HeadlessBackend>(dir.path());
  // Taken before the move empties the unique_ptr; the test needs it later to read the recorded
  // operations and to inject a failure.
  auto* headless = backend.get();
  framework::AppBuilder builder(std::move(backend));
  framework::AppContext ctx;
  ctx.identifier = "test";
  auto app = builder.build(ctx);
  ASSERT_TRUE(app.has_value());
  const auto handle = app->handle();
  // "Hub", "hub " and the empty name are near misses: the window name is matched exactly, with no
  // trimming or case folding.
  for (const std::string window : {"main", "toast", "result", "Hub", "hub ", "", "my-app-x"}) {
    EXPECT_EQ(get_login_launch(window, settings).error().text, kForbidden) << window;
    EXPECT_EQ(set_login_launch(window, settings, true).error().text, kForbidden) << window;
    EXPECT_EQ(set_login_launch(window, settings, false).error().text, kForbidden) << window;
    EXPECT_EQ(set_dock_visible(handle, window, false).error().text, kForbidden) << window;
  }
  // The window is checked before any file work, so refused calls have not even created the folder.
  EXPECT_FALSE(fs::exists(dir / "autostart"));
  const auto ops = headless->operations();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const auto& op) { return op.starts_with("set_dock_visible"); }), 0);

  ASSERT_OK(set_dock_visible(handle, "hub", false));
  ASSERT_OK(set_dock_visible(handle, "hub", true));
  headless->inject_failure("set_dock_visible", "任务栏不可用", 1);
  EXPECT_EQ(set_dock_visible(handle, "hub", false).error().text, "切换 Dock 显示失败：任务栏不可用");
  const auto after = headless->operations();
  std::vector<std::string> dock;
  for (const auto& op : after)
    if (op.starts_with("set_dock_visible")) dock.push_back(op);
  // The second "false" is the attempt that was made to fail: the backend records a call before or
  // despite its failure, while the refused windows left no record.
  EXPECT_EQ(dock, (std::vector<std::string>{"set_dock_visible false", "set_dock_visible true", "set_dock_visible false"}));
}

}  // namespace
}  // namespace tw::shell
