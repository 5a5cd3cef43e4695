// The request reader, the parameter records, the business error rule and the method table, without
// sockets.

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/private_rpc/detail/rpc_methods.hpp"
#include "desktop/private_rpc/detail/rpc_protocol.hpp"

namespace tw::private_rpc {
namespace {

using Pair = std::pair<std::string, std::string>;
// The pair expected wherever parameters have the wrong shape, whatever the method.
const Pair kInvalidParams{"RPC_INVALID_PARAMS", "私有 RPC 方法参数无效"};

// Builds a request nested exactly `levels` deep: nested(3) gives params [[]], two arrays inside
// the request object. It needs at least 2, because with 1 the params key would have no value and
// the text would not be JSON.
std::string nested(std::size_t levels) {
  // The request object is the first level; `params` holds the rest.
  std::string inner;
  for (std::size_t i = 1; i < levels; ++i) inner += "[";
  for (std::size_t i = 1; i < levels; ++i) inner += "]";
  return R"({"secret":"s","method":"m","requestId":"r","params":)" + inner + "}";
}

// Each row is a whole body with the verdict expected for it. The object form, the array form and
// the JSON syntax itself share one table because decode_request answers all three with the same
// nullopt.
TEST(RequestReader, AcceptsOnlyTheFourKeysInEitherForm) {
  struct Row {
    std::string body;
    bool ok;
  };
  // Repeated keys are judged by place: two "a" inside params pass, while a second "params" or
  // "secret" at the root fails. Arrays must have three or four elements. Blanks around the
  // document are fine, other text after it is not, and the byte 0xff is refused as invalid UTF-8.
  // The last two rows sit on either side of the depth limit.
  const std::vector<Row> rows = {
      {R"({"secret":"s","method":"m","requestId":"r","params":{"a":1}})", true},
      {R"({"secret":"s","method":"m","requestId":"r"})", true},
      {" \t\r\n" R"({"secret":"s","method":"m","requestId":"r"})" " \t\r\n", true},
      {R"(["s","m","r",{"a":1}])", true},
      {R"(["s","m","r"])", true},
      {R"({"secret":"s","method":"m","requestId":"r","params":{"a":1,"a":2}})", true},
      {R"(["s","m"])", false},
      {R"(["s","m","r",{},1])", false},
      {R"({"secret":"s","method":"m","requestId":"r","extra":1})", false},
      {R"({"secret":"s","method":"m","requestId":"r","params":1,"params":2})", false},
      {R"({"secret":"s","secret":"s","method":"m","requestId":"r"})", false},
      {R"({"secret":null,"method":"m","requestId":"r"})", false},
      {R"({"secret":"s","method":1,"requestId":"r"})", false},
      {R"({"method":"m","requestId":"r"})", false},
      {R"({"secret":"s","method":"m","requestId":"r"} x)", false},
      {R"({"secret":"s","method":"m","requestId":"r"}{})", false},
      {"\"s\"", false},
      {"", false},
      {"{\"secret\":\"\xff\",\"method\":\"m\",\"requestId\":\"r\"}", false},
      {nested(127), true},
      {nested(128), false},
  };
  // Long bodies, such as the nested ones, are cut to 120 bytes in the failure text.
  for (const auto& row : rows) {
    EXPECT_EQ(decode_request(row.body).has_value(), row.ok) << row.body.substr(0, 120);
  }
  // Checks that the positions land in the right members. Leaving params out gives null and not an
  // empty object, a difference the method table below acts on.
  auto r = decode_request(R"(["s","m","r"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret, "s");
  EXPECT_EQ(r->method, "m");
  EXPECT_EQ(r->request_id, "r");
  EXPECT_TRUE(r->params.is_null());
  auto last = decode_request(R"({"secret":"s","method":"m","requestId":"r","params":{"a":1,"a":2}})");
  ASSERT_TRUE(last);
  // Of the two "a" entries, the later one must survive.
  EXPECT_EQ(last->params, Json({{"a", 2}}));
}

// The limit is inclusive: 128 bytes pass, 129 fail. The accented letter is two bytes in UTF-8,
// both outside the allowed set.
TEST(RequestReader, RequestIds) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {std::string(128, 'a'), true}, {"A-z_0.9", true}, {std::string(129, 'a'), false},
      {"", false},                   {"a:b", false},    {"a b", false},
      {"é", false},
  };
  for (const auto& [id, ok] : rows) EXPECT_EQ(is_valid_request_id(id), ok) << id;
}

// Pits every kind of table entry against absence, null and wrong types, in both forms, and then
// looks at the decoded values of a few records.
TEST(ParamRecords, DecodeByTheirTables) {
  // The first argument is there for its type alone. Each result is reduced to a bool while the
  // table is being built, which lets rows for different records share one vector.
  auto decode = [](auto tag, const Json& params) {
    using R = decltype(tag);
    return decode_params<R>(params).has_value();
  };
  struct Row {
    std::string name;
    bool ok;
    bool got;
  };
  // Carries one key more than an attachment has. Attachments tolerate that, unlike the records
  // around them, where an unknown key is refused.
  const Json attachment = {{"id", "a"}, {"name", "n"}, {"mimeType", "image/png"}, {"dataUrl", "d"}, {"extra", 1}};
  // Rows come in pairs that differ in one respect. A null is fine for projectId but not for
  // basePrompt or attachments. UINT64_MAX fits the unsigned limit but not the signed offset, and
  // -5 is the reverse case. The array rows show that a trailing defaulted element may be missing,
  // a required one may not, and an extra one spoils the record.
  const std::vector<Row> rows = {
      {"project id null", true, decode(ProjectIdParams{}, {{"projectId", nullptr}})},
      {"project id absent", true, decode(ProjectIdParams{}, Json::object())},
      {"project id number", false, decode(ProjectIdParams{}, {{"projectId", 1}})},
      {"params null", false, decode(ProjectIdParams{}, nullptr)},
      {"params text", false, decode(TaskIdParams{}, "t")},
      {"task id", true, decode(TaskIdParams{}, {{"taskId", "t"}})},
      {"task id and more", false, decode(TaskIdParams{}, {{"taskId", "t"}, {"x", 1}})},
      {"task id missing", false, decode(TaskIdParams{}, Json::object())},
      {"base prompt default", true, decode(CreateProjectParams{}, {{"name", "n"}, {"workspacePath", "/"}})},
      {"base prompt null", false, decode(CreateProjectParams{}, {{"name", "n"}, {"workspacePath", "/"}, {"basePrompt", nullptr}})},
      {"attachments default", true, decode(CreateTaskParams{}, {{"projectId", "p"}, {"title", "t"}, {"prompt", "p"}})},
      {"attachments null", false,
       decode(CreateTaskParams{}, {{"projectId", "p"}, {"title", "t"}, {"prompt", "p"}, {"attachments", nullptr}})},
      {"attachment with extra key", true,
       decode(UpdateTaskParams{}, {{"id", "i"}, {"title", "t"}, {"prompt", "p"}, {"attachments", {attachment}}})},
      {"attachment without data", false,
       decode(UpdateTaskParams{}, {{"id", "i"}, {"title", "t"}, {"prompt", "p"}, {"attachments", {{{"id", "a"}}}}})},
      {"negative limit", false, decode(ThreadIdParams{}, {{"threadId", "t"}, {"limit", -1}})},
      {"fractional limit", false, decode(ThreadIdParams{}, {{"threadId", "t"}, {"limit", 20.0}})},
      {"limit as text", false, decode(ThreadIdParams{}, {{"threadId", "t"}, {"limit", "20"}})},
      {"limit u64 max", true, decode(ThreadIdParams{}, {{"threadId", "t"}, {"limit", UINT64_MAX}})},
      {"order null", true, decode(ThreadIdParams{}, {{"threadId", "t"}, {"beforeMessageOrder", nullptr}})},
      {"negative offset", true,
       decode(ListCodexThreadsParams{}, {{"workspaceCwd", "w"}, {"limit", 1}, {"offset", -5}, {"keyword", ""}})},
      {"offset over i64", false,
       decode(ListCodexThreadsParams{}, {{"workspaceCwd", "w"}, {"limit", 1}, {"offset", UINT64_MAX}, {"keyword", ""}})},
      {"keyword missing", false, decode(ListCodexThreadsParams{}, {{"workspaceCwd", "w"}, {"limit", 1}, {"offset", 0}})},
      {"array with trailing default", true, decode(CreateProjectParams{}, Json::array({"n", "/"}))},
      {"array missing required", false, decode(CreateProjectParams{}, Json::array({"n"}))},
      {"array with extra element", false, decode(TaskIdParams{}, Json::array({"t", "x"}))},
      {"approval without expiry", true, decode(AccessTokenApprovalParams{}, {{"requestId", "r"}, {"name", "n"}})},
      {"approval with origin", true,
       decode(AccessTokenApprovalParams{}, {{"requestId", "r"}, {"name", "n"}, {"origin", "https://a.example"}})},
      {"approval origin number", false,
       decode(AccessTokenApprovalParams{}, {{"requestId", "r"}, {"name", "n"}, {"origin", 1}})},
      {"approval expiry number", false,
       decode(AccessTokenApprovalParams{}, {{"requestId", "r"}, {"name", "n"}, {"expiresAt", 5}})},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.ok) << row.name;

  // A bool cannot show what an omitted key left behind, so the default is read from the record
  // itself.
  auto project = decode_params<CreateProjectParams>(Json::array({"n", "/w"}));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->base_prompt, "");
  auto update = decode_params<UpdateTaskParams>({{"id", "i"}, {"title", "t"}, {"prompt", "p"}, {"attachments", {attachment}}});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->task_id, "i");
  // Four values in member order; the extra key has left no trace.
  EXPECT_EQ(update->attachments, (std::vector<task_store::TaskAttachmentRecord>{{"a", "n", "image/png", "d"}}));
  auto wrong = decode_params<TaskIdParams>(Json::object());
  EXPECT_EQ(Pair(wrong.error().code, wrong.error().message), kInvalidParams);
}

