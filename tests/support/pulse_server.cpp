/*
 * Starts a private pulseaudio process, waits until it answers, and then controls it by running
 * pactl once per request. The constructor puts failures into `problem_` instead of throwing, and
 * sets `address_` before the first `pactl`, which passes it on as the server. The microphone is a
 * named pipe: `add_source` has the server create it and keeps the module's index and the write
 * end, `feed` writes PCM into that end, and `remove_source` gives both up. `stop` closes the pipe
 * before it ends the daemon, and also runs on destruction.
 */
#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/test_support.hpp"

namespace tw::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

PulseServer::PulseServer(const fs::path& dir, std::optional<PulseSourceSpec> source) : dir_(dir / "pulse") {
  // A server that went away makes `feed` fail instead of ending the test program.
  process::ignore_sigpipe();
  for (const char* sub : {"home", "runtime", "config"}) {
    std::error_code ec;
    fs::create_directories(dir_ / sub, ec);
    fs::permissions(dir_ / sub, fs::perms::owner_all, ec);
  }
  const fs::path socket = dir_ / "native";
  // Only the listening socket and the output: no default script, so nothing of the machine's
  // audio, D-Bus or session is touched.
  write_file(dir_ / "server.pa", "load-module module-native-protocol-unix socket=" + socket.string() +
                                     " auth-anonymous=1\n"
                                     "load-module module-null-sink sink_name=" +
                                     std::string(sink_name()) +
                                     " sink_properties=device.description=TidewellTestOutput\n"
                                     "set-default-sink " +
                                     std::string(sink_name()) + "\n");
  process::SpawnOptions options;
  options.program = "/usr/bin/pulseaudio";
  // Staying in the foreground keeps the spawned process the server itself, so `daemon_` can watch
  // and end it.
  options.args = {"--daemonize=no",
                  "-n",
                  "--file=" + (dir_ / "server.pa").string(),
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--disable-shm=yes",
                  "--log-level=notice",
                  "--log-target=file:" + (dir_ / "server.log").string()};
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                   {"HOME", (dir_ / "home").string()},
                                                   {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                                   {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  auto started = process::spawn(options);
  if (!started) {
    problem_ = "pulseaudio: " + started.error().text;
    return;
  }
  daemon_.emplace(std::move(*started));
  address_ = "unix:" + socket.string();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (true) {
    // A server that dies early is noticed in the next round, with its log as the problem text,
    // instead of using up the whole 15 s.
    if (!daemon_->running() || daemon_->try_wait()) {
      problem_ = "pulseaudio ended at start: " + read_file(dir_ / "server.log");
      return;
    }
    // The socket file is the cheap check that saves starting pactl too early; only an answer to
    // "info" proves that the server serves requests.
    if (fs::exists(socket) && pactl({"info"})) break;
    // Looked at between attempts only, so a slow pactl run can carry the wait past the 15 s.
    if (std::chrono::steady_clock::now() > deadline) {
      problem_ = "pulseaudio did not answer: " + read_file(dir_ / "server.log");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (source) {
    // The daemon keeps running and `address_` stays set in this case; only `problem_` tells of the
    // missing microphone.
    if (auto added = add_source(*source); !added) problem_ = "pipe source: " + added.error().text;
  }
}

PulseServer::~PulseServer() { stop(); }

// May be called again, as the destructor does: by then the members are empty and nothing is left
// to end. `address_` and `problem_` keep their values.
void PulseServer::stop() {
  fifo_fd_.reset();
  if (daemon_ && daemon_->running()) (void)daemon_->terminate(3000ms);
  daemon_.reset();
  source_module_.reset();
}

Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  process::SpawnOptions options;
  options.program = "/usr/bin/pactl";
  options.args = {"--server=" + address_};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The folders are the ones the server got. LC_ALL=C keeps the output untranslated, because
  // `sink_muted` and `wait_for_recording` look for English text in it.
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                   {"HOME", (dir_ / "home").string()},
                                                   {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                   {"LC_ALL", "C"}};
  process::RunOptions run_options;
  run_options.time_limit = 10s;
  auto ran = process::run(options, run_options);
  if (!ran) return fail(ran.error());
  if (!ran->status.success())
    return fail("pactl " + (args.empty() ? std::string() : args[0]) + ": " + trimmed(ran->err));
  // Handed back untrimmed: callers that compare or keep the text strip the final newline
  // themselves.
  return ran->out;
}

Result<bool> PulseServer::sink_muted() const {
  auto out = pactl({"get-sink-mute", "@DEFAULT_SINK@"});
  if (!out) return fail(out.error());
  const std::string answer = trimmed(*out);
  if (answer == "Mute: yes") return true;
  if (answer == "Mute: no") return false;
  // Any other wording is a failure that quotes the answer, never taken for "not muted".
  return fail("pactl get-sink-mute answered: " + answer);
}

Status PulseServer::add_source(const PulseSourceSpec& spec) {
  if (source_module_) return fail("a source is loaded already");
  const fs::path fifo = dir_ / "mic.fifo";
  std::error_code ec;
  fs::remove(fifo, ec);  // the module makes the pipe itself and refuses one that exists
  auto loaded =
      pactl({"load-module", "module-pipe-source", "source_name=" + std::string(source_name()), "file=" + fifo.string(),
             "format=" + spec.format, "rate=" + std::to_string(spec.rate), "channels=" + std::to_string(spec.channels),
             "source_properties=device.description=TidewellTestMic"});
  if (!loaded) return fail(loaded.error());
  // load-module prints the index of the new module, for example "7\n"; trimmed to "7" it is what
  // `remove_source` hands to unload-module. It is stored before the next steps, so if one of them
  // fails `has_source()` is true and the module can still be unloaded.
  source_module_ = trimmed(*loaded);
  if (auto made_default = pactl({"set-default-source", std::string(source_name())}); !made_default) {
    return fail(made_default.error());
  }
  // The module holds the pipe open for reading, so this open does not wait.
  fifo_fd_.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_fd_) return fail("open " + fifo.string() + ": " + process::errno_text(errno));
  return {};
}

Status PulseServer::remove_source() {
  if (!source_module_) return fail("no source is loaded");
  fifo_fd_.reset();
  auto unloaded = pactl({"unload-module", *source_module_});
  // Forgotten even when unloading failed, so a second call reports that no source is loaded rather
  // than trying the index again.
  source_module_.reset();
  if (!unloaded) return fail(unloaded.error());
  return {};
}

Status PulseServer::feed(std::string_view pcm) {
  if (!fifo_fd_) return fail("no source is loaded");
  // The source stops reading while nobody records from it: a full pipe fails the feed after a
  // while instead of blocking the test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The 5 s count from the start of the call and are checked only when the pipe is full. Empty
  // input succeeds without a write, provided a source is open.
  while (!pcm.empty()) {
    const ssize_t w = ::write(fifo_fd_.get(), pcm.data(), pcm.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return fail("the pipe source took no data");
      // Waits at most 100 ms per round and ignores the result, since the next write shows whether
      // there is room.
      pollfd p{fifo_fd_.get(), POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
      continue;
    }
    if (w <= 0) return fail("write to the pipe source: " + process::errno_text(errno));
    // A write may take just a part: of 100000 bytes with room for 65536, 34464 remain for the next
    // round.
    pcm.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

bool PulseServer::wait_for_recording(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // A corked stream is connected but takes no data yet.
    auto outputs = pactl({"list", "source-outputs"});
    // One uncorked stream is enough, whichever source it records from. A failed pactl counts as
    // "not yet", and because the question comes before the deadline check, a limit of zero still
    // asks once.
    if (outputs && outputs->find("Corked: no") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(30ms);
  }
}

}  // namespace tw::testing
