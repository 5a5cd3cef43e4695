// The application's task road as a process of its own: the dispatcher with its start-up recovery
// pass, its workers typing into the Codex page over the DevTools protocol, thread recovery from the
// session files and the monitors reading through the real app-server, on the task database of a
// data folder. Only the gate's check that the listener is the signed Codex application is left
// out (Linux has no code signature to verify; the gate still lets one submission run at a time).
// Tests kill it with SIGKILL and start it again, as a crash and the next start would.
//
//   road_runner DATA_DIR CODEX_HOME DEVTOOLS_PORT APP_SERVER_PROGRAM TEMP_DIR

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/codex_cdp/codex_home.hpp"
#include "desktop/codex_cdp/new_chat.hpp"
#include "desktop/task_dispatch/dispatcher.hpp"
#include "desktop/task_dispatch/monitor.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"
#include "tests/peers/codex_page/proxy_page_locator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw;

// Each recorded failure as one line of a file beside the data, for the test to show; the answer
// is a coded user text, as the desktop error log's would be.
class FileReporter final : public task_dispatch::TaskReporter {
 public:
  explicit FileReporter(fs::path file) : file_(std::move(file)) {}
  std::string record_task_error(std::string_view task_id, std::string_view code,
                                std::string_view failure_text) override {
    std::lock_guard guard(lock_);
    std::ofstream out(file_, std::ios::app);
    out << task_id << " " << code << " " << failure_text << "\n";
    return with_code("后台任务失败", code);
  }
  void task_updated(std::string_view, std::string_view) override {}

 private:
  std::mutex lock_;
  fs::path file_;
};

class PageSubmitter final : public task_dispatch::CodexSubmitter {
 public:
  explicit PageSubmitter(codex_cdp::SubmissionContext context) : context_(std::move(context)) {}
  Status with_execution_gate(const std::function<Status()>& step) override {
    std::lock_guard guard(gate_);
    return step();
  }
  codex_cdp::CdpResult<codex_cdp::NewChatSubmission> submit_new_chat(
      std::string_view workspace, std::string_view prompt, const std::vector<codex_cdp::CdpAttachment>& attachments,
      const codex_cdp::PersistSubmission& persist) override {
    return codex_cdp::submit_new_chat(context_, workspace, prompt, attachments, persist);
  }

 private:
  std::mutex gate_;
  codex_cdp::SubmissionContext context_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: road_runner DATA_DIR CODEX_HOME DEVTOOLS_PORT APP_SERVER_PROGRAM TEMP_DIR\n");
    return 2;
  }
  const fs::path data_dir = argv[1];
  const fs::path codex_home = argv[2];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  const std::string app_server = argv[4];
  const fs::path temp_dir = argv[5];

  static testing::codex_page::ProxyPageLocator locator(port);
  static codex_cdp::FixedCodexHome home(codex_home);
  codex_cdp::SubmissionContext context;
  context.page = &locator;
  context.home = &home;
  context.session.port = port;
  context.temp_dir = temp_dir;

  auto environment = fixtures::environment_for(codex_home, codex::CodexAppServerCommand{app_server, {"app-server", "--stdio"}});
  environment.app_server.child_environment = {{"CODEX_HOME", codex_home.string()}, {"TMPDIR", temp_dir.string()}};
  auto codex = std::make_shared<const codex::CodexEnvironment>(std::move(environment));
  task_dispatch::MonitorServices monitor{task_store::StoreLocation(data_dir), codex,
                                         std::make_shared<task_dispatch::AppServerThreadReader>(codex, system_clock()),
                                         std::make_shared<FileReporter>(data_dir / "road-errors.log"), &system_clock()};
  task_dispatch::DispatchServices services{
      monitor, std::make_shared<PageSubmitter>(context),
      [config = data_dir / "tidewell-config.json"] { return app_core::read_local_config_document_at(config); },
      [](task_dispatch::BackgroundThread t) {
        try {
          std::thread(std::move(t.body)).detach();
          return true;
        } catch (const std::system_error&) {
          return false;
        }
      },
      {}};
  std::printf("road runner ready\n");
  std::fflush(stdout);
  task_dispatch::CodexTaskDispatcher(std::move(services)).run();
}
