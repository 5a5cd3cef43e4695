/*
 * Exercises the unpacking of an uploaded zip, given as a base64 data URL, into an app's site
 * folder, and the removal of that folder and its leftovers. The fixture turns lists of entries
 * into a zip, wraps it as a data URL and passes it to the extractor; the tests then judge the
 * returned error text and the files on disk. Uploads within one test share the app id "app_1", so
 * a later one meets the site left by an earlier one, and the order of steps matters. A ".tmp" or
 * ".old" folder beside the site stands for work in progress and must be gone once an upload or a
 * removal succeeds.
 */
#include "desktop/my_apps/detail/site_archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/crypto.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::my_apps {
namespace {

using testing::make_zip;
using testing::ZipEntry;
using testing::zip_data_url;
using tw::testing::error_of;
using tw::testing::read_file;
using Kind = ZipEntry::Kind;

using testing::contents_of;

class SiteArchive : public ::testing::Test {
 protected:
  fs::path site() const { return site_root(apps, "app_1"); }
  // Adds the suffix to the path text, giving a sibling such as "app_1.tmp"; joining with "/" would
  // put it inside the site instead.
  fs::path temp() const { return fs::path(site().string() + ".tmp"); }
  // Empty limits mean the defaults of ExtractionLimits; tests that need tight limits pass their
  // own.
  Status extract(const std::vector<ZipEntry>& entries, ExtractionLimits limits = {}) {
    return extract_site_zip(apps, "app_1", zip_data_url(make_zip(entries)), limits);
  }

