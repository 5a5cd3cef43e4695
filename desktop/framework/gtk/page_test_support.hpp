#pragma once
// For tests that drive real pages in the GTK backend from the test's own thread, which runs the
// default main context.

#include <chrono>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "tests/support/main_loop.hpp"

namespace tw::testing {

// The value of `script` in the page of window `label`.
inline Result<Json> eval_in_page(framework::gtk::GtkBackend& backend, const std::string& label,
                                 const std::string& script) {
  std::optional<Result<std::string>> out;
  backend.evaluate_script_for_value(label, script, [&](Result<std::string> r) { out = std::move(r); });
  if (!pump_main_loop_until([&] { return out.has_value(); }, std::chrono::seconds(10))) return fail("脚本没有完成");
  if (!*out) return fail((*out).error());
  return parse_json(**out);
}

// Polls a page expression until it gives something other than null/false; the last value seen.
inline Json eval_in_page_until(framework::gtk::GtkBackend& backend, const std::string& label,
                               const std::string& expression, std::chrono::milliseconds limit) {
  Json last;
  pump_main_loop_until(
      [&] {
        auto r = eval_in_page(backend, label, expression);
        if (r) last = *r;
        return r && !r->is_null() && *r != Json(false);
      },
      limit);
  return last;
}

}  // namespace tw::testing
