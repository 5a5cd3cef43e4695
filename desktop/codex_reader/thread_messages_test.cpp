// Message pages of one thread's session file, the scan bound, and the existence rules.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "common/unique_fd.hpp"

#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"
#include "desktop/codex_reader/detail/thread_detail.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using fixtures::CodexHome;

constexpr const char* kId = "thread-300";

class ThreadMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> lines;
    for (int i = 1; i <= 300; ++i) {
      // Between the messages: lines that are no message and must not be counted.
      lines.push_back(fixtures::record_line("t", "event_msg", {{"type", "token_count"}}));
      lines.push_back("not json");
      lines.push_back("   ");
      lines.push_back(fixtures::user_turn("ts" + std::to_string(i), "message " + std::to_string(i))[1]);
    }
    path_ = home.write_session({.id = kId, .lines = lines});
    home.write_state_database({{.id = kId, .title = "t", .rollout_path = path_.string()},
                               {.id = "archived", .title = "t", .archived = 1}});
  }
  Result<CodexThreadDetail> read_messages(const ThreadIdParams& params) const {
    return read_codex_thread_messages_core(environment_, system_clock(), params);
  }
  Status exists(std::string_view id) const { return ensure_codex_thread_exists(environment_, system_clock(), id); }

  testing::TempDir home_;
  CodexHome home{home_.path()};
  // No app-server can start here: every fallback to it fails.
  const CodexEnvironment environment_ = fixtures::environment_for(home_.path());
  fs::path path_;
};

TEST_F(ThreadMessagesTest, PagesAreNumberedOverTheWholeFile) {
  struct Row {
    std::optional<std::uint64_t> before, limit;
    std::uint64_t first, count;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, 221, 80}, {std::nullopt, 5, 281, 20},  {std::nullopt, 1000, 101, 200},
      {101, 20, 81, 20},                     {1, std::nullopt, 0, 0},     {10'000, 20, 281, 20},
      {5, 20, 1, 4},
  };
  for (const auto& row : rows) {
    auto detail = read_messages({"  " + std::string(kId) + " ", row.before, row.limit});
    ASSERT_OK(detail);
    EXPECT_EQ(detail->id, kId);
    EXPECT_EQ(detail->title, "未命名会话");
    EXPECT_EQ(detail->updated_at, "");
    ASSERT_EQ(detail->messages.size(), row.count);
    for (std::size_t i = 0; i < row.count; ++i) {
      const auto& m = detail->messages[i];
      ASSERT_EQ(m.message_order, row.first + i);
      EXPECT_EQ(m.content, "message " + std::to_string(row.first + i));
      EXPECT_EQ(m.created_at, "ts" + std::to_string(row.first + i));
    }
  }
}

TEST_F(ThreadMessagesTest, IdentifierAndExistenceErrors) {
  EXPECT_EQ(read_messages({"   ", std::nullopt, std::nullopt}).error().text, "会话 ID 不能为空");
  EXPECT_EQ(read_messages({"a/b", std::nullopt, std::nullopt}).error().text, "会话 ID 包含不支持的字符");
  // Archived in the database: final, even though nothing else is asked.
  EXPECT_EQ(read_messages({"archived", std::nullopt, std::nullopt}).error().text, kThreadNotFound.text());
  EXPECT_EQ(exists("unknown").error().text, kThreadNotFound.text());
  EXPECT_OK(exists(kId));
}

TEST_F(ThreadMessagesTest, WithoutTheDatabaseTheIndexAndTheFileTailDecide) {
  fs::remove(home_.path() / "state_5.sqlite");
  fs::remove(home_.path() / "state_5.sqlite-wal");
  fs::remove(home_.path() / "state_5.sqlite-shm");
  EXPECT_OK(exists(kId));  // found among the newest session files
  EXPECT_EQ(exists("thread-999").error().text, kThreadNotFound.text());
  // A database without the table answers nothing; the fallbacks do.
  fixtures::write_text(home_.path() / "state_5.sqlite", "");
  EXPECT_OK(exists(kId));
  // A 20 MiB file whose last 16 MiB start inside a line still parses.
  const std::string id2 = "thread-big";
  const fs::path big = home.write_session({.id = id2, .started = "2025-06-01T00:00:00"});
  fixtures::write_session_of_size(home_.path() / "big.tmp", 20u << 20);
  fs::rename(home_.path() / "big.tmp", big);
  home.write_session_index({R"({"id":"thread-big","thread_name":"Big","updated_at":"2099-01-01"})"});
  EXPECT_OK(exists(id2));
}

