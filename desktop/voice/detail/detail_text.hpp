#pragma once

#include <string>
#include <string_view>

namespace tw::voice {

// An error detail as the voice input quotes it in messages and logs: its first 500 characters
// (code points, not bytes, so a character is never split) and untrimmed, so a long upstream error
// cannot flood them.
std::string cut_detail(std::string_view detail);

}  // namespace tw::voice
