// Projects and tasks: the desktop owns the data and every rule about it, so each route only checks
// its input, makes one private RPC call and checks the answer against its record before passing it
// on, with the desktop's SQLite times written as ISO text in UTC.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"
#include "sidecar_service/app/task_routes.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace {

// Reads exactly `n` ASCII digits from `at`, with no sign or space accepted. `out` is written only
// on success, so a failed read leaves the caller's value alone. Callers ask for at most four
// digits, so the sum cannot overflow an int.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar. The year is taken to start in March,
// which puts the leap day at its end and lets one formula give the day of the year. For 1970-01-01
// the shifted year is 1969, era 4, year of era 369 and day of year 306: 584388 + 135080 - 719468 =
// 0. Month and day must already be valid.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are moved down first to get the floor;
  // `yoe` then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year. Day 0 becomes 719468, which is
// era 4 and day 135080 of that era; this gives year of era 369, day of year 306 and `mp` 10, hence
// 1 January 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: one for each 1460 days, less those skipped at
  // century ends, with a correction for the last day of the 400-year era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one year back.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, because it indexes the table directly. The caller tests the month earlier
// in the same condition for this reason.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Seconds since the epoch of "YYYY-MM-DD?HH:MM[:SS[.fff]][Z|±HH:MM|±HHMM]", the zone-less form
// taken as UTC; the fraction is dropped.
std::optional<std::int64_t> parse_iso_utc(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test stands before the first direct index, so short text never
  // reaches s[4]. The character at index 10 is not examined, which lets both a space and a T
  // separate date and time. Sixteen characters, as in "2026-08-11T09:30", are the shortest form
  // accepted.
  if (!digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute)) {
    return std::nullopt;
  }
  std::size_t at = 16;
  // Seconds are optional, and a fraction is looked for only after them. `at` moves from 16 to 19,
  // and then past the fraction's digits.
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2, second)) return std::nullopt;
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      std::size_t end = at + 1;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      // A point or comma with no digit after it makes the whole text invalid.
      if (end == at + 1) return std::nullopt;
      at = end;
    }
  }
  std::int64_t offset = 0;
  // Whatever is left must be a complete zone, so trailing text such as " junk" is refused here
  // instead of being ignored. The length tells the numeric forms apart: 3 for +HH, 5 for +HHMM and
  // 6 for +HH:MM; with +HH the minutes stay 0.
  if (at < s.size()) {
    const std::string_view zone = s.substr(at);
    int oh = 0, om = 0;
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if ((zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, oh) &&
               ((zone.size() == 6 && zone[3] == ':' && digits(zone, 4, 2, om)) ||
                (zone.size() == 5 && digits(zone, 3, 2, om)) || zone.size() == 3)) {
      if (oh > 23 || om > 59) return std::nullopt;
      // The offset is how far local time is ahead of UTC, and it is subtracted at the end. 11:30
      // at +02:00 gives 7200 and becomes 09:30, while 01:00 at -0130 gives -5400 and becomes
      // 02:30.
      offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // The digits have been read but not yet checked for range. Hour 24, second 60 and 29 February
  // outside a leap year are all refused, not carried into the next unit.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second - offset;
}

}  // namespace

// Tries a plain rewrite of the stored form first, then a full conversion through epoch seconds.
// Text that cannot be read as a time is returned unchanged, so a caller gets no error and cannot
// take the result for a normalised time without checking it.
std::string normalize_sqlite_utc_timestamp(std::string_view text) {
  // The store's own form, "YYYY-MM-DD HH:MM:SS" in UTC, names a valid time as it stands: only the
  // separator and the zone change (every time of every workspace answer goes through here).
  if (text.size() == 19 && text[16] == ':' && parse_iso_utc(text)) {
    std::string out;
    out.reserve(20);
    out.append(text.substr(0, 10)).push_back('T');
    out.append(text.substr(11)).push_back('Z');
    return out;
  }
  if (tw::text::trim(text).empty()) return std::string(text);
  const auto seconds = parse_iso_utc(text);
  if (!seconds) return std::string(text);
  // Floors the day for times before 1970, so `rest` stays within 0 to 86399. For -1 second, (-1 -
  // 86399) / 86400 is day -1 and `rest` is 86399, which is 23:59:59 on 31 December 1969.
  const std::int64_t days = (*seconds >= 0 ? *seconds : *seconds - 86399) / 86400;
  const std::int64_t rest = *seconds - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) return std::string(text);  // an offset carried it out of writable years
  char out[32];
  // The year range tested above keeps this at 20 characters, well inside the buffer.
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return out;
}