// The rule must look at the failure's code member and never search its text. Each text here
// mentions a code, yet the failure carries none.
TEST(BusinessErrors, ACodeWrittenInATextIsNotTheFailuresCode) {
  // Words relayed from elsewhere can hold what looks like a code; the answer keeps the method's.
  const std::vector<std::string> texts = {
      "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）",
      "x 错误码：" + std::string(128, 'A'),
      "错误码：A1_B，错误码：C",
  };
  for (const auto& text : texts) {
    // TASK_QUEUE_FAILED is not a my-app code, so the text is replaced by the fixed message as
    // well.
    auto out = serialize_business_result(CoreOutcome(core_failed(CoreFailure(fail(text).error()))), "TASK_QUEUE_FAILED",
                                         "任务入队失败。");
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(Pair(out.error().code, out.error().message), Pair("TASK_QUEUE_FAILED", "任务入队失败。")) << text;
  }
}

// Walks through the rules from strongest to weakest: own code, refused thread id, my-app text,
// fixed message.
TEST(BusinessErrors, RuleOrder) {
  // Builds a failed outcome from an error and the refused-id flag, the two inputs the rules look
  // at besides the method's code.
  auto failure = [](Error e, bool refused = false) {
    CoreFailure f(std::move(e));
    f.thread_id_refused = refused;
    return CoreOutcome(core_failed(std::move(f)));
  };
  struct Row {
    std::string name;
    CoreOutcome outcome;
    std::string method_code;
    std::string fixed;
    Pair expected;
  };
  const std::string long_text(600, 'x');
  // The first row satisfies two rules at once, a code of its own and a refused id, so it proves
  // their order. The third sets the flag for a task method, where it must have no effect. The
  // blank my-app text contains U+3000, the ideographic space, so trimming has to know more than
  // ASCII blanks.
  const std::vector<Row> rows = {
      {"own code wins",
       failure(coded_error("TASK_TITLE_REQUIRED", "任务标题不能为空"), true),
       "CODEX_UNAVAILABLE",
       "f",
       {"TASK_TITLE_REQUIRED", "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）"}},
      {"refused thread id",
       failure(plain_error("会话 ID 不能为空"), true),
       "CODEX_UNAVAILABLE",
       "f",
       {"INVALID_THREAD_ID", "会话 ID 无效。"}},
      {"thread rule only for Codex reading",
       failure(plain_error("x"), true),
       "TASK_CREATE_FAILED",
       "创建任务失败。",
       {"TASK_CREATE_FAILED", "创建任务失败。"}},
      {"lower-case code",
       failure(plain_error("x（错误码：lower）")),
       "CODEX_CONNECTION_CHECK_FAILED",
       "读取 Codex Desktop 连接状态失败。",
       {"CODEX_CONNECTION_CHECK_FAILED", "读取 Codex Desktop 连接状态失败。"}},
      {"my app text trimmed",
       failure(plain_error("  端口已被占用\n")),
       "MY_APP_CREATE_FAILED",
       "创建我的应用失败。",
       {"MY_APP_CREATE_FAILED", "端口已被占用"}},
      {"my app text cut",
       failure(plain_error(long_text)),
       "MY_APP_UPDATE_FAILED",
       "f",
       {"MY_APP_UPDATE_FAILED", long_text.substr(0, 500)}},
      {"my app blank text",
       failure(plain_error(" \u3000 ")),
       "MY_APP_DELETE_FAILED",
       "删除我的应用失败。",
       {"MY_APP_DELETE_FAILED", "删除我的应用失败。"}},
      {"otherwise the fixed message",
       failure(plain_error("数据库内部细节")),
       "TASK_QUEUE_FAILED",
       "任务入队失败。",
       {"TASK_QUEUE_FAILED", "任务入队失败。"}},
  };
  for (const auto& row : rows) {
    // The outcome is taken by value, so the constant row is copied and its name can still be
    // printed afterwards.
    auto out = serialize_business_result(row.outcome, row.method_code, row.fixed);
    ASSERT_FALSE(out) << row.name;
    EXPECT_EQ(Pair(out.error().code, out.error().message), row.expected) << row.name;
  }
  // Characters, not bytes: 600 Chinese characters keep 500 of them.
  std::string chinese;
  // Each of these characters takes three bytes, so the 500 that are kept make 1500 bytes. A cut by
  // bytes would keep 166 whole characters and split the next one.
  for (int i = 0; i < 600; ++i) chinese += "字";
  auto cut = serialize_business_result(failure(plain_error(chinese)), "MY_APP_OPEN_FAILED", "f");
  EXPECT_EQ(cut.error().message.size(), 500u * 3);
  // A success passes through untouched; neither the code nor the fixed message is used.
  EXPECT_EQ(std::get<Json>(*serialize_business_result(Json("ok"), "X", "f")), Json("ok"));
}

