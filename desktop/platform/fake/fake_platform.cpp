/*
 * Scripts the outcome of running programs: a test registers handlers by program, and later
 * requests are recorded and matched against them. A program with no handler fails with the ENOENT
 * text, as if it were not installed. The runner's state sits behind a mutex, while the code
 * signing double has no lock.
 */
#include "desktop/platform/fake/fake_platform.hpp"

namespace tw::platform {

namespace {
std::string base_name(const std::string& program) {
  auto slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}
}  // namespace

void FakeProgramRunner::on(const std::string& program, Handler handler) {
  std::lock_guard lk(mutex_);
  handlers_[program] = std::move(handler);
}

void FakeProgramRunner::on_output(const std::string& program, std::string out, int code, std::string err) {
  // Takes no lock here because on() locks the same non-recursive mutex.
  on(program, [out = std::move(out), code, err = std::move(err)](const ProgramRequest&) -> Result<process::CapturedRun> {
    process::CapturedRun r;
    r.status.code = code;
    r.out = out;
    r.err = err;
    return r;
  });
}

Result<process::CapturedRun> FakeProgramRunner::run(const ProgramRequest& request) {
  Handler handler;
  {
    std::lock_guard lk(mutex_);
    calls_.push_back(request);
    auto it = handlers_.find(request.program);
    // The exact string wins over the last component: "/usr/bin/git" falls back to a handler
    // registered as "git".
    if (it == handlers_.end()) it = handlers_.find(base_name(request.program));
    if (it == handlers_.end()) return fail(process::errno_text(ENOENT));
    handler = it->second;
  }
  // Called on a copy and outside the lock, so a handler may use this runner again without
  // deadlocking.
  return handler(request);
}

Status FakeProgramRunner::start_detached(const ProgramRequest& request) {
  std::lock_guard lk(mutex_);
  detached_.push_back(request);
  // The handler is looked up but not run; its presence alone makes the start succeed.
  if (!handlers_.contains(request.program) && !handlers_.contains(base_name(request.program)))
    return fail(process::errno_text(ENOENT));
  return {};
}

std::vector<ProgramRequest> FakeProgramRunner::calls() const {
  std::lock_guard lk(mutex_);
  return calls_;
}

std::vector<ProgramRequest> FakeProgramRunner::detached_calls() const {
  std::lock_guard lk(mutex_);
  return detached_;
}

Result<CodeSignature> FakeCodeSigning::signature(const std::string& path) {
  ++calls;
  auto it = answers.find(path);
  if (it == answers.end()) return fail("code object is not signed at all");
  return it->second;
}

}  // namespace tw::platform
