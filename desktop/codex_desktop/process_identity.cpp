/*
 * Finds the running processes of the configured Codex app by running ps, lsof and a signing tool
 * and parsing their text, and pins each captured process to its pid, start time, executable path
 * and signature. Capturing a process and checking it later go through the same three reads, so the
 * two results can be compared field by field. A snapshot must be captured before the listener and
 * liveness checks, because they measure the current system against it. A tool that cannot run or
 * that fails ends the check with an error instead of counting as an empty result, except for the
 * exit status lsof uses for "nothing matched".
 */
#include "desktop/codex_desktop/detail/process_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace tw::codex_desktop {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Keeps the first occurrence and its position, so a pid that a tool reports several times is
// handled once and the order of the output is kept.
void push_unique(std::vector<pid_t>& list, pid_t pid) {
  if (std::find(list.begin(), list.end(), pid) == list.end()) list.push_back(pid);
}

bool contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

platform::ProgramRequest program_request(std::string program, std::vector<std::string> args,
                                        std::chrono::milliseconds time_limit) {
  platform::ProgramRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  request.time_limit = time_limit;
  return request;
}

// Splits without copying: the views point into the given text, which must outlive them. Empty
// lines in the middle are kept and an empty last piece is dropped, so "a\r\n\nb\n" gives "a", ""
// and "b", and an empty text gives no lines.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes text.size() because a text ending in a newline leaves start there; find
  // then returns npos and the loop leaves through the break.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (end == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Accepts an optional sign followed by digits only, within the 32-bit range. Zero and negative
// numbers are returned as they are, so callers must apply their own lower bound.
std::optional<std::int32_t> parse_pid_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The digit check comes before from_chars because that function takes a minus sign itself: "--5"
  // would otherwise lose one sign above and still parse as a number.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsing into 64 bits lets the range test below see values just past the 32-bit limits, such as
  // 2147483648; digits too long even for 64 bits are reported through ec.
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Needs exactly one line of each kind and a non-empty value in both. A repeated field is refused
// rather than resolved by taking the first, since there would be no telling which one describes
// the program.
Result<CodeSignatureIdentity> parse_code_signature_identity(std::string_view text) {
  std::vector<std::string_view> identifiers;
  std::vector<std::string_view> teams;
  for (auto line : output_lines(text)) {
    // The prefixes cannot be confused, because the match is at the start of the line:
    // "TeamIdentifier=" does not begin with "Identifier=". The offsets 11 and 15 are the lengths
    // of the two prefixes.
    if (line.starts_with("Identifier=")) identifiers.push_back(line.substr(11));
    if (line.starts_with("TeamIdentifier=")) teams.push_back(line.substr(15));
  }
  if (identifiers.size() != 1 || teams.size() != 1) return fail("Codex 外部 helper 签名身份字段无效");
  auto identifier = text::trim(identifiers.front());
  auto team = text::trim(teams.front());
  if (identifier.empty() || team.empty()) return fail("Codex 外部 helper 签名身份字段无效");
  return CodeSignatureIdentity{std::string(identifier), std::string(team)};
}

CodesignProgramSigning::CodesignProgramSigning(std::shared_ptr<platform::ProgramRunner> runner,
                                               std::string codesign_program, std::chrono::milliseconds time_limit)
    : runner_(std::move(runner)), program_(std::move(codesign_program)), time_limit_(time_limit) {}