TEST_F(ThreadMessagesTest, ScanBoundAtItsEdge) {
  const std::string id = "thread-huge";
  home.write_state_database({{.id = id, .title = "t", .rollout_path = "x"}});
  const fs::path p = home.write_session({.id = id, .started = "2025-06-02T00:00:00"});
  std::uint64_t messages = 0;
  fixtures::write_session_of_size(p, kDetailScanLimit - 1, &messages);
  auto whole = read_messages({id, std::nullopt, 200});
  ASSERT_OK(whole);
  ASSERT_EQ(whole->messages.size(), 200u);
  EXPECT_EQ(whole->messages.back().message_order, messages);
  {
    std::ofstream grow(p, std::ios::app);
    grow << "\n";
  }
  EXPECT_EQ(read_messages({id, std::nullopt, std::nullopt}).error().text,
            "Codex 会话详情扫描超过 268435456 字节，已停止加载（错误码：CODEX_SESSION_DETAIL_SCAN_TOO_LARGE）");
}

// A file large enough to be scanned in pieces on several threads numbers its messages as one
// reader would, whatever lines straddle the pieces' borders, and its first failure in file order wins.
TEST_F(ThreadMessagesTest, LargeFilesAreNumberedAcrossPieces) {
  const std::string id = "thread-pieces";
  home.write_state_database({{.id = id, .title = "t", .rollout_path = "x"}});
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  for (int i = 0; bytes < 72'000'000; ++i) {
    // Fillers of many lengths, a few of them long, so that borders fall inside lines of every kind.
    const std::size_t filler = i % 997 == 0 ? 1'500'000 : 200 + static_cast<std::size_t>(i * 7919 % 3000);
    lines.push_back(fixtures::record_line("t", "event_msg", {{"type", "token_count"}, {"pad", std::string(filler, 'p')}}));
    if (i % 3 == 0) lines.push_back("");
    lines.push_back(fixtures::user_turn("ts", "message " + std::to_string(++total))[1] + (i % 2 == 0 ? "\r" : ""));
    bytes += lines[lines.size() - 1].size() + lines[lines.size() - 2].size() + 2;
  }
  const fs::path p = home.write_session({.id = id, .started = "2025-06-04T00:00:00", .lines = lines});
  std::vector<std::optional<std::uint64_t>> befores = {std::nullopt, 1, 2, 150, total, total + 1};
  for (std::uint64_t b = 3; b < total; b += total / 9) befores.push_back(b);
  for (const auto& before : befores) {
    auto page = read_messages({id, before, 200});
    ASSERT_OK(page);
    const std::uint64_t high = before ? std::min(total, *before - 1) : total;
    const std::uint64_t low = high > 200 ? high - 199 : 1;
    ASSERT_EQ(page->messages.size(), high - low + 1) << "before " << before.value_or(0);
    for (std::size_t k = 0; k < page->messages.size(); ++k) {
      ASSERT_EQ(page->messages[k].message_order, low + k);
      ASSERT_EQ(page->messages[k].content, "message " + std::to_string(low + k));
    }
  }
  // An unreadable line far into the file fails the whole read, as it would a single reader.
  {
    std::ofstream grow(p, std::ios::app);
    grow << std::string(kSessionFrameLimit + 1, 'x') << "\n" << lines.back() << "\n";
  }
  EXPECT_EQ(read_messages({id, std::nullopt, std::nullopt}).error().text,
            "Codex 会话单条事件超过 4194304 字节，已拒绝加载（错误码：CODEX_SESSION_FRAME_TOO_LARGE）");
}

// A record nested however deep is a record: it is numbered like any other, on the page and in the
// session messages alike, and a deep line that is not valid JSON is numbered by neither.
TEST_F(ThreadMessagesTest, DeepRecordsAreNumberedLikeAnyOther) {
  const std::string id = "thread-deep";
  home.write_state_database({{.id = id, .title = "t", .rollout_path = "x"}});
  const auto nested = [](std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::vector<std::size_t> depths = {1, 62, 63, 70, 200, 100000};
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  for (int round = 0; round < 5; ++round) {
    for (const std::size_t depth : depths) {
      ++total;
      lines.push_back(R"({"timestamp":"ts","type":"event_msg","payload":{"type":"user_message","message":"message )" +
                      std::to_string(total) + R"(","x":)" + nested(depth) + "}}");
      lines.push_back(R"({"type":"event_msg","payload":{"type":"token_count","x":)" + nested(depth) + "}}");
      lines.push_back(R"({"type":"event_msg","payload":{"type":"user_message","message":"broken","x":)" +
                      nested(depth, "1,") + "}}");
    }
  }
  const fs::path p = home.write_session({.id = id, .started = "2025-06-05T00:00:00", .lines = lines});
  for (const std::optional<std::uint64_t> before : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(13)}) {
    auto page = read_messages({id, before, 20});
    ASSERT_OK(page);
    const std::uint64_t high = before ? *before - 1 : total;
    const std::uint64_t low = high > 20 ? high - 19 : 1;
    ASSERT_EQ(page->messages.size(), high - low + 1);
    for (std::size_t k = 0; k < page->messages.size(); ++k) {
      EXPECT_EQ(page->messages[k].message_order, low + k);
      EXPECT_EQ(page->messages[k].content, "message " + std::to_string(low + k));
    }
  }
  auto all = read_codex_session_messages(p);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), total);
  for (std::size_t k = 0; k < all->size(); ++k) EXPECT_EQ((*all)[k].content, "message " + std::to_string(k + 1));
}