namespace records {

namespace {

// Checks the syntax without building a value or throwing. Empty text is not JSON, so a task with
// no result still needs something like "{}".
bool holds_json(std::string_view s) { return Json::accept(s); }

const std::vector<std::string> kMimeTypes = {"image/png", "image/jpeg", "image/webp"};
const std::vector<std::string> kTaskStatuses = {"created", "queued", "running", "waiting_acceptance", "completed",
                                                "failed"};
// Sessions have no "created" or "queued" state, unlike tasks; a session carrying either fails its
// record.
const std::vector<std::string> kSessionStatuses = {"running", "waiting_acceptance", "completed", "failed"};

// Puts the id rule in one place for path parameters and body fields alike, and passes the
// pattern's text along with the function that tests it.
FieldSpec business_id(std::string name) {
  return std::move(FieldSpec::text(std::move(name)).matching(is_business_id, std::string(kBusinessIdPattern)));
}

const ModelSpec& task_attachment_request() {
  static const ModelSpec m{"TaskAttachmentRequest",
                           {business_id("id").req(), FieldSpec::text("name").req().length(1, 120),
                            FieldSpec::text("mimeType").req().one_of(kMimeTypes),
                            FieldSpec::text("dataUrl").req().length(1, 200000).about("图片的 data URL。")},
                           "任务附图。"};
  return m;
}

// Looser than the request: the id pattern and the length limits are absent, so they cannot make an
// answer fail. The image type is still held to the same list.
const ModelSpec& task_attachment_response() {
  static const ModelSpec m{"TaskAttachmentResponse",
                           {FieldSpec::text("id").req(), FieldSpec::text("name").req(),
                            FieldSpec::text("mimeType").req().one_of(kMimeTypes), FieldSpec::text("dataUrl").req()},
                           "任务附图。"};
  return m;
}

// Creating and updating share these fields so that their limits stay equal. Only creation names a
// project in its body; an update gets the task's id from the path.
std::vector<FieldSpec> task_write_fields(bool with_project) {
  std::vector<FieldSpec> f;
  if (with_project) f.push_back(business_id("projectId").req().about("所属项目 ID。"));
  f.push_back(FieldSpec::text("title").req().length(1, 200).about("任务标题。"));
  f.push_back(FieldSpec::text("prompt").req().length(1, 50000).about("发给 Codex 的任务内容。"));
  f.push_back(FieldSpec::array_of("attachments", task_attachment_request())
                  .max_len(4)
                  .otherwise(OrderedJson::array())
                  .about("最多 4 张附图；更新时整体替换。"));
  return f;
}

}  // namespace

const ModelSpec& workspace_query_request() {
  // Built on the first call and kept until the program ends. The routes store plain pointers to
  // these records, so each function must return a lasting object and not a temporary.
  static const ModelSpec m{"WorkspaceQueryRequest",
                           {business_id("projectId").null_ok().about("只读取该项目；为空时读取全部。")},
                           "任务工作区查询。"};
  return m;
}

const ModelSpec& project_write_request() {
  static const ModelSpec m{"ProjectWriteRequest",
                           {FieldSpec::text("name").req().length(1, 100).about("项目名称。"),
                            FieldSpec::text("workspacePath").req().length(1, 4096).about("项目工作目录的绝对路径。"),
                            FieldSpec::text("basePrompt").max_len(20000).otherwise("").about("每个任务前附加的提示。")},
                           "创建或更新任务项目。"};
  return m;
}

const ModelSpec& task_create_request() {
  static const ModelSpec m{"TaskCreateRequest", task_write_fields(true), "创建任务。"};
  return m;
}

const ModelSpec& task_update_request() {
  static const ModelSpec m{"TaskUpdateRequest", task_write_fields(false), "更新任务。"};
  return m;
}

const ModelSpec& project_response() {
  static const ModelSpec m{"ProjectResponse",
                           {FieldSpec::text("id").req(), FieldSpec::text("name").req(),
                            FieldSpec::text("workspacePath").req(), FieldSpec::text("basePrompt").otherwise(""),
                            FieldSpec::integer("taskCount").req().at_least(0),
                            FieldSpec::integer("sessionCount").req().at_least(0), FieldSpec::text("createdAt").req(),
                            FieldSpec::text("updatedAt").req()},
                           "任务项目。"};
  return m;
}

// The attachment limit of four matches the request's. The session, thread and error fields are
// required even when there is nothing to report, in which case they hold empty text.
const ModelSpec& task_response() {
  static const ModelSpec m{
      "TaskResponse",
      {FieldSpec::text("id").req(), FieldSpec::text("projectId").req(), FieldSpec::text("title").req(),
       FieldSpec::text("prompt").req(),
       FieldSpec::array_of("attachments", task_attachment_response()).max_len(4).otherwise(OrderedJson::array()),
       FieldSpec::text("status").req().one_of(kTaskStatuses), FieldSpec::text("currentSessionId").req(),
       FieldSpec::text("externalThreadId").req(), FieldSpec::text("lastError").req(),
       FieldSpec::text("resultJson").req().matching(holds_json, "JSON").about("任务结果（JSON 文本）。"),
       FieldSpec::text("createdAt").req(), FieldSpec::text("updatedAt").req()},
      "任务。"};
  return m;
}

const ModelSpec& session_response() {
  static const ModelSpec m{"SessionResponse",
                           {FieldSpec::text("id").req(), FieldSpec::text("projectId").req(),
                            FieldSpec::text("taskId").req(), FieldSpec::text("provider").req().one_of({"codex"}),
                            FieldSpec::text("workspacePath").req(), FieldSpec::text("title").req(),
                            FieldSpec::text("externalThreadId").req(),
                            FieldSpec::text("status").req().one_of(kSessionStatuses),
                            FieldSpec::text("createdAt").req(), FieldSpec::text("updatedAt").req()},
                           "任务会话。"};
  return m;
}

namespace {
// The fields common to both workspace answers. All three lists are required, so an empty workspace
// needs empty arrays, not missing keys. Projects are capped at 200, while tasks and sessions have
// no cap here.
std::vector<FieldSpec> aggregate_fields(bool created) {
  std::vector<FieldSpec> f;
  if (created) f.push_back(FieldSpec::text("createdTaskId").req().about("新任务的 ID。"));
  f.push_back(FieldSpec::array_of("projects", project_response()).req().max_len(200));
  f.push_back(FieldSpec::array_of("tasks", task_response()).req());
  f.push_back(FieldSpec::array_of("sessions", session_response()).req());
  return f;
}
}  // namespace

const ModelSpec& workspace_data_response() {
  static const ModelSpec m{"WorkspaceDataResponse", aggregate_fields(false), "任务工作区：项目、任务与会话。"};
  return m;
}

const ModelSpec& task_create_response() {
  static const ModelSpec m{"TaskCreateResponse", aggregate_fields(true), "创建任务后的任务工作区。"};
  return m;
}

// The field name must equal the placeholder in the route's path and the `path_key` that forward()
// looks up; the same holds for the task id below.
const ModelSpec& project_id_path() {
  static const ModelSpec m{"ProjectIdPath", {business_id("projectId").req()}, ""};
  return m;
}

const ModelSpec& task_id_path() {
  static const ModelSpec m{"TaskIdPath", {business_id("taskId").req()}, ""};
  return m;
}

}  // namespace records