// Runs the tool twice, and the order matters: the first run checks that the signature is valid,
// the second only prints what it claims. Without the first, the printed identity of a modified
// file could be accepted. The "--" ends the options, so a path starting with a dash is still read
// as a path.
Result<platform::CodeSignature> CodesignProgramSigning::signature(const std::string& path) {
  auto verify = program_request(program_, {"--verify", "--strict", "--verbose=2", "--", path}, time_limit_);
  auto verified = runner_->run(verify);
  if (!verified) return fail("无法执行 Codex 进程严格签名验证");
  if (verified->timed_out || !verified->status.success()) return fail("Codex 进程严格签名验证失败");

  auto describe = program_request(program_, {"-dv", "--verbose=4", "--", path}, time_limit_);
  auto described = runner_->run(describe);
  if (!described) return fail("无法验证 Codex 外部 helper 签名");
  if (described->timed_out || !described->status.success()) return fail("验证 Codex 外部 helper 签名失败");
  if (!text::is_valid_utf8(described->out) || !text::is_valid_utf8(described->err)) {
    return fail("Codex 外部 helper 签名结果无效");
  }
  // Both streams are searched because codesign writes its description to standard error. The
  // newline between them keeps the last line of one from running into the first line of the other.
  auto identity = parse_code_signature_identity(described->out + "\n" + described->err);
  if (!identity) return fail(identity.error());
  return platform::CodeSignature{identity->team_identifier, identity->identifier};
}

CodexProcessInspector::CodexProcessInspector(CodexDesktopSettings settings,
                                             std::shared_ptr<platform::ProgramRunner> runner,
                                             std::shared_ptr<platform::ProcessInfo> processes,
                                             std::shared_ptr<platform::CodeSigning> signing,
                                             std::shared_ptr<SignatureCache> cache)
    : settings_(std::move(settings)),
      runner_(std::move(runner)),
      processes_(std::move(processes)),
      signing_(std::move(signing)),
      cache_(std::move(cache)) {}

// Shared runner for ps and lsof that maps the three kinds of failure to the caller's own texts:
// could not start, ended badly or timed out, and output that is not UTF-8. With
// status_one_is_empty, a normal exit with status 1 becomes an empty string instead of a failure.
// was_empty is written only in that case, so the caller has to set it to false beforehand.
Result<std::string> CodexProcessInspector::run_for_output(const std::string& program, std::vector<std::string> args,
                                                          const ProgramTexts& texts, bool status_one_is_empty,
                                                          bool* was_empty) {
  auto request = program_request(program, std::move(args), settings_.program_time_limit);
  auto run = runner_->run(request);
  if (!run) return fail(texts.cannot_run);
  if (run->timed_out || !run->status.success()) {
    if (status_one_is_empty && !run->timed_out && run->status.exited() && run->status.code == 1) {
      if (was_empty != nullptr) *was_empty = true;
      return std::string();
    }
    return fail(texts.failed);
  }
  if (!text::is_valid_utf8(run->out)) return fail(texts.invalid);
  return std::move(run->out);
}

// Works in two passes. The ps listing yields candidates by name, then lsof and the signature
// confirm each one. A candidate whose real executable differs is dropped, while a failed lookup or
// an unacceptable signature fails the whole call, so no partial list is returned.
Result<std::vector<pid_t>> CodexProcessInspector::codex_main_pids() {
  static constexpr ProgramTexts kTexts{"无法检查 Codex Desktop 主进程", "检查 Codex Desktop 主进程失败",
                                       "Codex Desktop 主进程结果无效"};
  auto out = run_for_output(settings_.ps_program, {"-ww", "-axo", "pid=,comm="}, kTexts, false, nullptr);
  if (!out) return fail(out.error());
  std::vector<pid_t> candidates;
  for (auto line : output_lines(*out)) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    // Only the first whitespace splits the line, so a path containing spaces stays whole: "  512
    // /Apps/My App" gives "512" and "/Apps/My App".
    auto split = std::find_if(line.begin(), line.end(), is_ascii_space);
    if (split == line.end()) continue;
    std::string_view pid_text(line.data(), static_cast<std::size_t>(split - line.begin()));
    std::string_view rest = line.substr(pid_text.size() + 1);
    if (text::trim(rest) != settings_.executable_path) continue;
    // The pid is parsed after the path has matched, so an odd line about some other program cannot
    // fail the call.
    auto pid = parse_pid_number(pid_text);
    if (!pid || *pid < 1) return fail("Codex Desktop 主进程标识无效");
    push_unique(candidates, *pid);
  }
  std::vector<pid_t> kept;
  for (pid_t pid : candidates) {
    auto path = process_executable_path(pid);
    if (!path) return fail(path.error());
    if (*path != settings_.executable_path) continue;
    auto signature = code_signature_identity(settings_.executable_path);
    if (!signature) return fail(signature.error());
    if (!is_trusted_codex_identity(TrustForm::main, *path, *signature)) return fail("Codex Desktop 主进程签名身份不可信");
    kept.push_back(pid);
  }
  return kept;
}

