#include "desktop/app_core/detail/desktop_error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <utime.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/json.hpp"
#include "tests/support/test_support.hpp"

namespace tw::app_core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::regex kUserText(R"((.+)（错误码：([A-Z_]+)，诊断 ID：([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})）)");

TEST(DesktopError, RecordsOneLineWithFixedTextsOnly) {
  testing::TempDir dir;
  auto failure = record_desktop_error_in(dir.path(), DesktopErrorCode::TASK_QUEUE_FAILED, DesktopOperation::queue_session_task);
  EXPECT_EQ(failure.code, "TASK_QUEUE_FAILED");
  const std::string& text = failure.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kUserText)) << text;
  EXPECT_EQ(m[1], "任务入队失败。");
  EXPECT_EQ(m[2], "TASK_QUEUE_FAILED");
  auto lines = lines_of(dir / "logs" / "desktop-errors.log");
  ASSERT_EQ(lines.size(), 1u);
  // Compact, members in alphabetical order.
  const std::regex line(R"re(\{"code":"TASK_QUEUE_FAILED","diagnosticId":"([0-9a-f-]{36})","errorSummary":"任务入队失败。","operation":"queue_session_task","timestampMs":(\d+)\})re");
  std::smatch lm;
  ASSERT_TRUE(std::regex_match(lines[0], lm, line)) << lines[0];
  EXPECT_EQ(lm[1], m[3]);
}

struct FallbackCase {
  std::string code;
  std::string operation;
  std::string canonical_code;
  std::string canonical_operation;
};

TEST(DesktopError, FallbacksForUnknownCodesAndOperations) {
  const std::vector<FallbackCase> cases = {
      {"TASK_QUEUE_FAILED ", "app_setup", "DESKTOP_OPERATION_FAILED", "app_setup"},
      {"task_queue_failed", "app_exit", "DESKTOP_OPERATION_FAILED", "app_exit"},
      {"QUEUE_TASK_FAILED", "codex_task", "DESKTOP_OPERATION_FAILED", "codex_task"},
      {"", "", "DESKTOP_OPERATION_FAILED", "desktop_operation"},
      {"MY_APPS_INITIALIZE_FAILED", "sidecar_background_start", "DESKTOP_OPERATION_FAILED", "desktop_operation"},
      {"CODEX_SEND_UNCERTAIN", "App_Setup", "CODEX_SEND_UNCERTAIN", "desktop_operation"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const auto failure = record_desktop_error_in(
        dir.path(), desktop_error_code_or_fallback(c.code),
        desktop_operation_from(c.operation).value_or(DesktopOperation::desktop_operation));
    EXPECT_EQ(failure.code, c.canonical_code);
    const std::string& text = failure.text;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kUserText)) << text;
    EXPECT_EQ(m[2], c.canonical_code) << c.code;
    EXPECT_EQ(m[1].str(), std::string(desktop_error_message(*desktop_error_code_from(c.canonical_code))));
  }
  auto lines = lines_of(dir / "logs" / "desktop-errors.log");
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto j = Json::parse(lines[i]);
    EXPECT_EQ(j["code"], cases[i].canonical_code);
    EXPECT_EQ(j["operation"], cases[i].canonical_operation);
  }
}

TEST(DesktopError, TablesHoldEveryCodeAndOperation) {
  const std::vector<std::string> operations = {
      "list_private_models", "save_private_model", "delete_private_model", "sidecar_model_catalog_reload",
      "test_private_model", "load_session_workspace_data", "create_session_project", "update_session_project",
      "delete_session_project", "create_session_task", "queue_session_task", "complete_session_task",
      "app_setup", "codex_task", "restart_codex_desktop", "get_codex_connection", "restart_codex", "app_exit"};
  for (const auto& op : operations) {
    ASSERT_TRUE(desktop_operation_from(op).has_value()) << op;
    EXPECT_EQ(recorded_operation_name(*desktop_operation_from(op)), op);
  }
  auto message = [](std::string_view code) { return desktop_error_message(*desktop_error_code_from(code)); };
  // Codes that share one message.
  EXPECT_EQ(message("MODEL_UPSTREAM_RESPONSE_INVALID"), message("MODEL_UPSTREAM_CONTRACT_INVALID"));
  for (auto c : {"TURN_START_RESPONSE_UNCERTAIN", "TURN_BIND_UNCERTAIN"})
    EXPECT_EQ(message(c), "任务启动状态待确认。");
  for (auto c : {"RECONCILE_TERMINAL_PERSIST_FAILED", "RECONCILE_MISSING_PERSIST_FAILED",
                 "RECONCILE_UNRECOVERABLE_PERSIST_FAILED", "RECONCILE_CIRCUIT_BREAK_PERSIST_FAILED"})
    EXPECT_EQ(message(c), "保存任务同步状态失败。");
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"DESKTOP_OPERATION_FAILED", "桌面操作失败，请稍后重试。"},
      {"PRIVATE_RPC_START_FAILED", "本机业务桥接启动失败。"},
      {"SIDECAR_TOKEN_STORE_FAILED", "本机 AI 服务初始化失败。"},
      {"TASK_DISPATCH_CAS_MISSED", "任务领取暂未成功。"},
      {"CODEX_CDP_PORT_IN_USE", "Codex 连接端口被占用。"},
      {"CDP_SUBMISSION_RECOVERY_LOAD_FAILED", "读取 Codex 提交恢复状态失败。"},
  };
  for (const auto& [code, text] : samples) EXPECT_EQ(message(code), text);
  for (auto absent : {"TASK_UPDATE_FAILED", "TASK_DELETE_FAILED", "BROWSER_EXTENSION_DOWNLOAD_FAILED",
                      "RECONCILE_IDENTIFIERS_MISSING", "APP_VOICE_PIPELINE_FAILED"})
    EXPECT_EQ(recorded_code_name(*desktop_error_code_from(absent)), "DESKTOP_OPERATION_FAILED") << absent;
}

