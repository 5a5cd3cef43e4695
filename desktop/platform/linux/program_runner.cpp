/*
 * Turns a program request into a child process in two steps: the name is resolved to an absolute
 * path, then spawn options are filled from the request. One entry point waits for the child and
 * captures its output, the other returns as soon as the child has started. Both fail with the
 * ENOENT text when the name does not resolve.
 */
#include <unistd.h>

#include <thread>

#include "desktop/platform/platform.hpp"

namespace tw::platform {

std::optional<std::string> ProgramPaths::resolve(const std::string& name) const {
  if (auto it = paths.find(name); it != paths.end()) {
    // A configured entry is final: if its path is empty or relative, the lookup fails instead of
    // falling back to the search directories.
    if (!it->second.empty() && it->second.front() == '/') return it->second;
    return std::nullopt;
  }
  if (!name.empty() && name.front() == '/') return name;
  // A relative path with a slash, such as "bin/tool", is refused, so the result never depends on
  // the working directory through the name.
  if (name.find('/') != std::string::npos || name.empty()) return std::nullopt;
  // The first directory with an executable match wins, so their order matters.
  for (const auto& dir : search_dirs) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

class LinuxProgramRunner final : public ProgramRunner {
 public:
  explicit LinuxProgramRunner(ProgramPaths paths) : paths_(std::move(paths)) {}

  Result<process::CapturedRun> run(const ProgramRequest& request) override {
    auto options = to_spawn(request);
    if (!options) return fail(options.error());
    // With no input the child gets the null device and reads end of file at once.
    options->in = request.input.empty() ? process::Stdio::null : process::Stdio::pipe;
    process::RunOptions run_options;
    run_options.time_limit = request.time_limit;
    run_options.input = request.input;
    return process::run(std::move(*options), run_options);
  }

  Status start_detached(const ProgramRequest& request) override {
    auto options = to_spawn(request);
    if (!options) return fail(options.error());
    options->out = process::Stdio::null;
    options->err = process::Stdio::null;
    // Success means the child was spawned; its exit code is not reported to the caller.
    auto child = process::spawn(*options);
    if (!child) return fail(child.error());
    // Reaped in the background so it never lingers as a zombie.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }

 private:
  Result<process::SpawnOptions> to_spawn(const ProgramRequest& request) const {
    auto path = paths_.resolve(request.program);
    if (!path) return fail(process::errno_text(ENOENT));
    process::SpawnOptions options;
    options.program = *path;
    options.args = request.args;
    options.env_set = request.env_set;
    options.cwd = request.cwd;
    return options;
  }

  ProgramPaths paths_;
};

}  // namespace

std::shared_ptr<ProgramRunner> make_program_runner(ProgramPaths paths) {
  return std::make_shared<LinuxProgramRunner>(std::move(paths));
}

}  // namespace tw::platform