// Asks lsof for the pids listening on the configured TCP port. An empty list means lsof exited
// with status 1, its answer when nothing matches; a successful run that names no pid is an error,
// as the two contradict each other.
Result<std::vector<pid_t>> CodexProcessInspector::listener_pids_on_port() {
  static constexpr ProgramTexts kTexts{"无法读取 Codex 连接端口监听进程", "读取 Codex 连接端口监听进程失败",
                                       "Codex 连接端口监听进程结果无效"};
  bool empty = false;
  auto out = run_for_output(settings_.lsof_program,
                            {"-nP", "-a", "-iTCP:" + std::to_string(settings_.port), "-sTCP:LISTEN", "-Fp"}, kTexts,
                            true, &empty);
  if (!out) return fail(out.error());
  if (empty) return std::vector<pid_t>{};
  std::vector<pid_t> pids;
  for (auto line : output_lines(*out)) {
    // Field output puts one field on a line with its letter in front, so "p512" is pid 512. Lines
    // for other fields, such as file descriptors, are passed over.
    if (line.empty() || line.front() != 'p') continue;
    auto pid = parse_pid_number(line.substr(1));
    if (!pid || *pid <= 0) return fail("Codex 连接端口监听进程标识无效");
    push_unique(pids, *pid);
  }
  if (pids.empty()) return fail("Codex 连接端口监听进程结果为空");
  return pids;
}

// Takes the first absolute path that lsof lists among the program text files of the pid:
// "n/usr/bin/x" becomes "/usr/bin/x". A process that has exited by now shows up as an error here,
// not as an empty result.
Result<std::string> CodexProcessInspector::process_executable_path(pid_t pid) {
  static constexpr ProgramTexts kTexts{"无法读取 Codex 监听进程可执行文件", "读取 Codex 监听进程可执行文件失败",
                                       "Codex 监听进程可执行文件结果无效"};
  auto out = run_for_output(settings_.lsof_program, {"-nP", "-a", "-p", std::to_string(pid), "-d", "txt", "-Fn"},
                            kTexts, false, nullptr);
  if (!out) return fail(out.error());
  for (auto line : output_lines(*out)) {
    if (line.starts_with("n/")) return std::string(line.substr(1));
  }
  return fail("Codex 监听进程可执行文件路径缺失");
}

// Climbs from pid through its parents until it meets a main pid. The returned chain starts with
// pid and ends with that main pid; a pid that is itself a main gives a chain of one and runs no
// command. An empty optional means the climb ended elsewhere, which is a different answer from an
// error, where a parent could not be read.
Result<std::optional<std::vector<pid_t>>> CodexProcessInspector::process_parent_chain_to_main(
    pid_t pid, const std::vector<pid_t>& main_pids) {
  static constexpr ProgramTexts kTexts{"无法读取 Codex 监听进程父进程", "读取 Codex 监听进程父进程失败",
                                       "Codex 监听进程父进程结果无效"};
  std::vector<pid_t> chain;
  pid_t current = pid;
  for (;;) {
    chain.push_back(current);
    if (contains(main_pids, current)) return std::optional<std::vector<pid_t>>(chain);
    if (current < 2) return std::optional<std::vector<pid_t>>();
    auto out = run_for_output(settings_.ps_program, {"-p", std::to_string(current), "-o", "ppid="}, kTexts, false,
                              nullptr);
    if (!out) return fail(out.error());
    auto parent = parse_pid_number(text::trim(*out));
    if (!parent) return fail("Codex 监听进程父进程标识无效");
    // A parent already in the chain means a loop, possible when pids are reused between two ps
    // calls; without this test the climb would circle until the limit.
    if (*parent < 1 || contains(chain, *parent)) return std::optional<std::vector<pid_t>>();
    // The limit counts pids in the chain: with a limit of 3, the third pid may still be a main,
    // but a fourth is not visited.
    if (chain.size() >= settings_.parent_chain_limit) return fail("Codex 监听进程父进程链超过安全上限");
    current = *parent;
  }
}

