// The sidecar's fallback log: size rotation with one backup, preparation per start, and drains
// that copy both streams of a real child.

#include "desktop/sidecar/detail/process_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.hpp"

namespace tw::sidecar {
namespace {

using tw::testing::read_file;
using tw::testing::TempDir;
using tw::testing::write_file;

// One append against a log of a given size. The sizes alone tell the two outcomes apart: a
// rotation leaves just the new chunk in the log, an append leaves the sum.
struct RotationCase {
  std::optional<std::size_t> existing;  // none: no log file yet
  std::size_t chunk;
  std::size_t log_after;
  // None means no rotation: the backup already there must stay untouched.
  std::optional<std::size_t> backup_after;
};

TEST(ProcessLog, RotatesBeforeAChunkThatWouldPassTheLimit) {
  // The limit is 524288 bytes and may be reached but not passed. 524000 + 300 = 524300 rotates;
  // (524288 - 300) + 300 lands exactly on it and appends; one byte more, 524289, rotates. With no
  // log file the size check is skipped, so nothing is moved aside.
  const std::vector<RotationCase> cases = {
      {524000, 300, 300, 524000},
      {kProcessLogMaxBytes - 300, 300, kProcessLogMaxBytes, std::nullopt},
      {kProcessLogMaxBytes - 299, 300, 300, kProcessLogMaxBytes - 299},
      {std::nullopt, 300, 300, std::nullopt},
      {0, kProcessLogChunkBytes, kProcessLogChunkBytes, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto log = dir / "tarvik-sidecar-process.log";
    const auto backup = dir / "tarvik-sidecar-process.log.1";
    // Present in every case, so a rotation has to replace it and a plain append has to leave it.
    write_file(backup, "older backup");
    if (c.existing) write_file(log, std::string(*c.existing, 'a'));
    ASSERT_OK(append_process_log_chunk(log, std::string(c.chunk, 'b')));
    EXPECT_EQ(fs::file_size(log), c.log_after);
    if (c.backup_after) {
      EXPECT_EQ(fs::file_size(backup), *c.backup_after);
      // The chunk that triggers the rotation goes whole into the new log, never split across the
      // two files.
      EXPECT_EQ(read_file(log), std::string(c.chunk, 'b'));
    } else {
      EXPECT_EQ(read_file(backup), "older backup");
    }
  }
}

TEST(ProcessLog, RefusesOversizedChunksAndIgnoresEmptyOnes) {
  TempDir dir;
  const auto log = dir / "p.log";
  // 4097 bytes, one over the limit. The size is checked before the file is opened, so the absence
  // checked below covers this call as well as the empty one.
  auto r = append_process_log_chunk(log, std::string(kProcessLogChunkBytes + 1, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar 启动兜底日志单次写入超过 4 KiB");
  ASSERT_OK(append_process_log_chunk(log, ""));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(process_log_backup_path(log), dir / "p.log.1");
}

TEST(ProcessLog, PreparationEmptiesTheLogAndDropsTheBackup) {
  TempDir dir;
  const auto log = dir / "tarvik-sidecar-process.log";
  write_file(log, "previous run");
  write_file(process_log_backup_path(log), "run before");
  ASSERT_OK(prepare_process_log(log));
  EXPECT_EQ(read_file(log), "");
  EXPECT_FALSE(fs::exists(process_log_backup_path(log)));

  // A folder cannot be unlinked, and only a missing backup is forgiven, so preparation fails
  // before it opens the log.
  fs::create_directories(dir / "blocked.log.1" / "inside");
  auto r = prepare_process_log(dir / "blocked.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("清理 sidecar 启动兜底日志备份失败：")) << r.error().text;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be examined yields mode 0 and fails the comparison with
  // 0600.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The child's output may quote what the user dictated or typed: nobody else may read the copy, and
// a link planted where the log goes is never written through.
TEST(ProcessLog, TheCopyIsTheUsersAloneAndNeverWrittenThroughALink) {
  TempDir dir;
  const auto log = dir / "tarvik-sidecar-process.log";
  write_file(log, "earlier run");
  // The file already exists, so a mode given at creation would not apply: opening it has to
  // tighten the permissions.
  fs::permissions(log, fs::perms(0644));
  ASSERT_OK(prepare_process_log(log));
  EXPECT_EQ(mode_of(log), 0600u);

  fs::permissions(log, fs::perms(0666));
  ASSERT_OK(append_process_log_chunk(log, "chunk"));
  EXPECT_EQ(mode_of(log), 0600u);
  // A rotation moves the private file aside and starts a private one.
  ASSERT_OK(append_process_log_chunk(log, std::string(kProcessLogChunkBytes, 'x')));
  // The log holds 5 + 4096 bytes here. The 127th chunk would make it 5 + 128 * 4096 = 524293, past
  // the limit, so it rotates; the 128th follows it into the new log.
  for (int i = 0; i < 128; ++i) ASSERT_OK(append_process_log_chunk(log, std::string(kProcessLogChunkBytes, 'y')));
  ASSERT_TRUE(fs::exists(process_log_backup_path(log)));
  EXPECT_EQ(mode_of(process_log_backup_path(log)), 0600u);
  EXPECT_EQ(mode_of(log), 0600u);

  write_file(dir / "elsewhere", "not ours to write");
  const auto planted = dir / "planted.log";
  fs::create_symlink(dir / "elsewhere", planted);
  auto prepared = prepare_process_log(planted);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text, "初始化 sidecar 启动兜底日志失败：Too many levels of symbolic links");
  // The size check follows the link and sees a short file, so no rotation moves the link away and
  // the open itself must refuse it.
  auto appended = append_process_log_chunk(planted, "chunk");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().text, "打开 sidecar 启动兜底日志失败：Too many levels of symbolic links");
  EXPECT_EQ(read_file(dir / "elsewhere"), "not ours to write");
}

process::Child spawn_writer(const std::string& script) {
  process::SpawnOptions o;
  o.program = "/usr/bin/perl";
  o.args = {"-e", script};
  // Both streams need a pipe, or starting the drains fails.
  o.out = o.err = process::Stdio::pipe;
  return std::move(process::spawn(o).value());
}

TEST(ProcessLogDrains, CopyBothStreamsByteForByte) {
  TempDir dir;
  const auto log = dir / "p.log";
  ASSERT_OK(prepare_process_log(log));
  // The two drains have no order between them; unbuffered output and the 0.2 second pause let the
  // first line reach the log before the second. The NUL byte shows that chunks are kept by length.
  auto child = spawn_writer(R"($|=1; print STDOUT "out-1\n"; select(undef,undef,undef,0.2); print STDERR "err-\x{00}-1\n";)");
  std::vector<DrainThread> drains;
  ASSERT_OK(start_process_log_drains(child, log, drains));
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.stderr_fd(), -1);
  // A drain reads until its pipe's writing end is closed, so the child has to finish before the
  // join.
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(20)).has_value());
  ASSERT_OK(join_process_log_threads(drains));
  EXPECT_TRUE(drains.empty());
  // The explicit length, 6 + 8 bytes, keeps the text from ending at the NUL.
  EXPECT_EQ(read_file(log), std::string("out-1\nerr-\0-1\n", 14));
}

TEST(ProcessLogDrains, ASilentChildLeavesAnEmptyLog) {
  TempDir dir;
  const auto log = dir / "p.log";
  ASSERT_OK(prepare_process_log(log));
  auto child = spawn_writer("exit 0");
  std::vector<DrainThread> drains;
  ASSERT_OK(start_process_log_drains(child, log, drains));
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(20)).has_value());
  ASSERT_OK(join_process_log_threads(drains));
  // The file comes from the preparation, as a drain that meets end of file at once appends
  // nothing.
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
}