TEST(DesktopError, WithoutDataDirectoryNothingIsWrittenButTheTextCarriesAFreshId) {
  auto a = record_desktop_error_in(std::nullopt, DesktopErrorCode::CODEX_RESTART_FAILED, DesktopOperation::restart_codex).text;
  auto b = record_desktop_error_in(std::nullopt, DesktopErrorCode::CODEX_RESTART_FAILED, DesktopOperation::restart_codex).text;
  EXPECT_TRUE(std::regex_match(a, kUserText));
  EXPECT_NE(a, b);
}

TEST(DesktopError, RotatesAtTwoMebibytes) {
  testing::TempDir dir;
  const auto logs = dir / "logs";
  fs::create_directories(logs);
  for (std::uint64_t size : {2'097'151ull, 2'097'152ull}) {
    fs::remove(logs / "desktop-errors.log.1");
    testing::write_file(logs / "desktop-errors.log", std::string(size, 'x'));
    testing::write_file(logs / "desktop-errors.log.1", "older");
    record_desktop_error_in(dir.path(), DesktopErrorCode::CODEX_NOT_CONNECTED, DesktopOperation::get_codex_connection);
    if (size == 2'097'151ull) {
      EXPECT_GT(fs::file_size(logs / "desktop-errors.log"), size);
      EXPECT_EQ(testing::read_file(logs / "desktop-errors.log.1"), "older");
    } else {
      EXPECT_EQ(fs::file_size(logs / "desktop-errors.log.1"), size);
      EXPECT_EQ(lines_of(logs / "desktop-errors.log").size(), 1u);
    }
  }
}

TEST(DesktopError, PreviousLogKeptForExactlyFourteenDays) {
  testing::TempDir dir;
  const auto previous = dir / "logs" / "desktop-errors.log.1";
  auto set_age = [&](std::int64_t seconds_ago) {
    testing::write_file(previous, "old");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // A little slack towards "younger" so the exact edge is not crossed while the test runs.
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, previous.c_str(), times, 0), 0);
  };
  // The age is counted in whole seconds: 14 days and a fraction of a second is not yet too old.
  set_age(1'209'600);
  record_desktop_error_in(dir.path(), DesktopErrorCode::CODEX_NOT_CONNECTED, DesktopOperation::app_exit);
  EXPECT_TRUE(fs::exists(previous));
  set_age(1'209'601);
  record_desktop_error_in(dir.path(), DesktopErrorCode::CODEX_NOT_CONNECTED, DesktopOperation::app_exit);
  EXPECT_FALSE(fs::exists(previous));
  set_age(-3600);  // in the future
  record_desktop_error_in(dir.path(), DesktopErrorCode::CODEX_NOT_CONNECTED, DesktopOperation::app_exit);
  EXPECT_TRUE(fs::exists(previous));
}

TEST(DesktopError, ConcurrentRecordsAreWholeLines) {
  testing::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) record_desktop_error_in(dir.path(), DesktopErrorCode::TASK_EXECUTION_FAILED, DesktopOperation::codex_task);
    });
  for (auto& t : threads) t.join();
  auto lines = lines_of(dir / "logs" / "desktop-errors.log");
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(parse_json(l).has_value()) << l;
}

// An earlier version left the data folder, its logs folder and the log open to everybody: the next
// record narrows them before it writes, and a link planted as the log is never written through.
TEST(DesktopError, TheLogAndItsFoldersEndTheUsersAlone) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path log = data / "logs" / "desktop-errors.log";
  fs::create_directories(data / "logs");
  testing::write_file(log, "{}\n");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "logs", fs::perms(0755));
  fs::permissions(log, fs::perms(0644));
  record_desktop_error_in(data, DesktopErrorCode::TASK_QUEUE_FAILED, DesktopOperation::queue_session_task);
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "logs"), 0700u);
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(lines_of(log).size(), 2u);

  const fs::path planted = dir / "planted";
  fs::create_directories(planted / "logs");
  testing::write_file(dir / "elsewhere", "theirs");
  fs::permissions(dir / "elsewhere", fs::perms(0644));
  fs::create_symlink(dir / "elsewhere", planted / "logs" / "desktop-errors.log");
  record_desktop_error_in(planted, DesktopErrorCode::TASK_QUEUE_FAILED, DesktopOperation::queue_session_task);
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "theirs");
  EXPECT_EQ(mode(dir / "elsewhere"), 0644u);
}

}  // namespace
}  // namespace tw::app_core