// An empty optional means the process is gone. If its record cannot be read while it is still
// alive, the result is an error, so that a failed read is not mistaken for an exit.
Result<std::optional<std::string>> CodexProcessInspector::process_start_identity(pid_t pid) {
  // Linux keeps the start time in clock ticks since boot; it is written like the macOS record,
  // seconds and microseconds, so that the identity reads the same on both systems.
  auto stat = processes_->stat(pid);
  if (!stat) {
    if (!processes_->alive(pid)) return std::optional<std::string>();
    return fail("读取 Codex 进程微秒出生身份失败");
  }
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (stat->pid != pid || stat->start_ticks == 0 || ticks_per_second <= 0) {
    return fail("Codex 进程微秒出生身份结果无效");
  }
  auto hz = static_cast<std::uint64_t>(ticks_per_second);
  std::uint64_t seconds = stat->start_ticks / hz;
  // With 100 ticks a second, 12305 ticks are 123 seconds and 5 ticks, which makes 50000
  // microseconds. Padded to six digits, the text is "123:050000".
  std::uint64_t micros = (stat->start_ticks % hz) * 1000000 / hz;
  std::string micro_text = std::to_string(micros);
  micro_text.insert(0, 6 - std::min<std::size_t>(6, micro_text.size()), '0');
  return std::optional<std::string>(std::to_string(seconds) + ":" + micro_text);
}

// Looks the file up by path, device, inode, size and modification time, so a file replaced at the
// same path gets a new key and a new check. Failures return before the store and are therefore
// tried again on the next call.
Result<CodeSignatureIdentity> CodexProcessInspector::code_signature_identity(const std::string& path) {
  // Held for the whole check: signature checks are serialised across the process.
  auto entries = cache_->entries.lock();
  if (!entries) return fail("Codex 进程签名缓存不可用");
  std::optional<SignatureCache::Key> key;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    key = SignatureCache::Key{path, info.st_dev, info.st_ino, info.st_size,
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    if (auto it = (*entries)->find(*key); it != (*entries)->end()) return it->second;
  }
  auto signature = signing_->signature(path);
  if (!signature) return fail(signature.error());
  std::string identifier = signature->identifier ? std::string(text::trim(*signature->identifier)) : std::string();
  std::string team = signature->team_identifier ? std::string(text::trim(*signature->team_identifier)) : std::string();
  if (identifier.empty() || team.empty()) return fail("Codex 外部 helper 签名身份字段无效");
  CodeSignatureIdentity identity{identifier, team};
  // A file we could not identify is checked again next time rather than trusted by name.
  if (key) (**entries)[*key] = identity;
  return identity;
}

// The team has to match in both forms, and the identifier must be the bundle's, one of its two
// helper names or the companion's. The main form further demands the bundle identifier itself and
// the configured path, so "<bundle>.helper" passes as a listener but not as a main process.
bool CodexProcessInspector::is_trusted_codex_identity(TrustForm form, const std::string& executable_path,
                                                      const CodeSignatureIdentity& signature) const {
  if (signature.team_identifier != settings_.team_identifier) return false;
  const std::string& id = signature.identifier;
  const std::string& bundle = settings_.bundle_identifier;
  bool allowed = id == bundle || id == bundle + ".helper" || id == bundle + ".helper.renderer" ||
                 id == settings_.companion_identifier;
  if (!allowed) return false;
  if (form == TrustForm::main) return executable_path == settings_.executable_path && id == bundle;
  return true;
}

