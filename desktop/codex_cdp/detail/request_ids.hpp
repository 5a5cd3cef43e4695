#pragma once
// The DevTools request ids of one submission, all in one table. The session matches an answer to
// its command by id alone, so no two commands of a submission may share one: an answer left over
// from one command must never be taken for the answer to another.

#include <array>
#include <cstdint>

namespace tw::codex_cdp {

// One id, or one id per attempt from `first` to `last`.
struct RequestIdRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  constexpr std::uint64_t at(std::uint64_t attempt) const { return first + attempt; }
  constexpr std::uint64_t attempts() const { return last - first + 1; }
};

struct SubmissionRequestIds {
  RequestIdRange runtime_enable{1, 1};
  RequestIdRange route_snapshot{2, 2};
  RequestIdRange switch_workspace{3, 3};
  RequestIdRange composer_count{4, 4};
  RequestIdRange open_new_chat{5, 5};
  RequestIdRange composer_ready{10, 49};
  RequestIdRange leftover_attachments{51, 51};
  RequestIdRange remove_file_input{52, 52};
  RequestIdRange preview_wait{53, 53};
  RequestIdRange drop_files{54, 54};
  RequestIdRange set_file_input_files{55, 55};
  RequestIdRange get_document{56, 56};
  RequestIdRange query_selector{57, 57};
  RequestIdRange dom_enable{58, 58};
  RequestIdRange create_file_input{59, 59};
  RequestIdRange insert_text{60, 60};
  RequestIdRange composer_text_check{61, 61};
  RequestIdRange focus_composer{62, 62};
  RequestIdRange enter_down{63, 63};
  RequestIdRange enter_up{64, 64};
  RequestIdRange clear_select_down{65, 65};
  RequestIdRange clear_select_up{66, 66};
  RequestIdRange clear_backspace_down{67, 67};
  RequestIdRange clear_backspace_up{68, 68};
  RequestIdRange clear_verify{69, 69};
  RequestIdRange new_thread_id{70, 109};
  RequestIdRange bring_to_front{9000, 9000};

  constexpr std::array<RequestIdRange, 27> all() const {
    return {runtime_enable,       route_snapshot,    switch_workspace,  composer_count,      open_new_chat,
            composer_ready,       leftover_attachments, remove_file_input, preview_wait,     drop_files,
            set_file_input_files, get_document,      query_selector,    dom_enable,          create_file_input,
            insert_text,          composer_text_check, focus_composer,  enter_down,          enter_up,
            clear_select_down,    clear_select_up,   clear_backspace_down, clear_backspace_up, clear_verify,
            new_thread_id,        bring_to_front};
  }
};

inline constexpr SubmissionRequestIds kRequestIds{};

constexpr bool request_ids_are_unique(const SubmissionRequestIds& ids) {
  const auto all = ids.all();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first > all[i].last) return false;
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (all[i].first <= all[j].last && all[j].first <= all[i].last) return false;
    }
  }
  return true;
}

static_assert(request_ids_are_unique(kRequestIds), "two commands of one submission share a request id");

}  // namespace tw::codex_cdp
