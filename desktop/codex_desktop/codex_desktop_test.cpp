// Process discovery, identity, probe, status, restart and gate against a modelled Codex; the
// restart's waits run on a manual clock with their real lengths.
#include <pthread.h>

#include "common/unique_fd.hpp"
#include "desktop/codex_desktop/test_world.hpp"

namespace tw::codex_desktop {
namespace {

using namespace test_world;
using platform::CodeSignature;
using platform::ProgramRequest;

// ---- discovery ----------------------------------------------------------------------------------

TEST_F(DriverTest, MainPidsFromPsOutput) {
  // An absent expected value means the whole listing must fail, while an empty vector means it
  // succeeds and finds no main process.
  struct Row {
    std::string ps;
    std::optional<std::vector<pid_t>> expected;  // nothing: fails
  };
  // Both pids exist in the model, but no row's ps text names 501, so a result containing it could
  // not have come from the ps output.
  add_codex(500);
  world_.procs[501] = World::Proc{1, kExe, kExe};
  // The second row shows that trailing blanks, a carriage return and a repeated pid still give one
  // entry. In the third, a line with a pid but no command and a line for another program are
  // passed over. A line that does name the Codex executable but has a pid of zero, below zero,
  // non-numeric or too large for pid_t fails the listing instead of being skipped.
  const std::vector<Row> rows = {
      {"  500 " + std::string(kExe) + "\n", std::vector<pid_t>{500}},
      {"500 " + std::string(kExe) + "  \r\n500 " + std::string(kExe) + "\n", std::vector<pid_t>{500}},
      {"500\n  42 /usr/bin/other\n", std::vector<pid_t>{}},
      {"0 " + std::string(kExe) + "\n", std::nullopt},
      {"-5 " + std::string(kExe) + "\n", std::nullopt},
      {"x1 " + std::string(kExe) + "\n", std::nullopt},
      {"99999999999 " + std::string(kExe) + "\n", std::nullopt},
      {"777 " + std::string(kExe) + "\n", std::nullopt},  // lsof cannot read it: the listing fails
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ps);
    ps_override_ = row.ps;
    auto pids = runtime->driver->inspector().codex_main_pids();
    if (row.expected) {
      ASSERT_TRUE(pids.has_value()) << pids.error();
      EXPECT_EQ(*pids, *row.expected);
    } else {
      EXPECT_FALSE(pids.has_value());
    }
  }
}

// The command line that ps prints is only a claim. A process whose real executable differs is
// dropped quietly, as it is not Codex, but one that runs the real path under the wrong signature
// turns the whole lookup into an error.
TEST_F(DriverTest, MainPidWithOtherExecutableIsDroppedAndBadSignatureFails) {
  world_.procs[500] = World::Proc{1, kExe, "/tmp/impostor"};
  auto runtime = make_runtime();
  auto pids = runtime->driver->inspector().codex_main_pids();
  ASSERT_TRUE(pids.has_value());
  EXPECT_TRUE(pids->empty());
  world_.procs[500].exe = kExe;
  // Only the team differs here and the bundle identifier is the expected one, so a matching
  // identifier alone is not enough.
  signing_->answers[kExe] = CodeSignature{std::string("OTHERTEAM1"), settings_.bundle_identifier};
  // A new driver brings its own inspector, so nothing remembered by the first one can answer. The
  // temporary runtime lives until the end of this statement, and the result is held by value after
  // that.
  auto untrusted = make_runtime()->driver->inspector().codex_main_pids();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().text, "Codex Desktop 主进程签名身份不可信");
}

