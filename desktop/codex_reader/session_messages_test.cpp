// Records to messages, content cleaning, tool-call titles and the status fold.

#include <gtest/gtest.h>

#include "desktop/codex_reader/detail/session_messages.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex {
namespace {

Json rec(std::string_view type, Json payload) { return Json{{"type", std::string(type)}, {"payload", std::move(payload)}}; }

// What one record should turn into. The role is not listed, as the test derives it from the kind.
struct MessageRow {
  const char* name;
  Json record;
  const char* kind;  // "" for no message
  const char* title;
  const char* content;
  const char* status;
};

TEST(SessionMessages, EveryRecordKindGivesItsMessage) {
  const std::vector<MessageRow> rows = {
      {"user", rec("event_msg", {{"type", "user_message"}, {"message", "hi"}}), "user", "", "hi", ""},
      {"final", rec("event_msg", {{"type", "agent_message"}, {"message", "a"}, {"phase", "final"}}), "finalAnswer", "", "a", ""},
      {"commentary", rec("event_msg", {{"type", "agent_message"}, {"message", "a"}, {"phase", "commentary"}}), "commentary", "", "a", ""},
      {"reasoning", rec("event_msg", {{"type", "agent_reasoning"}, {"text", "t"}}), "reasoning", "思考", "t", ""},
      {"started", rec("event_msg", {{"type", "task_started"}}), "status", "开始处理", "已开始处理当前请求。", "running"},
      {"complete blank", rec("event_msg", {{"type", "task_complete"}, {"last_agent_message", "  "}}), "status", "完成", "当前请求已完成。", "completed"},
      {"complete", rec("event_msg", {{"type", "task_complete"}, {"last_agent_message", "ok"}}), "finalAnswer", "完成", "ok", "completed"},
      {"aborted", rec("event_msg", {{"type", "turn_aborted"}}), "status", "已中断", "请求已中断。", "failed"},
      {"aborted empty", rec("event_msg", {{"type", "turn_aborted"}, {"reason", ""}}), "status", "已中断", "", "failed"},
      {"patch", rec("event_msg", {{"type", "patch_apply_end"}, {"stdout", ""}, {"stderr", ""}, {"success", false}}), "toolResult", "已编辑", "文件编辑已完成。", "failed"},
      {"mcp server", rec("event_msg", {{"type", "mcp_tool_call_end"}, {"invocation", {{"server", "docs"}, {"tool", ""}}}}), "toolResult", "docs", "", "completed"},
      {"mcp none", rec("event_msg", {{"type", "mcp_tool_call_end"}, {"result", {{"a", 1}}}}), "toolResult", "mcp_tool", "{\n  \"a\": 1\n}", "completed"},
      {"summary", rec("response_item", {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", " a "}}, {{"type", "x"}, {"text", "b"}}, {{"type", "summary_text"}, {"text", "c"}}}}}), "reasoning", "思考", "a\nc", ""},
      {"summary blank", rec("response_item", {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", " "}}}}}), "", "", "", ""},
      {"call", rec("response_item", {{"type", "function_call"}, {"arguments", "x"}, {"status", "done"}}), "toolCall", "function call", "x", "done"},
      {"search", rec("response_item", {{"type", "tool_search_call"}}), "toolCall", "查找可用工具", "", ""},
      {"edited", rec("response_item", {{"type", "function_call_output"}, {"output", "Success. Updated the following files:\nM a"}}), "toolResult", "已编辑", "Success. Updated the following files:\nM a", ""},
      {"command", rec("response_item", {{"type", "custom_tool_call_output"}, {"output", "Exit code: 1\nWall time: 2s"}}), "toolResult", "命令结果", "Exit code: 1\nWall time: 2s", ""},
      {"browser", rec("response_item", {{"type", "function_call_output"}, {"output", "Browser ready\nExit code: 0"}}), "toolResult", "浏览器已连接", "Browser ready\nExit code: 0", ""},
      {"empty object", Json::object(), "", "", "", ""},
      {"other type", rec("compacted", {{"type", "user_message"}}), "", "", "", ""},
      {"no payload type", rec("event_msg", Json::object()), "", "", "", ""},
  };
  for (const auto& row : rows) {
    // The time stamp is handed in separately and not read from the record, so "ts" has to come
    // back unchanged in each message.
    auto m = extract_codex_event_message(row.record, "ts");
    if (std::string_view(row.kind).empty()) {
      EXPECT_FALSE(m.has_value()) << row.name;
      // With no message expected, the fields below have nothing to be compared with.
      continue;
    }
    // Has to stop the test here, since the next lines read through the optional.
    ASSERT_TRUE(m.has_value()) << row.name;
    EXPECT_EQ(m->kind, row.kind) << row.name;
    EXPECT_EQ(m->title, row.title) << row.name;
    EXPECT_EQ(m->content, row.content) << row.name;
    EXPECT_EQ(m->status, row.status) << row.name;
    EXPECT_EQ(m->created_at, "ts") << row.name;
    // Only the kind "user" comes from the user. Tool calls, results and status messages all carry
    // the assistant role.
    EXPECT_EQ(m->role, std::string(row.kind) == "user" ? "user" : "assistant") << row.name;
  }
}

// Covers both ways of cleaning: whole JSON values, down to a bare null or number, and plain text
// taken line by line.
TEST(SessionMessages, ContentIsCleanedAndBounded) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"curl\n  Authorization: Bearer abc.def", "curl\n  Authorization: [已脱敏]"},
      {"SET-COOKIE: sid=1\r\nok", "SET-COOKIE: [已脱敏]\nok"},
      {"null", ""},
      {"\"quoted\"", "quoted"},
      {"42", "42"},
      {R"({"api_key":"k","n":1})", "{\n  \"api_key\": \"[已脱敏]\",\n  \"n\": 1\n}"},
      {"token = abc\nplain", "token = [已脱敏]\nplain"},
      {std::string(40, 'a') + " x", "[已脱敏] x"},
  };
  // Goes through the message builder and not the cleaner alone, so the rows also show that short
  // content passes the length limit unchanged.
  for (const auto& [in, out] : rows) EXPECT_EQ(build_codex_thread_message("user", "user", "", in, "", "").content, out) << in;
  // The letter z is no hex digit, so the long run is not taken for a token as the 40 letters a
  // are, and only the cut is tested. Both limits add "..." on top of the characters kept, so a cut
  // title is 123 characters long.
  const auto long_one = build_codex_thread_message("user", "user", std::string(130, 't'), std::string(7000, 'z') + " y", "", "");
  EXPECT_EQ(long_one.content, std::string(6000, 'z') + "...");
  EXPECT_EQ(long_one.title, std::string(120, 't') + "...");
  // No order has been set on this message, and the JSON has to leave the key out.
  EXPECT_EQ(dump_json(to_json(long_one)).find("messageOrder"), std::string::npos);
}

// `depth` nested arrays as clients see them in a message: JSON indented two spaces a level, cut to
// 6,000 characters. Written out by hand, as far as the cut needs, so that any depth can be asked for.
std::string shown_nested_arrays(std::size_t depth) {
  // Depth 2 gives "[", then "  []", then "]" on three lines. Depth has to be at least 1, as depth
  // - 1 would wrap around for 0.
  std::string text;
  // Stops soon after 6,000 characters, which matters at depth 100000, where the indentation alone
  // would run to billions of characters. Up to level k the text takes k * k + 3 * k + 1
  // characters, so k = 76 gives 6005 and ends the loop. From there on, any greater depth shows the
  // same text.
  for (std::size_t k = 0; k < depth && text.size() <= 6000; ++k) {
    if (k > 0) text += "\n";
    text += std::string(2 * k, ' ') + (k + 1 == depth ? "[]" : "[");
  }
  // The innermost level is already closed by "[]", so closing starts one level further out. The
  // test comes before the decrement, so the unsigned k still reaches 0 and the loop ends there.
  for (std::size_t k = depth - 1; k-- > 0 && text.size() <= 6000;) text += "\n" + std::string(2 * k, ' ') + "]";
  // Depth 40 comes to 3,200 characters and is shown whole. Depth 70 would come to 9,800 and is cut
  // among its closing brackets.
  return text.size() > 6000 ? text.substr(0, 6000) + "..." : text;
}

// Every line that is one JSON value is a record, however deep it nests, and it shows what the whole
// record holds; a line that is not valid JSON anywhere, however deep, is none.
TEST(SessionRecords, DeepRecordsAreRecords) {
  // The inner text sits at the very bottom: nested(3, "1,") is "[[[1,]]]". The parser meets the
  // stray comma only after going down all the levels.
  const auto nested = [](std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // Puts the value into a complete record of a type whose message prints its result, so the
  // nesting shows up in the content.
  const auto mcp_result = [](const std::string& result) {
    return R"({"timestamp":"ts","type":"event_msg","payload":{"type":"mcp_tool_call_end","invocation":{"server":"s","tool":"t"},"result":)" +
           result + "}}";
  };
  // record says whether the line parses and kind whether a message comes of it. A valid record of
  // an unlisted type is the case where the two differ.
  struct Row {
    std::string name, line;
    bool record;
    const char* kind;  // "" for no message
    std::string content;
  };
  const std::vector<Row> rows = {
      {"40 levels", mcp_result(nested(40)), true, "toolResult", shown_nested_arrays(40)},
      {"70 levels", mcp_result(nested(70)), true, "toolResult", shown_nested_arrays(70)},
      {"200 levels", mcp_result(nested(200)), true, "toolResult", shown_nested_arrays(200)},
      {"100000 levels", mcp_result(nested(100000)), true, "toolResult", shown_nested_arrays(100000)},
      {"deep beside the message",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"deep","x":)" + nested(100000) + "}}", true,
       "user", "deep"},
      {"deep record of no message",
       R"({"type":"event_msg","payload":{"type":"token_count","x":)" + nested(100000) + "}}", true, "", ""},
      {"fault at the bottom", mcp_result(nested(100000, "1,")), false, "", ""},
      {"unbalanced", mcp_result(nested(100000) + "]"), false, "", ""},
  };
  for (const auto& row : rows) {
    auto record = parse_codex_session_record(row.line);
    // The parse result is checked for broken lines too. They have to fail cleanly even after
    // 100000 open brackets.
    ASSERT_EQ(record.has_value(), row.record) << row.name;
    if (!record) continue;
    const auto message = extract_codex_event_message(*record, "ts");
    ASSERT_EQ(message.has_value(), *row.kind != '\0') << row.name;
    if (!message) continue;
    EXPECT_EQ(message->kind, row.kind) << row.name;
    // Compares the complete text, so a deep value that was shortened or replaced before the 6,000
    // character cut would be noticed.
    EXPECT_EQ(message->content, row.content) << row.name;
  }
}

TEST(ToolCallTitles, NamesCommandsAndScripts) {
  // Fixes the fallback name, which is what the first case shows: no name in the payload gives
  // "function call".
  const auto call = [](Json payload) { return build_codex_tool_call_title(payload, "function_call"); };
  EXPECT_EQ(call(Json::object()), "function call");
  // Only the part after the last separator is kept, and its underscores turn into spaces.
  EXPECT_EQ(call({{"name", "ns.read_file_tool"}}), "read file tool");
  EXPECT_EQ(call({{"name", "mcp:server:do_it"}}), "do it");
  EXPECT_EQ(call({{"name", "___"}}), "工具调用");
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":"git status --short"})"}}), "读取项目上下文");
  // A blank command gets the bare label, without the colon that a shown command has after it.
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":"  "})"}}), "运行命令");
  // These arguments are not JSON, so they are taken as the command itself.
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", "make all"}}), "运行命令：make all");
  // The bare word lacks the space that the list of reading commands asks for, so it is shown as an
  // ordinary command.
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":"rg"})"}}), "运行命令：rg");
  // 50 characters are cut to 48 plus "...". The label in front is not counted.
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":")" + std::string(50, 'z') + R"("})"}}),
            "运行命令：" + std::string(48, 'z') + "...");
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":"cargo check -p x"})"}}), "运行 Rust 检查");
  // Secrets in a command never reach the title.
  EXPECT_EQ(call({{"name", "exec_command"}, {"arguments", R"({"cmd":"OPENAI_API_KEY=sk-123 npm test"})"}}),
            "运行命令：OPENAI_API_KEY=[已脱敏]");
  // A blank title falls back to the code, where "screenshot" decides.
  EXPECT_EQ(call({{"name", "mcp__node_repl__js"}, {"arguments", R"j({"title":" ","code":"page.screenshot()"})j"}}), "保存页面截图");
  // Arguments that are not JSON give neither title nor code, which leaves the default label.
  EXPECT_EQ(call({{"name", "mcp__node_repl__js"}, {"arguments", "not json"}}), "运行本地脚本");
  // The payload's own name wins over the fallback, and for this name the input is not looked into.
  EXPECT_EQ(build_codex_tool_call_title({{"name", "apply_patch"}, {"input", "*** Begin"}}, "custom_tool_call"), "编辑文件");
}

