#include "desktop/task_store/detail/task_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.hpp"
#include "desktop/task_store/detail/task_events.hpp"
#include "desktop/task_store/task_store.hpp"
#include "tests/support/test_support.hpp"

namespace tw::task_store {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string error_of(const Status& s) { return s ? std::string() : s.error().text; }

// ---- limits at their edges --------------------------------------------------------------------

struct ContentRow {
  std::string name;
  std::string title;
  std::string prompt;
  std::string error;  // empty: passes
  std::string code = {};
};

class TaskContentLimits : public ::testing::TestWithParam<ContentRow> {};

TEST_P(TaskContentLimits, ValidatesTitleAndPrompt) {
  const auto& row = GetParam();
  const Status checked = validate_task_content(row.title, row.prompt);
  EXPECT_EQ(error_of(checked), row.error);
  if (!checked) {
    EXPECT_EQ(checked.error().code, row.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TaskContentLimits,
    ::testing::Values(
        ContentRow{"TitleOf200ChineseCharacters", repeat("题", 200), "p", ""},
        ContentRow{"TitleOf201ChineseCharacters", repeat("题", 201), "p",
                   "任务标题不能超过 200 个字符（错误码：TASK_TITLE_TOO_LONG）", "TASK_TITLE_TOO_LONG"},
        ContentRow{"EmptyTitleWinsOverEmptyPrompt", "", "", "任务标题不能为空（错误码：TASK_TITLE_REQUIRED）",
                   "TASK_TITLE_REQUIRED"},
        ContentRow{"EmptyPrompt", "t", "", "任务内容不能为空（错误码：TASK_PROMPT_REQUIRED）", "TASK_PROMPT_REQUIRED"},
        ContentRow{"PromptOf50000Characters", "t", repeat("a", 50000), ""},
        ContentRow{"PromptOf50001Characters", "t", repeat("a", 50001),
                   "任务内容不能超过 50000 个字符（错误码：TASK_PROMPT_TOO_LONG）", "TASK_PROMPT_TOO_LONG"},
        ContentRow{"LongTitleReportedBeforeLongPrompt", repeat("a", 201), repeat("a", 50001),
                   "任务标题不能超过 200 个字符（错误码：TASK_TITLE_TOO_LONG）", "TASK_TITLE_TOO_LONG"}),
    [](const auto& param_info) { return param_info.param.name; });

TaskAttachmentRecord attachment(std::string id, std::string name, std::string mime, std::string data_url) {
  return {std::move(id), std::move(name), std::move(mime), std::move(data_url)};
}

struct AttachmentRow {
  std::string name;
  std::vector<TaskAttachmentRecord> list;
  std::string error;
};

class AttachmentValidation : public ::testing::TestWithParam<AttachmentRow> {};

TEST_P(AttachmentValidation, RefusesWithItsCode) {
  auto r = validate_task_attachments(GetParam().list);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, GetParam().error);
  }
}

const std::string kPngPrefix = "data:image/png;base64,";

INSTANTIATE_TEST_SUITE_P(
    Rows, AttachmentValidation,
    ::testing::Values(
        AttachmentRow{"FourPass", std::vector<TaskAttachmentRecord>(4, attachment("", "a", "image/png", kPngPrefix)), ""},
        // Count first: five attachments that are all invalid in other ways still give the count message.
        AttachmentRow{"FiveFailOnCountFirst", std::vector<TaskAttachmentRecord>(5, attachment("", "", "text/plain", "")),
                      "任务附件不能超过 4 个（错误码：TASK_ATTACHMENT_COUNT_TOO_LONG）"},
        AttachmentRow{"BlankName", {attachment("", "  ", "image/png", kPngPrefix)},
                      "任务附件名称不能为空（错误码：TASK_ATTACHMENT_NAME_REQUIRED）"},
        AttachmentRow{"NameOf120", {attachment("", repeat("名", 120), "image/png", kPngPrefix)}, ""},
        AttachmentRow{"NameOf121", {attachment("", repeat("名", 121), "image/png", kPngPrefix)},
                      "任务附件名称不能超过 120 个字符（错误码：TASK_ATTACHMENT_NAME_TOO_LONG）"},
        AttachmentRow{"MimeInCapitals", {attachment("", "a", "image/PNG", "data:image/PNG;base64,")},
                      "任务附件只支持 PNG、JPEG 或 WebP 图片（错误码：TASK_ATTACHMENT_MIME_UNSUPPORTED）"},
        AttachmentRow{"MimeGif", {attachment("", "a", "image/gif", "data:image/gif;base64,")},
                      "任务附件只支持 PNG、JPEG 或 WebP 图片（错误码：TASK_ATTACHMENT_MIME_UNSUPPORTED）"},
        AttachmentRow{"JpegAndWebpPass",
                      {attachment("", "a", "image/jpeg", "data:image/jpeg;base64,x"),
                       attachment("", "b", "image/webp", "data:image/webp;base64,x")},
                      ""},
        AttachmentRow{"DataUrlOfOtherType", {attachment("", "a", "image/png", "data:image/jpeg;base64,AAAA")},
                      "任务附件 data URL 格式无效（错误码：TASK_ATTACHMENT_DATA_URL_INVALID）"},
        AttachmentRow{"DataUrlWithoutBase64", {attachment("", "a", "image/png", "data:image/png,AAAA")},
                      "任务附件 data URL 格式无效（错误码：TASK_ATTACHMENT_DATA_URL_INVALID）"},
        AttachmentRow{"PrefixAlonePasses", {attachment("", "a", "image/png", kPngPrefix)}, ""},
        AttachmentRow{"DataUrlOf200000",
                      {attachment("", "a", "image/png", kPngPrefix + repeat("A", 200000 - kPngPrefix.size()))}, ""},
        AttachmentRow{"DataUrlOf200001",
                      {attachment("", "a", "image/png", kPngPrefix + repeat("A", 200001 - kPngPrefix.size()))},
                      "单个任务附件不能超过 200000 个字符（错误码：TASK_ATTACHMENT_DATA_TOO_LONG）"},
        AttachmentRow{"FirstBadAttachmentWins",
                      {attachment("", "a", "image/png", kPngPrefix), attachment("", "", "image/gif", "")},
                      "任务附件名称不能为空（错误码：TASK_ATTACHMENT_NAME_REQUIRED）"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(AttachmentValidation, TrimsAndNumbersBlankIds) {
  auto r = validate_task_attachments({attachment(" ", " one ", " image/png ", " data:image/png;base64,QQ== "),
                                      attachment("a", "two", "image/png", kPngPrefix),
                                      attachment("", "three", "image/png", kPngPrefix)});
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], attachment("attachment-1", "one", "image/png", "data:image/png;base64,QQ=="));
  EXPECT_EQ((*r)[1].id, "a");
  EXPECT_EQ((*r)[2].id, "attachment-3");
}

// Trimming takes off exactly the Unicode white space, whether the text is ASCII only or not: every
// ASCII character is tried at both ends of an ASCII name and of a name with a Chinese character, and
// the result is the common trim's. Lengths count characters either way.
TEST(AttachmentValidation, TrimsAsciiAndOtherTextAlike) {
  for (int c = 1; c < 0x80; ++c) {
    const std::string around(1, static_cast<char>(c));
    for (const std::string& inner : {std::string("name"), std::string("名字")}) {
      const std::string name = around + around + inner + around;
      auto r = validate_task_attachments({attachment("", name, "image/png", around + kPngPrefix + around)});
      const std::string want(text::trim(name));
      if (want.empty() || want.size() > 120) continue;
      if (text::trim(around + kPngPrefix + around) != kPngPrefix) {
        EXPECT_FALSE(r.has_value()) << c;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c << ": " << r.error();
      EXPECT_EQ((*r)[0].name, want) << c;
      EXPECT_EQ((*r)[0].data_url, kPngPrefix) << c;
    }
  }
  // 120 characters of Chinese are 360 bytes and pass; 121 ASCII characters do not.
  EXPECT_OK(validate_task_attachments({attachment("", repeat("名", 120), "image/png", kPngPrefix)}));
  EXPECT_EQ(validate_task_attachments({attachment("", repeat("n", 121), "image/png", kPngPrefix)}).error().text,
            "任务附件名称不能超过 120 个字符（错误码：TASK_ATTACHMENT_NAME_TOO_LONG）");
}

TEST(AttachmentPayload, IsCompactWithMembersInDeclaredOrder) {
  auto text = serialize_task_attachments_payload({attachment("i", "n", "image/png", kPngPrefix)});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"attachments":[{"id":"i","name":"n","mimeType":"image/png","dataUrl":"data:image/png;base64,"}]})");
  EXPECT_EQ(*serialize_task_attachments_payload({}), R"({"attachments":[]})");
}

TEST(AttachmentReader, ReadsObjectsAndFourStringArraysAndNamesFaults) {
  auto ok = attachments_from_json(Json::parse(
      R"([{"id":"","name":"n","mimeType":"m","dataUrl":"d","extra":1},["a","b","c","d"]])"));
  ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], attachment("", "n", "m", "d"));
  EXPECT_EQ((*ok)[1], attachment("a", "b", "c", "d"));

  struct Row {
    const char* json;
    const char* error;
  };
  for (const Row& row : {
           Row{R"({"id":"x"})", "invalid type: map, expected a sequence"},
           Row{R"(null)", "invalid type: null, expected a sequence"},
           Row{R"([{"id":"","name":"n","mimeType":"m"}])", "missing field `dataUrl`"},
           Row{R"([{"id":1,"name":"n","mimeType":"m","dataUrl":"d"}])", "invalid type: integer, expected a string"},
           Row{R"([["a","b","c"]])", "invalid length 3, expected struct TaskAttachmentRecord with 4 elements"},
           Row{R"(["a"])", "invalid type: string, expected struct TaskAttachmentRecord"},
       }) {
    auto r = attachments_from_json(Json::parse(row.json));
    ASSERT_FALSE(r.has_value()) << row.json;
    EXPECT_EQ(r.error().text, row.error) << row.json;
  }
}

