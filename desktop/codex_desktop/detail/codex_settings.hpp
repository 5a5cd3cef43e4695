#pragma once
// What the driver knows of the Codex desktop application and of the programs it starts. All of it
// is configuration so that tests (and another installation) can move it.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/environment.hpp"

namespace tw::codex_desktop {

struct CodexDesktopSettings {
  std::uint16_t port = 9333;
  std::string loopback = "127.0.0.1";

  std::string executable_path = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";
  std::string app_bundle_path = "/Applications/ChatGPT.app";
  std::string bundle_identifier = "com.openai.codex";
  std::string team_identifier = "2DC432GLL2";
  std::string companion_identifier = "com.openai.sky.CUAService";
  std::string vendor_web_host = "chatgpt.com";

  // Programs by absolute path.
#if defined(__APPLE__)
  std::string ps_program = "/bin/ps";
  std::string lsof_program = "/usr/sbin/lsof";
#else
  std::string ps_program = "/usr/bin/ps";
  std::string lsof_program = "/usr/bin/lsof";
#endif
  std::string osascript_program = "/usr/bin/osascript";
  std::string open_program = "/usr/bin/open";
  std::string codesign_program = "/usr/bin/codesign";
  std::chrono::milliseconds program_time_limit{15000};

  std::size_t parent_chain_limit = 64;

  // Page probe.
  std::chrono::milliseconds port_check_timeout{80};
  std::chrono::milliseconds probe_http_timeout{500};
  std::size_t probe_body_limit = 262144;

  // Restart waits.
  std::chrono::milliseconds exit_wait{10000};
  std::chrono::milliseconds port_release_wait{10000};
  std::chrono::milliseconds page_wait{25000};
  std::chrono::milliseconds poll_interval{200};
};

// The product's settings with what the start-up environment moves: where the Codex application's
// main program lives, the process and signing programs that tell it apart and the programs that
// quit and relaunch it (TIDEWELL_CODEX_EXECUTABLE, TIDEWELL_PS_PROGRAM, TIDEWELL_LSOF_PROGRAM,
// TIDEWELL_CODESIGN_PROGRAM, TIDEWELL_OSASCRIPT_PROGRAM, TIDEWELL_OPEN_PROGRAM). Only absolute
// paths are taken; anything else leaves the built-in path, so a relative name can never be looked
// up.
CodexDesktopSettings codex_desktop_settings_from(const Environment& env);

}  // namespace tw::codex_desktop
