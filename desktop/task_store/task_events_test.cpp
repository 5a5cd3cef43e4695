/*
 * Runs the task event functions against a real store and a headless backend, then reads back the
 * emitted events and the desktop error log. The tests cover an update with its snapshot, an update
 * whose snapshot cannot be loaded, the cleaning of recorded errors and the stage suffix of
 * protocol failures. Events pile up within a test, so checks after a second call look at the last
 * one.
 */
#include "desktop/task_store/detail/task_events.hpp"

#include <gtest/gtest.h>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::repeat;
using Stage = testing::StoreFixture::Stage;

// The store and the application share one data directory, as in the running application.
class TaskEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<framework::HeadlessBackend>(store.data_dir());
    // Taken before the move below hands the backend over; the fixture keeps this non-owning
    // pointer to read the events later.
    headless = backend.get();
    builder.emplace(std::move(backend));
    auto built = builder->build(testing::test_app_context());
    ASSERT_OK(built);
    app = built->handle();
  }

  std::vector<framework::EmittedEvent> events() const { return headless->events(); }
  // Parses the log as one JSON object per line. It relies on each record ending in a newline,
  // since the next one starts at the byte after it.
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    std::string text = tw::testing::read_file(store.data_dir() / "logs" / "desktop-errors.log");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // Declared first and so destroyed last: the data directory outlives the builder and the
  // application handle that use it.
  testing::StoreFixture store;
  framework::HeadlessBackend* headless = nullptr;
  std::optional<framework::AppBuilder> builder;
  framework::AppHandle app;
};

TEST_F(TaskEventsTest, UpdatedEventCarriesTheSnapshotToAllWindows) {
  auto project = store.make_project();
  auto task = store.make_task(project);
  auto session = store.drive(task, Stage::running);
  emit_session_task_updated(app, task, project);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].window.has_value());
  EXPECT_EQ(sent[0].event, "session-task-updated");
  const Json& payload = sent[0].payload;
  EXPECT_EQ(payload["taskId"], task);
  EXPECT_EQ(payload["projectId"], project);
  EXPECT_EQ(payload["snapshot"]["task"]["status"], "running");
  EXPECT_EQ(payload["snapshot"]["session"]["id"], session);
  EXPECT_EQ(payload["snapshot"]["project"]["id"], project);
  EXPECT_EQ(payload.dump().find("\"projectId\""), 1u);  // members in ascending order

  // A task that was never driven has no session, and the snapshot shows that as null instead of
  // leaving the member out.
  auto fresh = store.make_task(project, "Fresh");
  emit_session_task_updated(app, fresh, project);
  EXPECT_TRUE(events().back().payload["snapshot"]["session"].is_null());
}

TEST_F(TaskEventsTest, AFailedSnapshotIsRecordedThenSentAsNull) {
  auto project = store.make_project();
  auto task = store.make_task(project);
  // Deleting the task is what makes the snapshot load fail, while its id and project id are still
  // passed on as given.
  ASSERT_OK(delete_task(store.where(), task));
  emit_session_task_updated(app, task, project);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "session-task-reconcile-error");
  EXPECT_EQ(sent[0].payload["code"], "TASK_INCREMENTAL_READ_FAILED");
  EXPECT_EQ(sent[0].payload["taskId"], task);
  std::string message = sent[0].payload["message"];
  // Only the start is compared, because the diagnostic ID that follows is not known in advance.
  EXPECT_TRUE(message.starts_with("读取任务增量状态失败。（错误码：TASK_INCREMENTAL_READ_FAILED，诊断 ID：")) << message;
  EXPECT_EQ(sent[1].event, "session-task-updated");
  EXPECT_TRUE(sent[1].payload["snapshot"].is_null());
  EXPECT_EQ(sent[1].payload["taskId"], task);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "codex_task");
  // The raw failure text never reaches the log.
  EXPECT_EQ(tw::testing::read_file(store.data_dir() / "logs" / "desktop-errors.log").find("TASK_NOT_FOUND"),
            std::string::npos);
}

TEST_F(TaskEventsTest, RecordedErrorsAreCleanedAndNeverQuoteTheFailure) {
  // The id is 120 characters long and the code has blanks and a newline around it, so both pass
  // through the cleaning.
  std::string message = record_desktop_task_error(app, repeat("t", 120), " TASK_EXECUTION_FAILED \n",
                                                  "secret=hunter2 raw failure");
  EXPECT_TRUE(message.starts_with("任务执行失败。（错误码：TASK_EXECUTION_FAILED，诊断 ID：")) << message;
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "session-task-reconcile-error");
  EXPECT_EQ(sent[0].payload["code"], "TASK_EXECUTION_FAILED");
  // Of the 120 characters 100 are kept, and the three dots come on top of the limit.
  EXPECT_EQ(sent[0].payload["taskId"], repeat("t", 100) + "...");
  EXPECT_EQ(sent[0].payload["message"], message);
  EXPECT_EQ(sent[0].payload.dump(), session_task_reconcile_error_payload(
                                        "TASK_EXECUTION_FAILED", message, repeat("t", 100) + "...")
                                        .dump());
  auto log = tw::testing::read_file(store.data_dir() / "logs" / "desktop-errors.log");
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log_lines().at(0)["code"], "TASK_EXECUTION_FAILED");

  // A code outside the sink's table is logged and returned as the fallback; the event keeps it.
  std::string fallback = record_desktop_task_error(app, "", "RECONCILE_IDENTIFIERS_MISSING", "");
  EXPECT_NE(fallback.find("DESKTOP_OPERATION_FAILED"), std::string::npos);
  EXPECT_EQ(events().back().payload["code"], "RECONCILE_IDENTIFIERS_MISSING");
  EXPECT_EQ(events().back().payload["taskId"], "");
}

TEST_F(TaskEventsTest, AProtocolFailureNamesItsStage) {
  std::string with_stage =
      record_desktop_task_error(app, "task_1", "CODEX_CDP_PROTOCOL_FAILED", "页面协议失败（阶段：Runtime evaluate）");
  // The stage ends at the full-width parenthesis, and the suffix is added after the sink's own
  // closing one.
  EXPECT_TRUE(with_stage.ends_with("）（阶段：Runtime evaluate）")) << with_stage;
  std::string without =
      record_desktop_task_error(app, "task_1", "CODEX_CDP_PROTOCOL_FAILED", "页面协议失败（阶段：run-time）");
  EXPECT_EQ(without.find("阶段"), std::string::npos);
  // The text has a well-formed stage, but the suffix belongs to the protocol failure code alone,
  // so it is ignored here.
  std::string other_code = record_desktop_task_error(app, "task_1", "TASK_EXECUTION_FAILED", "（阶段：Runtime）");
  EXPECT_EQ(other_code.find("阶段"), std::string::npos);
}

}  // namespace
}  // namespace tw::task_store