// ---- identifiers, paths, prompts --------------------------------------------------------------

TEST(Identifiers, HavePrefixUnderscoreAndLowerCaseUuid) {
  for (auto [prefix, length] : {std::pair{kProjectIdPrefix, 41u}, std::pair{kTaskIdPrefix, 41u},
                                std::pair{kSessionIdPrefix, 41u}, std::pair{kEventIdPrefix, 40u}}) {
    std::string id = new_id(prefix);
    EXPECT_EQ(id.size(), length) << id;
    EXPECT_TRUE(is_store_id(id, prefix)) << id;
    EXPECT_EQ(id[prefix.size() + 1 + 14], '4') << id;  // version nibble
  }
  EXPECT_NE(new_id("task"), new_id("task"));
  EXPECT_FALSE(is_store_id("task_" + std::string(36, 'a'), "task"));
  EXPECT_FALSE(is_store_id("TASK_" + new_id("task").substr(5), "task"));
}

TEST(CanonicalWorkspacePath, RefusesEachFaultAndResolvesLinks) {
  tw::testing::TempDir dir;
  auto folder = dir / "real";
  std::filesystem::create_directories(folder);
  tw::testing::write_file(dir / "file.txt", "x");
  std::filesystem::create_directory_symlink(folder, dir / "link");

  EXPECT_EQ(canonical_workspace_path("").error().text, "工作空间不能为空（错误码：TASK_PROJECT_WORKSPACE_REQUIRED）");
  EXPECT_EQ(canonical_workspace_path("relative/path").error().text,
            "工作空间必须是绝对路径（错误码：TASK_PROJECT_WORKSPACE_ABSOLUTE_REQUIRED）");
  EXPECT_EQ(canonical_workspace_path((dir / "missing").string()).error().text,
            "工作空间不存在或不可访问（错误码：TASK_PROJECT_WORKSPACE_UNAVAILABLE）");
  EXPECT_EQ(canonical_workspace_path((dir / "file.txt").string()).error().text,
            "工作空间必须是已存在的目录（错误码：TASK_PROJECT_WORKSPACE_DIR_REQUIRED）");
  auto real = std::filesystem::canonical(folder).string();
  EXPECT_EQ(*canonical_workspace_path((dir / "link").string()), real);
  EXPECT_EQ(*canonical_workspace_path((dir / "real" / ".." / "real" / ".").string()), real);
}

