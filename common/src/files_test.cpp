#include "common/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::files {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  const fs::path target = dir / "doc.json";
  ASSERT_OK(write_atomic(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);
  const std::string binary("a\0b\xff", 4);
  ASSERT_OK(write_atomic(target, binary, fs::perms(0600)));
  EXPECT_EQ(testing::read_file(target), binary);
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_OK(write_atomic(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});

  auto missing = write_atomic(dir / "no" / "such" / "doc.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(WriteAtomic, ConcurrentWritersUnderThePathLockNeverTearTheFile) {
  testing::TempDir dir;
  const fs::path target = dir / "counter";
  ASSERT_OK(write_atomic(target, "0"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard<std::mutex> lock(path_lock(target));
        auto now = read_all(target);
        ASSERT_TRUE(now.has_value());
        ASSERT_TRUE(write_atomic(target, std::to_string(std::stoi(*now) + 1)).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(*read_all(target), "100");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"counter"});
}

TEST(PathLock, OneMutexPerNormalisedPath) {
  testing::TempDir dir;
  const fs::path a = dir / "a.json";
  std::mutex& m = path_lock(a);
  EXPECT_EQ(&m, &path_lock(dir.path() / "x" / ".." / "a.json"));
  EXPECT_EQ(&m, &path_lock(dir.path() / "." / "a.json"));
  EXPECT_NE(&m, &path_lock(dir / "b.json"));
  EXPECT_EQ(&path_lock(dir.path() / "sub/"), &path_lock(dir.path() / "sub"));
  const fs::path here = fs::current_path();
  EXPECT_EQ(&path_lock("relative.json"), &path_lock(here / "relative.json"));
}

TEST(ReadAll, ContentOrSystemText) {
  testing::TempDir dir;
  const std::string big(300000, 'z');
  testing::write_file(dir / "big", big);
  auto r = read_all(dir / "big");
  ASSERT_OK(r);
  EXPECT_EQ(*r, big);
  auto missing = read_all(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  auto folder = read_all(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "Is a directory");
}

TEST(CreateExclusive, NewFilesOnlyWithTheirMode) {
  testing::TempDir dir;
  const fs::path p = dir / "recording.wav";
  ASSERT_OK(create_exclusive(p, "data"));
  EXPECT_EQ(testing::read_file(p), "data");
  EXPECT_EQ(mode_of(p), 0600u);
  auto again = create_exclusive(p, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "File exists");
  EXPECT_EQ(testing::read_file(p), "data");  // the first file is untouched

  // A planted link is never followed, not even to a file that does not exist yet.
  const fs::path link = dir / "link";
  fs::create_symlink(dir / "target", link);
  auto through = create_exclusive(link, "x");
  ASSERT_FALSE(through);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(CreatePrivateDirs, MakesMissingFoldersWithTheMode) {
  testing::TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_OK(create_private_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_OK(create_private_dirs(deep));  // already there

  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_OK(create_private_dirs(dir.path() / "d"));
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // existing folders keep their mode

  testing::write_file(dir / "file", "x");
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory");
}

}  // namespace
}  // namespace tw::files
