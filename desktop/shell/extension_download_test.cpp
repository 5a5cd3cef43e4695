/*
 * Tests the download at three levels: name choice and "user-dirs.dirs" parsing as tables of cases,
 * folder resolution from environment variables, and whole requests through a fixture with a
 * headless application. The fixture keeps the home, the configuration and the application's data
 * under one temporary directory, so both the saved archive and the error log can be inspected. A
 * test has to build the application before it sends a request. The log grows over the requests of
 * a test, so the expected line counts add up unless the test deletes the log.
 */
#include "desktop/shell/extension_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "desktop/context/embedded_assets.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/shell/desktop_integration.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// Bytes a text round trip would damage: a NUL, invalid UTF-8, line ends.
const std::string kArchive = std::string("PK\x03\x04\0\xff\xfe\r\n\x1a", 10) + std::string(70000, 'z');

// Sorted because directory iteration has no defined order, and the listings taken before and after
// a save are compared as a whole.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The ways a name can be held. The dangling link is the awkward one: a check that follows links
// would call its name free.
enum class Existing { file, folder, dangling_link };

TEST(ExtensionArchiveName, TheFirstFreeNameIsTakenAndNothingIsOverwritten) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, Existing>> present;
    // No value means that the save has to fail.
    std::optional<std::string> chosen;
  };
  // Numbers 0 to 98 leave exactly the last name free; 0 to 99 leave none, which drives the search
  // past its limit.
  std::vector<std::pair<int, Existing>> all_but_99, all;
  for (int n = 0; n <= 99; ++n) {
    if (n < 99) all_but_99.emplace_back(n, Existing::file);
    all.emplace_back(n, Existing::file);
  }
  const std::vector<Case> cases = {
      {"empty folder", {}, "quorlink-extension.zip"},
      {"plain name taken", {{0, Existing::file}}, "quorlink-extension-1.zip"},
      {"plain and 1 taken", {{0, Existing::file}, {1, Existing::file}}, "quorlink-extension-2.zip"},
      {"a gap is filled first", {{0, Existing::file}, {2, Existing::file}}, "quorlink-extension-1.zip"},
      {"a folder takes the name", {{0, Existing::folder}}, "quorlink-extension-1.zip"},
      {"a dangling link takes the name", {{0, Existing::dangling_link}, {1, Existing::folder}}, "quorlink-extension-2.zip"},
      {"only numbered names taken", {{1, Existing::file}}, "quorlink-extension.zip"},
      {"the last number", all_but_99, "quorlink-extension-99.zip"},
      {"every name taken", all, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const auto& [n, kind] : c.present) {
      const fs::path p = dir / extension_archive_candidate(n);
      // The number in the content ties each file to its name, so the final loop can tell an
      // untouched file from an overwritten one.
      if (kind == Existing::file) testing::write_file(p, "earlier " + std::to_string(n));
      if (kind == Existing::folder) fs::create_directories(p);
      if (kind == Existing::dangling_link) fs::create_symlink(dir / "nowhere", p);
    }
    const auto before = names_in(dir.path());
    auto saved = save_to_free_archive_name(dir.path(), kArchive);
    if (!c.chosen) {
      EXPECT_FALSE(saved.has_value());
      // A failed save must not leave a partial or temporary file behind.
      EXPECT_EQ(names_in(dir.path()), before);
    } else {
      ASSERT_OK(saved);
      EXPECT_EQ(*saved, dir / *c.chosen);
      EXPECT_EQ(testing::read_file(*saved), kArchive);
      struct stat st {};
      ASSERT_EQ(::stat(saved->c_str(), &st), 0);
      // The mask keeps the permission and special bits and drops the file type, which st_mode also
      // holds.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(names_in(dir.path()).size(), before.size() + 1);
      // Writing through the dangling link would have created its target, so the target's absence
      // shows that the link was not followed.
      EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    for (const auto& [n, kind] : c.present) {
      if (kind == Existing::file) {
        EXPECT_EQ(testing::read_file(dir / extension_archive_candidate(n)), "earlier " + std::to_string(n));
      }
    }
  }
}

