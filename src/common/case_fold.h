#pragma once
#include <string>
#include <string_view>

namespace zarn {

// Lower-cases ASCII and the common cased letters of the Latin-1, Latin Extended-A, Greek and
// Cyrillic blocks. Every mapping keeps the byte length of the character, so offsets in the result
// are offsets in the input; other characters are copied unchanged.
std::string fold_case(std::string_view text);

}  // namespace zarn