// Objects of the ordinary type are written with sorted keys, so "error" comes before "ok" whatever
// the order of insertion.
TEST(Envelopes, KeysAndValues) {
  EXPECT_EQ(error_value("RPC_BUSY", "忙").dump(), R"({"error":{"code":"RPC_BUSY","message":"忙"},"ok":false})");
  EXPECT_EQ(success_value(Json({{"b", 1}, {"a", 2}})).dump(), R"({"ok":true,"result":{"a":2,"b":1}})");
  // Written as z, a, m and expected back as a, m, z, with the inner object sorted too, while the
  // array keeps its order and its three different types.
  OrderedJson ordered = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"m", {1, "x", 2.5}}};
  EXPECT_EQ(to_generic(ordered).dump(), R"({"a":{"b":null,"y":true},"m":[1,"x",2.5],"z":1})");
}

// ---- the method table -------------------------------------------------------------------------

TEST(MethodTable, ParametersAreCheckedBeforeAnyCoreRuns) {
  // Counts runs of the two cores set below. It must stay at zero through the whole table of
  // refusals.
  int calls = 0;
  RpcCores cores;
  cores.get_codex_connection = [&]() -> CoreOutcome {
    ++calls;
    return Json::object();
  };
  // Returns the id it was given, so a later check can see exactly what reached the core.
  cores.delete_project = [&](std::string id) -> CoreOutcome {
    ++calls;
    return Json(id);
  };
  struct Row {
    std::string method;
    Json params;
    Pair expected;
  };
  // A method without parameters accepts neither null nor an empty array. deleteProject tells a
  // missing id, which has its own message, from an id of the wrong type, which gets the general
  // one. Port 65536 is one above the largest 16-bit value.
  const std::vector<Row> rows = {
      {"getCodexConnection", nullptr, kInvalidParams},
      {"getCodexConnection", {{"a", 1}}, kInvalidParams},
      {"getCodexConnection", Json::array(), kInvalidParams},
      {"deleteProject", Json::object(), {"RPC_INVALID_PARAMS", "projectId 不能为空"}},
      {"deleteProject", {{"projectId", nullptr}}, {"RPC_INVALID_PARAMS", "projectId 不能为空"}},
      {"deleteProject", {{"projectId", 3}}, kInvalidParams},
      {"noSuchMethod", Json::object(), {"RPC_METHOD_NOT_ALLOWED", "私有 RPC 方法未开放"}},
      {"openMyApp", {{"appId", "a"}, {"target", "window"}}, kInvalidParams},
      {"createMyApp", {{"name", "a"}, {"accessType", "local"}, {"port", 65536}}, kInvalidParams},
      {"deleteMyApp", Json::object(), kInvalidParams},
  };
  for (const auto& row : rows) {
    auto out = dispatch_method(cores, row.method, row.params);
    ASSERT_FALSE(out) << row.method;
    EXPECT_EQ(Pair(out.error().code, out.error().message), row.expected) << row.method << " " << row.params.dump();
  }
  // Proves that the rows for getCodexConnection and deleteProject were stopped before their cores,
  // which are in place and would have counted.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(std::get<Json>(*dispatch_method(cores, "getCodexConnection", Json::object())), Json::object());
  // An empty project id reaches the core; only a missing one is refused.
  EXPECT_EQ(std::get<Json>(*dispatch_method(cores, "deleteProject", {{"projectId", ""}})), Json(""));
  // One run for each of the two successful calls above.
  EXPECT_EQ(calls, 2);
  // A my-app method whose core is missing answers with its own code and fixed message.
  auto open = dispatch_method(cores, "openMyApp", {{"appId", "a"}, {"target", "browser"}});
  ASSERT_FALSE(open);
  EXPECT_EQ(Pair(open.error().code, open.error().message), Pair("MY_APP_OPEN_FAILED", "打开我的应用失败。"));
}

