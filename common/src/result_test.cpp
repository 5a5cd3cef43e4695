#include "common/result.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WithCode, AppendsTheCodeInFullWidthParentheses) {
  EXPECT_EQ(with_code("任务入队失败", "TASK_QUEUE_FAILED"), "任务入队失败（错误码：TASK_QUEUE_FAILED）");
  EXPECT_EQ(extract_error_code(with_code("x", "RPC_BUSY")), "RPC_BUSY");
}

struct CodeRow {
  std::string text;
  std::optional<std::string> code;
};

TEST(ExtractErrorCode, Table) {
  const std::string max_code(128, 'A');
  const std::string too_long(129, 'A');
  const std::vector<CodeRow> rows = {
      {"保存失败（错误码：MODEL_SAVE_FAILED）", "MODEL_SAVE_FAILED"},
      {"桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：0f8fad5b-d9cb-469f-a165-70867728950e）",
       "DESKTOP_OPERATION_FAILED"},
      {"错误码：E1", "E1"},
      {"没有代码", std::nullopt},
      {"（错误码：）", std::nullopt},
      {"（错误码：lower_case）", std::nullopt},
      {"（错误码： SPACE_FIRST）", std::nullopt},
      {"错误码：" + max_code, max_code},
      {"错误码：" + max_code + "）", max_code},
      {"错误码：" + too_long, std::nullopt},
      // Only the first marker is read, even when a later one is well formed.
      {"错误码：bad（错误码：GOOD）", std::nullopt},
      {"错误码：FIRST（错误码：SECOND）", "FIRST"},
      // A partial marker is not a marker.
      {"错误：CODE", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(extract_error_code(row.text), row.code) << row.text;
  }
  EXPECT_EQ(extract_error_code("错误码：ABCDEF", 5), std::nullopt);
  EXPECT_EQ(extract_error_code("错误码：ABCDE", 5), "ABCDE");
}

}  // namespace
}  // namespace tw