// Records the identity that later checks compare with. A process that exits during capture is an
// error here, unlike in the later checks, because a snapshot must describe processes that were
// running. The parent chain is stored as given and not verified again.
Result<RestartProcessSnapshot> CodexProcessInspector::capture_process_snapshot(pid_t pid, bool is_main,
                                                                               bool is_listener,
                                                                               std::vector<pid_t> parent_chain) {
  auto start = process_start_identity(pid);
  if (!start) return fail(start.error());
  if (!*start) return fail("Codex snapshot 进程已退出");
  auto path = process_executable_path(pid);
  if (!path) return fail(path.error());
  auto signature = code_signature_identity(*path);
  if (!signature) return fail(signature.error());
  if (!is_trusted_codex_identity(is_main ? TrustForm::main : TrustForm::listener, *path, *signature)) {
    return fail("Codex snapshot 进程身份不可信");
  }
  return RestartProcessSnapshot{pid, std::move(**start), std::move(*path), std::move(*signature),
                                std::move(parent_chain), is_main, is_listener};
}

// Has three outcomes: true for the same process, false for one that has exited, and an error when
// the pid now belongs to something else. Callers may skip a false, but must stop on the error,
// since the pid no longer stands for the captured process.
Result<bool> CodexProcessInspector::snapshot_process_is_live_and_matching(const RestartProcessSnapshot& process) {
  auto start = process_start_identity(process.pid);
  if (!start) return fail(start.error());
  if (!*start) return false;
  auto path = process_executable_path(process.pid);
  if (!path) return fail(path.error());
  auto signature = code_signature_identity(*path);
  if (!signature) return fail(signature.error());
  if (**start == process.start_identity && *path == process.executable_path && *signature == process.signature) {
    return true;
  }
  return fail("Codex snapshot PID 身份发生变化");
}

// The current listeners must be a subset of the captured ones. With 10 and 11 captured, finding
// only 10 passes and finding 10 and 12 fails. No listener at all passes too, which is what lets
// this run while the app is shutting down.
Status CodexProcessInspector::validate_snapshot_listener_set(const CodexRestartSnapshot& snapshot) {
  auto listeners = listener_pids_on_port();
  if (!listeners) return fail(listeners.error());
  if (listeners->empty()) return {};
  for (pid_t pid : *listeners) {
    if (!contains(snapshot.listener_pids, pid)) return fail("检测到 snapshot 之外的新 Codex listener");
  }
  if (snapshot.processes.empty()) return fail("当前 listener 缺少 immutable snapshot");
  // Being in the pid list is not enough: each listener needs a record marked as listener whose
  // identity still matches, or a reused pid would pass by its number alone.
  for (pid_t pid : *listeners) {
    auto it = std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                           [pid](const RestartProcessSnapshot& p) { return p.pid == pid && p.is_listener; });
    if (it == snapshot.processes.end()) return fail("当前 listener 缺少 immutable snapshot");
    auto live = snapshot_process_is_live_and_matching(*it);
    if (!live) return fail(live.error());
    if (!*live) return fail("snapshot listener 身份已变化");
  }
  return {};
}

// Returns pointers into snapshot.processes, so the snapshot must outlive the result and not be
// changed meanwhile. One mismatch fails the whole call; processes that have exited are left out,
// and an empty result means that none remain.
Result<std::vector<const RestartProcessSnapshot*>> CodexProcessInspector::live_snapshot_processes(
    const CodexRestartSnapshot& snapshot) {
  if (auto valid = validate_snapshot_listener_set(snapshot); !valid) return fail(valid.error());
  std::vector<const RestartProcessSnapshot*> live;
  for (const auto& process : snapshot.processes) {
    auto matching = snapshot_process_is_live_and_matching(process);
    if (!matching) return fail(matching.error());
    if (*matching) live.push_back(&process);
  }
  return live;
}

}  // namespace tw::codex_desktop