TEST_F(DriverTest, ListenerPidsFromLsof) {
  auto runtime = make_runtime();
  auto& inspector = runtime->driver->inspector();
  struct Row {
    process::CapturedRun run;
    std::optional<std::vector<pid_t>> expected;
    std::string error;
  };
  // Exit status 1 with no output is how lsof reports that nothing matched, so it counts as an
  // empty list, while status 2 is a failure. In the second row the f line is ignored and the
  // repeated 12 collapses, giving 12 and 13 in the order seen. Output that holds no p line, a p
  // line without a positive number, or bytes that are not valid UTF-8 each have their own error
  // text.
  const std::vector<Row> rows = {
      {output("", 1), std::vector<pid_t>{}, ""},
      {output("p12\nf3\np12\np13\n"), std::vector<pid_t>{12, 13}, ""},
      {output("f3\n"), std::nullopt, "Codex 连接端口监听进程结果为空"},
      {output("p\n"), std::nullopt, "Codex 连接端口监听进程标识无效"},
      {output("p0\n"), std::nullopt, "Codex 连接端口监听进程标识无效"},
      {output("", 2), std::nullopt, "读取 Codex 连接端口监听进程失败"},
      {output("p1\xff\n"), std::nullopt, "Codex 连接端口监听进程结果无效"},
  };
  for (const auto& row : rows) {
    lsof_listen_override_ = row.run;
    auto pids = inspector.listener_pids_on_port();
    if (row.expected) {
      ASSERT_TRUE(pids.has_value()) << pids.error();
      EXPECT_EQ(*pids, *row.expected);
    } else {
      ASSERT_FALSE(pids.has_value());
      EXPECT_EQ(pids.error().text, row.error);
    }
  }
  // The port is passed as its own argument, by absolute path.
  auto calls = runner_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().program, settings_.lsof_program);
  // With -a lsof joins its filters by "and"; without it the port and the LISTEN state would each
  // select on their own. -n and -P keep addresses and ports numeric, and -Fp gives the
  // one-field-per-line output that the rows above imitate.
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-nP", "-a", "-iTCP:" + std::to_string(settings_.port),
                                                         "-sTCP:LISTEN", "-Fp"}));
}

// The lookup has three results: a chain that ends at a main pid, success with no chain when the
// walk reaches init or runs in a circle, and an error when the chain is too long to judge.
TEST_F(DriverTest, ParentChains) {
  add_codex(500, 510);
  // This makes 520 a grandchild of the main process, so its chain reads 520, 510, 500, with the
  // starting pid first and the main pid last.
  world_.procs[520] = World::Proc{510, "r", kHelper};
  world_.procs[600] = World::Proc{1, "x", "/x"};
  // These two are each other's parent, so a walk that did not notice repeated pids would go back
  // and forth between them.
  world_.procs[700] = World::Proc{701, "loop", "/x"};
  world_.procs[701] = World::Proc{700, "loop", "/x"};
  auto runtime = make_runtime();
  auto& inspector = runtime->driver->inspector();
  auto chain = inspector.process_parent_chain_to_main(520, {500});
  ASSERT_TRUE(chain.has_value() && chain->has_value());
  EXPECT_EQ(**chain, (std::vector<pid_t>{520, 510, 500}));
  // A main process is its own chain of length one, which covers a main process that holds the port
  // itself.
  auto self = inspector.process_parent_chain_to_main(500, {500});
  ASSERT_TRUE(self.has_value() && self->has_value());
  EXPECT_EQ(**self, std::vector<pid_t>{500});
  auto to_init = inspector.process_parent_chain_to_main(600, {500});
  ASSERT_TRUE(to_init.has_value());
  EXPECT_FALSE(to_init->has_value());
  auto loop = inspector.process_parent_chain_to_main(700, {500});
  ASSERT_TRUE(loop.has_value());
  EXPECT_FALSE(loop->has_value());
  // Seventy different pids, each the child of the next, never repeat and never reach init, so only
  // the length limit can end this walk. It must end in an error, because "no chain" would claim
  // that the process is known to be unrelated.
  for (pid_t p = 1000; p < 1070; ++p) world_.procs[p] = World::Proc{p + 1, "deep", "/x"};
  auto deep = inspector.process_parent_chain_to_main(1000, {500});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, "Codex 监听进程父进程链超过安全上限");
}

TEST_F(DriverTest, SignatureIdentityParsing) {
  struct Row {
    std::string text;
    bool ok;
  };
  // Values are trimmed and carriage returns dropped, and other keys such as Executable are
  // ignored. Both keys must be present with a value and must start their line. A second Identifier
  // line is refused, since choosing either one would be a guess.
  for (const Row& row : std::vector<Row>{{"Identifier=com.x\nTeamIdentifier= T1 \n", true},
                                         {"Executable=/a\r\nIdentifier=com.x\r\nTeamIdentifier=T1\r\n", true},
                                         {"Identifier=com.x\nIdentifier=com.y\nTeamIdentifier=T1\n", false},
                                         {"Identifier=com.x\n", false},
                                         {"Identifier=\nTeamIdentifier=T1\n", false},
                                         {"  Identifier=com.x\nTeamIdentifier=T1\n", false}}) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_code_signature_identity(row.text);
    EXPECT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(parsed->identifier, "com.x");
      EXPECT_EQ(parsed->team_identifier, "T1");
    }
  }
}

