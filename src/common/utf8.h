#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// Number of Unicode characters (code points) in a UTF-8 text. Invalid bytes count as one each.
size_t utf8_length(std::string_view text);

// The first `max_chars` characters of `text`, never splitting a character.
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

// True when `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view text);

}  // namespace zarn