TEST(ExecutionPrompt, LabelsTheTrimmedBasePromptOnlyWhenPresent) {
  EXPECT_EQ(build_task_execution_prompt(" \t\n ", " do it "), " do it ");
  EXPECT_EQ(build_task_execution_prompt(" x ", "do it"), "项目基础提示词：\nx\n\n任务内容：\ndo it");
}

// ---- records as JSON --------------------------------------------------------------------------

TEST(RecordJson, CarriesResultJsonAsTextAndNullSession) {
  TaskRecord t;
  t.id = "task_1";
  t.result_json = "{}";
  t.attachments = {attachment("a", "n", "image/png", kPngPrefix)};
  TaskUpdateSnapshot snap{t, ProjectRecord{}, std::nullopt};
  Json j = to_json(snap);
  EXPECT_TRUE(j["session"].is_null());
  EXPECT_EQ(j["task"]["resultJson"], "{}");
  EXPECT_EQ(j["task"]["currentSessionId"], "");
  EXPECT_EQ(j["task"]["attachments"][0]["mimeType"], "image/png");
  EXPECT_EQ(j["project"]["taskCount"], 0);
  // Sorted member names on the wire.
  EXPECT_EQ(to_json(TaskAttachmentRecord{"i", "n", "m", "d"}).dump(),
            R"({"dataUrl":"d","id":"i","mimeType":"m","name":"n"})");
  CreateTaskResponse created{"task_x", {}};
  EXPECT_EQ(to_json(created).dump(), R"({"createdTaskId":"task_x","projects":[],"sessions":[],"tasks":[]})");
}

