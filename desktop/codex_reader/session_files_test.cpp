// Every limit of the session-file search, listing, bounded open and line read at its edge.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/codex_reader/detail/session_files.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty temporary home. The "sessions" folder is not created here, so a
// test that needs it has to write into it or create it first.
class SessionFilesTest : public ::testing::Test {
 protected:
  fs::path sessions() const { return home_.path() / "sessions"; }
  Result<fs::path> find(std::string_view id) const { return find_codex_session_file(environment_, id); }
  testing::TempDir home_;
  // Built from home_, so it has to stay declared below it: members are initialised in the order of
  // their declaration.
  const CodexEnvironment environment_{.home = home_.path()};
};

TEST_F(SessionFilesTest, ExactSearchFindsOnlyTheThreadsFile) {
  const std::string id = "0196a3c1-aaaa";
  // Nothing has been written yet, so the search root itself is missing. That is reported as a read
  // failure, not as "not found".
  auto missing_root = find(id);
  ASSERT_FALSE(missing_root);
  EXPECT_TRUE(missing_root.error().text.starts_with("读取 Codex 会话精确查找目录失败：")) << missing_root.error().text;
  EXPECT_FALSE(collect_codex_session_files(sessions()));

  // The id stands inside this name with an x on either side. A search that looked for the id
  // anywhere in the name would take the file, while one that compares whole name parts must not.
  testing::write_file(sessions() / ("2025/05/07/rollout-2025-05-07T17-24-21-x" + id + "x.jsonl"), "{}\n");
  auto none = find(id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "未找到 Codex 会话文件：" + id);

  testing::write_file(sessions() / "2025/05/07" / (id + ".jsonl"), "{}\n");
  auto exact = find(id);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->filename(), id + ".jsonl");
  // The first match has to go, or the next search could succeed through it and prove nothing about
  // the "rollout-<time>-<id>.jsonl" form.
  fs::remove(*exact);
  testing::write_file(sessions() / "2025/05/08" / ("rollout-2025-05-08T01-02-03-" + id + ".jsonl"), "{}\n");
  EXPECT_OK(find(id));
}

// A matching name on something that is not a regular file is an error of its own, not a "not
// found". The link points to a real, readable file, so only its being a link can be the cause.
TEST_F(SessionFilesTest, LinksAndFoldersNamedLikeTheFileAreRefused) {
  const std::string id = "abc";
  testing::write_file(home_ / "real.jsonl", "{}\n");
  fs::create_directories(sessions());
  fs::create_symlink(home_ / "real.jsonl", sessions() / "rollout-1-abc.jsonl");
  auto link = find(id);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, "Codex 会话目标不能是符号链接（错误码：CODEX_SESSION_FILE_INVALID）");
  // Removed so that the folder is the only entry left that matches the id.
  fs::remove(sessions() / "rollout-1-abc.jsonl");
  fs::create_directories(sessions() / "abc.jsonl");
  auto folder = find(id);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "Codex 会话目标不是普通文件（错误码：CODEX_SESSION_FILE_INVALID）");
}

TEST_F(SessionFilesTest, FolderLimitAtItsEdgeForSearchAndListing) {
  fixtures::CodexHome h(home_.path());
  h.write_folder_tree(1023, false);  // with the root: 1024 folders
  // This has to land in a folder the tree already has. A new folder would be number 1025 and trip
  // the limit here.
  testing::write_file(sessions() / "d5/a.jsonl", "{}\n");
  EXPECT_EQ(find("zzz").error().text, "未找到 Codex 会话文件：zzz");
  auto all = collect_codex_session_files(sessions());
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);

  // Folder number 1025. Search and listing share the error code but word the text differently, so
  // both texts are pinned.
  fs::create_directory(sessions() / "one-more");
  EXPECT_EQ(find("zzz").error().text,
            "Codex 会话精确查找目录超过 1024 个（错误码：CODEX_SESSION_DIRECTORY_LIMIT_EXCEEDED）");
  auto listing = collect_codex_session_files(sessions());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text, "Codex 会话目录超过 1024 个，已停止扫描（错误码：CODEX_SESSION_DIRECTORY_LIMIT_EXCEEDED）");
  // What the walk found before it stopped is still there for callers that can use it.
  auto partial = collect_codex_session_files_partial(sessions());
  EXPECT_TRUE(partial.error.has_value());
}