TEST_F(DriverTest, CodesignProgramRunsVerifyThenDescribe) {
  auto runner = std::make_shared<FakeProgramRunner>();
  // The fake tells the two runs apart by their first argument. The identity lines are put in the
  // error stream because codesign writes its description there, so reading standard output alone
  // would find no identifier.
  runner->on("codesign", [](const ProgramRequest& r) -> Result<process::CapturedRun> {
    if (r.args.front() == "--verify") return output("");
    process::CapturedRun run = output("Executable=/a\n");
    run.err = "Identifier=com.x\nTeamIdentifier=T1\n";
    return run;
  });
  CodesignProgramSigning signing(runner, "/usr/bin/codesign", std::chrono::seconds(5));
  // The blank in the path shows that it travels as a single argument without a shell, and the "--"
  // before it in both calls keeps a path from being read as an option.
  auto sig = signing.signature("/a b");
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(*sig->identifier, "com.x");
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--verify", "--strict", "--verbose=2", "--", "/a b"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-dv", "--verbose=4", "--", "/a b"}));
}

// Where no signing tool is installed, nothing can be verified, and the check says so.
TEST_F(DriverTest, AMissingSigningToolCannotVerify) {
  // This is the real program runner rather than the fake, so the error comes from actually failing
  // to start the given path.
  auto runner = platform::make_program_runner(platform::ProgramPaths{});
  CodesignProgramSigning signing(runner, "/nonexistent/codesign", std::chrono::seconds(5));
  auto sig = signing.signature("/usr/bin/true");
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text, "无法执行 Codex 进程严格签名验证");
}

TEST(CodexDesktopSettingsFrom, TakesOnlyAbsolutePathsFromTheEnvironment) {
  const CodexDesktopSettings defaults;
  struct Row {
    const char* value;
    bool taken;
  } rows[] = {{"/opt/codex/bin/Codex", true}, {"relative/ps", false}, {"ps", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // The six variables get the same value, so one row checks that the absolute-path rule holds
    // for each of them.
    const Environment env({{"TIDEWELL_CODEX_EXECUTABLE", row.value},
                           {"TIDEWELL_PS_PROGRAM", row.value},
                           {"TIDEWELL_LSOF_PROGRAM", row.value},
                           {"TIDEWELL_CODESIGN_PROGRAM", row.value},
                           {"TIDEWELL_OSASCRIPT_PROGRAM", row.value},
                           {"TIDEWELL_OPEN_PROGRAM", row.value}});
    const auto s = codex_desktop_settings_from(env);
    // The first element names std::pair, which fixes the type of the list for the bare braces
    // after it. Each pair holds the value obtained and the built-in one it must fall back to.
    for (const auto& [got, built_in] : {std::pair{s.executable_path, defaults.executable_path},
                                        {s.ps_program, defaults.ps_program},
                                        {s.lsof_program, defaults.lsof_program},
                                        {s.codesign_program, defaults.codesign_program},
                                        {s.osascript_program, defaults.osascript_program},
                                        {s.open_program, defaults.open_program}}) {
      EXPECT_EQ(got, row.taken ? std::string(row.value) : built_in);
    }
  }
  const auto untouched = codex_desktop_settings_from(Environment{});
  EXPECT_EQ(untouched.executable_path, defaults.executable_path);
  EXPECT_EQ(untouched.port, defaults.port);
}

TEST_F(DriverTest, SignatureCacheKeyedByFileIdentity) {
  tw::testing::TempDir dir;
  auto exe = (dir.path() / "codex").string();
  tw::testing::write_file(exe, "v1");
  signing_->answers[exe] = CodeSignature{std::string("T1"), std::string("com.x")};
  auto runtime = make_runtime();
  auto& inspector = runtime->driver->inspector();
  ASSERT_TRUE(inspector.code_signature_identity(exe).has_value());
  ASSERT_TRUE(inspector.code_signature_identity(exe).has_value());
  EXPECT_EQ(signing_->calls, 1) << "a second check of the same file runs nothing";
  // Replaced under the same path: checked again.
  std::filesystem::remove(exe);
  // The new text also has another length, since a file system may hand the freed inode number to
  // the new file and the number alone might then not tell the two apart.
  tw::testing::write_file(exe, "version 2");
  ASSERT_TRUE(inspector.code_signature_identity(exe).has_value());
  EXPECT_EQ(signing_->calls, 2);
  // A failed verification is not remembered.
  auto other = (dir.path() / "unsigned").string();
  tw::testing::write_file(other, "x");
  // The fake has no answer for this path, so verification fails both times and runs both times:
  // two earlier calls plus two make the four expected below. A remembered failure would keep
  // refusing a file after it had been signed.
  EXPECT_FALSE(inspector.code_signature_identity(other).has_value());
  EXPECT_FALSE(inspector.code_signature_identity(other).has_value());
  EXPECT_EQ(signing_->calls, 4);
}

TEST_F(DriverTest, StartIdentityTellsGoneFromUnreadable) {
  add_codex(500);
  auto runtime = make_runtime();
  auto& inspector = runtime->driver->inspector();
  auto id = inspector.process_start_identity(500);
  ASSERT_TRUE(id.has_value() && id->has_value());
  // The identity is text with a colon before the microseconds, and the colon plus six digits make
  // seven characters. For "12:000345" the size 9 minus the colon's position 2 gives 7. Fixed-width
  // digits keep equal times equal as text.
  EXPECT_EQ((*id)->size() - (*id)->find(':'), 7u) << "microseconds are six digits: " << **id;
  auto gone = inspector.process_start_identity(4242);
  // A process that has gone is a successful answer with nothing in it, so a caller waiting for an
  // exit can tell it from a lookup that failed.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(DriverTest, SnapshotListenerSet) {
  add_codex(500, 510);
  auto runtime = make_runtime();
  auto& inspector = runtime->driver->inspector();
  auto snapshot = capture_restart_snapshot(*runtime->driver);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // The snapshot holds the main process 500 first and then its listening helper 510, whose chain
  // starts with itself.
  ASSERT_EQ(snapshot->processes.size(), 2u);
  EXPECT_TRUE(snapshot->processes[0].is_main);
  EXPECT_EQ(snapshot->processes[1].parent_chain, (std::vector<pid_t>{510, 500}));
  EXPECT_TRUE(inspector.validate_snapshot_listener_set(*snapshot).has_value());
  // An empty snapshot accepts no listener, and 510 is still listening here. The last line of this
  // test repeats the call with no listener left, and then it passes.
  EXPECT_TRUE(inspector.validate_snapshot_listener_set(CodexRestartSnapshot{}).has_value() == false);
  world_.listeners.push_back(520);
  // The new process is a child of the main one and runs the genuine helper, so the only thing
  // against it is that it was not there when the snapshot was taken.
  world_.procs[520] = World::Proc{500, kHelper, kHelper};
  auto extra = inspector.validate_snapshot_listener_set(*snapshot);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text, "检测到 snapshot 之外的新 Codex listener");
  world_.listeners = {510};
  // The start time is part of a process's identity, so a reused pid is caught even though its
  // number, parent and executable are unchanged.
  world_.procs[510].start += 1;  // the pid now belongs to a new process
  auto reused = inspector.validate_snapshot_listener_set(*snapshot);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().text, "Codex snapshot PID 身份发生变化");
  world_.listeners.clear();
  EXPECT_TRUE(inspector.validate_snapshot_listener_set(CodexRestartSnapshot{}).has_value());
}

