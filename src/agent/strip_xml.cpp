#include "agent/strip_xml.h"

#include <cstring>

#include "agent/suppressed_tags.h"
#include "common/unicode_text.h"

// Hand-written scanners rather than regular expressions: each step is one forward pass, which
// keeps a megabyte of tags, or a '<' with no '>', linear.

namespace zarn {
namespace {

constexpr size_t npos = std::string_view::npos;

size_t find_char(std::string_view text, char c, size_t from) {
    if (from >= text.size()) return npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

size_t find_text(std::string_view text, std::string_view needle, size_t from) {
    if (from > text.size()) return npos;
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-';
}

size_t name_end(std::string_view text, size_t i) {
    while (i < text.size() && is_name_char(text[i])) ++i;
    return i;
}

// Removes every `<name>...</name>` block, left to right. Returns false when there was none, so
// the caller can skip the copy.
bool remove_blocks(std::string_view text, std::string_view name, std::string& out) {
    std::string open = "<";
    open += name;
    open += '>';
    std::string close = "</";
    close += name;
    close += '>';
    size_t from = 0;
    bool removed = false;
    while (true) {
        const size_t start = find_text(text, open, from);
        if (start == npos) break;
        const size_t close_at = find_text(text, close, start + open.size());
        if (close_at == npos) break;  // no later opening tag can be closed either
        if (!removed) {
            out.clear();
            out.reserve(text.size());
            removed = true;
        }
        out.append(text, from, start - from);
        from = close_at + close.size();
    }
    if (removed) out.append(text, from, npos);
    return removed;
}

// Removes every `</name>` of the lower-case alphabet.
std::string remove_closing_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t lt = find_char(text, '<', 0); lt != npos;) {
        if (lt + 2 < text.size() && text[lt + 1] == '/' && is_name_start(text[lt + 2])) {
            const size_t end = name_end(text, lt + 3);
            if (end < text.size() && text[end] == '>') {
                out.append(text, copied, lt - copied);
                copied = end + 1;
                lt = find_char(text, '<', copied);
                continue;
            }
        }
        lt = find_char(text, '<', lt + 1);
    }
    out.append(text, copied, npos);
    return out;
}

// Removes every `<name>` and `<name attributes...>` of the lower-case alphabet. Attributes start
// with a white-space character and run to the first '>'.
std::string remove_opening_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    // The last '>' search: the first '>' at or after gt_from is gt_at (npos: none at all).
    size_t gt_from = npos, gt_at = npos;
    for (size_t lt = find_char(text, '<', 0); lt != npos;) {
        size_t tag_end = npos;
        if (lt + 1 < text.size() && is_name_start(text[lt + 1])) {
            const size_t end = name_end(text, lt + 2);
            if (end < text.size()) {
                if (text[end] == '>') {
                    tag_end = end + 1;
                } else {
                    const Utf8Char ch = utf8_decode_at(text, end);
                    if (ch.length != 0 && is_unicode_space(ch.code_point)) {
                        const size_t from = end + ch.length;
                        if (gt_from == npos || from < gt_from || (gt_at != npos && from > gt_at)) {
                            gt_from = from;
                            gt_at = find_char(text, '>', from);
                        }
                        if (gt_at != npos) tag_end = gt_at + 1;
                    }
                }
            }
        }
        if (tag_end != npos) {
            out.append(text, copied, lt - copied);
            copied = tag_end;
            lt = find_char(text, '<', copied);
        } else {
            lt = find_char(text, '<', lt + 1);
        }
    }
    out.append(text, copied, npos);
    return out;
}

// Turns each run of three or more line feeds into two.
std::string collapse_line_feeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t nl = find_char(text, '\n', 0); nl != npos;) {
        size_t run_end = nl;
        while (run_end < text.size() && text[run_end] == '\n') ++run_end;
        if (run_end - nl >= 3) {
            out.append(text, copied, nl + 2 - copied);
            copied = run_end;
        }
        nl = find_char(text, '\n', run_end);
    }
    out.append(text, copied, npos);
    return out;
}

}  // namespace

std::string strip_xml(std::string_view input, std::span<const std::string> extra_tags) {
    std::string text(input);
    std::string scratch;
    for (std::string_view name : SUPPRESSED_TAGS) {
        if (remove_blocks(text, name, scratch)) text.swap(scratch);
    }
    for (std::string_view name : extra_tags) {
        if (remove_blocks(text, name, scratch)) text.swap(scratch);
    }
    text = remove_closing_tags(text);
    text = remove_opening_tags(text);
    text = collapse_line_feeds(text);
    return std::string(trim_unicode_space(text));
}

}  // namespace zarn
