/*
 * Checks the timestamp normaliser against a table of inputs and expected texts. The rows cover
 * both ways through it, the direct rewrite and the conversion with an offset, and the text it must
 * return untouched. Each row stands alone, with no shared state.
 */
#include <gtest/gtest.h>

#include "sidecar_service/app/task_routes.hpp"

namespace tw::sidecar_service {
namespace {

TEST(NormalizeSqliteUtcTimestamp, WritesUtcToTheSecondOrLeavesTheText) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"2026-08-11 09:30:00", "2026-08-11T09:30:00Z"},
      {"2026-08-11T09:30:00Z", "2026-08-11T09:30:00Z"},
      {"2026-08-11T09:30:00.987654Z", "2026-08-11T09:30:00Z"},
      {"2026-08-11T09:30", "2026-08-11T09:30:00Z"},
      {"2026-08-11T11:30:00+02:00", "2026-08-11T09:30:00Z"},
      {"2026-08-11T01:00:00-0130", "2026-08-11T02:30:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      {"2026-08-11T09:30+01", "2026-08-11T08:30:00Z"},
      {"2026-08-11 09:30:0x", "2026-08-11 09:30:0x"},
      {"", ""},
      {"   ", "   "},
      {"2025-02-29 10:00:00", "2025-02-29 10:00:00"},
      {"2026-08-11 24:00:00", "2026-08-11 24:00:00"},
      {"2026-08-11 09:30:00 junk", "2026-08-11 09:30:00 junk"},
      {"yesterday", "yesterday"},
      {"0001-01-01T00:30:00+01:00", "0001-01-01T00:30:00+01:00"},
  };
  // Prints the input on a mismatch, since the rows have no names, and goes on to the next row.
  for (const auto& row : rows) EXPECT_EQ(normalize_sqlite_utc_timestamp(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace tw::sidecar_service