// Entries are counted whatever their names: none of the .txt files could match the id, yet they
// use up the limit. Without "sub", 4095 entries remain and the search runs to its normal "not
// found".
TEST_F(SessionFilesTest, EntryLimitOfTheExactSearch) {
  fs::create_directories(sessions());
  for (int i = 0; i < 4095; ++i) testing::write_file(sessions() / ("f" + std::to_string(i) + ".txt"), "");
  testing::write_file(sessions() / "sub/x.txt", "");  // the folder is entry 4096, its file 4097
  auto r = find("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Codex 会话精确查找条目超过 4096 个（错误码：CODEX_SESSION_EXACT_SEARCH_ENTRY_LIMIT_EXCEEDED）");
  fs::remove_all(sessions() / "sub");
  EXPECT_EQ(find("abc").error().text, "未找到 Codex 会话文件：abc");
}

TEST_F(SessionFilesTest, ListingKeepsTheNewestWithinCountAndSize) {
  // 5,000 small files: the 500 newest of all, across compactions.
  for (int i = 0; i < 5000; ++i) {
    const fs::path p = sessions() / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i) + ".jsonl");
    testing::write_file(p, "{}\n");
    // 7919 and 5000 have no common factor, so each file gets a different second within the 5000: i
    // = 1 gives 2919 and i = 2 gives 838. Age therefore does not follow the order of creation, and
    // keeping merely the first or last files seen would fail.
    fixtures::set_mtime(p, 1'700'000'000 + ((i * 7919) % 5000));
  }
  // Both files carry the current time, which is later than the times set above. If either were
  // listed, it would be at the front and break the check there. A name that is only ".jsonl" has
  // no stem and does not count as a session file.
  testing::write_file(sessions() / "note.txt", "");
  testing::write_file(sessions() / ".jsonl", "");
  auto list = collect_codex_session_files(sessions());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().modified_ms, (1'700'000'000ULL + 4999) * 1000);
  // Offsets 4500 to 4999 are the 500 newest, so the last one kept is at 4500.
  EXPECT_EQ(list->back().modified_ms, (1'700'000'000ULL + 4500) * 1000);
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].modified_ms, (*list)[i].modified_ms);
}

TEST_F(SessionFilesTest, ListingStopsBeforeTheSizeBound) {
  // In the first row the count decides: 500 files of 1 MiB make 500 MiB. In the second the total
  // size does: 256 files of 2 MiB make 512 MiB, and one more would pass that.
  for (const auto& [count, size, expected] : std::vector<std::tuple<int, std::uint64_t, std::size_t>>{
           {600, 1ULL << 20, 500}, {600, 2ULL << 20, 256}}) {
    fs::remove_all(sessions());
    for (int i = 0; i < count; ++i) fixtures::write_sparse(sessions() / ("s" + std::to_string(i) + ".jsonl"), size);
    auto list = collect_codex_session_files(sessions());
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), expected) << size;
  }
  fs::remove_all(sessions());
  // One byte over the limit for a single file leaves that file out without failing the listing. A
  // file of exactly the limit stays in.
  fixtures::write_sparse(sessions() / "big.jsonl", kSessionFileSizeLimit + 1);
  fixtures::write_sparse(sessions() / "edge.jsonl", kSessionFileSizeLimit);
  auto list = collect_codex_session_files(sessions());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path.filename(), "edge.jsonl");
}

TEST_F(SessionFilesTest, BoundedOpenAtItsEdgeAndOnLinks) {
  fixtures::write_sparse(home_ / "edge.jsonl", kSessionFileSizeLimit);
  EXPECT_OK(open_bounded_codex_session_file(home_ / "edge.jsonl", "详情"));
  fixtures::write_sparse(home_ / "over.jsonl", kSessionFileSizeLimit + 1);
  auto over = open_bounded_codex_session_file(home_ / "over.jsonl", "详情");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "Codex 会话文件超过 67108864 字节，已拒绝加载（错误码：CODEX_SESSION_FILE_TOO_LARGE）");
  // The target was opened without trouble above, so the refusal can only come from the link.
  fs::create_symlink(home_ / "edge.jsonl", home_ / "link.jsonl");
  EXPECT_EQ(open_bounded_codex_session_file(home_ / "link.jsonl", "详情").error().text,
            "Codex 会话路径不是普通文件（错误码：CODEX_SESSION_FILE_INVALID）");
  // Only the start of the text is compared, as the part after it is not fixed by this test.
  EXPECT_TRUE(open_bounded_codex_session_file(home_ / "absent.jsonl", "详情").error().text.starts_with(
      "读取 Codex 会话文件元数据失败："));
  EXPECT_EQ(validate_codex_session_file_type(home_ / "link.jsonl").error().text,
            "Codex 会话路径不是普通文件（错误码：CODEX_SESSION_FILE_INVALID）");
}

