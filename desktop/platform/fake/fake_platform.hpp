#pragma once
// Test doubles for the platform layer: programs answer from a script and every call is recorded.

#include <functional>
#include <mutex>
#include <vector>

#include "desktop/platform/platform.hpp"

namespace tw::platform {

class FakeProgramRunner : public ProgramRunner {
 public:
  using Handler = std::function<Result<process::CapturedRun>(const ProgramRequest&)>;
  // Answers every call to `program` (matched on its name, or on its path's last component).
  void on(const std::string& program, Handler handler);
  // Convenience: exit code 0 with this output.
  void on_output(const std::string& program, std::string out, int code = 0, std::string err = {});
  Result<process::CapturedRun> run(const ProgramRequest& request) override;
  Status start_detached(const ProgramRequest& request) override;
  std::vector<ProgramRequest> calls() const;
  std::vector<ProgramRequest> detached_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<ProgramRequest> calls_;
  std::vector<ProgramRequest> detached_;
};

class FakeCodeSigning : public CodeSigning {
 public:
  std::map<std::string, Result<CodeSignature>> answers;
  Result<CodeSignature> signature(const std::string& path) override;
  int calls = 0;
};

}  // namespace tw::platform
