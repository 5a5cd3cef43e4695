/*
 * Drives a child program over two pipes and turns its answers back into values. Requests go
 * through `ask`, which writes one command line and then takes the next line out of the stream.
 * Answers carry no request number, so they belong to commands by order alone. `buffer_` holds what
 * was read but not yet handed out. Payloads travel as hex, so a newline or a blank inside the data
 * cannot break the line framing.
 */
#include "tests/support/field_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <string_view>

#include "common/crypto.hpp"

namespace tw::testing {

using namespace std::chrono_literals;

namespace {

std::string hex(std::string_view s) {
  return crypto::to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Decodes two digits at a time: "4a0a" becomes 'J' and a newline. A last digit without a partner
// is dropped, and a pair such as "zz" makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

FieldProbe::FieldProbe(const std::filesystem::path& program, const std::string& display) {
  process::SpawnOptions o;
  o.program = program.string();
  o.env_set = {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
  o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
  o.in = process::Stdio::pipe;
  o.out = process::Stdio::pipe;
  o.err = process::Stdio::null;
  auto c = process::spawn(o);
  // A failed spawn is not reported here; a caller asks `started()`.
  if (c) child_ = std::move(*c);
}

FieldProbe::~FieldProbe() {
  if (!child_.running()) return;
  // The end of input comes first, so the child has 5 s to leave by itself before it is terminated.
  child_.close_stdin();
  if (!child_.wait_for(5s)) (void)child_.terminate(1s);
}

std::string FieldProbe::line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searched before any read, because one read may bring several lines: of "A\nB\n" this call
    // returns "A" and the next one "B" without touching the pipe.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return out;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline check decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const auto n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return "<closed>";
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string FieldProbe::ask(const std::string& command) {
  const std::string l = command + "\n";
  if (::write(child_.stdin_fd(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "<write failed>";
  return line();
}

std::string FieldProbe::text() {
  const auto l = ask("get");
  return l.starts_with("TEXT ") ? unhex(std::string_view(l).substr(5)) : "<" + l + ">";
}

Status FieldProbe::set_text(const std::string& text) {
  const auto l = ask("set " + hex(text));
  if (l != "OK") return fail("set: " + l);
  return {};
}

Status FieldProbe::fetch_late(std::chrono::milliseconds delay) {
  const auto l = ask("late " + std::to_string(delay.count()));
  if (l != "OK") return fail("late: " + l);
  return {};
}

std::string FieldProbe::keys() {
  const auto l = ask("keys");
  return l.starts_with("KEYS ") ? unhex(std::string_view(l).substr(5)) : "<" + l + ">";
}

Status FieldProbe::offer(const ClipboardTargets& targets) {
  std::string cmd = "offer";
  for (const auto& [type, data] : targets) cmd += " " + type + "=" + hex(data);
  const auto l = ask(cmd);
  if (l != "OK") return fail("offer: " + l);
  return {};
}

ClipboardTargets FieldProbe::clipboard() {
  ClipboardTargets out;
  std::string l = ask("dump");
  while (l.starts_with("TARGET ")) {
    const auto parts = std::string_view(l).substr(7);
    const auto blank = parts.find(' ');
    // "TARGET text/plain 6869" gives the key "text/plain" and the value "hi".
    out[std::string(parts.substr(0, blank))] = unhex(parts.substr(blank + 1));
    l = line();
  }
  // Anything but END, such as "<timeout>", becomes an entry of its own, so a comparison with the
  // expected targets shows it.
  if (l != "END") out["<dump ended with>"] = l;
  return out;
}

}  // namespace tw::testing
