#pragma once
// Shared by the task store's tests: a store in a temporary folder, a workspace folder, and direct
// reads of the rows the operations leave behind.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/task_store/task_store.hpp"
#include "tests/support/test_support.hpp"

namespace tw::task_store::testing {

struct EventRow {
  std::string type;
  std::string from;
  std::string to;
  std::string message;
  std::string payload;
};

struct SessionRow {
  std::string id;
  std::string task_id;
  std::string status;
  std::string external_status;
  std::string external_thread_id;
  std::string external_turn_id;
  std::string external_client_message_id;
  std::string external_url;
  std::string last_error;
  std::string result_json;
  std::string workspace_path;
  std::string title;
};

struct TaskRow {
  std::string status;
  std::string current_session_id;
  std::string last_error;
  std::string result_json;
  std::optional<std::string> queued_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string title;
  std::string prompt;
};

class StoreFixture {
 public:
  StoreFixture();
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path db_file() const { return dir_.path() / "data" / "tarvik.sqlite"; }
  const StoreLocation& where() const { return where_; }
  // An existing folder to use as a workspace.
  std::string workspace(const std::string& name = "ws") const;

  std::string make_project(const std::string& name = "Alpha", const std::string& base_prompt = "");
  std::string make_task(const std::string& project_id, const std::string& title = "Title",
                        const std::vector<TaskAttachmentRecord>& attachments = {});

  // Drives a fresh task to a state through the store's own operations; returns the session id when
  // the task has one.
  enum class Stage {
    created, queued, running, submitted, thread_bound, in_progress, waiting_acceptance, completed,
    failed, failed_send_uncertain
  };
  std::string drive(const std::string& task_id, Stage stage);

  // Direct reads and writes on the database file.
  SQLite::Database raw() const;
  TaskRow task_row(const std::string& task_id) const;
  std::vector<EventRow> events(const std::string& task_id) const;
  std::optional<SessionRow> session(const std::string& session_id) const;
  int count(const std::string& sql) const;

 private:
  tw::testing::TempDir dir_;
  StoreLocation where_;
};

inline TaskAttachmentRecord png(const std::string& id, const std::string& name, const std::string& data = "AAAA") {
  return {id, name, "image/png", "data:image/png;base64," + data};
}

// A record that names only its task, as a worker holds it when the listing is not what is tested.
QueuedTaskRecord queued_record(std::string task_id);

// What a headless application for the store's tests is built from.
framework::AppContext test_app_context();

// A text of `n` copies of `unit`.
std::string repeat(const std::string& unit, std::size_t n);

}  // namespace tw::task_store::testing
