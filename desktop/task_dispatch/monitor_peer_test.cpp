// The monitor against the real `codex app-server` of the pinned peer package, reading a session
// file written the way Codex writes a turn.

#include <gtest/gtest.h>

#include "desktop/task_dispatch/dispatch_test_support.hpp"
#include "desktop/task_dispatch/detail/monitor.hpp"

namespace tw::task_dispatch {
namespace {

using task_store::testing::StoreFixture;

// The same id goes into the session file and the task's bound thread, so the server finds the turn
// under the id the monitor asks for.
constexpr const char* kThread = "019a0000-0000-7000-8000-00000000c0de";

// An ending other than completed or interrupted adds no closing record, which leaves the turn
// open. The agent's text is written in every case, so an interrupted turn has a text too.
std::vector<std::string> turn_records(const std::string& turn_id, const std::string& prompt, const std::string& ending,
                                      const std::string& final_text) {
  std::vector<std::string> lines;
  lines.push_back(fixtures::record_line("2025-05-07T17:24:22.000Z", "event_msg",
                                        {{"type", "task_started"}, {"turn_id", turn_id}, {"model_context_window", 1000}}));
  for (auto& l : fixtures::user_turn("2025-05-07T17:24:22.100Z", prompt)) lines.push_back(l);
  for (auto& l : fixtures::agent_turn("2025-05-07T17:24:23.000Z", final_text, true)) lines.push_back(l);
  if (ending == "completed") {
    lines.push_back(fixtures::record_line("2025-05-07T17:24:24.000Z", "event_msg",
                                          {{"type", "task_complete"}, {"turn_id", turn_id},
                                           {"last_agent_message", final_text}}));
  } else if (ending == "interrupted") {
    lines.push_back(fixtures::record_line("2025-05-07T17:24:24.000Z", "event_msg",
                                          {{"type", "turn_aborted"}, {"turn_id", turn_id}, {"reason", "interrupted"}}));
  }
  return lines;
}

struct PeerCase {
  const char* ending;  // how the turn's records end; "" while it is still running
  const char* task_status;
};

// GoogleTest finds this by argument-dependent lookup; an empty ending is printed as running so
// that the case stays readable.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << (*c.ending != '\0' ? c.ending : "running"); }

class MonitorPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MonitorPeer, OneLookThroughTheRealAppServerDecidesTheTask) {
  // A missing peer fails the test; it never skips it.
  auto command = fixtures::codex_peer_app_server();
  ASSERT_TRUE(command.has_value()) << command.error().text;
  testing::CodexWorld w;
  w.home.write_offline_config();
  // Codex builds its own state database from the session files.
  std::filesystem::remove(w.home.path() / "state_5.sqlite");
  const auto project = w.store.make_project();
  const auto task = w.store.make_task(project);
  // The fixture stops before a thread is bound, so that the next call can bind kThread.
  const auto session = w.store.drive(task, StoreFixture::Stage::submitted);
  ASSERT_TRUE(task_store::bind_task_thread(w.store.where(), task, session, kThread, "client-1"));
  fixtures::SessionSpec spec;
  spec.id = kThread;
  spec.cwd = w.store.workspace();
  spec.lines = turn_records("turn-a", "Prompt of Title", GetParam().ending, "It is done.");
  w.home.write_session(spec);

  tw::testing::TempDir tmp;
  auto environment_value = fixtures::environment_for(w.codex_dir.path(), *command);
  // The server takes its home from its own environment, and wants its temporary files outside it.
  environment_value.app_server.child_environment = {{"CODEX_HOME", w.codex_dir.path().string()},
                                                    {"TMPDIR", tmp.path().string()}};
  auto services = w.monitor_services();
  // Both the session file lookup and the thread reader use this one environment, so they look into
  // the same Codex home.
  services.codex = std::make_shared<const codex::CodexEnvironment>(std::move(environment_value));
  services.threads = std::make_shared<AppServerThreadReader>(services.codex, system_clock());
  // The turn id is left empty, so the look itself has to bind turn-a.
  TaskMonitor monitor(services, {task, project, session, kThread, ""});
  monitor.step();
  // Each recorded error becomes a test failure with its code and text, which tells more than a
  // wrong status alone would.
  for (const auto& e : w.reporter->errors()) ADD_FAILURE() << e.code << ": " << e.failure_text;
  // Holds for the running case too, because the turn is bound before its status is judged.
  EXPECT_EQ(monitor.record().external_turn_id, "turn-a");
  const auto row = w.store.task_row(task);
  EXPECT_EQ(row.status, GetParam().task_status);
  // In the interrupted case this text comes from the turn's own items, as the turn_aborted record
  // written here carries none.
  if (row.status == "waiting_acceptance") {
    EXPECT_NE(row.result_json.find(R"("finalText":"It is done.")"), std::string::npos) << row.result_json;
  }
}

// Completed and interrupted both end in waiting_acceptance, since each has a final text; an open
// turn leaves the task running.
INSTANTIATE_TEST_SUITE_P(Endings, MonitorPeer,
                         ::testing::Values(PeerCase{"completed", "waiting_acceptance"},
                                           PeerCase{"interrupted", "waiting_acceptance"}, PeerCase{"", "running"}));

}  // namespace
}  // namespace tw::task_dispatch
