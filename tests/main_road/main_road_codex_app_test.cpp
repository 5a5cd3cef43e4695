// The real application and the Codex application around it: a temporary folder that is a file
// fails only the tasks that carry images, and the application goes on; and a restart asked for
// over the main port quits Codex, waits for it to end, relaunches it with remote debugging and
// drives the page again.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "tests/main_road/main_road_world.hpp"

namespace tw::testing::main_road {
namespace {

using namespace std::chrono_literals;

// A small PNG signature as the interface sends an image: only its type is ever judged.
constexpr const char* kImageDataUrl = "data:image/png;base64,iVBORw0KGgo=";

// Waits, up to a limit that only guards against a hang, until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return poll_until(system_clock(), system_clock().now() + limit, 100ms, done) == PollOutcome::done;
}

bool task_has_status(MainRoadWorld& w, const std::string& id, const std::string& status) {
  return w.wait_for([&](const auto&) { auto t = w.task(id); return t && t->status == status; }, 120s);
}

TEST(MainRoadCodexApp, TemporaryFolderThatIsAFileFailsOnlyTheTaskWithImages) {
  MainRoadWorld w;
  ASSERT_TRUE(w.ready()) << w.problem();
  TempDir elsewhere;
  const auto not_a_folder = elsewhere / "not-a-folder";
  write_file(not_a_folder, "a file where the temporary folder should be");
  w.set_environment("TMPDIR", not_a_folder.string());
  w.write_concurrency_limit(1);
  ASSERT_OK(w.start_application());
  auto project = w.create_project("no temporary folder");
  ASSERT_OK(project);

  const std::string with_image_prompt = "A task with a screenshot.";
  auto with_image = w.api("/v1/tasks", {{"projectId", *project},
                                        {"title", "With image"},
                                        {"prompt", with_image_prompt},
                                        {"attachments", Json::array({{{"id", "image-1"},
                                                                      {"name", "screen.png"},
                                                                      {"mimeType", "image/png"},
                                                                      {"dataUrl", kImageDataUrl}}})}});
  ASSERT_EQ(with_image.status, 200u) << with_image.body.dump();
  const std::string image_task = with_image.body.value("createdTaskId", "");
  ASSERT_TRUE(w.queue_task(image_task).ok);
  ASSERT_TRUE(task_has_status(w, image_task, "failed")) << w.task(image_task)->status << "\n" << w.desktop_error_log();
  const auto failed = *w.task(image_task);
  EXPECT_NE(failed.last_error.find("CODEX_CDP_ATTACHMENT_WRITE_FAILED"), std::string::npos) << failed.last_error;
  EXPECT_TRUE(failed.last_error.starts_with("写入任务图片附件失败。")) << failed.last_error;
  EXPECT_NE(failed.external_status, "sendUncertain");
  EXPECT_EQ(w.page().enter_count(with_image_prompt), 0);

  // The application still runs, and the next task, without images, goes its whole way.
  ASSERT_TRUE(w.application_running());
  const std::string plain_prompt = "A task with words only.";
  auto plain = w.create_task(*project, "Words only", plain_prompt);
  ASSERT_OK(plain);
  auto queued = w.queue_task(*plain);
  ASSERT_TRUE(queued.ok) << queued.text;
  ASSERT_TRUE(task_has_status(w, *plain, "waiting_acceptance"))
      << w.task(*plain)->status << " " << w.task(*plain)->last_error << "\n" << w.desktop_error_log();
  EXPECT_EQ(w.page().enter_count(plain_prompt), 1);
  EXPECT_TRUE(w.application_running());
}

TEST(MainRoadCodexApp, RestartQuitsCodexRelaunchesItWithRemoteDebuggingAndThePageIsDrivenAgain) {
  MainRoadWorld w(CodexApp::own_process);
  ASSERT_TRUE(w.ready()) << w.problem();
  ASSERT_OK(w.start_application());
  const auto first = w.codex_app_pid();
  ASSERT_TRUE(first);

  auto accepted = w.api("/v1/codex/connection/restart");
  ASSERT_EQ(accepted.status, 202u) << accepted.body.dump();
  EXPECT_EQ(accepted.body.value("accepted", false), true) << accepted.body.dump();
  EXPECT_EQ(accepted.body.value("state", ""), "restarting");

  ApiAnswer connection;
  const bool back = eventually(
      [&] {
        connection = w.api_get("/v1/codex/connection");
        const auto now = w.codex_app_pid();
        return w.first_codex_app_exit() && now && *now != *first && connection.status == 200 &&
               connection.body.value("connected", false);
      },
      120s);
  ASSERT_TRUE(back) << connection.body.dump() << "\n" << w.desktop_error_log();
  EXPECT_EQ(connection.body.value("state", ""), "connected");

  // Codex quit when asked: no TERM and no KILL reached it.
  const auto exit = *w.first_codex_app_exit();
  EXPECT_TRUE(exit.exited()) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(w.osascript_calls(),
            (std::vector<std::vector<std::string>>{{"-e", "tell application id \"com.openai.codex\" to quit"}}));
  EXPECT_EQ(w.open_calls(), (std::vector<std::vector<std::string>>{
                                {"-na", "/Applications/ChatGPT.app", "--args", "--remote-debugging-address=127.0.0.1",
                                 "--remote-debugging-port=9333", "--remote-allow-origins=http://127.0.0.1:9333"}}));

  // The relaunched Codex's page takes a task as the first one did.
  auto project = w.create_project("after the restart");
  ASSERT_OK(project);
  const std::string prompt = "A task for the relaunched Codex.";
  auto task = w.create_task(*project, "After restart", prompt);
  ASSERT_OK(task);
  auto queued = w.queue_task(*task);
  ASSERT_TRUE(queued.ok) << queued.text;
  ASSERT_TRUE(task_has_status(w, *task, "waiting_acceptance"))
      << w.task(*task)->status << " " << w.task(*task)->last_error << "\n" << w.desktop_error_log();
  EXPECT_EQ(w.page().enter_count(prompt), 1);
}

}  // namespace
}  // namespace tw::testing::main_road
