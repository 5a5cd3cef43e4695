// The answer written straight from the desktop's reply must be the very bytes the general way
// writes (parse, rewrite, test, write) whenever it gives one, and must give one for the replies the
// desktop writes.
#include "sidecar_service/app/direct_answer.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/task_routes.hpp"

namespace tw::sidecar_service {
namespace {

// Builds desktop replies, sends each through both ways of answering with the same shape and
// rewrite, and compares what comes out. One test walks a table of named replies and pins down
// whether each way answers; the other makes random edits from a fixed seed and checks equality
// wherever the direct way answers. The builders give parsed values, which are dumped and wrapped
// in the envelope, so a row can change a member before the text is made or supply the text itself
// where a parsed value could not keep the detail.
const FieldSpec& workspace_shape() {
  static const FieldSpec shape = FieldSpec::object("body", records::workspace_data_response()).req();
  return shape;
}

// For the row whose root has `createdTaskId`: under a shape that does not declare that member,
// both bytes and test would say nothing about it, since Writer::model drops undeclared members.
const FieldSpec& created_shape() {
  static const FieldSpec shape = FieldSpec::object("body", records::task_create_response()).req();
  return shape;
}

// Nothing stands both for a body that is not a success reply and for a result that fails its
// record; the table's `answered` does not tell these apart.
std::optional<std::string> general_answer(std::string_view body, const FieldSpec& shape) {
  auto reply = read_rpc_reply(body);
  if (reply.kind != RpcReply::Kind::success) return std::nullopt;
  return write_checked_answer(std::move(reply.result), shape, &task_answer_rewrite());
}

// Must pass the same rewrite as general_answer, or the two outputs could differ for a reason that
// has nothing to do with the reader.
std::optional<std::string> direct_answer(std::string_view body, const FieldSpec& shape) {
  return write_answer_from_reply(body, shape, &task_answer_rewrite());
}

// The name and prompt hold quotes, a newline, a tab and a character of four UTF-8 bytes, so the
// dumped text takes read_text through its escapes and its UTF-8 check.
Json project(int i) {
  return Json{{"id", "project-" + std::to_string(i)},
              {"name", "项目 \"" + std::to_string(i) + "\""},
              {"workspacePath", "/home/me/ws" + std::to_string(i)},
              {"basePrompt", "先读 README\n再动手\t😀"},
              {"taskCount", i},
              {"sessionCount", 0},
              {"createdAt", "2026-08-11 09:30:00"},
              {"updatedAt", "2026-08-11T11:30:00+02:00"}};
}

// An even `i` gives a queued task with empty session and error texts, an odd one a failed task
// with both filled. The attachment count is free so that a row can go past the record's limit.
Json task(int i, int attachments) {
  Json list = Json::array();
  for (int a = 0; a < attachments; ++a) {
    list.push_back(Json{{"id", "att-" + std::to_string(a)},
                        {"name", "截图 " + std::to_string(a) + ".png"},
                        {"mimeType", "image/png"},
                        {"dataUrl", "data:image/png;base64,iVBORw0KGgo" + std::string(64, 'A')}});
  }
  // Title and prompt together hold every escape that read_text accepts: backslash, quote, \b, \f,
  // \n, \r and \t.
  return Json{{"id", "task-" + std::to_string(i)},
              {"projectId", "project-1"},
              {"title", "标题\\反斜杠"},
              {"prompt", "第一行\n第二行 \"引号\" \b\f\r 和 ü"},
              {"attachments", std::move(list)},
              {"status", i % 2 == 0 ? "queued" : "failed"},
              {"currentSessionId", i % 2 == 0 ? "" : "session-1"},
              {"externalThreadId", ""},
              {"lastError", i % 2 == 0 ? "" : "Codex 未连接"},
              {"resultJson", "{}"},
              {"createdAt", "2026-08-11 09:30:00"},
              {"updatedAt", "2026-08-12 10:00:05"}};
}

Json session() {
  return Json{{"id", "session-1"},   {"projectId", "project-1"},        {"taskId", "task-1"},
              {"provider", "codex"}, {"workspacePath", "/home/me/ws1"}, {"title", "任务"},
              {"status", "failed"},  {"externalThreadId", "thread-1"},  {"createdAt", "2026-08-11 09:30:00"},
              {"updatedAt", ""}};
}

// The aggregate as the desktop writes it: its members by name, compact.
Json workspace() {
  // The inner braces become arrays because their elements are objects, not name and value pairs;
  // one session in braces is likewise an array of one.
  return Json{{"projects", {project(1), project(2)}}, {"tasks", {task(0, 2), task(1, 0)}}, {"sessions", {session()}}};
}

// Puts the text in unchanged and unchecked, so rows can carry repeated members, odd spacing or
// broken JSON that a parsed value would lose or reject.
std::string reply_text(const std::string& result_text) { return R"({"ok":true,"result":)" + result_text + "}"; }
std::string reply_of(const Json& result) { return reply_text(result.dump()); }

// The same value with the members of every object in the given order of its record instead of by
// name (the ordered type keeps insertion order).
OrderedJson in_record_order(const Json& v) {
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(in_record_order(item));
    return out;
  }
  // The two JSON types differ in how they hold objects, so a plain value crosses from one to the
  // other through its text.
  if (!v.is_object()) return OrderedJson::parse(v.dump());
  OrderedJson out = OrderedJson::object();
  // These names come first where present, and the rest follow by name. A session becomes id,
  // projectId, taskId, title, then createdAt, externalThreadId, provider, status, updatedAt,
  // workspacePath. Writer::model collects the members before it writes any, so the answer must not
  // change.
  for (const char* key :
       {"id", "projectId", "taskId", "name", "title", "prompt", "createdTaskId", "projects", "tasks", "sessions"}) {
    if (v.contains(key)) out[key] = in_record_order(v.at(key));
  }
  for (const auto& [key, value] : v.items()) {
    // Skips the members already placed above, which would otherwise be converted a second time.
    if (!out.contains(key)) out[key] = in_record_order(value);
  }
  return out;
}

TEST(DirectAnswer, WritesWhatTheGeneralWayWritesOrLeavesTheReplyToIt) {
  // Three outcomes are expected: both ways answer, the general way alone answers, or neither does.
  // A direct answer without a general one would break the contract.
  struct Row {
    const char* name;
    std::string body;
    bool direct;    // written straight from the reply
    bool answered;  // the general way answers at all
    const FieldSpec* shape = &workspace_shape();
  };
  const Json base = workspace();
  // Changes a copy, so that rows stay independent of each other and of their order.
  auto edited = [&](auto change) {
    Json w = base;
    change(w);
    return reply_of(w);
  };
  Json created = base;
  created["createdTaskId"] = "task-9";
  const std::vector<Row> rows = {
      {"the desktop's own form", reply_of(base), true, true},
      {"the created task's form", reply_of(created), true, true, &created_shape()},
      {"members in the record's order", reply_text(in_record_order(base).dump()), true, true},
      {"white space inside the result", reply_text(base.dump(2)), true, true},
      {"members the records do not declare, at every level", edited([](Json& w) {
         // Undeclared values go through check_value, which accepts fractions and null, and then
         // leave no trace in the answer.
         w["extra"] = Json{{"deep", {1, 2.5, nullptr, true, "x"}}};
         w["projects"][0]["color"] = "red";
         w["tasks"][0]["attachments"][0]["size"] = 12;
       }),
       true, true},
      {"the members a record fills in when absent", edited([](Json& w) {
         // The direct way must write the record's fallback at the field's own place, as the
         // general way does.
         w["projects"][0].erase("basePrompt");
         w["tasks"][1].erase("attachments");
       }),
       true, true},
      {"an empty workspace",
       reply_of(Json{{"projects", Json::array()}, {"tasks", Json::array()}, {"sessions", Json::array()}}), true, true},
      {"a time with an offset and one that is no time", edited([](Json& w) {
         w["sessions"][0]["createdAt"] = "2026-01-01T00:30:00+01:00";
         // A text that is no time must still be answered, not refused.
         w["sessions"][0]["updatedAt"] = "yesterday";
       }),
       true, true},
      {"a status outside the list", edited([](Json& w) { w["tasks"][0]["status"] = "paused"; }), false, false},
      {"a negative count", edited([](Json& w) { w["projects"][0]["taskCount"] = -1; }), false, false},
      {"a count as text", edited([](Json& w) { w["projects"][0]["taskCount"] = "3"; }), false, false},
      {"a required member missing", edited([](Json& w) { w["sessions"][0].erase("provider"); }), false, false},
      {"five attachments", edited([](Json& w) { w["tasks"][0] = task(0, 5); }), false, false},
      {"201 projects", edited([](Json& w) {
         // These follow the two projects of the base, so the reply holds 203; Writer::array stops
         // at the first item past the limit.
         for (int i = 0; i < 201; ++i) w["projects"].push_back(project(i));
       }),
       false, false},
      {"a project that is no object", edited([](Json& w) { w["projects"].push_back(7); }), false, false},
      {"an escaped slash, written back without its escape",
       reply_text(R"({"projects":[],"sessions":[],"tasks":[{"attachments":[],"createdAt":"","currentSessionId":"",)"
                  R"("externalThreadId":"","id":"a\/b","lastError":"","projectId":"p","prompt":"p","resultJson":"{}",)"
                  R"("status":"created","title":"t","updatedAt":""}]})"),
       false, true},
      {"a \\u escape, written back as its character",
       reply_text(
           R"({"projects":[],"sessions":[],"tasks":[{"attachments":[],"createdAt":"","currentSessionId":"",)"
           R"("externalThreadId":"","id":"\u00e9","lastError":"","projectId":"p","prompt":"p","resultJson":"{}",)"
           R"("status":"created","title":"t","updatedAt":""}]})"),
       false, true},
      {"a member named twice, of which the last counts",
       reply_text(R"({"projects":[],"sessions":[],"sessions":[],"tasks":[]})"), false, true},
      {"a count written 3.0",
       reply_text(R"({"projects":[{"basePrompt":"","createdAt":"","id":"p","name":"n",)"
                  R"("sessionCount":0,"taskCount":3.0,"updatedAt":"","workspacePath":"/w"}],)"
                  R"("sessions":[],"tasks":[]})"),
       false, false},
      {"text that is no UTF-8",
       reply_text(std::string(R"({"projects":[],"sessions":[],"tasks":[],"x":")") + "\xC3\x28" + "\"}"), false, false},
      {"a control character in a text",
       reply_text(std::string(R"({"projects":[],"sessions":[],"tasks":[],"x":"a)") + "\x01" + "\"}"), false, false},
      {"a number JSON does not allow", reply_text(R"({"projects":[],"sessions":[],"tasks":[],"x":012})"), false, false},
      {"a business error", R"({"error":{"code":"TASK_NOT_FOUND","message":"任务不存在"},"ok":false})", false, false},
      {"an envelope with a third member", R"({"ok":true,"result":{"projects":[],"sessions":[],"tasks":[]},"x":1})",
       false, false},
      {"an envelope cut short", R"({"ok":true,"result":{"projects":[],"sessions":[],"tasks":[]})", false, false},
      {"an envelope with white space", R"({"ok": true, "result": {"projects":[],"sessions":[],"tasks":[]}})", false,
       true},
      {"values nested beyond the direct reader",
       reply_text(R"({"projects":[],"sessions":[],"tasks":[],"x":)" + std::string(40, '[') + std::string(40, ']') +
                  "}"),
       false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto general = general_answer(row.body, *row.shape);
    const auto direct = direct_answer(row.body, *row.shape);
    EXPECT_EQ(general.has_value(), row.answered);
    EXPECT_EQ(direct.has_value(), row.direct);
    if (direct) {
      // Stops the test here, since the next line would read an empty optional.
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(*direct, *general);
    }
  }
}

// Replies edited at random, a few bytes at a time, from the desktop's own form: whenever the direct
// reader gives an answer, it is the general way's, byte for byte.
TEST(DirectAnswer, EditedRepliesNeverGetAnotherAnswer) {
  // Brackets, quotes and commas break the structure, digits and signs alter numbers, and letters
  // form escapes and literals. 0x7F is the highest byte of a plain run, and the bytes above it,
  // put in singly, can break UTF-8 sequences.
  const std::string alphabet = "\"\\{}[],: 0-.e1nutfab/\x7F\xC3\xA9\x80\n";
  // The last seed is only 61 bytes, 21 of them envelope, so about a third of its first edits land
  // there instead of in the result.
  const std::vector<std::string> seeds = {reply_of(workspace()), reply_text(in_record_order(workspace()).dump()),
                                          reply_text(R"({"projects":[],"sessions":[],"tasks":[]})")};
  // The standard fixes this generator's sequence, so a failing case comes back on the next run.
  std::mt19937 random(20261217);
  int direct_answers = 0;
  int cases = 0;
  for (const auto& seed : seeds) {
    for (int n = 0; n < 4000; ++n) {
      std::string body = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      // An emptied body ends the edits, as the remainder by its size below would divide by zero.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const std::size_t at = random() % body.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
          case 0:
            body[at] = c;
            break;
          case 1:
            body.insert(at, 1, c);
            break;
          case 2:
            // A count that runs past the end is cut to what is left, so an edit near the end
            // shortens the body by less.
            body.erase(at, 1 + random() % 3);
            break;
          default:
            // Repeats up to 23 bytes in place, enough to name a short member twice; a count of
            // zero changes nothing.
            body.insert(at, body.substr(at, random() % 24));
            break;
        }
      }
      ++cases;
      const auto direct = direct_answer(body, workspace_shape());
      // Declining is a valid result for any edited reply, so it is counted but not compared.
      if (!direct) continue;
      ++direct_answers;
      const auto general = general_answer(body, workspace_shape());
      // Prints the edited body, which is needed to replay the case by hand.
      ASSERT_TRUE(general.has_value()) << body;
      ASSERT_EQ(*direct, *general) << body;
    }
  }
  // The edits keep many replies valid (a changed letter in a text, a longer name): the direct way
  // is tried on them, not only refused.
  EXPECT_GT(direct_answers, cases / 20);
}

}  // namespace
}  // namespace tw::sidecar_service
