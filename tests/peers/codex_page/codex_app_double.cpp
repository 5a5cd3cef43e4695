// The Codex desktop application as a process of its own, for tests that quit and relaunch it: it
// takes the remote-debugging arguments the application is relaunched with, holds the DevTools
// front proxy on the port they name (relaying to the Chromium that shows the page double), writes
// its pid to a file once it listens, and quits when asked to (SIGUSR1 stands for the quit request
// that AppleScript sends), closing the port and removing the file. A TERM or KILL ends it as the
// signal does, so the test can tell a quit from a signal by how it ended.
//
//   codex_app_double --page-backend-port=N --chromium-port=N --pid-file=PATH
//                    --remote-debugging-address=127.0.0.1 --remote-debugging-port=N
//                    --remote-allow-origins=http://127.0.0.1:N

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/peers/codex_page/codex_page_peer.hpp"

namespace {

namespace fs = std::filesystem;
using tw::testing::codex_page::DevtoolsFrontProxy;

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "codex_app_double: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string, std::less<>> options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) return refuse("unexpected argument " + std::string(arg));
    options[std::string(arg.substr(2, eq - 2))] = std::string(arg.substr(eq + 1));
  }
  auto option = [&](std::string_view name) -> std::string {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  };
  const auto backend = port_number(option("page-backend-port"));
  const auto chromium = port_number(option("chromium-port"));
  const auto port = port_number(option("remote-debugging-port"));
  const fs::path pid_file = option("pid-file");
  if (!backend || !chromium || pid_file.empty()) return refuse("the page double's ports and the pid file are needed");
  // Only the loopback address, and only the origin of its own port: as the application is started.
  if (!port || option("remote-debugging-address") != "127.0.0.1" ||
      option("remote-allow-origins") != "http://127.0.0.1:" + std::to_string(*port)) {
    return refuse("remote debugging is not asked for on the loopback address with its own origin");
  }

  // The quit request is taken by this thread alone; the proxy's threads inherit the mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGUSR1);
  if (::pthread_sigmask(SIG_BLOCK, &quit, nullptr) != 0) return refuse("cannot wait for the quit request");

  std::unique_ptr<DevtoolsFrontProxy> proxy;
  try {
    proxy = std::make_unique<DevtoolsFrontProxy>(*backend, *port);
  } catch (const std::exception& e) {
    return refuse(std::string("cannot listen: ") + e.what());
  }
  proxy->set_chromium_port(*chromium);
  {
    const fs::path written = pid_file.string() + ".new";
    std::ofstream(written) << ::getpid() << "\n";
    std::error_code ec;
    fs::rename(written, pid_file, ec);
    if (ec) return refuse("cannot write " + pid_file.string());
  }

  for (int taken = 0; taken != SIGUSR1;) {
    if (::sigwait(&quit, &taken) != 0) taken = 0;
  }
  std::error_code ec;
  fs::remove(pid_file, ec);
  proxy.reset();
  return 0;
}