TEST(DownloadFolder, UserDirsAreReadAsTheSessionReadsThem) {
  // The home is only joined to the parsed text, so it need not exist.
  const fs::path home = "/home/u";
  struct Case {
    std::string content;
    std::optional<fs::path> folder;
  };
  // The backslashes are doubled for C++: the file's text in the escape case is $HOME/a \"b\" \$x,
  // where only the first dollar sign is expanded. The "/kept" case shows that a later unusable
  // assignment does not cancel an earlier good one.
  const std::vector<Case> cases = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/u/Downloads")},
      {"# written by the session\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", fs::path("/home/u/下载")},
      {"  XDG_DOWNLOAD_DIR = \"/data/dl\"  \r\n", fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", fs::path("/home/u")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", fs::path("/home/u")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\$x\"", fs::path("/home/u/a \"b\" $x")},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", fs::path("/second")},
      {"XDG_DOWNLOAD_DIR=\"/kept\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", fs::path("/kept")},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR_OLD=\"/other\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_dir_from_user_dirs(c.content, home), c.folder) << c.content;
}

TEST(DownloadFolder, ResolvedFromTheConfigFileElseDownloads) {
  testing::TempDir dir;
  // Goes through desktop_integration_from, so the step from variables to settings is tested along
  // with the resolution.
  const auto from_env = [&](std::map<std::string, std::string, std::less<>> env) {
    return desktop_integration_from(Environment(std::move(env)), "com.tidewell.desktop", "Tidewell").downloads;
  };
  const std::string home = dir.path().string();
  // Has to run before the configuration file below is written, since it checks the fallback for a
  // home without one.
  EXPECT_EQ(resolve_download_dir(from_env({{"HOME", home}})).value(), dir / "Downloads");
  fs::create_directories(dir / ".config");
  testing::write_file(dir / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(resolve_download_dir(from_env({{"HOME", home}})).value(), dir / "下载");
  // XDG_CONFIG_HOME names where the file is looked for.
  fs::create_directories(dir / "cfg");
  // The file under .config stays in place and names another folder, so "/srv/dl" can only come
  // from the directory XDG_CONFIG_HOME names.
  testing::write_file(dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(resolve_download_dir(from_env({{"HOME", home}, {"XDG_CONFIG_HOME", (dir / "cfg").string()}})).value(),
            fs::path("/srv/dl"));
  // The "empty" directory does not exist. The answer is Downloads and not the folder from .config,
  // so a set XDG_CONFIG_HOME replaces that location and is not merely tried first.
  EXPECT_EQ(resolve_download_dir(from_env({{"HOME", home}, {"XDG_CONFIG_HOME", (dir / "empty").string()}})).value(),
            dir / "Downloads");
  EXPECT_FALSE(resolve_download_dir(from_env({})).has_value());
}

class ExtensionDownload : public ::testing::Test {
 protected:
  void build(bool carries_archive) {
    std::map<std::string, framework::Asset> assets;
    if (carries_archive) assets[std::string(kExtensionArchiveAssetKey)] = {"application/zip", kArchive};
    build_with(std::move(assets));
  }
  // The assertion returns from this helper only, so after a failed build `app_` stays empty while
  // the calling test goes on.
  void build_with(std::map<std::string, framework::Asset> assets) {
    auto backend = std::make_unique<framework::HeadlessBackend>(dir_ / "data");
    framework::AppBuilder builder(std::move(backend));
    framework::AppContext ctx;
    ctx.identifier = "test";
    ctx.assets = std::move(assets);
    auto app = builder.build(ctx);
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }
  // A log that does not exist yet gives no lines, which lets a test check that nothing was
  // recorded.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const fs::path log = dir_ / "data" / "logs" / "desktop-errors.log";
    if (!fs::exists(log)) return out;
    std::istringstream in(testing::read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // `lines` is the total expected in the log after this request, not the number it added; only the
  // newest line is matched against the format.
  void expect_recorded_failure(const Result<BrowserExtensionDownloadResponse>& r, std::size_t lines) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "DESKTOP_OPERATION_FAILED");
    static const std::regex text(R"(桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：[0-9a-f-]{36}）)");
    EXPECT_TRUE(std::regex_match(r.error().text, text)) << r.error().text;
    const auto logged = log_lines();
    ASSERT_EQ(logged.size(), lines);
    // The match covers the whole line, so an added field, such as the underlying reason, would
    // fail the test.
    static const std::regex line(
        R"re(\{"code":"DESKTOP_OPERATION_FAILED","diagnosticId":"[0-9a-f-]{36}","errorSummary":"桌面操作失败，请稍后重试。","operation":"desktop_operation","timestampMs":\d+\})re");
    EXPECT_TRUE(std::regex_match(logged.back(), line)) << logged.back();
  }

  // Declared first because the initializer of `settings_` uses it, and so that the directory
  // outlives the application, members being destroyed in reverse order.
  testing::TempDir dir_;
  std::optional<framework::App> app_;
  // The home is the temporary directory itself. Until a test writes config/user-dirs.dirs,
  // downloads go to its Downloads folder.
  DownloadFolderSettings settings_{dir_ / "config", dir_.path()};
};

TEST_F(ExtensionDownload, WritesTheCarriedArchiveIntoTheDownloadFolder) {
  build(true);
  fs::create_directories(dir_ / "config");
  testing::write_file(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载/浏览器\"\n");
  auto first = download_browser_extension_zip(app_->handle(), "hub", settings_);
  ASSERT_OK(first);
  // The folder is made with its parents.
  EXPECT_EQ(first->file_path, (dir_ / "下载" / "浏览器" / "quorlink-extension.zip").string());
  EXPECT_EQ(testing::read_file(first->file_path), kArchive);
  EXPECT_EQ(to_json(*first), (Json{{"filePath", first->file_path}}));
  auto second = download_browser_extension_zip(app_->handle(), "hub", settings_);
  ASSERT_OK(second);
  EXPECT_EQ(second->file_path, (dir_ / "下载" / "浏览器" / "quorlink-extension-1.zip").string());
  EXPECT_TRUE(log_lines().empty());
}

// The archive built from extension/ is the one this build embeds, and the download writes it.
TEST_F(ExtensionDownload, SavesTheExtensionArchiveThisBuildCarries) {
  auto assets = context::unpack(context::embedded_asset_table());
  ASSERT_OK(assets);
  const auto carried = assets->find(std::string(kExtensionArchiveAssetKey));
  ASSERT_NE(carried, assets->end());
  // Copied before the assets are moved into the application, as `carried` points into the map
  // given away.
  const std::string bytes = carried->second.bytes;
  build_with(std::move(*assets));
  auto saved = download_browser_extension_zip(app_->handle(), "hub", settings_);
  ASSERT_OK(saved);
  const std::string written = testing::read_file(saved->file_path);
  EXPECT_EQ(written, bytes);
  EXPECT_TRUE(written.starts_with("PK\x03\x04"));
  // Entry names are stored as they are: the single top folder and the manifest inside it.
  EXPECT_NE(written.find("quorlink-extension/manifest.json"), std::string::npos);
  // The fixed part of a ZIP local file header takes 30 bytes and the entry name follows it, so
  // offset 30 means that the first entry lies in the top folder.
  EXPECT_EQ(written.find("quorlink-extension/"), 30u);
}

TEST_F(ExtensionDownload, EveryFailureIsRecordedAndAnsweredWithTheLogText) {
  build(true);
  const fs::path downloads = dir_ / "Downloads";
  // The archive is present, so the window name alone causes these refusals; "Hub" shows that the
  // comparison heeds case.
  for (const std::string window : {"main", "toast", "result", "Hub", ""}) {
    expect_recorded_failure(download_browser_extension_zip(app_->handle(), window, settings_), 1);
    // Starts the log afresh, so each window expects one line and the count for the requests below
    // begins at one as well.
    fs::remove(dir_ / "data" / "logs" / "desktop-errors.log");
  }
  // The window is checked before the folder is made.
  EXPECT_FALSE(fs::exists(downloads));

  fs::create_directories(downloads);
  for (int n = 0; n <= kExtensionArchiveMaxNumber; ++n) testing::write_file(downloads / extension_archive_candidate(n), "x");
  expect_recorded_failure(download_browser_extension_zip(app_->handle(), "hub", settings_), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 100);

  // A file where the folder should be.
  testing::write_file(dir_ / "blocked", "");
  // This home is a plain file, so creating "blocked/Downloads" fails. With no configuration
  // directory given, the fallback folder is used.
  expect_recorded_failure(download_browser_extension_zip(app_->handle(), "hub", {std::nullopt, dir_ / "blocked"}), 2);
  // No home folder to put downloads in.
  expect_recorded_failure(download_browser_extension_zip(app_->handle(), "hub", {}), 3);
  // No reason reaches the log.
  for (const auto& l : log_lines()) {
    // The two texts come from the causes above: the system's message for the blocked folder, and
    // the message for an unknown home, which names HOME.
    EXPECT_EQ(l.find("Not a directory"), std::string::npos);
    EXPECT_EQ(l.find("HOME"), std::string::npos);
  }
}

TEST_F(ExtensionDownload, AnApplicationWithoutTheArchiveWritesNothing) {
  build(false);
  expect_recorded_failure(download_browser_extension_zip(app_->handle(), "hub", settings_), 1);
  // The asset is looked up before the folder is created, so a missing archive leaves the home as
  // it was.
  EXPECT_FALSE(fs::exists(dir_ / "Downloads"));
}

}  // namespace
}  // namespace tw::shell
