/*
 * Runs the project operations against a real store built by a fixture and checks both the returned
 * workspace data and the rows left behind. Refusals are compared by their full user text, which
 * also pins down which check comes first when an input breaks several rules. The later tests cover
 * what depends on stored state: names freed by deletion, rows kept after a soft delete, the limit
 * on live projects, and eight threads competing for one name.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::repeat;
using testing::StoreFixture;

// Success maps to the empty string, so a table row or a count can expect "" where the call should
// pass.
std::string error_of(const Result<WorkspaceDataResponse>& r) { return r ? std::string() : r.error().text; }

TEST(Projects, CreationReturnsTheNewProjectWithEmptyCountsAndStoresTrimmedValues) {
  StoreFixture f;
  auto r = create_project(f.where(), {"  Alpha  ", "  " + f.workspace() + "  ", "  base  "});
  ASSERT_OK(r);
  ASSERT_EQ(r->projects.size(), 1u);
  const auto& p = r->projects[0];
  EXPECT_TRUE(is_store_id(p.id, "proj")) << p.id;
  EXPECT_EQ(p.name, "Alpha");
  EXPECT_EQ(p.base_prompt, "base");
  EXPECT_EQ(p.workspace_path, f.workspace());
  EXPECT_EQ(p.task_count, 0);
  EXPECT_EQ(p.session_count, 0);
  EXPECT_EQ(p.created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_TRUE(r->tasks.empty());
  EXPECT_TRUE(r->sessions.empty());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_event"), 0);  // projects write no events
}

TEST(Projects, InputChecksInTheirOrder) {
  StoreFixture f;
  const std::string ws = f.workspace();
  struct Row {
    CreateProjectRequest create;
    std::string error;
  };
  // The rows share one store and run in order, so the names that succeed must differ. The first
  // row breaks two rules and expects the workspace error. The name made of 100 three-byte
  // characters takes 300 bytes and still passes, which shows that the limit counts characters.
  for (const Row& row : {
           Row{{"", "relative", ""}, "工作空间必须是绝对路径（错误码：TASK_PROJECT_WORKSPACE_ABSOLUTE_REQUIRED）"},
           Row{{"", ws, ""}, "项目名称不能为空（错误码：TASK_PROJECT_NAME_REQUIRED）"},
           Row{{repeat("名", 100), ws, ""}, ""},
           Row{{repeat("名", 101), ws, ""}, "项目名称不能超过 100 个字符（错误码：TASK_PROJECT_NAME_TOO_LONG）"},
           Row{{"B", ws, repeat("b", 20000)}, ""},
           Row{{"C", ws, repeat("b", 20001)},
               "项目基础提示词不能超过 20000 个字符（错误码：TASK_PROJECT_BASE_PROMPT_TOO_LONG）"},
       }) {
    EXPECT_EQ(error_of(create_project(f.where(), row.create)), row.error) << row.create.name;
  }
  // Update tests the name before the workspace, and without a code.
  EXPECT_EQ(error_of(update_project(f.where(), {"id", "", "relative", ""})), "项目名称不能为空");
  EXPECT_EQ(error_of(update_project(f.where(), {" ", "n", ws, ""})), "项目 ID 不能为空");
  // No project has this id, yet the length error comes back, because the length is checked before
  // the database is opened.
  EXPECT_EQ(error_of(update_project(f.where(), {"id", repeat("n", 101), ws, ""})),
            "项目名称不能超过 100 个字符（错误码：TASK_PROJECT_NAME_TOO_LONG）");
  EXPECT_EQ(error_of(delete_project(f.where(), "  ")), "项目 ID 不能为空");
}

// Trimming happens before the comparison, so " Alpha " collides with "Alpha", while "alpha"
// differs in one byte and is accepted as a second project.
TEST(Projects, NamesAreUniqueAmongLiveProjectsByteForByte) {
  StoreFixture f;
  auto alpha = f.make_project("Alpha");
  EXPECT_EQ(error_of(create_project(f.where(), {" Alpha ", f.workspace(), ""})),
            "项目名称已存在（错误码：TASK_PROJECT_NAME_EXISTS）");
  EXPECT_OK(create_project(f.where(), {"alpha", f.workspace(), ""}));
  // Keeping one's own name passes; taking another live name does not.
  EXPECT_OK(update_project(f.where(), {alpha, "Alpha", f.workspace(), ""}));
  EXPECT_EQ(error_of(update_project(f.where(), {alpha, "alpha", f.workspace(), ""})),
            "项目名称已存在（错误码：TASK_PROJECT_NAME_EXISTS）");
  // The name test comes before the update, so an unknown id with a live name reports the name.
  EXPECT_EQ(error_of(update_project(f.where(), {"proj_unknown", "alpha", f.workspace(), ""})),
            "项目名称已存在（错误码：TASK_PROJECT_NAME_EXISTS）");
  // With a free name the call gets as far as the UPDATE, which matches no row.
  EXPECT_EQ(error_of(update_project(f.where(), {"proj_unknown", "free", f.workspace(), ""})), "项目不存在或已被删除");
  // A deleted project's name is free again.
  ASSERT_OK(delete_project(f.where(), alpha));
  EXPECT_OK(create_project(f.where(), {"Alpha", f.workspace(), ""}));
}

TEST(Projects, UpdateRewritesAllFieldsAndRefreshesUpdatedAt) {
  StoreFixture f;
  auto id = f.make_project("Alpha", "old");
  {
    // CURRENT_TIMESTAMP has a resolution of one second, so an update right after creation could
    // store the same text again. Setting the time back to 2000 makes the change visible without a
    // sleep.
    auto db = f.raw();
    db.exec("UPDATE project SET updated_at = '2000-01-01 00:00:00'");
  }
  auto ws2 = f.workspace("second");
  auto r = update_project(f.where(), {id, "Alpha", ws2, " new "});
  ASSERT_OK(r);
  ASSERT_EQ(r->projects.size(), 1u);
  EXPECT_EQ(r->projects[0].workspace_path, ws2);
  EXPECT_EQ(r->projects[0].base_prompt, "new");
  EXPECT_NE(r->projects[0].updated_at, "2000-01-01 00:00:00");
}

TEST(Projects, SoftDeleteHidesTheProjectButKeepsItsRows) {
  StoreFixture f;
  auto keep = f.make_project("Keep");
  auto gone = f.make_project("Gone");
  auto task = f.make_task(gone);
  // Driving the task to running gives the deleted project a session as well, so the test can check
  // that both kinds of row survive.
  f.drive(task, StoreFixture::Stage::running);
  auto r = delete_project(f.where(), gone);
  ASSERT_OK(r);
  ASSERT_EQ(r->projects.size(), 1u);
  EXPECT_EQ(r->projects[0].id, keep);
  EXPECT_TRUE(r->tasks.empty());
  EXPECT_TRUE(r->sessions.empty());
  // The response no longer lists the task, but its row is still there and its status has not been
  // changed by the delete.
  EXPECT_EQ(f.task_row(task).status, "running");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM session"), 1);
  EXPECT_EQ(error_of(delete_project(f.where(), gone)), "项目不存在或已被删除");
  EXPECT_EQ(error_of(update_project(f.where(), {gone, "Gone", f.workspace(), ""})), "项目不存在或已被删除");
  // The project row still exists, so this refusal depends on task creation treating a soft-deleted
  // project as missing.
  auto created = create_task(f.where(), {gone, "t", "p", {}});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "项目不存在");
}

TEST(Projects, WorkspaceLinksAreStoredAsTheRealFolderAndMayBeShared) {
  StoreFixture f;
  auto real = f.workspace("real");
  std::filesystem::create_directory_symlink(real, f.data_dir() / "link");
  auto a = create_project(f.where(), {"A", (f.data_dir() / "link").string(), ""});
  ASSERT_OK(a);
  auto b = create_project(f.where(), {"B", real, ""});
  ASSERT_OK(b);
  // The second response lists both projects, so the loop covers the one created through the link
  // and the one created with the real path.
  for (const auto& p : b->projects) EXPECT_EQ(p.workspace_path, real);
}

TEST(Projects, AtMost200LiveProjects) {
  StoreFixture f;
  std::string first;
  // Indexes 0 to 199 fill the store to exactly 200 live projects. The first id is kept so that one
  // can be deleted later, bringing the count to 199 and making room for P200.
  for (int i = 0; i < 200; ++i) {
    auto id = f.make_project("P" + std::to_string(i));
    if (i == 0) first = id;
  }
  EXPECT_EQ(error_of(create_project(f.where(), {"P200", f.workspace(), ""})),
            "项目数量不能超过 200 个（错误码：TASK_PROJECT_LIMIT_REACHED）");
  ASSERT_OK(delete_project(f.where(), first));
  EXPECT_OK(create_project(f.where(), {"P200", f.workspace(), ""}));
}

// The count, the name test and the insert share one immediate transaction, so of eight concurrent
// creations with one name exactly one succeeds.
TEST(Projects, ConcurrentCreationsWithOneNameLeaveOneProject) {
  StoreFixture f;
  ASSERT_OK(load_workspace_data(f.where(), std::nullopt));  // schema first
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector sized beforehand, so the results need no lock.
    threads.emplace_back([&, i] { errors[i] = error_of(create_project(f.where(), {"Same", f.workspace(), ""})); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 1);
  // The seven losers must all report the name; a lock timeout or another database error in any
  // thread would fail this count.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "项目名称已存在（错误码：TASK_PROJECT_NAME_EXISTS）"), 7);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM project"), 1);
}

}  // namespace
}  // namespace tw::task_store
