// The app-server client against a scripted server that fails the ways a real one can.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;

class AppServerClientTest : public ::testing::Test {
 protected:
  void use(std::vector<std::string> args, std::chrono::milliseconds deadline = std::chrono::milliseconds(10'000)) {
    config_.command = fixtures::fake_app_server(std::move(args));
    config_.response_deadline = deadline;
  }
  Result<Json> one_request(const Clock& clock = system_clock()) {
    auto session = CodexAppServerSession::start(config_, clock);
    if (!session) return fail(session.error());
    if (auto init = (*session)->initialize(); !init) return fail(init.error());
    return (*session)->request(2, "thread/list", Json::object());
  }
  std::string log_text() const { return testing::read_file(log_->path()); }

  testing::TempDir tmp_;
  std::shared_ptr<CodexDiagnosticLog> log_ = std::make_shared<CodexDiagnosticLog>(tmp_.path());
  CodexAppServerConfig config_{.diagnostic_log = log_};
};

struct FailureRow {
  std::vector<std::string> args;
  std::string expected;  // the start of the error text
  int deadline_ms = 10'000;
};

TEST_F(AppServerClientTest, EveryFailureOfTheServerGivesItsError) {
  const std::vector<FailureRow> rows = {
      {{"exit-early"}, "等待 Codex app-server 响应超时或通道关闭：channel is empty and sending half is closed"},
      {{"exit-on-request"}, "等待 Codex app-server 响应超时或通道关闭：channel is empty and sending half is closed"},
      {{"silent"}, "等待 Codex app-server 响应超时或通道关闭：timed out waiting on channel", 800},
      {{"silent-initialize"}, "等待 Codex app-server 响应超时或通道关闭：timed out waiting on channel", 800},
      {{"flood", "129"}, "Codex app-server 待处理通知超过 128 条，已停止当前会话（错误码：CODEX_NOTIFICATION_BUFFER_FULL）"},
      {{"oversized", "4194305"},
       "Codex app-server stdout 单帧超过 4194304 字节，已停止读取（错误码：CODEX_STDOUT_FRAME_TOO_LARGE）"},
      {{"error-null"}, "Codex app-server 返回错误"},
      {{"error-object"}, "Codex app-server 返回错误"},
      {{"error-message"}, "thread not found"},
  };
  for (const auto& row : rows) {
    use(row.args, std::chrono::milliseconds(row.deadline_ms));
    auto r = one_request();
    ASSERT_FALSE(r) << row.args[0];
    // A server gone before the request is written may also be seen as a broken pipe.
    if (row.args[0] == "exit-early" && r.error().text.starts_with("写入 Codex app-server 请求失败：")) continue;
    EXPECT_EQ(r.error().text, row.expected) << row.args[0];
  }
}

TEST_F(AppServerClientTest, TheDeadlineIsMeasuredOnTheGivenClock) {
  // The whole 45 seconds of the real deadline, passed on a clock that moves only when told to.
  use({"silent"}, kAppServerResponseDeadline);
  const ManualClock clock;
  auto session = CodexAppServerSession::start(config_, clock);
  ASSERT_OK(session);
  ASSERT_OK((*session)->initialize());
  auto waiting = std::async(std::launch::async, [&] { return (*session)->request(2, "thread/list", Json::object()); });
  // Real time passing does not end the wait; the clock's time does, and only at the deadline.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(44'900));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(200));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "等待 Codex app-server 响应超时或通道关闭：timed out waiting on channel");
}

TEST_F(AppServerClientTest, ReaderFailuresKeepTheirCodes) {
  use({"oversized", "4194305"});
  auto r = one_request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CODEX_STDOUT_FRAME_TOO_LARGE");
  use({"flood", "129"});
  r = one_request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CODEX_NOTIFICATION_BUFFER_FULL");
}

TEST_F(AppServerClientTest, AnswersComeThroughNoiseAndHeldNotifications) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"noise"}, {"flood", "127"}, {"ok"}}) {
    use(args);
    auto session = CodexAppServerSession::start(config_, system_clock());
    ASSERT_OK(session);
    ASSERT_OK((*session)->initialize());
    auto r = (*session)->request(2, "thread/list", Json::object());
    ASSERT_TRUE(r.has_value()) << args[0] << ": " << (r ? "" : r.error().text);
    EXPECT_TRUE(r->contains("result")) << args[0];
    // The server's own request that reuses our id is held as a notification, not taken as the
    // answer; 127 flood notifications plus the status one make 128.
    const std::size_t held = (*session)->notifications().size();
    if (args[0] == "noise") {
      EXPECT_EQ(held, 2u);
    }
    if (args[0] == "flood") {
      EXPECT_EQ(held, 128u);
    }
  }
}

