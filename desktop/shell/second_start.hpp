#pragma once
// Starting Tidewell again while it runs is how a Linux user asks for its window (there is no Dock
// to click). The first start holds a lock on the data folder for the whole life of its process and
// answers on an owner-only socket beside the lock; a second start finds the lock held, asks there
// and ends, before it has built any window. A socket file without a lock holder is only what an
// earlier run left, and is never taken for a running instance.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tw::shell {

inline constexpr std::string_view kInstanceLockName = "tidewell-instance.lock";
inline constexpr std::string_view kInstanceSocketName = "tidewell-instance.sock";

// What the running instance did for the second start.
enum class SecondStartAnswer {
  presented,  // it runs with windows and shows `hub`
  headless,   // it runs without windows: there is nothing to show
};

// The running instance's hold on its data folder: the lock, and the socket second starts ask on
// (listening already, so that an early question waits in its queue until the answers begin).
struct InstanceClaim {
  UniqueFd lock;
  UniqueFd listener;
};

// The claim when no other process holds the data folder; nothing when one does.
Result<std::optional<InstanceClaim>> claim_instance(const std::filesystem::path& data_dir);

// What became of a question to the running instance.
struct SecondStartOutcome {
  std::optional<SecondStartAnswer> answer;  // nothing: see `gone`
  // The lock was let go while the question waited (the instance ended): the caller may start.
  bool gone = false;
};

// Asks the instance that holds the data folder to show itself. While its socket is not there yet
// (the instance is just starting) the question is asked again, on `clock`, until `limit`.
Result<SecondStartOutcome> ask_running_instance(const std::filesystem::path& data_dir, const Clock& clock,
                                                std::chrono::milliseconds limit);

// Answers second starts on `listener` until `stop`: `answer` is called for each question, on this
// thread. Only connections from this user are answered.
void serve_second_starts(UniqueFd listener, const std::function<SecondStartAnswer()>& answer,
                         const std::stop_token& stop);

}  // namespace tw::shell