// Guards the pairing of method, code and message, which callers see and which could easily be
// swapped between neighbours.
TEST(MethodTable, EveryMethodHasItsOwnCodeAndFixedMessage) {
  // Cores that fail without a text answer with the method's own pair; a core that throws does too.
  RpcCores cores;
  // The exception's text must not show up in the answer; the restartCodex row expects the method's
  // own pair.
  cores.restart_codex = []() -> CoreOutcome { throw std::runtime_error("内部"); };
  const Json task = {{"taskId", "t"}};
  const Json thread = {{"threadId", "t"}};
  // Parameters are the smallest that decode, so each row gets as far as its core. The four Codex
  // reading methods share a code, but readCodexThreadMessages has a message of its own.
  const std::vector<std::tuple<std::string, Json, Pair>> rows = {
      {"loadWorkspaceData", Json::object(), {"TASK_WORKSPACE_LOAD_FAILED", "读取任务工作区失败。"}},
      {"createProject", {{"name", "n"}, {"workspacePath", "w"}}, {"TASK_PROJECT_CREATE_FAILED", "创建任务项目失败。"}},
      {"updateProject", {{"id", "i"}, {"name", "n"}, {"workspacePath", "w"}}, {"TASK_PROJECT_UPDATE_FAILED", "更新任务项目失败。"}},
      {"deleteProject", {{"projectId", "p"}}, {"TASK_PROJECT_DELETE_FAILED", "删除任务项目失败。"}},
      {"createTask", {{"projectId", "p"}, {"title", "t"}, {"prompt", "p"}}, {"TASK_CREATE_FAILED", "创建任务失败。"}},
      {"updateTask", {{"id", "i"}, {"title", "t"}, {"prompt", "p"}}, {"TASK_UPDATE_FAILED", "更新任务失败。"}},
      {"deleteTask", task, {"TASK_DELETE_FAILED", "删除任务失败。"}},
      {"queueTask", task, {"TASK_QUEUE_FAILED", "任务入队失败。"}},
      {"completeTask", task, {"TASK_ACCEPTANCE_FAILED", "更新任务验收状态失败。"}},
      {"listCodexThreads", {{"workspaceCwd", "w"}, {"limit", 1}, {"offset", 0}, {"keyword", ""}},
       {"CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。"}},
      {"readCodexThreadMessages", thread, {"CODEX_UNAVAILABLE", "Codex 会话详情暂不可用。"}},
      {"openCodexThread", thread, {"CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。"}},
      {"listCodexWorkspaces", Json::object(), {"CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。"}},
      {"getCodexConnection", Json::object(), {"CODEX_CONNECTION_CHECK_FAILED", "读取 Codex Desktop 连接状态失败。"}},
      {"restartCodex", Json::object(), {"CODEX_RESTART_FAILED", "Codex Desktop 重启请求失败。"}},
      {"listMyApps", Json::object(), {"MY_APP_LIST_FAILED", "读取我的应用列表失败。"}},
      {"allocateMyAppPort", Json::object(), {"MY_APP_PORT_ALLOCATE_FAILED", "自动分配应用端口失败。"}},
      {"requestAccessTokenApproval", {{"requestId", "r"}, {"name", "n"}},
       {"ACCESS_TOKEN_APPROVAL_FAILED", "App 授权确认失败。"}},
  };
  for (const auto& [method, params, expected] : rows) {
    auto out = dispatch_method(cores, method, params);
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(Pair(out.error().code, out.error().message), expected) << method;
  }
  // 18 rows and 5 more make 23. A name added to kMethodNames breaks this sum until a row is added
  // or the count is raised, so a new method cannot slip by unnoticed.
  std::size_t served = rows.size() + 5;  // and the five my-app methods with records still to come
  EXPECT_EQ(served, kMethodNames.size());
}

}  // namespace
}  // namespace tw::private_rpc