// ---- the submission watermark -----------------------------------------------------------------

TEST(PendingSubmissionState, RoundTripsCompactAndReadsStrictly) {
  std::string text = serialize_pending_submission_state({1, 1700000000123, {"a", "b"}});
  EXPECT_EQ(text, R"({"version":1,"submittedAtMs":1700000000123,"knownThreadIds":["a","b"]})");
  auto back = parse_pending_submission_state(text + " \n");
  ASSERT_OK(back);
  EXPECT_EQ(back->submitted_at_ms, 1700000000123);
  EXPECT_EQ(back->known_thread_ids, (std::vector<std::string>{"a", "b"}));

  // Version 2 and zero times parse; the caller refuses them with its own text.
  EXPECT_OK(parse_pending_submission_state(R"({"version":2,"submittedAtMs":0,"knownThreadIds":[]})"));
  for (const char* bad : {
           R"({"version":1,"submittedAtMs":1,"knownThreadIds":[],"extra":0})",
           R"({"version":1,"submittedAtMs":1})",
           R"({"version":1,"version":1,"submittedAtMs":1,"knownThreadIds":[]})",
           R"({"version":256,"submittedAtMs":1,"knownThreadIds":[]})",
           R"({"version":-1,"submittedAtMs":1,"knownThreadIds":[]})",
           R"({"version":1,"submittedAtMs":1.5,"knownThreadIds":[]})",
           R"({"version":1,"submittedAtMs":18446744073709551615,"knownThreadIds":[]})",
           R"({"version":1,"submittedAtMs":"1","knownThreadIds":[]})",
           R"({"version":1,"submittedAtMs":1,"knownThreadIds":[1]})",
           R"({"version":1,"submittedAtMs":1,"knownThreadIds":[]} x)",
           R"(codex://threads/t)",
       }) {
    auto r = parse_pending_submission_state(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text, "CDP 提交恢复状态无效") << bad;
  }
}

