#include "common/result.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WithCode, TheShownFormsOfACode) {
  EXPECT_EQ(with_code("任务入队失败", "TASK_QUEUE_FAILED"), "任务入队失败（错误码：TASK_QUEUE_FAILED）");
  EXPECT_EQ(with_code_and_diagnostic("桌面操作失败，请稍后重试。", "DESKTOP_OPERATION_FAILED", "d-1"),
            "桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：d-1）");
  EXPECT_EQ(with_code_and_request_id("上游失败", "UPSTREAM_FAILED", "r-1"),
            "上游失败（错误码：UPSTREAM_FAILED，请求 ID：r-1）");
  constexpr CodedText fixed{"TASK_NOT_FOUND", "任务不存在或已被删除"};
  EXPECT_EQ(fixed.text(), "任务不存在或已被删除（错误码：TASK_NOT_FOUND）");
  const Error made = fail(fixed).error();
  EXPECT_EQ(made.code, "TASK_NOT_FOUND");
  EXPECT_EQ(made.text, fixed.text());
}

// Texts that hold the code marker in every shape it has been seen in: none of them gives the
// failure a code, whichever way the text comes in.
TEST(FailFromText, TheTextNeverSetsTheCode) {
  const std::vector<std::string> texts = {
      "保存失败（错误码：MODEL_SAVE_FAILED）",
      "桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：0f8fad5b-d9cb-469f-a165-70867728950e）",
      "错误码：E1",
      "实时 ASR 服务返回错误：任务已取消（错误码：APP_VOICE_CANCELLED）",
      "错误码：FIRST（错误码：SECOND）",
      "没有代码",
  };
  for (const auto& text : texts) {
    for (const Error& e :
         {fail(text).error(), fail(std::string_view(text)).error(), fail(text.c_str()).error(), plain_error(text)}) {
      EXPECT_EQ(e.code, "") << text;
      EXPECT_EQ(e.text, text);
      EXPECT_FALSE(e.has_code("APP_VOICE_CANCELLED"));
    }
  }
}

TEST(WrappedError, KeepsTheCodeItWasGivenAndTakesTheNewText) {
  struct Row {
    const char* name;
    Error inner;
    std::string text;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"shown code", coded_error("CODEX_SESSION_FILE_TOO_LARGE", "文件过大"), "读取失败：文件过大",
       "CODEX_SESSION_FILE_TOO_LARGE"},
      {"silent code", silent_code_error("APP_VOICE_CANCELLED", "已取消"), "录音失败：已取消", "APP_VOICE_CANCELLED"},
      {"no code", plain_error("磁盘已满"), "写入失败：磁盘已满", ""},
      // The outer words may spell another code; the failure still has the one it was given.
      {"outer words", coded_error("TASK_NOT_FOUND", "不存在"), "x（错误码：OTHER_CODE）", "TASK_NOT_FOUND"},
      {"outer words, no inner code", plain_error("y"), "x（错误码：OTHER_CODE）", ""},
  };
  for (const auto& row : rows) {
    for (const Error& e : {wrapped_error(row.inner, row.text), fail_wrapped(row.inner, row.text).error()}) {
      EXPECT_EQ(e.code, row.code) << row.name;
      EXPECT_EQ(e.text, row.text) << row.name;
    }
  }
}

}  // namespace
}  // namespace tw
