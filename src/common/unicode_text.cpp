/*
 * Decodes UTF-8 one character at a time and builds white-space trimming and safe cutting on that
 * decoder. lead_of and continuation_ok hold the well-formedness rules shared by utf8_decode_at and
 * utf8_unfinished_tail, and an ill-formed position decodes to length 0. The trims call the decoder
 * from either end and stop at the first character that is ill-formed or not white space. cut_utf8
 * uses the unfinished-tail count to avoid splitting a character.
 */
#include "common/unicode_text.h"

namespace zarn {
namespace {

// Expected total length of a sequence from its first byte, and the allowed range of its second
// byte (which excludes overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
    size_t length;
    unsigned char second_lo, second_hi;
};

// Continuation bytes 0x80 to 0xBF, 0xC0, 0xC1 and 0xF5 upward get length 0, which callers read as
// not a lead byte.
Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool continuation_ok(const Lead& lead, size_t k, unsigned char b) {
    if (k == 1) return b >= lead.second_lo && b <= lead.second_hi;
    return b >= 0x80 && b <= 0xBF;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

Utf8Char utf8_decode_at(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {c, 1};
    const Lead lead = lead_of(c);
    if (lead.length == 0 || i + lead.length > text.size()) return {0, 0};
    // The lead keeps its low bits: 0x7F >> 2 masks five of them. For C3 A9 the payload 0x03 then
    // takes the six low bits of 0xA9, giving (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x7F >> lead.length);
    for (size_t k = 1; k < lead.length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (!continuation_ok(lead, k, b)) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, lead.length};
}

bool is_unicode_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_left_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char ch = utf8_decode_at(text, begin);
        if (ch.length == 0 || !is_unicode_space(ch.code_point)) break;
        begin += ch.length;
    }
    return text.substr(begin);
}

std::string_view trim_right_unicode_space(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        // Step back to the first byte of the last character, at most three continuation bytes.
        size_t start = end - 1;
        // The loop stops four bytes back, the longest sequence. For U+3000 (E3 80 80) it steps
        // over both 0x80 bytes to the lead.
        while (start > 0 && end - start < 4 &&
               is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const Utf8Char ch = utf8_decode_at(text, start);
        // A length other than end - start means stray continuation bytes or a broken sequence, and
        // either one ends the trim.
        if (ch.length != end - start || !is_unicode_space(ch.code_point)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
    return trim_right_unicode_space(trim_left_unicode_space(text));
}

size_t utf8_unfinished_tail(std::string_view text) {
    const size_t n = text.size();
    // The last byte that is not a continuation byte, looking back at most three bytes.
    size_t start = n;
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        if (!is_continuation(static_cast<unsigned char>(text[n - back]))) {
            start = n - back;
            break;
        }
    }
    // Three trailing continuation bytes can only finish a four-byte character or be ill-formed,
    // and neither is held back.
    if (start == n) return 0;
    const Lead lead = lead_of(static_cast<unsigned char>(text[start]));
    const size_t have = n - start;
    if (lead.length <= have) return 0;  // finished, ASCII or not a lead byte at all
    for (size_t k = 1; k < have; ++k) {
        if (!continuation_ok(lead, k, static_cast<unsigned char>(text[start + k]))) return 0;
    }
    // For a text ending in E2 82, start is n - 2, the lead wants 3 bytes and 0x82 passes, so the
    // answer is 2.
    return have;
}

bool cut_utf8(std::string& text, size_t limit) {
    if (text.size() <= limit) return false;
    const std::string_view kept(text.data(), limit);
    // For limit 5 on "abcd" followed by a three-byte character, the kept five bytes end in a lone
    // lead byte, so the text shrinks to 4.
    text.resize(limit - utf8_unfinished_tail(kept));
    return true;
}

}  // namespace zarn
