/*
 * Exercises the file helpers on a real file system, with a temporary folder for each test. After a
 * call the tests look at what is left on disk: the content, the permission bits through mode_of
 * and the folder's entries through names_in, which also reveals a forgotten temporary file.
 * Failures are compared by their system error text. Threads and a forked process cover the two
 * kinds of concurrent writer.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::files {
namespace {

unsigned mode_of(const fs::path& p) {
  // Zeroed, so a path that stat can't examine reads as mode 0 and fails the comparisons below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorted, the names can be compared with a fixed list, in which
  // those starting with a dot come before those starting with a letter.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  const fs::path target = dir / "doc.json";
  ASSERT_OK(write_atomic(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);
  // The length is given because the literal holds a zero byte, at which the string would otherwise
  // end.
  const std::string binary("a\0b\xff", 4);
  ASSERT_OK(write_atomic(target, binary, fs::perms(0600)));
  EXPECT_EQ(testing::read_file(target), binary);
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_OK(write_atomic(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});

  // write_atomic makes no parent folders: opening the temporary file already fails.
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
        // The lock spans the read as well as the write. The rename alone would keep the file
        // whole, but two threads could read the same number and one increment would be lost.
        std::lock_guard<std::mutex> lock(path_lock(target));
        auto now = read_all(target);
        // In a thread a failed ASSERT leaves this lambda only; the final count then falls short of
        // 100.
        ASSERT_TRUE(now.has_value());
        ASSERT_TRUE(write_atomic(target, std::to_string(std::stoi(*now) + 1)).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  // 4 threads times 25 increments, starting from 0.
  EXPECT_EQ(*read_all(target), "100");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"counter"});
}

// What a save interrupted between its write and its rename leaves is the document's one temporary
// file, which the next save overwrites and renames away; a leftover that is a link, or another
// file's second name, is replaced without writing through it.
TEST(WriteAtomic, TheNextSaveTakesOverWhatAnInterruptedOneLeft) {
  testing::TempDir dir;
  const fs::path target = dir / "doc.json";
  const fs::path temp = temporary_path_of(target);
  EXPECT_EQ(temp, dir / ".doc.json.tmp");
  const fs::path outside = dir / "outside";
  struct Row {
    std::string leftover;
    std::function<void()> make;
  };
  // Each leftover takes another way through open_temporary: the plain file is emptied and reused,
  // the symbolic link makes the open fail with ELOOP and is unlinked, and the hard link is noticed
  // by its link count of 2 and unlinked. The plain one is far longer than "saved", so a missing
  // truncation would show in the target.
  const std::vector<Row> rows = {
      {"a half-written file", [&] { testing::write_file(temp, std::string(100000, 'x')); }},
      {"a link to another file", [&] { fs::create_symlink(outside, temp); }},
      {"a second name of another file", [&] { fs::create_hard_link(outside, temp); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leftover);
    // Written before the leftover is made, as a hard link needs an existing file; a save that
    // wrote through either link would change "keep".
    testing::write_file(outside, "keep");
    row.make();
    ASSERT_OK(write_atomic(target, "saved"));
    EXPECT_EQ(testing::read_file(target), "saved");
    EXPECT_EQ(testing::read_file(outside), "keep");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.json", "outside"}));
  }

  // A document whose format names its temporary file.
  ASSERT_OK(write_atomic(dir / "apps.json", dir / "apps.tmp", "{}"));
  EXPECT_EQ(testing::read_file(dir / "apps.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "apps.tmp"));

  // A failed save removes its temporary file.
  fs::create_directory(dir / "folder.json");
  testing::write_file(dir / "folder.json" / "inside", "x");
  // The content is written in full before rename refuses to put a file over a folder, so this
  // reaches the cleanup after a failed rename.
  EXPECT_FALSE(write_atomic(dir / "folder.json", "x"));
  EXPECT_FALSE(fs::exists(temporary_path_of(dir / "folder.json")));
}

TEST(RemoveLeftoverTemporaries, TakesTheDocumentsOwnLeftoversOnly) {
  testing::TempDir dir;
  const fs::path target = dir / "doc.json";
  // Near misses stand beside the real leftovers: a suffix of 4 digits where 16 are required,
  // another document's name, and "doc.tmp", which goes only when passed as the temporary path.
  for (const char* name : {"doc.json", ".doc.json.tmp", ".doc.json.tmp-0123456789abcdef", ".doc.json.tmp-0123",
                           ".other.json.tmp-0123456789abcdef", "doc.tmp"}) {
    testing::write_file(dir / name, "x");
  }
  remove_leftover_temporaries(target);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".doc.json.tmp-0123", ".other.json.tmp-0123456789abcdef", "doc.json", "doc.tmp"}));
  remove_leftover_temporaries(target, dir / "doc.tmp");
  EXPECT_FALSE(fs::exists(dir / "doc.tmp"));
  EXPECT_EQ(testing::read_file(target), "x");
}

// Two processes saving the same document at once share its one temporary name without tearing it.
TEST(WriteAtomic, WritersInTwoProcessesNeverTearTheDocument) {
  testing::TempDir dir;
  const fs::path target = dir / "doc.json";
  // One repeated character, so any mixture of two saves equals neither expected string.
  const auto content = [](char c) { return std::string(256 * 1024, c); };
  // After the fork each process has its own copy of the in-process mutexes, which leaves the file
  // lock alone to keep the two writers apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char mine = child == 0 ? 'c' : 'p';
  bool ok = true;
  for (int i = 0; i < 40 && ok; ++i) ok = write_atomic(target, content(mine)).has_value();
  // _exit runs no destructors, so the child's copy of dir does nothing to the folder the parent
  // still uses, and the child doesn't go on into the remaining tests.
  if (child == 0) ::_exit(ok ? 0 : 1);
  int status = 0;
  // Waited for before the content is read, so no save is still under way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string now = testing::read_file(target);
  // Either may win, depending on which process renamed last.
  EXPECT_TRUE(now == content('c') || now == content('p'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(PathLock, OneMutexPerNormalisedPath) {
  testing::TempDir dir;
  const fs::path a = dir / "a.json";
  std::mutex& m = path_lock(a);
  // Addresses are compared, as the same mutex object must come back. The folder "x" doesn't exist:
  // the path is normalised as text, without asking the file system.
  EXPECT_EQ(&m, &path_lock(dir.path() / "x" / ".." / "a.json"));
  EXPECT_EQ(&m, &path_lock(dir.path() / "." / "a.json"));
  EXPECT_NE(&m, &path_lock(dir / "b.json"));
  EXPECT_EQ(&path_lock(dir.path() / "sub/"), &path_lock(dir.path() / "sub"));
  // A relative path is resolved against the current folder before it becomes a key.
  const fs::path here = fs::current_path();
  EXPECT_EQ(&path_lock("relative.json"), &path_lock(here / "relative.json"));
}

TEST(ReadAll, ContentOrSystemText) {
  testing::TempDir dir;
  // Larger than read_all's 65536-byte buffer, so the content has to be joined from at least five
  // reads.
  const std::string big(300000, 'z');
  testing::write_file(dir / "big", big);
  auto r = read_all(dir / "big");
  ASSERT_OK(r);
  EXPECT_EQ(*r, big);
  auto missing = read_all(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  // A folder can be opened for reading; it is the read that fails, which covers the error return
  // inside the loop.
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
  // The link's target is missing, so following the link would create it, and the check below would
  // find it.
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

  // Set to differ from the 0700 used for new folders, so a change to an existing folder would be
  // seen.
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_OK(create_private_dirs(dir.path() / "d"));
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // existing folders keep their mode

  testing::write_file(dir / "file", "x");
  // mkdir on "file" reports that it exists, and the stat that follows finds no folder there.
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory");
}

TEST(EnsurePrivateDirs, TheBaseAndEveryFolderBelowItEndPrivate) {
  testing::TempDir dir;
  const fs::path base = dir / "data";
  fs::create_directories(base / "sidecar");
  fs::permissions(dir.path(), fs::perms(0755));
  // Set explicitly, so that the starting modes are wider than 0700 whatever the umask is.
  fs::permissions(base, fs::perms(0755));
  fs::permissions(base / "sidecar", fs::perms(0775));
  ASSERT_OK(ensure_private_dirs(base, "sidecar/logs"));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(base / "sidecar"), 0700u);
  EXPECT_EQ(mode_of(base / "sidecar" / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "above the base nothing changes";

  // Bits are only taken away: a folder the user narrowed further keeps its mode.
  fs::permissions(base / "sidecar" / "logs", fs::perms(0500));
  ASSERT_OK(ensure_private_dirs(base, "sidecar/logs"));
  // 0500 has no bit outside 0700, so there is nothing to take away and no chmod happens.
  EXPECT_EQ(mode_of(base / "sidecar" / "logs"), 0500u);
  fs::permissions(base / "sidecar" / "logs", fs::perms(0700));

  // The base alone, missing parents included.
  ASSERT_OK(ensure_private_dirs(dir / "x" / "y"));
  // Private because it was missing and had to be made; only the base and what lies below it are
  // narrowed when they exist already.
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);

  testing::write_file(base / "file", "x");
  EXPECT_EQ(ensure_private_dirs(base, "file").error().text, "Not a directory");
  // Joining an absolute path would discard the base and aim at "/etc" itself, so it is refused
  // before anything is touched.
  EXPECT_FALSE(ensure_private_dirs(base, "/etc").has_value());
}

TEST(OpenPrivateLog, NewAndExistingLogsEndOwnerOnlyAndLinksAreNeverFollowed) {
  testing::TempDir dir;
  struct Row {
    const char* what;
    std::optional<unsigned> existing_mode;  // none: no file yet
    bool truncate;
    std::string after;
  };
  // "old" survives only in the rows that append. Existing modes lose the bits outside 0600: 0664
  // and 0644 both end as 0600.
  const Row rows[] = {
      {"new, appended", std::nullopt, false, "line\n"},
      {"new, emptied", std::nullopt, true, "line\n"},
      {"readable by all, appended", 0644u, false, "old\nline\n"},
      {"writable by the group, emptied", 0664u, true, "line\n"},
      {"owner only already", 0600u, false, "old\nline\n"},
  };
  for (const auto& row : rows) {
    const fs::path log = dir / (std::string(row.what) + ".log");
    if (row.existing_mode) {
      testing::write_file(log, "old\n");
      fs::permissions(log, fs::perms(*row.existing_mode));
    }
    auto fd = open_private_log(log, row.truncate);
    ASSERT_TRUE(fd.has_value()) << row.what << ": " << fd.error();
    // The descriptor must not be inherited by programs this process starts.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << row.what;
    EXPECT_EQ(mode_of(log), 0600u) << row.what;
    ASSERT_EQ(::write(fd->get(), "line\n", 5), 5);
    fd->reset();
    EXPECT_EQ(testing::read_file(log), row.after) << row.what;
  }

  const fs::path link = dir / "planted.log";
  testing::write_file(dir / "elsewhere", "theirs");
  fs::permissions(dir / "elsewhere", fs::perms(0644));
  fs::create_symlink(dir / "elsewhere", link);
  // Truncating is tried too, because an open that followed the link would then empty the file
  // behind it even if nothing were written.
  for (const bool truncate : {false, true}) {
    auto through = open_private_log(link, truncate);
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().text, "Too many levels of symbolic links");
  }
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "theirs");
  // An unchanged mode shows that the narrowing didn't go through the link either.
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
}

}  // namespace
}  // namespace tw::files