TEST_F(SessionFilesTest, FramesAtTheLineLimit) {
  const std::size_t L = kSessionFrameLimit;
  struct Row {
    std::string content;
    // One entry for each expected read, in order. The error can only be the last one, because the
    // loop below stops there.
    std::vector<std::optional<std::size_t>> lines;  // sizes; nullopt: the too-long error
  };
  // The line ending is not counted: L characters with "\r\n" still fit, though they take L + 2
  // bytes. A last line without an ending is a frame too, and empty lines are frames of size 0, so
  // callers have to skip them themselves.
  const std::vector<Row> rows = {
      {std::string(L, 'a') + "\n", {L}},
      {std::string(L + 1, 'a') + "\n", {std::nullopt}},
      {std::string(L, 'a'), {L}},
      {std::string(L + 1, 'a'), {std::nullopt}},
      {std::string(L, 'a') + "\r\n", {L}},
      {"\n\nab\r\ncd", {0, 0, 2, 2}},
  };
  for (const auto& row : rows) {
    const fs::path p = home_ / "frames.jsonl";
    testing::write_file(p, row.content);
    // The descriptor is owned here and the reader is given only its number. Declared first, it is
    // closed after the reader is gone.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    BoundedReader reader(fd.get());
    for (const auto& expected : row.lines) {
      auto frame = read_bounded_codex_session_frame(reader);
      if (!expected) {
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().text, "Codex 会话单条事件超过 4194304 字节，已拒绝加载（错误码：CODEX_SESSION_FRAME_TOO_LARGE）");
        break;
      }
      ASSERT_OK(frame);
      ASSERT_TRUE(frame->has_value());
      EXPECT_EQ((*frame)->size(), *expected);
    }
    // After the last line the next read succeeds with no value. That is how the end differs from
    // an empty line, and a closing "\n" adds no further frame. Rows that end in the error are left
    // out.
    if (row.lines.back()) {
      auto end = read_bounded_codex_session_frame(reader);
      ASSERT_OK(end);
      EXPECT_FALSE(end->has_value());
    }
  }
}

TEST(BoundedReaderTest, BudgetIsNeverExceeded) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc\ndef\nghi\n");
  for (const bool read_ahead : {false, true}) {
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // A budget of 6 bytes in pieces of 2 covers "abc\nde", so the budget runs out in the middle of
    // the second line.
    BoundedReader reader(fd.get(), 6, 2, read_ahead);
    std::string scratch;
    auto a = reader.read_line(100, 100, scratch);
    EXPECT_EQ(a.bytes, "abc") << read_ahead;
    auto b = reader.read_line(100, 100, scratch);
    // The cut line is handed out as if it were whole. Only limit_used_up() tells the caller that
    // bytes may be missing.
    EXPECT_EQ(b.bytes, "de") << read_ahead;
    EXPECT_TRUE(reader.limit_used_up());
    EXPECT_EQ(reader.read_line(100, 100, scratch).status, BoundedReader::LineStatus::end);
  }
}

TEST(BoundedReaderTest, ReadingAheadHandsOutTheSameLines) {
  // Lines of every length around the piece size, so that many are cut between two pieces.
  testing::TempDir dir;
  std::string content;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 3000; ++i) {
    // Lengths go from 0 to 96 * 7 = 672 in steps of 7. The expected text is stored without its
    // ending, and each fifth line ends in "\r\n".
    lines.push_back(std::string(i % 97 * 7, static_cast<char>('a' + i % 26)));
    content += lines.back() + (i % 5 == 0 ? "\r\n" : "\n");
  }
  testing::write_file(dir / "f", content);
  // With pieces of one byte, "\r" and "\n" arrive separately and still have to be removed
  // together. A piece of 4096 holds several lines at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{4096}, kScanBufferSize}) {
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    BoundedReader reader(fd.get(), UINT64_MAX, piece, /*read_ahead=*/true);
    std::string scratch;
    for (const auto& expected : lines) {
      auto frame = read_bounded_codex_session_frame_view(reader, scratch);
      ASSERT_OK(frame);
      ASSERT_TRUE(frame->has_value()) << piece;
      ASSERT_EQ(**frame, expected) << piece;
    }
    auto end = read_bounded_codex_session_frame_view(reader, scratch);
    ASSERT_OK(end);
    EXPECT_FALSE(end->has_value());
    // Line endings count as consumed, although they are not part of the lines handed out.
    EXPECT_EQ(reader.consumed(), content.size());
  }
  // Dropped half way, the reader stops its thread.
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  BoundedReader reader(fd.get(), UINT64_MAX, 64, /*read_ahead=*/true);
  std::string scratch;
  // Only the first line, an empty one, is read, so most of the file is still ahead when the reader
  // is destroyed. The test ends only if the destructor returns, and the descriptor is still open
  // then.
  EXPECT_OK(read_bounded_codex_session_frame_view(reader, scratch));
}

}  // namespace
}  // namespace tw::codex
