#pragma once
// The Codex reading records that the private RPC hands to clients unchanged. Each writes itself as
// JSON with its members in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw::codex {

inline constexpr std::string_view kUntitledTask = "未命名任务";
inline constexpr std::string_view kUntitledSession = "未命名会话";

struct CodexThreadSummary {
  std::string id;
  std::string title;
  std::string parent_thread_id;
  std::int64_t depth = 0;
  std::string agent_nickname;
  std::string agent_role;
  std::string status = "unknown";
  std::string updated_at;

  bool operator==(const CodexThreadSummary&) const = default;
};

struct CodexWorkspaceSummary {
  std::string cwd;
  std::string title;
  std::uint64_t thread_count = 0;
  std::string updated_at;

  bool operator==(const CodexWorkspaceSummary&) const = default;
};

struct CodexThreadMessage {
  std::optional<std::uint64_t> message_order;
  std::string role;
  std::string kind;
  std::string title;
  std::string content;
  std::string status;
  std::string created_at;

  bool operator==(const CodexThreadMessage&) const = default;
};

struct CodexThreadDetail {
  std::string id;
  std::string title;
  std::string updated_at;
  std::vector<CodexThreadMessage> messages;
};

OrderedJson to_json(const CodexThreadSummary& s);
OrderedJson to_json(const CodexWorkspaceSummary& w);
OrderedJson to_json(const CodexThreadMessage& m);
OrderedJson to_json(const CodexThreadDetail& d);
OrderedJson to_json(const std::vector<CodexThreadSummary>& list);
OrderedJson to_json(const std::vector<CodexWorkspaceSummary>& list);

// The parameter records of the private RPC methods that reach this module (decoded by the RPC
// layer).
struct ListCodexThreadsParams {
  std::string workspace_cwd;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string keyword;
};

struct ThreadIdParams {
  std::string thread_id;
  std::optional<std::uint64_t> before_message_order;
  std::optional<std::uint64_t> limit;
};

}  // namespace tw::codex
