// The WAV bytes of known sample blocks, and the temporary file's folder on the real file system.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/app_audio/app_audio.hpp"
#include "tests/support/test_support.hpp"

namespace tw::app_audio {
namespace {

namespace fs = std::filesystem;

// Lowest byte first: byte i takes bits 8*i to 8*i+7, so 32036 (0x7d24) becomes 24 7d 00 00. The
// string is built by length, so zero bytes count and the result is four bytes for any value.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The header spelled out field by field, independently of the writer.
std::string expected_header(std::uint32_t rate, std::uint32_t data_size) {
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data chunk's header make 36. With 6 data bytes it is 42 and the whole file has 50
  // bytes. The two binary strings need their explicit length, because a plain literal would end at
  // its first zero byte. The byte rate is rate * 2: one channel of two bytes per sample.
  return "RIFF" + le32(36 + data_size) + "WAVE" + "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(rate) +
         le32(rate * 2) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(data_size);
}

// Must spell the name exactly as the writer does, effective user id included; the failure cases
// below plant their obstacles at this path.
fs::path user_folder(const fs::path& root) { return root / ("tidewell-" + std::to_string(::geteuid())); }

// A folder that can't be opened yields an empty list, just like an empty one, so an emptiness
// check alone does not prove that the folder exists.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

struct WavCase {
  const char* name;
  std::uint32_t rate;
  std::vector<std::int16_t> samples;
  std::string data;  // the expected bytes after the header
};
void PrintTo(const WavCase& row, std::ostream* out) { *out << row.name; }

class WavTable : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavTable, HeaderAndSamplesAreExactAndNoFileStays) {
  const WavCase& c = GetParam();
  tw::testing::TempDir root;
  auto bytes = write_wav_bytes(c.rate, c.samples, root.path());
  ASSERT_OK(bytes);
  // The size fields are derived from the table's bytes, not from the sample count, so a row with 3
  // samples and 6 bytes checks that relation too.
  EXPECT_EQ(*bytes, expected_header(c.rate, static_cast<std::uint32_t>(c.data.size())) + c.data);
  EXPECT_EQ(entries(user_folder(root.path())), std::vector<std::string>{});
  struct stat st {};
  // lstat does not follow a link, so a link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(user_folder(root.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the nine permission bits, which must be exactly
  // owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Samples are two's complement, low byte first: -32768 is 00 80, and -0x1234 is 0xedcc, hence cc
// ed. The empty row expects the bare 44-byte header.
INSTANTIATE_TEST_SUITE_P(
    Blocks, WavTable,
    ::testing::Values(
        WavCase{"empty", 16000, {}, ""}, WavCase{"one_sample", 48000, {1}, std::string("\x01\x00", 2)},
        WavCase{"odd_count_with_extremes", 44100, {-1, 32767, -32768}, std::string("\xff\xff\xff\x7f\x00\x80", 6)},
        WavCase{"byte_order", 22050, {0x1234, -0x1234}, std::string("\x34\x12\xcc\xed", 4)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WavBytes, OneSecondAtSixteenKilohertz) {
  tw::testing::TempDir root;
  std::vector<std::int16_t> samples(16000);
  // The ramp starts at -30000 and wraps in 16 bits: i = 8966 gives 32762 and i = 8967 gives
  // -32767. Neighbours always differ, so a dropped or shifted sample shows up in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 30000);
  auto bytes = write_wav_bytes(16000, samples, root.path());
  ASSERT_OK(bytes);
  ASSERT_EQ(bytes->size(), 32044u);
  EXPECT_EQ(bytes->substr(4, 4), le32(32036));
  EXPECT_EQ(bytes->substr(40, 4), le32(32000));
  EXPECT_EQ(bytes->substr(24, 4), le32(16000));
  EXPECT_EQ(std::memcmp(bytes->data() + 44, samples.data(), 32000), 0);  // little-endian host
}

TEST(WavBytes, ConcurrentCallsUseTheirOwnFiles) {
  tw::testing::TempDir root;
  // Sized before the threads start and never grown, so each thread can write its own element
  // without a lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run; the rest is by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      // Each thread fills its block with its own number, 1 to 8, so bytes from another call's file
      // would be noticed.
      std::vector<std::int16_t> samples(50000, static_cast<std::int16_t>(t + 1));
      auto bytes = write_wav_bytes(8000, samples, root.path());
      results[t] = bytes ? *bytes : "failed: " + bytes.error().text;
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    // A failure text has the wrong length and stops the test here, with its start printed.
    ASSERT_EQ(results[t].size(), 44u + 100000u) << results[t].substr(0, 200);
    // Offset 44 is the low byte of the first sample; the last byte of the file is the high byte of
    // the last sample, zero for such small values.
    EXPECT_EQ(results[t][44], static_cast<char>(t + 1));
    EXPECT_EQ(results[t].back(), '\0');
  }
  EXPECT_EQ(entries(user_folder(root.path())), std::vector<std::string>{});
}

struct FolderCase {
  const char* name;
  // Prepares the temporary root inside the test's folder and returns the root to use.
  std::function<fs::path(const fs::path&)> prepare;
  // Left empty where the message contains the folder's path, which depends on the test's temporary
  // folder and is unknown when the table is built.
  std::string expected;  // empty: the text is "the folder <user folder> is not ..." for that root
};
void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }

class WavFolderFailures : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WavFolderFailures, RefuseToCreateTheFile) {
  const FolderCase& c = GetParam();
  tw::testing::TempDir dir;
  const fs::path root = c.prepare(dir.path());
  const auto bytes = write_wav_bytes(16000, std::vector<std::int16_t>{1, 2, 3}, root);
  ASSERT_FALSE(bytes.has_value());
  const std::string expected = c.expected.empty() ? "创建 WAV 文件失败：the folder " + user_folder(root).string() +
                                                        " is not a private folder of this user"
                                                  : c.expected;
  EXPECT_EQ(bytes.error().text, expected);
}

INSTANTIATE_TEST_SUITE_P(Folders, WavFolderFailures,
                         ::testing::Values(FolderCase{"missing_root", [](const fs::path& d) { return d / "missing"; },
                                                      "创建 WAV 文件失败：No such file or directory"},
                                           FolderCase{"root_is_a_file",
                                                      [](const fs::path& d) {
                                                        tw::testing::write_file(d / "file", "x");
                                                        return d / "file";
                                                      },
                                                      "创建 WAV 文件失败：Not a directory"},
                                           FolderCase{"user_folder_is_a_link",
                                                      [](const fs::path& d) {
                                                        // The target is a real directory with owner-only
                                                        // permissions, so the link itself is what gets
                                                        // refused.
                                                        fs::create_directory(d / "elsewhere");
                                                        fs::permissions(d / "elsewhere", fs::perms::owner_all);
                                                        fs::create_directory_symlink(d / "elsewhere", user_folder(d));
                                                        return d;
                                                      },
                                                      ""},
                                           FolderCase{"user_folder_open_to_others",
                                                      [](const fs::path& d) {
                                                        fs::create_directory(user_folder(d));
                                                        // Set separately because the umask may remove bits
                                                        // from a newly created directory. Read and search
                                                        // access for others is enough for the refusal, even
                                                        // without write access.
                                                        fs::permissions(user_folder(d), fs::perms(0755));
                                                        return d;
                                                      },
                                                      ""},
                                           FolderCase{"user_folder_is_a_file",
                                                      [](const fs::path& d) {
                                                        tw::testing::write_file(user_folder(d), "x");
                                                        return d;
                                                      },
                                                      ""}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::app_audio