  tw::testing::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order and this
  // initialiser calls dir.path(). The fixture does not create the folder itself.
  fs::path apps = dir.path() / "my-apps";
};

TEST_F(SiteArchive, TopLevelOrOneFolderBecomesTheSiteWhole) {
  ASSERT_OK(extract({{"index.html", "v1"}, {"old.js", "old"}}));
  EXPECT_EQ(read_file(site() / "index.html"), "v1");
  // The single real top folder "site" becomes the root, so "site/js/app.js" lands at "js/app.js".
  // "__MACOSX/" does not count as a second top folder, and loose files beside "site" do not spoil
  // the choice; two ordinary top folders are refused in the hostile archive test.
  ASSERT_OK(extract({{"__MACOSX/", "", Kind::directory},
                     {"._site", "junk"},
                     {"readme.txt", "beside"},
                     {"site/index.html", "v2"},
                     {"site/js/app.js", "app"}}));
  EXPECT_EQ(read_file(site() / "index.html"), "v2");
  EXPECT_EQ(read_file(site() / "js" / "app.js"), "app");
  // Only the first upload held old.js, so its absence shows that the new site replaces the old one
  // rather than merging with it.
  EXPECT_FALSE(fs::exists(site() / "old.js"));
  EXPECT_FALSE(fs::exists(site() / "readme.txt"));
  EXPECT_FALSE(fs::exists(temp()));
  // Stored entries are as good as deflated ones.
  ASSERT_OK(extract({{"index.html", "stored", Kind::file, ZIP_CM_STORE}, {"a.js", "deflated", Kind::file, ZIP_CM_DEFLATE}}));
  EXPECT_EQ(read_file(site() / "index.html"), "stored");
  EXPECT_EQ(read_file(site() / "a.js"), "deflated");
  // Harmless spellings of a name inside the site.
  ASSERT_OK(extract({{"./index.html", "v3"}, {"a//b.txt", "b"}}));
  EXPECT_EQ(read_file(site() / "index.html"), "v3");
  EXPECT_EQ(read_file(site() / "a" / "b.txt"), "b");
}

TEST_F(SiteArchive, DataUrlForms) {
  const std::string zip = make_zip({{"index.html", "x"}});
  const std::string b64 = crypto::base64_encode(zip);
  struct Row {
    std::string url;
    std::string expected;
  };
  // The rows share one valid zip where they can, so that only the URL form decides the result. In
  // the row with a line break inside the data, the cut after 8 characters falls between two base64
  // groups of four, leaving the break as the only fault.
  const Row rows[] = {
      {" \n" + zip_data_url(zip) + "\n ", ""},
      {zip_data_url(zip, "application/x-zip-compressed"), ""},
      {zip_data_url(zip, "application/octet-stream"), ""},
      {"data:application/zip," + b64, "上传文件格式无效。"},
      {"data:;base64," + b64, "上传文件格式无效。"},
      {"application/zip;base64," + b64, "上传文件格式无效。"},
      {"", "上传文件格式无效。"},
      {zip_data_url(zip, "Application/Zip"), "请上传 zip 压缩包。"},
      {zip_data_url(zip, "application/zip;name=site.zip"), "请上传 zip 压缩包。"},
      {"data:application/zip;base64," + b64.substr(0, 8) + "\n" + b64.substr(8), "上传文件 base64 内容无效。"},
      {"data:application/zip;base64,%%%%", "上传文件 base64 内容无效。"},
      {"data:application/zip;base64,", "zip 包格式无效。"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(extract_site_zip(apps, "app_1", row.url)), row.expected) << row.url.substr(0, 60);
  }
}

// Every hostile archive is refused with its text, nothing lands outside the temporary folder, and
// the site that was there keeps serving as it was.
TEST_F(SiteArchive, HostileArchivesAreRefusedAndThePreviousSiteStays) {
  ASSERT_OK(extract({{"index.html", "good"}, {"js/app.js", "app"}}));
  // Small limits let modest archives trip each rule. The 3 MiB of zeros stays under the 4 MiB
  // written cap, so it is the ratio of 100 that refuses it: deflate shrinks such data by far more
  // than that.
  ExtractionLimits tight;
  tight.max_entries = 50;
  tight.max_expansion_ratio = 100;
  tight.ratio_floor_bytes = 64 * 1024;
  tight.max_written_bytes = 4 * 1024 * 1024;
  // Makes 61 entries with index.html, above the cap of 50.
  std::vector<ZipEntry> many{{"index.html", "x"}};
  for (int i = 0; i < 60; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "x"});
  // Copied once tight is filled in, then changed so that size alone decides: deflate cannot come
  // near a ratio of 1,000,000, while the 2 MiB entry passes the 1 MiB cap.
  ExtractionLimits small = tight;
  small.max_expansion_ratio = 1'000'000;
  small.max_written_bytes = 1024 * 1024;
  const std::string valid = make_zip({{"index.html", "x"}});
  struct Row {
    const char* what;
    std::string url;
    std::string expected;
    // Null selects tight in the loop below; a row that needs other limits points at a local
    // declared before the table, which outlives it.
    const ExtractionLimits* limits = nullptr;
  };
  // Names holding a NUL are built with an explicit length (10 and 16 bytes), since a plain literal
  // would end at the NUL and the row would test an ordinary name.
  const Row rows[] = {
      {"zip slip", zip_data_url(make_zip({{"index.html", "x"}, {"../x.html", "evil"}})), "zip 包包含不安全路径。"},
      {"climbing later", zip_data_url(make_zip({{"a/../../x", "evil"}})), "zip 包包含不安全路径。"},
      {"inner dot-dot", zip_data_url(make_zip({{"a/../index.html", "evil"}})), "zip 包包含不安全路径。"},
      {"absolute", zip_data_url(make_zip({{"/abs", "evil"}})), "zip 包包含不安全路径。"},
      {"backslashes", zip_data_url(make_zip({{"a\\..\\b", "evil"}})), "zip 包包含不安全路径。"},
      {"drive letter", zip_data_url(make_zip({{"C:/x", "evil"}})), "zip 包包含不安全路径。"},
      {"symlink", zip_data_url(make_zip({{"index.html", "x"}, {"link", "/etc/passwd", Kind::symlink}})),
       "zip 包包含不安全路径。"},
      {"bomb by ratio", zip_data_url(make_zip({{"index.html", std::string(3 * 1024 * 1024, '\0')}})),
       std::string(kRatioTooHigh)},
      {"bomb by size", zip_data_url(make_zip({{"index.html", "x"}, {"big.bin", std::string(2 * 1024 * 1024, 'z')}})),
       std::string(kTooLarge), &small},
      {"bomb by entry count", zip_data_url(make_zip(many)), std::string(kTooManyEntries)},
      {"truncated", zip_data_url(valid.substr(0, valid.size() - 10)), "zip 包格式无效。"},
      {"not base64", "data:application/zip;base64,@@@@", "上传文件 base64 内容无效。"},
      {"no index", zip_data_url(make_zip({{"page.html", "x"}})), "zip 包根目录或第一层目录必须包含 index.html。"},
      {"two top folders", zip_data_url(make_zip({{"a/index.html", "x"}, {"b/page.html", "y"}})),
       "zip 包根目录或第一层目录必须包含 index.html。"},
      {"directories only", zip_data_url(make_zip({{"a/", "", Kind::directory}})), "zip 包内没有可托管的文件。"},
      // The library would cut the name at the NUL and write "a".
      {"NUL in a name", zip_data_url(make_zip({{"index.html", "x"}, {std::string("a\0ZQb.html", 10), "evil"}})),
       "zip 包包含不安全路径。"},
      {"NUL in a folder name", zip_data_url(make_zip({{std::string("site\0/index.html", 16), "evil"}})),
       "zip 包包含不安全路径。"},
      {"bzip2", zip_data_url(make_zip({{"index.html", "x", Kind::file, ZIP_CM_BZIP2}})), "读取 zip 包内容失败。"},
      {"bzip2 after good entries",
       zip_data_url(make_zip({{"index.html", "x"}, {"a.js", std::string(5000, 'a'), Kind::file, ZIP_CM_BZIP2}})),
       "读取 zip 包内容失败。"},
  };
  // The refused methods are ones the library itself could read, so the refusal is the rule's.
  ASSERT_TRUE(testing::zip_method_supported(ZIP_CM_BZIP2));
  // Taken after the good upload and before the first refusal, so the comparison after the loop
  // covers the whole apps folder, including places the checks per row do not name.
  const auto before = contents_of(apps);
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(extract_site_zip(apps, "app_1", row.url, row.limits ? *row.limits : tight)), row.expected)
        << row.what;
    EXPECT_EQ(read_file(site() / "index.html"), "good") << row.what;
    EXPECT_EQ(read_file(site() / "js" / "app.js"), "app") << row.what;
    // Where "../x.html" would land if it were joined to a folder directly under my-app-sites.
    EXPECT_FALSE(fs::exists(apps / "my-app-sites" / "x.html")) << row.what;
    EXPECT_FALSE(fs::exists(apps / "x")) << row.what;
    EXPECT_FALSE(fs::exists(temp())) << row.what;
  }
  // Nothing of a refused upload stays: the folder holds what it held before, to the byte.
  EXPECT_EQ(contents_of(apps), before);
  // A failed upload's leftovers are cleared by the next one.
  ASSERT_OK(extract({{"index.html", "next"}}));
  EXPECT_EQ(read_file(site() / "index.html"), "next");
  EXPECT_FALSE(fs::exists(temp()));
}

