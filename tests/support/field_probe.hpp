#pragma once
// Somebody else's program for the tests of pasting and reading the selection: a GTK window with one
// text field (tests/fixtures/gtk_text_field), driven line by line over its standard input, its data
// travelling as hex.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <sys/types.h>

#include "common/process.hpp"
#include "common/result.hpp"

namespace tw::testing {

// Clipboard contents by target name.
using ClipboardTargets = std::map<std::string, std::string>;

class FieldProbe {
 public:
  FieldProbe(const std::filesystem::path& program, const std::string& display);
  ~FieldProbe();
  FieldProbe(const FieldProbe&) = delete;
  FieldProbe& operator=(const FieldProbe&) = delete;

  bool started() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  // One answer line, "<timeout>" or "<closed>".
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string ask(const std::string& command);
  // The field's text.
  std::string text();
  Status set_text(const std::string& text);
  // The keys the window received since the last call ("ctrl+v return").
  std::string keys();
  // Control+V fetches the clipboard this much later from now on (0: at once).
  Status fetch_late(std::chrono::milliseconds delay);
  // This program owns the clipboard with exactly these targets.
  Status offer(const ClipboardTargets& targets);
  // What any program sees on the clipboard, read by GTK's own client code.
  ClipboardTargets clipboard();

 private:
  process::Child child_;
  std::string buffer_;
};

}  // namespace tw::testing
