#pragma once
// Character-level helpers for the text scanners of the agent and the tool-call parser. They read
// UTF-8 without allocating; ill-formed bytes are never white space and never part of a word.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

struct Utf8Char {
    char32_t code_point = 0;
    size_t length = 0;  // 0 when the bytes at the position are not a well-formed character
};

// Decodes the character starting at text[i] (i < text.size()).
Utf8Char utf8_decode_at(std::string_view text, size_t i);

// The Unicode White_Space property: the characters a language's `trim` and a regular
// expression's `\s` treat as white space (tab, line feed, NBSP, U+3000 and the like).
bool is_unicode_space(char32_t c);

// `text` without white space (in the sense above) at either end, at its start, or at its end.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_left_unicode_space(std::string_view text);
std::string_view trim_right_unicode_space(std::string_view text);

// How many bytes at the end of `text` (0 to 3) begin a character that is not finished yet, so a
// streaming caller can keep them until the next piece instead of passing on half a character.
size_t utf8_unfinished_tail(std::string_view text);

// Cuts `text` to at most `limit` bytes without splitting a character at the cut; answers whether
// anything was cut.
bool cut_utf8(std::string& text, size_t limit);

}  // namespace zarn