// ---- probe and status (closed and untrusted ports; the open ones are peer tests) ---------------

TEST_F(DriverTest, StatusForClosedPortRows) {
  auto runtime = make_runtime();
  auto status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->reason_code, "CODEX_DESKTOP_NOT_RUNNING");
  // Forty characters reach just into the word false, enough to pin the key order, with state
  // before connected, without depending on the time of the check at the end.
  EXPECT_EQ(dump_json(status->to_json()).substr(0, 40), R"({"state":"disconnected","connected":fals)");

  // Only a main process is added, with no helper listening, so Codex counts as running while its
  // port stays closed.
  add_codex(500);
  status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_CDP_NOT_ENABLED");
  EXPECT_TRUE(status->desktop_running);
  EXPECT_TRUE(status->can_restart);

  // A running task takes away the restart and replaces the reason, but the connection state stays
  // disconnected.
  tasks_->running = true;
  status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_RESTART_TASK_ACTIVE");
  EXPECT_EQ(status->state, CodexConnectionState::disconnected);
  EXPECT_FALSE(status->can_restart);
  tasks_->running = false;

  **runtime->last_restart_failure.lock() = restart_failure("CODEX_RESTART_TIMEOUT", "超时了");
  // The stored failure now supplies both reason and message in place of the plain "not enabled"
  // reason. The state becomes blocked, yet a restart remains possible so that the user can try
  // again.
  status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_RESTART_TIMEOUT");
  EXPECT_EQ(status->message, "超时了");
  EXPECT_EQ(status->state, CodexConnectionState::blocked);
  EXPECT_TRUE(status->can_restart);

  // The failure from the previous step is still stored, so this also shows that a restart in
  // progress takes precedence over it.
  runtime->restart_in_progress = true;
  status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->reason_code, "CODEX_RESTART_IN_PROGRESS");
  EXPECT_EQ(status->state, CodexConnectionState::restarting);
  runtime->restart_in_progress = false;
}

