#pragma once
// The stand-in for the Codex desktop application in tests: a page double served by a small
// backend that writes what Codex writes when its page is driven (the global state file on a
// workspace switch; a session file and a state-database row on a submitted prompt), real Chromium
// showing it with remote debugging, and a DevTools front proxy that presents Chromium the way the
// Codex application presents itself ("app://-/index.html" pages, its own port) and relays the
// websocket messages unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace tw::testing::codex_page {

struct Project {
  std::string id;
  std::string root;
  std::string label;
};

struct Submission {
  std::string thread_id;
  std::string workspace;
  std::string prompt;
  Json attachments;
};

// Serves the page and answers its calls. Scenarios: see index.html; the backend's own are
// "state-not-written" (the workspace switch is never recorded) and the endings of the turn it
// writes after Enter: "turn-failed", "turn-interrupted", "turn-aborted", "turn-endless", else a
// completed turn.
class CodexPageBackend {
 public:
  CodexPageBackend(std::filesystem::path codex_home, std::string scenario, std::vector<Project> projects);
  ~CodexPageBackend();
  std::uint16_t port() const;
  std::string page_url() const;
  std::vector<Submission> submissions() const;
  // How many times Enter submitted exactly this prompt.
  int enter_count(const std::string& prompt) const;
  // How the turns of prompts submitted from now on end (the scenario's names of endings).
  void set_turn_ending(std::string ending);
  // The same for one prompt only, whichever submission types it.
  void set_turn_ending_for(const std::string& prompt, std::string ending);
  // The pause before each record of a turn after the first ones (300 ms unless set).
  void set_turn_step(std::chrono::milliseconds step);
  int workspace_switches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Headless Chromium in its own process group with a fresh profile; terminated, reaped and its
// profile removed on destruction.
class ChromiumPeer {
 public:
  ChromiumPeer(const std::string& url, std::uint16_t allowed_origin_port);
  ~ChromiumPeer();
  std::uint16_t devtools_port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Waits until the page titled "Codex" is listed.
  bool wait_for_title(const std::string& title, std::chrono::milliseconds limit);

 private:
  process::Child child_;
  std::filesystem::path profile_;
  std::uint16_t port_ = 0;
};

class DevtoolsFrontProxy {
 public:
  // Listens at once, so its port can be named to Chromium as the allowed origin; requests are
  // relayed once the Chromium port is set.
  // A listen port of 0 lets the system choose; the application itself looks at its fixed port.
  explicit DevtoolsFrontProxy(std::uint16_t backend_port, std::uint16_t listen_port = 0);
  ~DevtoolsFrontProxy();
  std::uint16_t port() const;
  void set_chromium_port(std::uint16_t port);
  // Closes both sides right after relaying the Enter key press to Chromium.
  void drop_after_enter(bool on);
  // Holds each Enter press this long before relaying it; a client that goes meanwhile never
  // delivers it (a key lost with the process that sent it).
  void hold_enter(std::chrono::milliseconds hold);
  // Once: relays the next command with this method to Chromium, keeps its answer from the client
  // and closes both sides, as a connection lost mid-call.
  void drop_after_method(std::string method);
  // Ends every connection open now; later ones are served as usual.
  void drop_connections();
  int relayed_enter_presses() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Codex's state database as the pinned app-server creates and migrates it when it starts (the
// Codex application runs that server too), so that rows the double writes are in the form the
// server reads back.
Status create_codex_state_database(const std::filesystem::path& codex_home, const std::string& app_server_program);

struct HarnessOptions {
  std::uint16_t proxy_port = 0;
  // false: no front proxy here; the Codex application double holds it on `proxy_port` (which must
  // then be named), and Chromium allows the origin of that port.
  bool front_proxy = true;
};

// All three wired together for one test.
struct CodexPageHarness {
  CodexPageHarness(std::filesystem::path codex_home, std::string scenario, std::vector<Project> projects,
                   HarnessOptions options = {});
  CodexPageBackend backend;
  DevtoolsFrontProxy* proxy() { return proxy_.get(); }  // null without a front proxy here
  ChromiumPeer* chromium() { return chromium_.get(); }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<ChromiumPeer> chromium_;
  std::unique_ptr<DevtoolsFrontProxy> proxy_;
  bool ready_ = false;
};

// Whether Chromium is installed at /usr/bin/chromium, where the peer tests start it.
bool chromium_available();

}  // namespace tw::testing::codex_page