TEST(StatusFold, LastRecordThatSetsAValueWins) {
  // Starts from "unknown", as a caller without any records would, and carries one string through
  // all of them in order.
  const auto fold = [](std::vector<Json> records) {
    std::string status = "unknown";
    for (const auto& r : records) update_codex_session_status_from_event(r, status);
    return status;
  };
  // Start and tool call both give running, and only the final answer closes the turn.
  EXPECT_EQ(fold({rec("event_msg", {{"type", "task_started"}}), rec("response_item", {{"type", "function_call"}}),
                  rec("event_msg", {{"type", "agent_message"}, {"phase", "final_answer"}})}),
            "completed");
  EXPECT_EQ(fold({rec("event_msg", {{"type", "task_complete"}}), rec("event_msg", {{"type", "turn_aborted"}})}), "failed");
  // A user's message item says nothing about the status, so the earlier completed stays.
  EXPECT_EQ(fold({rec("event_msg", {{"type", "task_complete"}}), rec("response_item", {{"type", "message"}, {"role", "user"}})}),
            "completed");
  // For a payload type that is not listed, its own status word is read and normalised:
  // "in_progress" becomes "running".
  EXPECT_EQ(fold({rec("response_item", {{"type", "x"}, {"status", "in_progress"}})}), "running");
  EXPECT_EQ(fold({rec("response_item", {{"type", "message"}, {"role", "assistant"}})}), "completed");
  // Case matters, so a capitalised word is not recognised. In the fold such a word would leave the
  // status as it was.
  EXPECT_EQ(normalize_codex_thread_status("Completed"), "unknown");
  EXPECT_EQ(normalize_codex_thread_status("cancelled"), "failed");
}

}  // namespace
}  // namespace tw::codex