// ---- event texts ------------------------------------------------------------------------------

TEST(EventTexts, CleansIdsAndCodes) {
  EXPECT_EQ(clean_event_text("  CODE_X \n", 80), "CODE_X");
  EXPECT_EQ(clean_event_text("A\nB\tC\rD", 80), "A B C D");
  EXPECT_EQ(clean_event_text(repeat("t", 120), 100), repeat("t", 100) + "...");
}

TEST(EventTexts, TakesOnlyAPlainAsciiStage) {
  EXPECT_EQ(protocol_failure_stage("页面失败（阶段：Runtime evaluate 2）"), "Runtime evaluate 2");
  EXPECT_EQ(protocol_failure_stage("x 阶段： open page ) y"), "open page");
  EXPECT_EQ(protocol_failure_stage("阶段：send。rest"), "send");
  EXPECT_EQ(protocol_failure_stage("阶段：to the end"), "to the end");
  EXPECT_EQ(protocol_failure_stage("阶段：has-hyphen）"), "");
  EXPECT_EQ(protocol_failure_stage("阶段：has_underscore）"), "");
  EXPECT_EQ(protocol_failure_stage("阶段：中文）"), "");
  EXPECT_EQ(protocol_failure_stage("阶段：）"), "");
  EXPECT_EQ(protocol_failure_stage("阶段：" + repeat("a", 80) + "）"), repeat("a", 80));
  EXPECT_EQ(protocol_failure_stage("阶段：" + repeat("a", 81) + "）"), "");
  EXPECT_EQ(protocol_failure_stage("no stage here"), "");
}

// ---- the aggregates written at once -----------------------------------------------------------

TEST(AggregateText, IsTheTextTheValueWrites) {
  const auto written = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Texts the plain copy must not take as they are, and some it may.
  const std::vector<std::string> texts = {
      "", "plain text", "quote \" inside", "back\\slash", std::string("nul\0byte", 8), "tab\tand\nnewline",
      "\x1f unit separator", "del \x7f", "中文字", "emoji 😀", "bad \xff byte", "cut \xe4\xb8", "/slash/"};
  WorkspaceDataResponse r;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& s = texts[i];
    ProjectRecord p{};
    p.id = "project_" + std::to_string(i);
    p.name = s;
    p.workspace_path = "/w/" + s;
    p.base_prompt = s;
    p.task_count = static_cast<std::int64_t>(i) - 3;
    p.session_count = std::int64_t{1} << 40;
    p.created_at = s;
    p.updated_at = "2026-12-17T00:00:00.000Z";
    r.projects.push_back(p);
    TaskRecord t{};
    t.id = s;
    t.project_id = p.id;
    t.title = s;
    t.prompt = s + s;
    t.status = "queued";
    t.result_json = R"({"a":")" + s + "\"}";
    t.last_error = s;
    if (i % 3 == 0) t.attachments.push_back({"att_" + s, s, "image/png", "data:image/png;base64," + s});
    if (i % 3 == 1) t.attachments = {{"a", "b", "c", "d"}, {s, s, s, s}};
    r.tasks.push_back(t);
    SessionRecord session{};
    session.id = "session_" + s;
    session.task_id = s;
    session.title = s;
    session.provider = "codex";
    r.sessions.push_back(session);
  }
  EXPECT_EQ(to_json_text(r), written(to_json(r)));
  EXPECT_EQ(to_json_text(WorkspaceDataResponse{}), written(to_json(WorkspaceDataResponse{})));
  for (const std::string& id : {std::string("task_x"), std::string("bad \xc3"), std::string("q\"")}) {
    CreateTaskResponse created{id, r};
    EXPECT_EQ(to_json_text(created), written(to_json(created)));
  }
}

}  // namespace
}  // namespace tw::task_store