// However a file is split, no piece reads past the scan's bound: a piece that starts at or past it
// reads nothing (so lines past it can fail nothing), and the piece that reaches it reports it. A
// sparse file holds real lines only around the bound.
TEST_F(ThreadMessagesTest, PiecesNeverReadPastTheScanBound) {
  const fs::path p = home_.path() / "sparse.jsonl";
  fixtures::write_sparse(p, 300u << 20);
  const std::uint64_t region_at = kDetailScanLimit - (8u << 20);
  std::string region = "\n";
  std::uint64_t whole_before_bound = 0;  // messages whose lines the bound leaves whole
  std::uint64_t before_middle = 0;       // messages whose lines start before the middle piece's end
  const std::uint64_t middle_end = kDetailScanLimit - (4u << 20);
  bool cut = false;
  std::vector<std::string> variants;  // message lines of many lengths, so that one is cut by the bound
  for (std::size_t n = 0; n < 97; ++n) variants.push_back(fixtures::user_turn("ts", "message " + std::string(n, 'm'))[1]);
  for (std::size_t i = 0; region_at + region.size() < kDetailScanLimit + (1u << 20); ++i) {
    const std::string& line = variants[i % variants.size()];
    const std::uint64_t start = region_at + region.size();
    if (start + line.size() <= kDetailScanLimit) ++whole_before_bound;
    cut = cut || (start < kDetailScanLimit && start + line.size() > kDetailScanLimit);
    if (start < middle_end) ++before_middle;
    region += line + "\n";
  }
  ASSERT_TRUE(cut) << "a line lies across the bound";
  const std::uint64_t past_bound = region_at + region.size();
  region += std::string(kSessionFrameLimit + 1, 'x') + "\n";  // unreadable, past the bound
  const std::uint64_t past_long_line = region_at + region.size();
  for (int i = 0; i < 10; ++i) region += fixtures::user_turn("ts", "late")[1] + "\n";
  fixtures::write_at(p, region_at, region);

  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Row {
    const char* name;
    std::uint64_t begin, end;
    std::uint64_t count;
    bool limit_used_up;
    std::uint64_t most_bytes_read;
  };
  constexpr std::uint64_t kNoEnd = UINT64_MAX;
  constexpr std::uint64_t kProcReadSlack = 4096;  // reading the kernel's count itself
  const std::vector<Row> rows = {
      {"last piece before the bound", region_at + 1, kNoEnd, whole_before_bound, true,
       kDetailScanLimit - region_at + kProcReadSlack},
      {"middle piece", region_at + 1, middle_end, before_middle, false, kDetailScanLimit - region_at + kProcReadSlack},
      {"piece at the bound", kDetailScanLimit, kNoEnd, 0, false, kProcReadSlack},
      {"piece just past the bound", kDetailScanLimit + 1, kNoEnd, 0, false, kProcReadSlack},
      {"piece before the unreadable line", past_bound - 1, kNoEnd, 0, false, kProcReadSlack},
      {"piece among the late messages", past_long_line, kNoEnd, 0, false, kProcReadSlack},
  };
  for (const auto& row : rows) {
    const std::uint64_t read_before = fixtures::bytes_read_by_this_process();
    const PieceScan piece = scan_session_piece(fd.get(), row.begin, row.end, 200);
    const std::uint64_t read = fixtures::bytes_read_by_this_process() - read_before;
    EXPECT_FALSE(piece.error.has_value()) << row.name << ": " << piece.error->text;
    EXPECT_EQ(piece.count, row.count) << row.name;
    EXPECT_EQ(piece.limit_used_up, row.limit_used_up) << row.name;
    EXPECT_LE(read, row.most_bytes_read) << row.name;
  }
}

TEST_F(ThreadMessagesTest, UnreadableLinesEndTheRead) {
  const std::string id = "thread-long";
  home.write_state_database({{.id = id, .title = "t", .rollout_path = "x"}});
  home.write_session({.id = id, .started = "2025-06-03T00:00:00", .lines = {std::string(kSessionFrameLimit + 1, 'x')}});
  const auto too_long = read_messages({id, std::nullopt, std::nullopt});
  EXPECT_EQ(too_long.error().text,
            "Codex 会话单条事件超过 4194304 字节，已拒绝加载（错误码：CODEX_SESSION_FRAME_TOO_LARGE）");
  EXPECT_EQ(too_long.error().code, "CODEX_SESSION_FRAME_TOO_LARGE");
  // No session file and no app-server: the detail fails with the app-server's reason.
  const std::string lost = "thread-without-file";
  home.write_state_database({{.id = lost, .title = "t", .rollout_path = "x"}});
  auto r = read_messages({lost, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("读取 Codex 会话详情失败：启动 Codex app-server 失败：")) << r.error().text;
  EXPECT_EQ(r.error().code, "") << "the wrapped start failure had none";
}

}  // namespace
}  // namespace tw::codex
