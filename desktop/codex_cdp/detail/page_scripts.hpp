#pragma once
// The scripts the driver runs in the Codex page. Each one is a self-contained expression; values
// from outside (paths, labels, the prompt, ids) are handed in as JSON arguments, never spliced into
// the script text.

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::codex_cdp::page_scripts {

// `(async () => { <shared helpers> return await (<function>)(<args>); })()`; `json_args` is the
// comma-separated list of JSON texts.
std::string call(std::string_view function_text, std::string_view json_args = {});

std::string composer_cleared();
std::string route_snapshot();
std::string switch_workspace(std::string_view workspace_json);
std::string composer_count();
std::string open_new_chat(std::string_view label_json);
std::string composer_ready(std::string_view label_json, bool label_required);
std::string clear_leftover_attachments();
std::string create_file_input(std::string_view input_id_json);
std::string drop_files(std::string_view input_id_json);
std::string wait_for_previews(std::uint64_t expected);
std::string remove_file_input(std::string_view input_id_json);
std::string composer_text_equals(std::string_view prompt_json);
std::string focus_composer_end();
std::string active_thread_id();

}  // namespace tw::codex_cdp::page_scripts
