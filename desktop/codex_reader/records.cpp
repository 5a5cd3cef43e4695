/*
 * Turns the reader's thread, workspace and message structs into JSON for clients, under camelCase
 * keys. The overloads build on each other: the list forms and the thread detail call the
 * single-item form for each element, so a key changed there changes in every reply that embeds it.
 */
#include "desktop/codex_reader/detail/records.hpp"

namespace tw::codex {

OrderedJson to_json(const CodexThreadSummary& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["parentThreadId"] = s.parent_thread_id;
  j["depth"] = s.depth;
  j["agentNickname"] = s.agent_nickname;
  j["agentRole"] = s.agent_role;
  j["status"] = s.status;
  j["updatedAt"] = s.updated_at;
  return j;
}

OrderedJson to_json(const CodexWorkspaceSummary& w) {
  OrderedJson j = OrderedJson::object();
  j["cwd"] = w.cwd;
  j["title"] = w.title;
  j["threadCount"] = w.thread_count;
  j["updatedAt"] = w.updated_at;
  return j;
}

OrderedJson to_json(const CodexThreadMessage& m) {
  OrderedJson j = OrderedJson::object();
  // Absent, never null: clients tell numbered session-file messages from app-server ones by it.
  if (m.message_order) j["messageOrder"] = *m.message_order;
  j["role"] = m.role;
  j["kind"] = m.kind;
  j["title"] = m.title;
  j["content"] = m.content;
  j["status"] = m.status;
  j["createdAt"] = m.created_at;
  return j;
}

OrderedJson to_json(const CodexThreadDetail& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.id;
  j["title"] = d.title;
  j["updatedAt"] = d.updated_at;
  // Starts as an array rather than a default value, so a thread without messages still gives []
  // and not null.
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : d.messages) messages.push_back(to_json(m));
  j["messages"] = std::move(messages);
  return j;
}

// An empty list comes out as [], and the elements keep the order of the vector; sorting is left to
// the caller.
OrderedJson to_json(const std::vector<CodexThreadSummary>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(to_json(s));
  return a;
}

OrderedJson to_json(const std::vector<CodexWorkspaceSummary>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& w : list) a.push_back(to_json(w));
  return a;
}

}  // namespace tw::codex