// A drain that stopped at a failed append would leave the child blocked on a full pipe.
TEST(ProcessLogDrains, KeepReadingAfterAFailedAppend) {
  TempDir dir;
  const auto log = dir / "p.log";
  fs::create_directories(log);  // every append fails: the path is a folder
  // Each stream carries far more than a pipe holds by default, so the child can exit only while
  // both are being read.
  auto child = spawn_writer(R"($|=1; print STDOUT ("o" x 300000); print STDERR ("e" x 300000); print STDOUT "end";)");
  std::vector<DrainThread> drains;
  ASSERT_OK(start_process_log_drains(child, log, drains));
  const auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the child stalled on its output";
  EXPECT_TRUE(status->success());
  // A failed append is not an abnormal end, so the join still succeeds.
  ASSERT_OK(join_process_log_threads(drains));
}

TEST(ProcessLogDrains, AnAbnormalDrainIsReportedAndTheRestDropped) {
  std::vector<DrainThread> drains(2);
  drains[0].thread = std::thread([] {});
  drains[1].thread = std::thread([] {});
  // The join works from the back, so it meets this one first. The other is then detached, because
  // destroying a thread that is still joinable would end the process.
  drains[1].abnormal->store(true);
  auto r = join_process_log_threads(drains);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar 启动兜底日志线程异常退出");
  EXPECT_TRUE(drains.empty());
}

}  // namespace
}  // namespace tw::sidecar