TEST_F(AppServerClientTest, FrameOfExactlyTheLimitIsOneItem) {
  use({"exact-frame", "4194304"});
  auto r = one_request();
  ASSERT_OK(r);
  EXPECT_EQ((*r)["result"]["pad"].get_ref<const std::string&>().size(), 4194304u - 28u);
}

TEST_F(AppServerClientTest, StartFailureAndWhatTheLogRecords) {
  // The first session of a log empties both generations, even when its spawn then fails.
  const fs::path log_file = log_->path();
  ASSERT_FALSE(log_file.empty());
  testing::write_file(log_file, "CODEX_STDOUT_READ_FAILED\n");
  testing::write_file(fs::path(log_file).replace_extension("log.1"), "CODEX_STDOUT_READ_FAILED\n");
  config_.command = CodexAppServerCommand{"/nonexistent/codex", {}};
  auto s = CodexAppServerSession::start(config_, system_clock());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("启动 Codex app-server 失败：")) << s.error().text;
  EXPECT_FALSE(fs::exists(log_file));
  EXPECT_FALSE(fs::exists(fs::path(log_file).replace_extension("log.1")));

  use({"stderr", "65535"});
  ASSERT_OK(one_request());
  use({"stderr", "65536"});
  ASSERT_OK(one_request());
  use({"oversized", "4194305"});
  EXPECT_FALSE(one_request());
  // The readers write from their own threads; give them a moment.
  for (int i = 0; i < 100 && log_text().find("FRAME_TOO_LARGE") == std::string::npos; ++i) ::usleep(20'000);
  const std::string log = log_text();
  EXPECT_NE(log.find("CODEX_APP_SERVER_STDERR_REPORTED\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CODEX_APP_SERVER_STDERR_RECORD_TRUNCATED\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CODEX_STDOUT_FRAME_TOO_LARGE\n"), std::string::npos) << log;
  // Our own file in our own folder, readable by us only.
  struct stat st {};
  ASSERT_EQ(::lstat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(log_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Later sessions of the same log keep what it holds.
  use({"ok"});
  ASSERT_OK(one_request());
  EXPECT_NE(log_text().find("CODEX_STDOUT_FRAME_TOO_LARGE\n"), std::string::npos);
}

TEST_F(AppServerClientTest, DiagnosticLogRotatesAtItsBound) {
  const fs::path log = log_->path();
  ASSERT_FALSE(log.empty());
  for (const std::uint64_t size : {2'097'130ULL, 2'097'127ULL}) {
    initialize_codex_diagnostic_log(log);
    {
      std::ofstream out(log, std::ios::binary);
      out << std::string(size, 'x');
    }
    ::chmod(log.c_str(), 0600);
    append_codex_diagnostic(log, "CODEX_STDOUT_READ_FAILED");
    const fs::path old = fs::path(log).replace_extension("log.1");
    if (size == 2'097'130ULL) {
      EXPECT_EQ(testing::read_file(log), "CODEX_STDOUT_READ_FAILED\n");
      EXPECT_EQ(fs::file_size(old), size);
    } else {
      EXPECT_EQ(fs::file_size(log), size + 25);
      EXPECT_FALSE(fs::exists(old));
    }
  }
  // A link planted in place of the log is never written through.
  initialize_codex_diagnostic_log(log);
  const fs::path target = tmp_.path() / "elsewhere";
  testing::write_file(target, "");
  fs::create_symlink(target, log);
  append_codex_diagnostic(log, "CODEX_STDOUT_READ_FAILED");
  EXPECT_EQ(testing::read_file(target), "");
}

TEST(AppServerFrames, StderrRecordsAreCountedAtTheLimit) {
  testing::TempDir dir;
  const fs::path p = dir / "err";
  testing::write_file(p, std::string(65535, 'e') + "\n" + std::string(65536, 'e') + "\n" + std::string(65536, 'e'));
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  BoundedReader reader(fd.get());
  EXPECT_EQ(consume_codex_stderr_record(reader, 65536), StderrRecord::within_limit);
  EXPECT_EQ(consume_codex_stderr_record(reader, 65536), StderrRecord::over_limit);
  EXPECT_EQ(consume_codex_stderr_record(reader, 65536), StderrRecord::within_limit);  // no line feed
  EXPECT_EQ(consume_codex_stderr_record(reader, 65536), StderrRecord::end);
}

}  // namespace
}  // namespace tw::codex
