/*
 * Exercises the workspace load against a StoreFixture store: projects and tasks are made through
 * the store's own calls, then raw SQL sets timestamps, payloads or byte lengths to exact values
 * before the aggregate is read back. One part covers selection, ordering and which event supplies
 * a task's attachments. Another compares stored payloads with a step-by-step reference reading, so
 * that the direct reader and the JSON reader cannot drift apart. The rest ties the counted JSON
 * length to the length dump() really writes, up to the exact byte budget. Errors are compared as
 * whole texts, so a change of wording in the store shows up here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/task_store/detail/store_internal.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::png;
using testing::repeat;
using testing::StoreFixture;
using Stage = StoreFixture::Stage;

const std::string kProjectMissing = "指定项目不存在或已被删除（错误码：TASK_PROJECT_NOT_FOUND）";

// With no live project, no id can be found in the project list, so a selection fails while the
// unselected read succeeds with three empty lists.
TEST(Workspace, EmptyStoreGivesEmptyListsAndRefusesAnyProjectId) {
  StoreFixture f;
  auto all = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(all);
  EXPECT_TRUE(all->projects.empty() && all->tasks.empty() && all->sessions.empty());
  EXPECT_EQ(load_workspace_data(f.where(), std::string("proj_x")).error().text, kProjectMissing);
}

TEST(Workspace, ProjectIdMustMatchALiveProjectExactly) {
  StoreFixture f;
  auto id = f.make_project("A");
  auto gone = f.make_project("Gone");
  ASSERT_OK(delete_project(f.where(), gone));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loader compares the id with == against the live projects it has just read, so a leading
  // space or another letter case is a miss. The empty string is still a present optional: it
  // counts as a selection that matches nothing, not as a request for all projects.
  for (const std::string& bad : {gone, std::string("proj_unknown"), std::string(""), " " + id, upper}) {
    auto r = load_workspace_data(f.where(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text, kProjectMissing) << bad;
  }
  EXPECT_OK(load_workspace_data(f.where(), id));
}

TEST(Workspace, FiltersTasksAndSessionsButListsEveryLiveProjectWithCounts) {
  StoreFixture f;
  auto a = f.make_project("A");
  auto b = f.make_project("B");
  auto gone = f.make_project("Gone");
  auto ta = f.make_task(a, "TA");
  // Driving the task to failed leaves it one session behind. Queueing it again lets it run once
  // more, which is why A ends with one task but two sessions.
  f.drive(ta, Stage::failed);
  ASSERT_OK(queue_task(f.where(), ta));
  {
    // TB and TG are created only later, so the first queued entry can only be this task.
    auto listed = list_queued_tasks(f.where());
    ASSERT_OK(listed);
    ASSERT_OK(mark_task_running(f.where(), listed->at(0)));  // a second session of the same task
  }
  auto tb = f.make_task(b, "TB");
  f.make_task(gone, "TG");
  ASSERT_OK(delete_project(f.where(), gone));

  auto only_a = load_workspace_data(f.where(), a);
  ASSERT_OK(only_a);
  // The project query ignores the selected id: B is listed too, with its own task count, although
  // its task is left out of the task list below.
  EXPECT_EQ(only_a->projects.size(), 2u);
  for (const auto& p : only_a->projects) {
    if (p.id == a) {
      EXPECT_EQ(p.task_count, 1);
      EXPECT_EQ(p.session_count, 2);
    } else {
      EXPECT_EQ(p.task_count, 1);
      EXPECT_EQ(p.session_count, 0);
    }
  }
  ASSERT_EQ(only_a->tasks.size(), 1u);
  EXPECT_EQ(only_a->tasks[0].id, ta);
  EXPECT_EQ(only_a->sessions.size(), 2u);
  for (const auto& s : only_a->sessions) {
    EXPECT_EQ(s.task_id, ta);
    EXPECT_EQ(s.provider, "codex");
  }
  // The current session has no thread yet.
  EXPECT_EQ(only_a->tasks[0].current_session_id, f.task_row(ta).current_session_id);
  EXPECT_EQ(only_a->tasks[0].external_thread_id, "");

  auto all = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(all);
  EXPECT_EQ(all->tasks.size(), 2u);  // TG of the deleted project is absent
  EXPECT_EQ(all->sessions.size(), 2u);
  (void)tb;
}

TEST(Workspace, OrdersNewestFirst) {
  StoreFixture f;
  auto a = f.make_project("A");
  auto b = f.make_project("B");
  auto t1 = f.make_task(a, "1");
  auto t2 = f.make_task(a, "2");
  {
    auto db = f.raw();
    // A is made the newer project although B was created after it, so the order expected below
    // comes from updated_at and not from the order of insertion.
    db.exec("UPDATE project SET updated_at = '2001-01-01 00:00:00' WHERE name = 'A'");
    db.exec("UPDATE project SET updated_at = '2000-01-01 00:00:00' WHERE name = 'B'");
    // Both tasks get the same updated_at, so created_at has to break the tie: task 2 is one second
    // younger and must come first.
    db.exec("UPDATE task SET updated_at = '2000-01-01 00:00:00', created_at = '2000-01-01 00:00:00' WHERE title = '1'");
    db.exec("UPDATE task SET updated_at = '2000-01-01 00:00:00', created_at = '2000-01-01 00:00:01' WHERE title = '2'");
  }
  auto r = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(r);
  EXPECT_EQ(r->projects[0].id, a);
  EXPECT_EQ(r->projects[1].id, b);
  EXPECT_EQ(r->tasks[0].id, t2);
  EXPECT_EQ(r->tasks[1].id, t1);
}

// Attachments come from the newest "created" or "task_updated" event; other events do not count.
TEST(Workspace, AttachmentsFollowTheNewestContentEvent) {
  StoreFixture f;
  auto p = f.make_project();
  auto t = f.make_task(p, "T", {png("a", "one")});
  // An edit with an empty list writes a newer content event. Reading the older "created" event
  // instead would bring attachment "a" back.
  ASSERT_OK(update_task(f.where(), {t, "T", "p", {}}));
  {
    auto c = open_prepared_database(f.where());
    ASSERT_OK(c);
    // This event has the highest row id of the task and a well-formed attachment list, so only the
    // filter on the event type keeps "z" out of the result.
    ASSERT_OK(append_task_event(*c, t, "status_changed", "created", "created", "x",
                                R"({"attachments":[{"id":"z","name":"z","mimeType":"image/png","dataUrl":"data:image/png;base64,"}]})"));
  }
  auto r = load_workspace_data(f.where(), p);
  ASSERT_OK(r);
  EXPECT_TRUE(r->tasks[0].attachments.empty());
}

// Read for many tasks at once, each task still gets its own newest content event, with and without
// a selected project, and the tasks of a deleted project are left out.
TEST(Workspace, EveryTaskOfAManyTaskReadGetsItsOwnNewestContentEvent) {
  StoreFixture f;
  auto p = f.make_project("P");
  auto q = f.make_project("Q");
  auto gone = f.make_project("Gone");
  auto t1 = f.make_task(p, "T1", {png("a", "one")});
  auto t2 = f.make_task(q, "T2", {png("b", "two")});
  auto t3 = f.make_task(p, "T3");
  f.make_task(gone, "T4", {png("d", "four")});
  // T1 now has two content events and must show only the later list, T3 gains its first attachment
  // by an edit, and T2 keeps just its "created" event.
  ASSERT_OK(update_task(f.where(), {t1, "T1", "p", {png("e", "one-edited"), png("f", "one-more")}}));
  ASSERT_OK(update_task(f.where(), {t3, "T3", "p", {png("g", "three")}}));
  {
    auto c = open_prepared_database(f.where());
    ASSERT_OK(c);
    // If this newer event counted, its empty list would wipe out T2's attachment "two".
    ASSERT_OK(append_task_event(*c, t2, "status_changed", "created", "created", "x", R"({"attachments":[]})"));
  }
  ASSERT_OK(delete_project(f.where(), gone));
  // Collects attachment names by task title, so the comparison does not depend on the order of the
  // tasks. The try_emplace gives a task without attachments an empty entry, which keeps it
  // distinct from a task missing from the result.
  auto names = [](const WorkspaceDataResponse& r) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : r.tasks) {
      for (const auto& a : t.attachments) out[t.title].push_back(a.name);
      out.try_emplace(t.title);
    }
    return out;
  };
  auto all = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(all);
  EXPECT_EQ(names(*all), (std::map<std::string, std::vector<std::string>>{
                             {"T1", {"one-edited", "one-more"}}, {"T2", {"two"}}, {"T3", {"three"}}}));
  auto one = load_workspace_data(f.where(), p);
  ASSERT_OK(one);
  EXPECT_EQ(names(*one),
            (std::map<std::string, std::vector<std::string>>{{"T1", {"one-edited", "one-more"}}, {"T3", {"three"}}}));
}

// Of two damaged payloads, the one of the task listed first is the one reported.
TEST(Workspace, TheFirstListedTaskWithADamagedPayloadNamesTheFailure) {
  StoreFixture f;
  auto p = f.make_project();
  auto older = f.make_task(p, "Older");
  auto newer = f.make_task(p, "Newer");
  {
    auto db = f.raw();
    // The dates put Newer first in the task list, although it was created second.
    db.exec("UPDATE task SET updated_at = '2026-01-01 00:00:00' WHERE id = '" + older + "'");
    db.exec("UPDATE task SET updated_at = '2026-01-02 00:00:00' WHERE id = '" + newer + "'");
    // The two payloads fail with different texts: this one is cut off and does not parse, while
    // the next parses but holds null where a list belongs. The message therefore shows which task
    // was reported. Failures are kept until the tasks are walked in list order, so the order in
    // which the events are read does not matter.
    db.exec(R"(UPDATE task_event SET payload_json = '{"attachments":' WHERE task_id = ')" + older + "'");
    db.exec(R"(UPDATE task_event SET payload_json = '{"attachments":null}' WHERE task_id = ')" + newer + "'");
  }
  EXPECT_EQ(load_workspace_data(f.where(), p).error().text, "任务管理数据库操作失败：任务附件载荷结构无效");
}

// One stored payload and the outcome of the whole load. The name becomes part of the test's name,
// so it must be unique and made of characters GoogleTest accepts there.
struct PayloadRow {
  std::string name;
  std::string payload;
  std::string error;  // empty: no attachments
};

class StoredAttachmentPayload : public ::testing::TestWithParam<PayloadRow> {};

// Replaces the payload in all events of the only task, so whichever event is the newest carries
// it. A failure to read one task's attachments fails the load of everything.
TEST_P(StoredAttachmentPayload, IsReadOrFailsTheWholeAggregate) {
  StoreFixture f;
  auto p = f.make_project();
  auto t = f.make_task(p);
  {
    auto db = f.raw();
    // Bound as a parameter, so quotes in the payload need no SQL escaping.
    SQLite::Statement st(db, "UPDATE task_event SET payload_json = ?1 WHERE task_id = ?2");
    st.bind(1, GetParam().payload);
    st.bind(2, t);
    st.exec();
  }
  auto r = load_workspace_data(f.where(), std::nullopt);
  if (GetParam().error.empty()) {
    ASSERT_OK(r);
    EXPECT_TRUE(r->tasks[0].attachments.empty());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, GetParam().error);
  }
}

// The rows follow the order of the checks. A value that is not an object, or lacks the member,
// means no attachments; a member that is present but not a list of complete attachments has an
// invalid structure; text that does not parse is damaged. The last row is in the form the direct
// reader accepts and fails only in validation, whose own text then follows the database prefix.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredAttachmentPayload,
    ::testing::Values(
        PayloadRow{"NoMember", R"({"other":1})", ""},
        PayloadRow{"NotAnObject", R"([1])", ""},
        PayloadRow{"NullMember", R"({"attachments":null})", "任务管理数据库操作失败：任务附件载荷结构无效"},
        PayloadRow{"StringMember", R"({"attachments":"x"})", "任务管理数据库操作失败：任务附件载荷结构无效"},
        PayloadRow{"ElementMissingAMember", R"({"attachments":[{"id":"a"}]})",
                   "任务管理数据库操作失败：任务附件载荷结构无效"},
        PayloadRow{"NotJson", R"({"attachments":)", "任务管理数据库操作失败：任务附件载荷损坏"},
        PayloadRow{"StoredButInvalid",
                   R"({"attachments":[{"id":"a","name":"n","mimeType":"image/gif","dataUrl":"data:image/gif;base64,"}]})",
                   "任务管理数据库操作失败：任务附件只支持 PNG、JPEG 或 WebP 图片（错误码：TASK_ATTACHMENT_MIME_UNSUPPORTED）"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Workspace, MoreThan200LiveProjectsFailTheRead) {
  StoreFixture f;
  auto first = f.make_project("P0");
  {
    auto db = f.raw();
    // P0 and the 199 rows added here make exactly 200 live projects, which still passes because
    // the loader refuses only a count above the limit.
    for (int i = 1; i < 200; ++i) {
      db.exec("INSERT INTO project (id, name, workspace_path) VALUES ('proj_" + std::to_string(i) + "', 'P" +
              std::to_string(i) + "', '/')");
    }
  }
  EXPECT_OK(load_workspace_data(f.where(), std::nullopt));
  {
    auto db = f.raw();
    db.exec("INSERT INTO project (id, name, workspace_path) VALUES ('proj_200', 'P200', '/')");
  }
  const std::string capacity = "项目数量超过 200 个首发上限（错误码：TASK_PROJECT_CAPACITY_INVALID）";
  EXPECT_EQ(load_workspace_data(f.where(), std::nullopt).error().text, capacity);
  // The capacity check runs before the selected id is looked up, so naming an existing project
  // gives the same failure.
  EXPECT_EQ(load_workspace_data(f.where(), first).error().text, capacity);
}

// The budget counts the compact JSON of the whole aggregate; exactly the budget passes.
TEST(Workspace, SerialisedAggregateWithinItsByteBudget) {
  StoreFixture f;
  auto p = f.make_project();
  f.make_task(p, "T", {png("a", "img", repeat("A", 150000))});
  auto before = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(before);
  const std::size_t size = to_json(*before).dump().size();
  // The subtraction is unsigned, so the aggregate has to start below the budget.
  const std::size_t pad = kWorkspaceResponseMaxBytes - size;
  // A "b" is written without escaping, so a prompt of n letters adds exactly n bytes if the prompt
  // was empty before. The UPDATE has no WHERE clause: the arithmetic holds only while the store
  // has a single project.
  auto set_base_prompt = [&](std::size_t n) {
    auto db = f.raw();
    SQLite::Statement st(db, "UPDATE project SET base_prompt = ?1");
    st.bind(1, repeat("b", n));
    st.exec();
  };
  set_base_prompt(pad);
  auto exact = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(exact);
  EXPECT_EQ(to_json(*exact).dump().size(), kWorkspaceResponseMaxBytes);
  // One byte over the budget must fail, as the exact size passed just above.
  set_base_prompt(pad + 1);
  EXPECT_EQ(load_workspace_data(f.where(), std::nullopt).error().text,
            "任务工作区聚合超过 7340032 字节预算（错误码：TASK_WORKSPACE_RESPONSE_TOO_LARGE）");
}

// The same boundary with data URLs that the serializer cannot write as they are: quotes, backslashes,
// control characters and other than ASCII, beside a plain one.
TEST(Workspace, ByteBudgetCountsEscapedDataUrlsAsWritten) {
  StoreFixture f;
  auto p = f.make_project();
  f.make_task(p, "T", {png("a", "img", "a\"b\\c\x01d\x7f图\u2028" + repeat("A", 100000)), png("b", "plain", "AAAA")});
  // Each backslash takes two bytes when written, so 50000 of them become 100000. A count of the
  // raw text would fall far short, and the exact boundary below would be missed.
  f.make_task(p, "U", {png("c", "名", "\t\"" + repeat("\\", 50000))});
  auto before = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(before);
  const std::size_t size = to_json(*before).dump().size();
  const std::size_t pad = kWorkspaceResponseMaxBytes - size;
  auto set_base_prompt = [&](std::size_t n) {
    auto db = f.raw();
    SQLite::Statement st(db, "UPDATE project SET base_prompt = ?1");
    st.bind(1, repeat("b", n));
    st.exec();
  };
  set_base_prompt(pad);
  auto exact = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(exact);
  EXPECT_EQ(to_json(*exact).dump().size(), kWorkspaceResponseMaxBytes);
  // The check leaves the aggregate it returns whole.
  ASSERT_EQ(exact->tasks.size(), 2u);
  for (const auto& t : exact->tasks) {
    for (const auto& a : t.attachments) EXPECT_GT(a.data_url.size(), std::string("data:image/png;base64,").size());
  }
  set_base_prompt(pad + 1);
  EXPECT_EQ(load_workspace_data(f.where(), std::nullopt).error().text,
            "任务工作区聚合超过 7340032 字节预算（错误码：TASK_WORKSPACE_RESPONSE_TOO_LARGE）");
}

// Stored payloads are read in one of two ways (the form the store writes, directly, and any other
// through the JSON reader); every payload reads as the steps of the workspace query read it.
Result<std::vector<TaskAttachmentRecord>> read_as_described(const std::string& payload) {
  // The reference takes the plain route for every payload: the general parser first, then the same
  // checks in the same order, with no shortcut for the written form.
  auto value = parse_json(payload);
  // These texts carry no database prefix, because latest_task_attachments returns decoding errors
  // unwrapped, unlike the workspace load.
  if (!value) return fail("任务附件载荷损坏");
  if (!value->is_object()) return std::vector<TaskAttachmentRecord>{};
  auto member = value->find("attachments");
  if (member == value->end()) return std::vector<TaskAttachmentRecord>{};
  if (!member->is_array()) return fail("任务附件载荷结构无效");
  auto list = attachments_from_json(*member);
  if (!list) return fail("任务附件载荷结构无效");
  return validate_task_attachments(std::move(*list));
}

// Gives depth arrays one inside the other: nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

class PayloadReading : public ::testing::TestWithParam<std::pair<const char*, std::string>> {};

TEST_P(PayloadReading, GivesWhatTheDescribedStepsGive) {
  const std::string& payload = GetParam().second;
  StoreFixture f;
  auto p = f.make_project();
  auto t = f.make_task(p);
  {
    auto db = f.raw();
    SQLite::Statement st(db, "UPDATE task_event SET payload_json = ?1 WHERE task_id = ?2");
    st.bind(1, payload);
    st.bind(2, t);
    st.exec();
  }
  auto connection = open_prepared_database(f.where());
  ASSERT_OK(connection);
  auto got = latest_task_attachments(*connection, t);
  auto want = read_as_described(payload);
  // The message is evaluated only when the outcomes differ. Exactly one side then holds an error,
  // and the conditional picks that side.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().text : got.error().text);
  if (!want) {
    EXPECT_EQ(got.error().text, want.error().text);
    return;
  }
  EXPECT_EQ(*got, *want);
}

// Both elements have the member order and spacing the direct reader expects, so rows built from
// them differ only in what surrounds the elements.
const std::string kA = R"({"id":"a","name":"shot","mimeType":"image/png","dataUrl":"data:image/png;base64,AAAA"})";
const std::string kB = R"({"id":"","name":" b ","mimeType":"image/webp","dataUrl":"data:image/webp;base64,"})";

// Rows named AsWritten and EmptyList stay on the direct path; others look close to it but must
// fall back to the JSON reader. MoreAfterTheEnd has the right opening and closing, yet "]}"
// remains between them, so the direct reader gives up and the parser rejects the text. MemberTwice
// falls back too, and there the last list wins. In the nesting rows the outer object adds one
// level: 63 arrays make a depth of 64, and 64 make 65.
INSTANTIATE_TEST_SUITE_P(
    Rows, PayloadReading,
    ::testing::Values(
        std::pair{"AsWritten", R"({"attachments":[)" + kA + "]}"},
        std::pair{"TwoAsWritten", R"({"attachments":[)" + kA + "," + kB + "]}"},
        std::pair{"EmptyList", std::string(R"({"attachments":[]})")},
        std::pair{"TrailingComma", R"({"attachments":[)" + kA + ",]}"},
        std::pair{"LeadingComma", R"({"attachments":[,)" + kA + "]}"},
        std::pair{"MoreAfterTheEnd", std::string(R"({"attachments":[]}]})")},
        std::pair{"WhiteSpace", R"({ "attachments" : [ )" + kA + " ] }"},
        std::pair{"WhiteSpaceAfter", R"({"attachments":[)" + kA + "]} "},
        std::pair{"MembersReordered",
                  std::string(R"({"attachments":[{"name":"n","id":"a","dataUrl":"data:image/png;base64,","mimeType":"image/png"}]})")},
        std::pair{"ExtraMember",
                  std::string(R"({"attachments":[{"id":"a","name":"n","mimeType":"image/png","dataUrl":"data:image/png;base64,","x":1}]})")},
        std::pair{"EscapedSlash",
                  std::string(R"({"attachments":[{"id":"a","name":"n","mimeType":"image\/png","dataUrl":"data:image\/png;base64,A"}]})")},
        std::pair{"EscapedQuoteInName",
                  std::string(R"({"attachments":[{"id":"a","name":"n"q","mimeType":"image/png","dataUrl":"data:image/png;base64,A"}]})")},
        std::pair{"NameNotAscii",
                  std::string(R"({"attachments":[{"id":"a","name":"截图","mimeType":"image/png","dataUrl":"data:image/png;base64,A"}]})")},
        std::pair{"RawControlCharacter",
                  std::string("{\"attachments\":[{\"id\":\"a\",\"name\":\"n\x01\",\"mimeType\":\"image/png\",\"dataUrl\":\"data:image/png;base64,A\"}]}")},
        std::pair{"InvalidUtf8",
                  std::string("{\"attachments\":[{\"id\":\"a\",\"name\":\"n\xff\",\"mimeType\":\"image/png\",\"dataUrl\":\"data:image/png;base64,A\"}]}")},
        std::pair{"ElementAsFourStrings",
                  std::string(R"({"attachments":[["a","n","image/png","data:image/png;base64,A"]]})")},
        std::pair{"MemberTwice", R"({"attachments":[],"attachments":[)" + kA + "]}"},
        std::pair{"NameEmptyAsWritten",
                  std::string(R"({"attachments":[{"id":"a","name":"","mimeType":"image/png","dataUrl":"data:image/png;base64,A"}]})")},
        std::pair{"WrongMimeAsWritten",
                  std::string(R"({"attachments":[{"id":"a","name":"n","mimeType":"image/gif","dataUrl":"data:image/gif;base64,A"}]})")},
        std::pair{"UnterminatedText", std::string(R"({"attachments":[{"id":"a]})")},
        std::pair{"NestedToTheLimit", R"({"x":)" + nested(63) + R"(,"attachments":[]})"},
        std::pair{"NestedBeyondTheLimit", R"({"x":)" + nested(64) + R"(,"attachments":[]})"}),
    [](const auto& param_info) { return std::string(param_info.param.first); });

// The budget's length, counted from the records, is the length of the aggregate's compact JSON for
// texts of every kind the serializer treats apart.
TEST(Workspace, CountedLengthIsTheWrittenLength) {
  // The list covers both ways of counting. Plain ASCII is counted as its length plus two quotes,
  // so the 300 letters give 302; the other texts go through the serializer, including 0x7F, which
  // lies just outside the range taken as plain.
  const std::vector<std::string> texts = {"",        "plain",          "引号\"与\\反斜杠", "\b\f\n\r\t\x01\x1f",
                                          "\x7f",   "名字 \u2028 😀", "/slash",         std::string(300, 'A')};
  for (const auto& text : texts) {
    WorkspaceDataResponse data;
    // The fields are filled by position, so the initialisers depend on the declared order of the
    // record. The two counts test integers of one and of thirteen digits.
    data.projects.push_back({text, text, text, text, 0, 1234567890123, text, text});
    data.tasks.push_back({text, text, text, text, {}, text, text, text, text, text, text, text});
    // This task has two attachments and the one before has none, so the array length is checked
    // both with a comma and as a bare "[]".
    data.tasks.push_back({text, text, text, text, {{text, text, text, text}, {"a", "b", "c", text}}, text, text, text,
                          text, text, text, text});
    data.sessions.push_back({text, text, text, text, text, text, text, text, text, text});
    EXPECT_EQ(detail::aggregate_json_size(data), to_json(data).dump().size()) << text;
  }
  // Three empty lists give {"projects":[],"tasks":[],"sessions":[]}, which is 40 bytes.
  EXPECT_EQ(detail::aggregate_json_size(WorkspaceDataResponse{}), to_json(WorkspaceDataResponse{}).dump().size());
}

TEST(Workspace, TextThatIsNotUtf8FailsTheSerialisation) {
  StoreFixture f;
  auto p = f.make_project();
  f.make_task(p);
  {
    auto db = f.raw();
    // The byte 0xFF never occurs in UTF-8, but SQLite stores it as text and the row reads back
    // normally. Only the strict serializer used for counting throws, and the loader reports that
    // as a serialisation failure rather than an exceeded budget.
    db.exec("UPDATE task SET title = CAST(X'FF' AS TEXT)");
  }
  EXPECT_EQ(load_workspace_data(f.where(), std::nullopt).error().text,
            "任务工作区聚合序列化失败（错误码：TASK_WORKSPACE_SERIALIZATION_FAILED）");
}

}  // namespace
}  // namespace tw::task_store