namespace {

// How a route builds its params from the validated path and body.
enum class Params { body, body_with_id, path_id, query };

// Holds pointers to string literals, so copying it into a handler is cheap and leaves nothing to
// free. The two keys are null for the kinds of params that do not read them.
struct Forward {
  const char* method;
  Params params;
  const char* path_key;  // the path parameter, when there is one
  const char* id_key;    // its name in the params
};

// Makes the handler that all routes here share. The shape is moved into the closure, and each call
// passes its address to the RPC, so the closure must outlive any call still waiting for its
// answer.
JsonHandler forward(Forward f, FieldSpec shape) {
  return [f, shape = std::move(shape)](RouteContext& ctx) -> asio::awaitable<ApiResult<Json>> {
    OrderedJson params = OrderedJson::object();
    switch (f.params) {
      case Params::body:
        params = ctx.body;
        break;
      case Params::body_with_id:
        params = ctx.body;
        // Written after the body is copied, so the id from the path replaces a body field of the
        // same name.
        params[f.id_key] = ctx.path[f.path_key];
        break;
      case Params::path_id:
        params[f.id_key] = ctx.path[f.path_key];
        break;
      case Params::query: {
        const auto it = ctx.body.find("projectId");
        // A null projectId is left out, so {"projectId": null} and {} both send empty params and
        // ask for all projects.
        if (it != ctx.body.end() && !it->is_null()) params["projectId"] = *it;
        break;
      }
    }
    std::string method = f.method;
    std::string request_id = ctx.state.request_id;
    // Both pointers have to stay valid across the wait below: the shape lives in the closure and
    // the rewrite is a static object.
    const AnswerForm form{&shape, &task_answer_rewrite()};
    auto result =
        co_await ctx.service.rpc->call_for_answer(std::move(method), std::move(request_id), std::move(params), form);
    // A failed call passes the RPC's own error on; nothing is retried here.
    if (!result) co_return api_fail(std::move(result.error()));
    if (result->written) {
      // The answer already exists as text, so it travels in the context and the returned value is
      // only a null.
      ctx.written_answer = std::move(result->written);
      co_return Json();
    }
    // A reply the direct reader left alone: the frame gives the answer its times and tests it
    // against the route's record.
    co_return std::move(result->result);
  };
}

FieldSpec one(const ModelSpec& m) { return FieldSpec::object("body", m).req(); }

// Sample data that agrees with itself: the task names the project, taskCount is 1 for the one
// task, and createdTaskId is that task's id. It is added first, in the same place as in
// aggregate_fields.
OrderedJson workspace_example(bool created) {
  OrderedJson project = {{"id", "project_1"},      {"name", "官网改版"},
                         {"workspacePath", "/home/me/site"}, {"basePrompt", ""},
                         {"taskCount", 1},          {"sessionCount", 0},
                         {"createdAt", "2026-08-11T09:30:00Z"}, {"updatedAt", "2026-08-11T09:30:00Z"}};
  OrderedJson task = {{"id", "task_1"},        {"projectId", "project_1"}, {"title", "修复首页按钮"},
                      {"prompt", "首页的提交按钮在窄屏下被遮挡，请修复。"}, {"attachments", OrderedJson::array()},
                      {"status", "created"},   {"currentSessionId", ""},  {"externalThreadId", ""},
                      {"lastError", ""},       {"resultJson", "{}"},
                      {"createdAt", "2026-08-11T09:31:00Z"}, {"updatedAt", "2026-08-11T09:31:00Z"}};
  OrderedJson out = OrderedJson::object();
  if (created) out["createdTaskId"] = "task_1";
  out["projects"] = OrderedJson::array({project});
  out["tasks"] = OrderedJson::array({task});
  out["sessions"] = OrderedJson::array();
  return out;
}

const std::vector<ErrorCodeDoc> kAggregateCodes = {
    {500, "TASK_PROJECT_CAPACITY_INVALID", "检查桌面端的任务数据后重试。"},
    {500, "TASK_WORKSPACE_SERIALIZATION_FAILED", "检查桌面端的任务数据后重试。"},
    {500, "TASK_WORKSPACE_RESPONSE_TOO_LARGE", "按项目读取工作区，或删除不再需要的任务。"}};

// Takes its list by value and appends the codes that every route here can document, whatever it
// does.
std::vector<ErrorCodeDoc> with_aggregate(std::vector<ErrorCodeDoc> codes) {
  codes.insert(codes.end(), kAggregateCodes.begin(), kAggregateCodes.end());
  return codes;
}

const std::vector<ErrorCodeDoc> kProjectNameCodes = {
    {400, "TASK_PROJECT_NAME_TOO_LONG", "缩短项目名称。"},
    {409, "TASK_PROJECT_NAME_REQUIRED", "填写项目名称。"},
    {409, "TASK_PROJECT_NAME_EXISTS", "换一个未被使用的项目名称。"},
    {409, "TASK_PROJECT_WORKSPACE_REQUIRED", "填写工作目录。"},
    {409, "TASK_PROJECT_WORKSPACE_ABSOLUTE_REQUIRED", "工作目录须为绝对路径。"},
    {409, "TASK_PROJECT_WORKSPACE_UNAVAILABLE", "确认工作目录存在且可访问。"},
    {409, "TASK_PROJECT_WORKSPACE_DIR_REQUIRED", "工作目录须为文件夹。"}};

const std::vector<ErrorCodeDoc> kTaskTextCodes = {{400, "TASK_TITLE_REQUIRED", "填写任务标题。"},
                                                  {400, "TASK_TITLE_TOO_LONG", "缩短任务标题。"},
                                                  {400, "TASK_PROMPT_REQUIRED", "填写任务内容。"},
                                                  {400, "TASK_PROMPT_TOO_LONG", "缩短任务内容。"}};

const std::vector<ErrorCodeDoc> kAttachmentCodes = {
    {409, "TASK_ATTACHMENT_COUNT_TOO_LONG", "最多附 4 张图片。"},
    {409, "TASK_ATTACHMENT_DATA_TOO_LONG", "换一张更小的图片。"},
    {409, "TASK_ATTACHMENT_DATA_URL_INVALID", "附图须为 data URL。"},
    {409, "TASK_ATTACHMENT_MIME_UNSUPPORTED", "附图须为 PNG、JPEG 或 WebP。"},
    {409, "TASK_ATTACHMENT_NAME_REQUIRED", "填写附图名称。"},
    {409, "TASK_ATTACHMENT_NAME_TOO_LONG", "缩短附图名称。"}};

// Joins the groups in the order given, then adds the aggregate codes; duplicates are not removed.
// The outer braces of a call hold groups and the next level holds the codes of one group. Project
// creation gets 7 + 2 + 3 = 12 entries.
std::vector<ErrorCodeDoc> join(std::initializer_list<std::vector<ErrorCodeDoc>> parts) {
  std::vector<ErrorCodeDoc> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return with_aggregate(std::move(out));
}

}  // namespace