// The changed byte is at offset 30 + 10 + 2 = 42: past the fixed local header and the ten letters
// of "index.html", it is the third byte of the compressed data. The zip's directory stays intact,
// so the archive still opens and the fault shows up only when the entry is read. Renaming the
// entry means changing the 10.
TEST_F(SiteArchive, DamagedEntryFailsItsRead) {
  std::string zip = make_zip({{"index.html", std::string(5000, 'a') + "tail"}});
  // Flip a byte of the compressed data right after the local header (30 bytes + the name).
  zip[30 + 10 + 2] = static_cast<char>(zip[30 + 10 + 2] ^ 0x55);
  const auto r = extract_site_zip(apps, "app_1", zip_data_url(zip));
  ASSERT_FALSE(r.has_value());
  // Damage may surface while the entry is decompressed or as a failed read, so either text is
  // accepted.
  EXPECT_TRUE(r.error().text.starts_with("解压文件失败：") || r.error().text == "读取 zip 包内容失败。") << r.error().text;
  // No site existed before, so a failed upload must not leave a partial one in its place.
  EXPECT_FALSE(fs::exists(site()));
}

TEST_F(SiteArchive, RemovalTakesWhatAnInterruptedUploadLeftAndStartUpClearsEveryLeftover) {
  // Created before the snapshot so that the comparison after removal does not depend on whether an
  // upload makes this parent folder.
  fs::create_directories(apps / "my-app-sites");
  const auto empty = contents_of(apps);
  ASSERT_OK(extract({{"index.html", "x"}}));
  // As an upload cut short by the end of the process leaves them.
  tw::testing::write_file(temp() / "half.html", "half");
  tw::testing::write_file(fs::path(site().string() + ".old") / "index.html", "old");
  // Matching the earlier snapshot requires the site, its ".tmp" and its ".old" all to go in this
  // one call.
  ASSERT_OK(remove_site_dir(apps, "app_1"));
  EXPECT_EQ(contents_of(apps), empty);
  // app_2 and app_3 have leftovers but no site, so the sweep has to find them from the folder
  // names on disk; it is given no app id.
  tw::testing::write_file(site_root(apps, "app_2").string() + ".tmp/x", "x");
  tw::testing::write_file(site_root(apps, "app_3").string() + ".old/x", "x");
  // A finished site next to the leftovers, to show that the sweep spares folders without a
  // leftover suffix.
  ASSERT_OK(extract({{"index.html", "kept"}}));
  remove_leftover_site_folders(apps);
  EXPECT_EQ(read_file(site() / "index.html"), "kept");
  EXPECT_FALSE(fs::exists(site_root(apps, "app_2").string() + ".tmp"));
  EXPECT_FALSE(fs::exists(site_root(apps, "app_3").string() + ".old"));
}

TEST_F(SiteArchive, RemovingAMissingSiteSucceeds) {
  // Runs before any upload in this test, so removal has to succeed even when no site was ever
  // extracted.
  ASSERT_OK(remove_site_dir(apps, "app_none"));
  ASSERT_OK(extract({{"index.html", "x"}}));
  ASSERT_OK(remove_site_dir(apps, "app_1"));
  EXPECT_FALSE(fs::exists(site()));
}

}  // namespace
}  // namespace tw::my_apps