TEST_F(DriverTest, StatusForUntrustedAndUncheckablePorts) {
  auto runtime = make_runtime();
  // Something listens that does not descend from Codex.
  world_.procs[900] = World::Proc{1, "/usr/bin/nc", "/usr/bin/nc"};
  // The listener's parent is init, so its chain never meets the running Codex 500. Codex runs
  // here, which on a closed port would allow a restart; the foreign listener is what forbids it.
  world_.listeners = {900};
  add_codex(500);
  auto status = get_codex_connection_core(*runtime, sink());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->reason_code, "CODEX_CDP_PORT_IN_USE");
  EXPECT_FALSE(status->can_restart);
  EXPECT_EQ(tasks_->calls, 0) << "an already refused restart does not ask the task store";

  // A helper of Codex signed with a foreign identifier.
  world_.listeners = {510};
  world_.procs[510] = World::Proc{500, kHelper, kHelper};
  // The helper descends from the main process and has the right team, so only its identifier is
  // wrong. Parentage and team together do not make a listener trusted.
  signing_->answers[kHelper] = CodeSignature{settings_.team_identifier, std::string("com.example.other")};
  EXPECT_EQ(runtime->driver->probe_codex_cdp_state().outcome, ProbeOutcome::untrusted_listener);

  // No listener, but the port accepts connections: the holder cannot be identified.
  world_.listeners.clear();
  // This is a real socket on the loopback address, because the driver tests the port with a real
  // connection while the modelled lsof still reports no listener. The kernel completes connections
  // to a listening socket without an accept, so the port counts as open.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(settings_.port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener.get(), 4);
  auto failed = get_codex_connection_core(*runtime, sink());
  // The port is released before the assertions, which may leave the test early.
  listener.reset();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("诊断 ID"), std::string::npos);
  // The refusals above came back as ordinary statuses and recorded nothing. Only the holder that
  // could not be identified is an error, so it alone reaches the sink and gets a diagnostic id.
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0], (std::pair<std::string, std::string>{"CODEX_CONNECTION_STATE_FAILED", "get_codex_connection"}));
}

// ---- gate ---------------------------------------------------------------------------------------

TEST_F(DriverTest, GateRefusesWithoutPageAndDuringRestart) {
  auto runtime = make_runtime();
  int ran = 0;
  // The step counts its runs, so the zero checked below proves that a refusal comes before the
  // step and not after it.
  std::function<Result<int>()> step = [&ran]() -> Result<int> { return ++ran; };
  auto refused = with_execution_start_gate<int>(*runtime, sink(), step);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kDesktopNotConnectedText.text());
  runtime->restart_in_progress = true;
  refused = with_execution_start_gate<int>(*runtime, sink(), step);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kDesktopNotConnectedText.text());
  EXPECT_EQ(ran, 0);
  // The restart flag is still set, so getting the poisoned text shows that the lock's own state is
  // reported before the checks made under it.
  runtime->execution_gate.poison();
  refused = with_execution_start_gate<int>(*runtime, sink(), step);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kGatePoisonedText.text());
}

