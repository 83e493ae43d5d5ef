/*
 * Lower-cases a copy of UTF-8 text, rewriting only ASCII letters and two-byte characters whose
 * folded code point still fits in two bytes, so the byte length never changes.
 */
#include "common/case_fold.h"

namespace zarn {
namespace {

char32_t lower_code_point(char32_t c) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // Here the capital sits on the even code point: c | 1 gives the small letter, e.g. 0x100 to
    // 0x101.
    if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
    // Here the capital is odd: 0x139 becomes 0x13A, while even values are already small.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c | 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

}  // namespace

std::string fold_case(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(out[i]);
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + 32);
            continue;
        }
        // Only two-byte characters have mappings here.
        if ((b & 0xE0) == 0xC0 && i + 1 < out.size()) {
            unsigned char b2 = static_cast<unsigned char>(out[i + 1]);
            // A lead byte without a continuation byte is left as is; a valid pair is skipped
            // whole, so its second byte is not read as a lead.
            if ((b2 & 0xC0) == 0x80) {
                char32_t c = ((b & 0x1F) << 6) | (b2 & 0x3F);
                char32_t l = lower_code_point(c);
                if (l != c && l < 0x800) {
                    out[i] = static_cast<char>(0xC0 | (l >> 6));
                    out[i + 1] = static_cast<char>(0x80 | (l & 0x3F));
                }
                ++i;
            }
        }
    }
    return out;
}

}  // namespace zarn
