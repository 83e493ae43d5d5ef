/*
 * Validates, counts, truncates and repairs UTF-8 with one rule, sequence_length, which accepts
 * only well-formed sequences. The second byte's range is narrowed after E0, ED, F0 and F4. Each
 * public function steps by that length and treats an ill-formed byte as a unit of one byte.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace zarn {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The last needed byte must exist: for E2 at i = 0 in a two-byte text, 0 + 2 >= 2 rejects the
    // sequence.
    if (i + need >= text.size()) return 0;
    for (size_t k = 1; k <= need; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return 0;
    }
    return need + 1;
}

}  // namespace

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(text, i);
        i += n ? n : 1;
        ++count;
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < max_chars; ++count) {
        size_t n = sequence_length(text, i);
        // An ill-formed byte counts as one character here too, so the prefix may end on it.
        i += n ? n : 1;
    }
    return text.substr(0, i);
}

bool utf8_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // Source files are mostly ASCII: eight bytes at a time while none has its high bit.
        if (i + 8 <= text.size()) {
            uint64_t word;
            // memcpy keeps the eight-byte read free of alignment rules, and the mask tests the
            // high bit of every byte at once.
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Each ill-formed byte becomes its own U+FFFD: E2 82 followed by "a" gives two
        // replacements and then "a".
        size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace zarn