TEST_F(DriverTest, EveryConnectionStateFailureCarriesItsCode) {
  struct Row {
    const char* what;
    std::function<void(RuntimeCodexDesktop&)> arrange;
    std::function<Error(RuntimeCodexDesktop&)> failure;
    std::string text;
  };
  // This calls connection_status directly and not the core around it, so the expected texts carry
  // a code but no diagnostic id. An unexpected success becomes a default Error, which the
  // comparisons at the end then report.
  auto status_failure = [](RuntimeCodexDesktop& runtime) {
    auto status = connection_status(runtime);
    return status ? Error{} : status.error();
  };
  const std::vector<Row> rows = {
      {"main processes unreadable", [this](RuntimeCodexDesktop&) { ps_override_ = "0 " + std::string(kExe) + "\n"; },
       status_failure, "无法确认 Codex Desktop 主进程状态（错误码：CODEX_CONNECTION_STATE_FAILED）"},
      {"listeners unreadable", [this](RuntimeCodexDesktop&) { lsof_listen_override_ = output("", 2); },
       [](RuntimeCodexDesktop& runtime) {
         auto probed = runtime.driver->probe_codex_cdp();
         return probed ? Error{} : probed.error();
       },
       kProcessCheckFailedText.text()},
      {"restart failure unreadable", [](RuntimeCodexDesktop& runtime) { runtime.last_restart_failure.poison(); },
       status_failure, "读取 Codex 重启状态失败（错误码：CODEX_CONNECTION_STATE_FAILED）"},
      {"gate poisoned", [](RuntimeCodexDesktop& runtime) { runtime.execution_gate.poison(); },
       [this](RuntimeCodexDesktop& runtime) {
         std::function<Result<int>()> step = []() -> Result<int> { return 1; };
         auto gated = with_execution_start_gate<int>(runtime, sink(), step);
         return gated ? Error{} : gated.error();
       },
       kGatePoisonedText.text()},
      {"gate poisoned, restart asked", [](RuntimeCodexDesktop& runtime) { runtime.execution_gate.poison(); },
       [](RuntimeCodexDesktop& runtime) {
         // The sink is an empty function, and calling it would throw. The poisoned gate must
         // therefore be refused before anything is reported, and before a thread that would need
         // the missing keep-alive is started.
         auto accepted = begin_restart(runtime, ErrorSink{}, nullptr);
         return accepted ? Error{} : accepted.error();
       },
       kGatePoisonedText.text()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The overrides belong to the fixture and would leak into the next row. The poisoned locks
    // belong to the runtime, which is made anew for each row.
    ps_override_.reset();
    lsof_listen_override_.reset();
    auto runtime = make_runtime();
    row.arrange(*runtime);
    Error failure = row.failure(*runtime);
    EXPECT_EQ(failure.code, "CODEX_CONNECTION_STATE_FAILED");
    EXPECT_EQ(failure.text, row.text);
  }
}

// ---- restart ------------------------------------------------------------------------------------

class RestartTest : public DriverTest {
 protected:
  // The restart thread uses the fixture (its clock, its world): it must be done before the test
  // ends, so the bound here is a guard against a hang, not a time limit of the restart.
  void wait_idle(RuntimeCodexDesktop& runtime) {
    // The loop sleeps in real time, up to 6000 times 10 ms or about a minute, because the
    // restart's own waits pass on the manual clock.
    for (int i = 0; i < 6000 && runtime.restart_in_progress.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(runtime.restart_in_progress.load());
  }
};

TEST_F(RestartTest, RefusalsChangeNothing) {
  auto runtime = make_runtime();
  tasks_->running = true;
  auto r = restart_codex_core(*runtime, sink(), runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "存在执行中的任务，当前不能重启 Codex（错误码：CODEX_RESTART_TASK_ACTIVE）");
  tasks_->running = false;

  world_.procs[900] = World::Proc{1, "/usr/bin/nc", "/usr/bin/nc"};
  world_.listeners = {900};
  r = restart_codex_core(*runtime, sink(), runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Codex 连接端口正被其它本机服务占用（错误码：CODEX_CDP_PORT_IN_USE）");
  world_.listeners.clear();
  world_.procs.clear();

  // The task and the foreign listener have been cleared by now, so the flag is the only thing left
  // that can refuse.
  runtime->restart_in_progress = true;
  r = restart_codex_core(*runtime, sink(), runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Codex 已在重启中（错误码：CODEX_RESTART_IN_PROGRESS）");
  runtime->restart_in_progress = false;
  // A refusal comes before the first side effect: no signal was sent and Codex was not asked to
  // quit.
  EXPECT_TRUE(world_.signals.empty());
  EXPECT_EQ(world_.quit_requests, 0);
}

TEST_F(RestartTest, NotRunningRelaunchesAndTimesOutWithoutAPage) {
  Clock::TimePoint launched_at{};
  std::string launched_on;
  // The hook runs inside the modelled launch, on the restart thread, so it can take both the
  // manual clock's time and the name of that thread.
  world_.on_launch = [&] {
    launched_at = clock_.now();
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    launched_on = name;
  };
  auto runtime = make_runtime();
  **runtime->last_restart_failure.lock() = restart_failure("CODEX_RESTART_FAILED", "old");
  auto r = restart_codex_core(*runtime, sink(), runtime);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(dump_json(r->to_json()), R"({"accepted":true,"state":"restarting"})");
  wait_idle(*runtime);
  ASSERT_EQ(world_.launches.size(), 1u);
  const std::string port = std::to_string(settings_.port);
  // The port appears twice, once to open the debugging endpoint and once as the origin allowed to
  // connect to it, and the two must agree. The -n in -na asks for a new instance, so the arguments
  // reach a fresh process.
  EXPECT_EQ(world_.launches[0],
            (std::vector<std::string>{"-na", "/Applications/ChatGPT.app", "--args", "--remote-debugging-address=127.0.0.1",
                                      "--remote-debugging-port=" + port,
                                      "--remote-allow-origins=http://127.0.0.1:" + port}));
  // The restart thread is done once wait_idle returns, so holding this lock to the end of the test
  // blocks nobody. The code read below must be the new one, not the "old" failure stored before
  // the restart.
  auto failure = runtime->last_restart_failure.lock();
  ASSERT_TRUE(failure && (*failure)->has_value());
  EXPECT_EQ((**failure)->code, "CODEX_RESTART_TIMEOUT");
  EXPECT_EQ(clock_.now() - launched_at, std::chrono::seconds(25)) << "the page is waited for 25 s after the launch";
  // The quit request goes out even though no Codex process was found.
  EXPECT_EQ(world_.quit_requests, 1);
  // Linux keeps at most 15 characters of a thread name, and these 13 fit.
  EXPECT_EQ(launched_on, "codex-restart") << "the restart runs on its own thread, named in full";
  ASSERT_FALSE(recorded_.empty());
  EXPECT_EQ(recorded_.back(), (std::pair<std::string, std::string>{"CODEX_RESTART_TIMEOUT", "restart_codex_desktop"}));
}

TEST_F(RestartTest, QuitTermKillEscalationAndSignalOrder) {
  using std::chrono::seconds;
  struct Row {
    bool quits;
    bool dies_on_term;
    std::vector<std::pair<pid_t, int>> signals;
    std::vector<seconds> after_quit;  // when each signal came
  };
  // Each stage gets ten seconds before the next. A Codex that quits gets no signal, one that
  // ignores the request gets SIGTERM at 10 s, and one that survives that gets SIGKILL at 20 s.
  // Within a stage the helper 510 comes before its main process 500, with no wait between them.
  for (const Row& row : std::vector<Row>{
           {true, true, {}, {}},
           {false, true, {{510, SIGTERM}, {500, SIGTERM}}, {seconds(10), seconds(10)}},
           {false, false, {{510, SIGTERM}, {500, SIGTERM}, {510, SIGKILL}, {500, SIGKILL}},
            {seconds(10), seconds(10), seconds(20), seconds(20)}},
       }) {
    world_.signals.clear();
    world_.signals_after_quit.clear();
    add_codex(500, 510);
    world_.procs[510].dies_on_term = false;  // the helper goes with its main process
    for (auto& [pid, p] : world_.procs) {
      p.quits_on_request = row.quits;
      p.dies_on_term = row.dies_on_term;
    }
    auto runtime = make_runtime();
    auto r = restart_codex_core(*runtime, sink(), runtime);
    ASSERT_TRUE(r.has_value()) << r.error();
    wait_idle(*runtime);
    EXPECT_EQ(world_.signals, row.signals);
    // The clock counts in a finer unit than seconds, so the expected times are converted element
    // by element. Exact equality is possible because only the manual clock moves.
    EXPECT_EQ(world_.signals_after_quit, std::vector<Clock::Duration>(row.after_quit.begin(), row.after_quit.end()));
    EXPECT_EQ(world_.procs.size(), 0u);
    EXPECT_EQ(world_.quit_requests > 0, true);
  }
}

TEST_F(RestartTest, NewListenerDuringTheWaitStopsWithoutSignals) {
  add_codex(500, 510);
  for (auto& [pid, p] : world_.procs) p.dies_on_term = false;
  // This replaces the modelled quit: Codex stays alive and a helper that the snapshot does not
  // know starts listening. It has the right parent and executable, so only comparison with the
  // snapshot can reveal it.
  runner_->on("osascript", [this](const ProgramRequest&) -> Result<process::CapturedRun> {
    std::lock_guard l(world_.mutex);
    world_.procs[530] = World::Proc{500, kHelper, kHelper};
    world_.listeners.push_back(530);
    return output("");
  });
  auto runtime = make_runtime();
  ASSERT_TRUE(restart_codex_core(*runtime, sink(), runtime).has_value());
  wait_idle(*runtime);
  // Not even the known processes 500 and 510 are signalled, since the snapshot no longer describes
  // what is running.
  EXPECT_TRUE(world_.signals.empty());
  auto failure = runtime->last_restart_failure.lock();
  ASSERT_TRUE(failure && (*failure)->has_value());
  EXPECT_EQ((**failure)->message, "Codex 正常退出后的进程身份发生变化，已停止重启。");
}

TEST_F(RestartTest, PortStillHeldAfterQuitStopsAfterTheReleaseWait) {
  add_codex(500, 510);
  UniqueFd holder;
  // The replaced handler must set quit_at itself, because the elapsed time is measured from it
  // below. It runs on the restart thread and writes to holder by reference, so wait_idle has to
  // come before holder is touched again.
  runner_->on("osascript", [&](const ProgramRequest&) -> Result<process::CapturedRun> {
    std::lock_guard l(world_.mutex);
    world_.quit_at = clock_.now();
    world_.procs.clear();
    world_.listeners.clear();
    // Codex is gone, but something nobody can identify accepts connections on its port.
    holder.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(settings_.port);
    EXPECT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder.get(), 512);  // never accepted: every check's connection must fit in the queue
    return output("");
  });
  auto runtime = make_runtime();
  ASSERT_TRUE(restart_codex_core(*runtime, sink(), runtime).has_value());
  wait_idle(*runtime);
  holder.reset();
  auto failure = runtime->last_restart_failure.lock();
  ASSERT_TRUE(failure && (*failure)->has_value());
  EXPECT_EQ((**failure)->code, "CODEX_CDP_PORT_IN_USE");
  EXPECT_EQ((**failure)->message, "Codex 退出后连接端口仍被占用，Tidewell 已停止重启。");
  // The processes vanish at the moment of quitting, so no time goes into waiting for their exit
  // and the ten seconds are purely the wait for the port.
  EXPECT_EQ(clock_.now() - world_.quit_at, std::chrono::seconds(10));
  EXPECT_TRUE(world_.signals.empty());
  EXPECT_TRUE(world_.launches.empty());
}

TEST_F(RestartTest, SignalFailuresAreToldApartByTheirCode) {
  struct Row {
    int error;
    std::optional<std::string> failure;  // nothing: the restart goes on
    std::vector<std::pair<pid_t, int>> signals;
  };
  // ESRCH means that the process is already gone, which is what the signal was for, so the pass
  // goes on to 500. With the other two errors it stops at 510 and the main process is left alone.
  // The model records the attempt even when it fails.
  for (const Row& row : std::vector<Row>{
           {ESRCH, std::nullopt, {{510, SIGTERM}, {500, SIGTERM}}},
           {EPERM, "没有权限结束已验证的官方 Codex 旧进程", {{510, SIGTERM}}},
           {EIO, "结束已验证的官方 Codex 旧进程失败", {{510, SIGTERM}}},
       }) {
    SCOPED_TRACE(row.error);
    world_.procs.clear();
    world_.listeners.clear();
    world_.signals.clear();
    add_codex(500, 510);
    world_.signal_errno = {{510, row.error}};
    auto runtime = make_runtime();
    auto snapshot = capture_restart_snapshot(*runtime->driver);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // The pass is called directly on this thread, so there is no quit request, wait or gate around
    // it.
    auto sent = signal_snapshot_processes(*runtime->driver, *snapshot, SIGTERM);
    EXPECT_EQ(sent.has_value(), !row.failure);
    if (row.failure) {
      EXPECT_EQ(sent.error().text, *row.failure);
    }
    EXPECT_EQ(world_.signals, row.signals);
  }
}

TEST(ProcessSignals, KernelFailuresCarryTheErrnoName) {
  process::SpawnOptions options;
  options.program = "/bin/true";
  auto child = process::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Waiting reaps the child. Before that its pid would still belong to a zombie, and signalling it
  // would succeed.
  ASSERT_TRUE(child->wait().has_value());
  auto processes = platform::make_proc_process_info();
  // To the kernel pid 0 means the caller's whole process group, so passing it through would
  // succeed and reach the test itself. It has to be answered like a process that does not exist.
  for (pid_t gone : {child->pid(), pid_t{0}}) {
    // Signal 0 only asks whether the process could be signalled and delivers nothing.
    auto sent = processes->send_signal(gone, 0);
    ASSERT_FALSE(sent.has_value());
    // The code is the errno name, while the text is the system's message for it.
    EXPECT_EQ(sent.error().code, "ESRCH");
    EXPECT_EQ(sent.error().text, "No such process");
  }
}

TEST_F(RestartTest, QuitScriptEscapesTheIdentifier) {
  EXPECT_EQ(quit_apple_script("com.openai.codex"), R"(tell application id "com.openai.codex" to quit)");
  // Quotes and backslashes gain a backslash, so they cannot end the AppleScript string early, and
  // the newline is dropped: a"b\c, newline, d becomes a\"b\\cd.
  EXPECT_EQ(quit_apple_script("a\"b\\c\nd"), R"(tell application id "a\"b\\cd" to quit)");
}

TEST_F(RestartTest, OnlyTermAndKillAreSent) {
  auto runtime = make_runtime();
  // The snapshot is empty, so no process could be signalled. The error shows that the signal
  // number is checked before the processes are gone through.
  auto r = signal_snapshot_processes(*runtime->driver, CodexRestartSnapshot{}, SIGHUP);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Codex 重启信号不在允许范围");
}

}  // namespace
}  // namespace tw::codex_desktop