// Before the answer is tested against its record, so that only text is touched and a misfit is
// still the record's to find.
const ListTextRewrite& task_answer_rewrite() {
  // Names the lists, the fields in their items and the function applied to them. A new time field
  // in a record must be added here as well, or it keeps the desktop's form.
  static const ListTextRewrite times{
      {"projects", "tasks", "sessions"}, {"createdAt", "updatedAt"}, normalize_sqlite_utc_timestamp};
  return times;
}

void append_task_routes(std::vector<Route>& r) {
  using http::verb;
  const std::string tag = "任务管理";
  const ErrorCodeDoc project_missing{404, "TASK_PROJECT_NOT_FOUND", "确认项目 ID 后重试。"};
  const ErrorCodeDoc task_missing{404, "TASK_NOT_FOUND", "确认任务 ID 后重试。"};
  // Adds one route. It captures by reference, so it may be used only while this function runs.
  auto route = [&](std::string path, const ModelSpec* path_params, const ModelSpec* body, bool created,
                   std::string summary, std::string description, std::vector<ErrorCodeDoc> codes, Forward f) {
    // `created` selects both the record and the example, which keeps them in step. The same shape
    // is given to the route and to its handler, so both test against one record.
    const FieldSpec shape = one(created ? records::task_create_response() : records::workspace_data_response());
    r.push_back({.method = verb::post, .path = std::move(path), .access = Access::api_access, .forwarded = true,
                 .path_params = path_params, .body = body, .response = shape, .rewrite = &task_answer_rewrite(),
                 .tag = tag, .summary = std::move(summary), .description = std::move(description),
                 .error_codes = std::move(codes), .handler = forward(f, shape), .example = workspace_example(created)});
  };
  // The body here is a filter, not data to store, and so it has its own kind of params.
  route("/v1/task-workspace/query", nullptr, &records::workspace_query_request(), false, "读取任务工作区",
        "返回全部项目（最多 200 个）及其任务与会话；给出 projectId 时只返回该项目的任务与会话。",
        join({{project_missing, {409, "TASK_WORKSPACE_LOAD_FAILED", "稍后重试。"}}}),
        {"loadWorkspaceData", Params::query, nullptr, nullptr});
  route("/v1/projects", nullptr, &records::project_write_request(), false, "创建任务项目",
        "创建项目并返回该项目的工作区。",
        join({kProjectNameCodes,
              {{409, "TASK_PROJECT_LIMIT_REACHED", "删除不再需要的项目后重试。"},
               {409, "TASK_PROJECT_CREATE_FAILED", "稍后重试。"}}}),
        {"createProject", Params::body, nullptr, nullptr});
  // The path calls the id projectId but the RPC takes it as "id"; the delete route below keeps the
  // same name on both sides.
  route("/v1/projects/{projectId}/update", &records::project_id_path(), &records::project_write_request(), false,
        "更新任务项目", "修改项目名称、工作目录与基础提示。",
        join({kProjectNameCodes, {project_missing, {409, "TASK_PROJECT_UPDATE_FAILED", "稍后重试。"}}}),
        {"updateProject", Params::body_with_id, "projectId", "id"});
  route("/v1/projects/{projectId}/delete", &records::project_id_path(), nullptr, false, "删除任务项目",
        "删除项目及其任务，返回其余项目。",
        join({{project_missing, {409, "TASK_PROJECT_DELETE_FAILED", "稍后重试。"}}}),
        {"deleteProject", Params::path_id, "projectId", "projectId"});
  // The only route that passes true, since its answer must also carry createdTaskId.
  route("/v1/tasks", nullptr, &records::task_create_request(), true, "创建任务",
        "在项目中创建任务；createdTaskId 为新任务的 ID。",
        join({kTaskTextCodes, kAttachmentCodes, {project_missing, {409, "TASK_CREATE_FAILED", "稍后重试。"}}}),
        {"createTask", Params::body, nullptr, nullptr});
  route("/v1/tasks/{taskId}/update", &records::task_id_path(), &records::task_update_request(), false, "更新任务",
        "修改任务标题、内容与附图；附图列表整体替换。",
        join({kTaskTextCodes, kAttachmentCodes,
              {task_missing,
               {409, "TASK_UPDATE_STATUS_FORBIDDEN", "任务当前状态不允许修改。"},
               {409, "TASK_UPDATE_FAILED", "稍后重试。"}}}),
        {"updateTask", Params::body_with_id, "taskId", "id"});
  route("/v1/tasks/{taskId}/delete", &records::task_id_path(), nullptr, false, "删除任务", "删除任务。",
        join({{task_missing,
               {409, "TASK_DELETE_STATUS_FORBIDDEN", "任务当前状态不允许删除。"},
               {409, "TASK_DELETE_FAILED", "稍后重试。"}}}),
        {"deleteTask", Params::path_id, "taskId", "taskId"});
  // Like deletion and completion, this takes no body: the id from the path is the whole request.
  route("/v1/tasks/{taskId}/queue", &records::task_id_path(), nullptr, false, "任务入队",
        "把任务放入 Codex 执行队列。写入类请求在 502、503 或 504 后可能已生效，重试前先读取工作区。",
        join({{task_missing,
               {409, "CODEX_SEND_UNCERTAIN", "该任务之前可能已发送到 Codex，请先在 Codex 中确认。"},
               {409, "TASK_QUEUE_FAILED", "稍后重试。"},
               {503, "CODEX_DESKTOP_NOT_CONNECTED", "启动并连接 Codex Desktop 后重试。"}}}),
        {"queueTask", Params::path_id, "taskId", "taskId"});
  route("/v1/tasks/{taskId}/complete", &records::task_id_path(), nullptr, false, "验收任务", "把任务标记为已验收完成。",
        join({{task_missing, {409, "TASK_ACCEPTANCE_FAILED", "稍后重试。"}}}),
        {"completeTask", Params::path_id, "taskId", "taskId"});
}

}  // namespace tw::sidecar_service
