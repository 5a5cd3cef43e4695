// The detail that a "thread/read" answer gives before the session file is consulted.

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/codex_reader/detail/thread_detail.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

TEST(AppServerThreadDetail, TitleIsTheFirstMemberTheServerGivesAValueFor) {
  struct Row {
    const char* thread;
    const char* title;
  };
  const std::vector<Row> rows = {
      {R"({"name":"Named","title":"T","preview":"P"})", "Named"},
      {R"({"title":"T","preview":"P"})", "T"},
      {R"({"preview":"  P  "})", "  P  "},
      // The server writes null for a thread that has no name (and sends no title): the preview
      // names it, as it does in the thread list.
      {R"({"name":null,"preview":"Fix the build"})", "Fix the build"},
      {R"({"name":null,"title":"T","preview":"P"})", "T"},
      {R"({"name":null,"title":null,"preview":null})", "未命名会话"},
      // A member with a value decides, usable or not: later members are not tried.
      {R"({"name":"","title":"T"})", "未命名会话"},
      {R"({"name":" \n\t","preview":"P"})", "未命名会话"},
      {R"({"name":42,"title":"T"})", "未命名会话"},
      {R"({"name":{"text":"N"},"preview":"P"})", "未命名会话"},
      {R"({"name":["N"],"preview":"P"})", "未命名会话"},
      {R"({"name":null,"title":7,"preview":"P"})", "未命名会话"},
      {R"({"title":false,"preview":"P"})", "未命名会话"},
      {"{}", "未命名会话"},
  };
  for (const auto& row : rows) {
    Json thread = Json::parse(row.thread);
    thread["id"] = "t1";
    auto detail = codex_thread_detail_from_app_response(Json{{"result", {{"thread", thread}}}});
    ASSERT_OK(detail);
    EXPECT_EQ(detail->id, "t1");
    EXPECT_EQ(detail->title, row.title) << row.thread;
  }
}

}  // namespace
}  // namespace tw::codex
