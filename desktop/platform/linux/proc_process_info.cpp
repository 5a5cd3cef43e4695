/*
 * Answers questions about processes from the /proc tree and sends them signals. A process can exit
 * between any two reads, so a stat file that is gone or malformed gives no result, while an
 * unreadable executable link or command line just leaves that part empty. Nothing is cached: each
 * call reads the current state.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/platform/platform.hpp"

namespace tw::platform {

namespace {

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. An empty file gives an empty string, a file that cannot be opened gives nullopt.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcProcessInfo final : public ProcessInfo {
 public:
  std::optional<ProcessStat> stat(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    auto text = slurp(base + "/stat");
    if (!text) return std::nullopt;
    // The command name is in parentheses and may itself hold spaces and parentheses: the fields
    // after it start after the last ')'.
    auto open = text->find('(');
    auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessStat s;
    s.pid = pid;
    s.comm = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // fields[0] is field 3 (state); ppid is field 4, pgrp 5, starttime 22.
    if (fields.size() < 20) return std::nullopt;
    // The whole field must be a number that fits the target type: "12" passes, "12x" does not.
    auto num = [](const std::string& f, auto& out) {
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
      return ec == std::errc() && p == f.data() + f.size();
    };
    long long ppid = 0, pgid = 0;
    // Index n holds field n + 3, so start time, field 22, is fields[19]; the size check above
    // makes that index valid.
    if (!num(fields[1], ppid) || !num(fields[2], pgid) || !num(fields[19], s.start_ticks)) return std::nullopt;
    s.ppid = static_cast<pid_t>(ppid);
    s.pgid = static_cast<pid_t>(pgid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec) s.exe = exe.string();
    if (auto cmd = slurp(base + "/cmdline")) {
      std::string cur;
      // Arguments end in NUL, so "ls\0-l\0" gives "ls" and "-l", and an empty argument is kept as
      // an empty string.
      for (char c : *cmd) {
        if (c == '\0') {
          s.cmdline.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
      // Keeps a last argument that has no closing NUL.
      if (!cur.empty()) s.cmdline.push_back(cur);
    }
    return s;
  }

  std::vector<pid_t> list_pids() override {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (auto* e = ::readdir(d)) {
      pid_t pid = 0;
      std::string_view name(e->d_name);
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // Entries such as "self" or "meminfo" fail the full-number match and are skipped.
      if (ec == std::errc() && p == name.data() + name.size() && pid > 0) out.push_back(pid);
    }
    ::closedir(d);
    return out;
  }

  // Signal 0 delivers nothing and just checks the target; EPERM means the process exists but
  // belongs to someone else.
  bool alive(pid_t pid) override { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

  Status send_signal(pid_t pid, int sig) override {
    // kill() treats 0 and negative values as process groups or as every process, so they must not
    // get through.
    if (pid <= 0) return fail(process::errno_error(ESRCH));
    if (::kill(pid, sig) != 0) return fail(process::errno_error(errno));
    return {};
  }
};

}  // namespace

std::shared_ptr<ProcessInfo> make_proc_process_info() { return std::make_shared<ProcProcessInfo>(); }

}  // namespace tw::platform
