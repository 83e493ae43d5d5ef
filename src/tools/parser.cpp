#include "tools/parser.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/unicode_text.h"

// The grammar is small enough that hand-written scanners beat compiled regular expressions, and
// they let us guarantee linear time: every search below only moves forward, and the one search
// that would otherwise repeat (a child's closing tag) is answered from an index built once.

namespace zarn {
namespace {

constexpr size_t npos = std::string_view::npos;

struct CodeRange {
    char32_t first, last;
};

constexpr CodeRange WORD_RANGES[] = {
#include "tools/word_ranges.inc"
};

// Word characters in the Unicode sense: letters, marks, digits, connector punctuation.
bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    const auto* it = std::upper_bound(std::begin(WORD_RANGES), std::end(WORD_RANGES), c,
                                      [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(WORD_RANGES) && c <= (it - 1)->last;
}

// End of the run of word characters that starts at `i`.
size_t word_run_end(std::string_view text, size_t i) {
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (!is_word_char(b)) break;
            ++i;
            continue;
        }
        const Utf8Char ch = utf8_decode_at(text, i);
        if (ch.length == 0 || !is_word_char(ch.code_point)) break;
        i += ch.length;
    }
    return i;
}

size_t find_text(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size()) return npos;
    const void* hit =
        memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : npos;
}

size_t find_char(std::string_view text, char c, size_t from) {
    if (from >= text.size()) return npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

// Where each child name's closing tags `</name>` sit in a body, with a cursor per name: the
// scan asks for a name's next closing tag at ever later positions, so each list is walked once.
class ClosingTagIndex {
  public:
    explicit ClosingTagIndex(std::string_view body) {
        for (size_t q = find_char(body, '<', 0); q != npos; q = find_char(body, '<', q + 1)) {
            if (q + 1 >= body.size() || body[q + 1] != '/') continue;
            const size_t name_end = word_run_end(body, q + 2);
            if (name_end == q + 2 || name_end >= body.size() || body[name_end] != '>') continue;
            tags_[body.substr(q + 2, name_end - q - 2)].positions.push_back(q);
        }
    }

    // Offset of the first `</name>` at or after `from`, or npos.
    size_t next(std::string_view name, size_t from) {
        auto it = tags_.find(name);
        if (it == tags_.end()) return npos;
        Positions& p = it->second;
        while (p.cursor < p.positions.size() && p.positions[p.cursor] < from) ++p.cursor;
        return p.cursor < p.positions.size() ? p.positions[p.cursor] : npos;
    }

  private:
    struct Positions {
        std::vector<size_t> positions;
        size_t cursor = 0;
    };
    std::unordered_map<std::string_view, Positions> tags_;
};

// The arguments of one element: each child `<key>value</key>` found by a left-to-right scan.
std::map<std::string, std::string> parse_params(std::string_view body) {
    std::map<std::string, std::string> params;
    if (find_char(body, '<', 0) != npos) {
        ClosingTagIndex closing(body);
        size_t scan = 0;
        while (true) {
            const size_t lt = find_char(body, '<', scan);
            if (lt == npos) break;
            const size_t name_end = word_run_end(body, lt + 1);
            if (name_end == lt + 1 || name_end >= body.size() || body[name_end] != '>') {
                scan = lt + 1;
                continue;
            }
            const std::string_view key = body.substr(lt + 1, name_end - lt - 1);
            const size_t value_start = name_end + 1;
            const size_t close_at = closing.next(key, value_start);
            if (close_at == npos) {
                // An unclosed child is skipped; the scan goes on just after its opening tag.
                scan = value_start;
                continue;
            }
            params.insert_or_assign(
                std::string(key),
                std::string(trim_unicode_space(body.substr(value_start, close_at - value_start))));
            scan = close_at + key.size() + 3;
        }
    }
    if (params.empty()) {
        const std::string_view trimmed = trim_unicode_space(body);
        if (!trimmed.empty()) params.emplace("_body", std::string(trimmed));
    }
    return params;
}

// The execute_command call an alias element stands for, when its text is a usable command.
void add_alias_call(std::vector<ToolCall>& calls, std::string_view body) {
    const std::string_view command = trim_unicode_space(body);
    if (command.empty() || is_tool_name(command)) return;
    calls.push_back(ToolCall{"execute_command", {{"command", std::string(command)}}});
}

}  // namespace

std::vector<ToolCall> parse_calls(std::string_view text, std::span<const std::string> extra_names) {
    std::vector<ToolCall> calls;
    // Without a '<' there is nothing to find; most answers without tools end here.
    if (find_char(text, '<', 0) == npos) return calls;

    // Every name that can open a call, with the group its calls are reported in: the built-in
    // tools in catalogue order, then the extra tools in list order, then the shell aliases.
    std::unordered_map<std::string_view, size_t> group_of;
    std::vector<std::string_view> group_names;
    auto add_name = [&](std::string_view name) {
        if (group_of.emplace(name, group_names.size()).second) group_names.push_back(name);
    };
    for (std::string_view name : TOOL_NAMES) add_name(name);
    auto is_alias = [](std::string_view name) {
        return name == COMMAND_ALIAS ||
               std::find(SHELL_ALIASES.begin(), SHELL_ALIASES.end(), name) != SHELL_ALIASES.end();
    };
    for (const std::string& name : extra_names)
        if (!name.empty() && !is_tool_name(name) && !is_alias(name)) add_name(name);
    const size_t first_alias = group_names.size();
    for (std::string_view alias : SHELL_ALIASES) add_name(alias);
    add_name(COMMAND_ALIAS);

    // One scan from left to right over the top level of the answer: an element found there is
    // a call and is consumed whole, so a tool tag written inside another call's arguments (a
    // file's content, a note, a command) is data and never runs. An opening tag without its
    // closing tag is passed over; once a name's closing tag was searched for in vain, no later
    // opening tag of that name can have one either.
    struct Found {
        size_t group;
        std::string_view body;
    };
    std::vector<Found> found;
    std::unordered_map<std::string_view, bool> never_closed;
    // Names are looked up whole, as the text between '<' and the next '>' (an extra tool's name
    // may hold characters such as '-' that are not word characters), so no '>' further away than
    // the longest name is worth looking for.
    size_t longest = 0;
    for (std::string_view name : group_names) longest = std::max(longest, name.size());
    size_t scan = 0;
    while (true) {
        const size_t lt = find_char(text, '<', scan);
        if (lt == npos) break;
        scan = lt + 1;
        const std::string_view window = text.substr(lt + 1, longest + 1);
        const size_t gt = window.find('>');
        if (gt == npos || gt == 0) continue;
        const std::string_view name = window.substr(0, gt);
        const size_t name_end = lt + 1 + gt;
        const auto group = group_of.find(name);
        if (group == group_of.end() || never_closed[name]) continue;
        std::string close = "</";
        close += name;
        close += '>';
        const size_t body_start = name_end + 1;
        const size_t close_at = find_text(text, close, body_start);
        if (close_at == npos) {
            never_closed[name] = true;
            continue;
        }
        found.push_back({group->second, text.substr(body_start, close_at - body_start)});
        scan = close_at + close.size();
    }

    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.group < b.group; });
    for (const Found& f : found) {
        if (f.group >= first_alias) {
            add_alias_call(calls, f.body);
        } else if (keeps_markup_body(group_names[f.group])) {
            // A plan's steps or the agents to start: elements with attributes, read by the tool.
            std::map<std::string, std::string> params;
            if (const std::string_view text = trim_unicode_space(f.body); !text.empty()) params.emplace("_body", text);
            calls.push_back(ToolCall{std::string(group_names[f.group]), std::move(params)});
        } else {
            calls.push_back(ToolCall{std::string(group_names[f.group]), parse_params(f.body)});
        }
    }
    return calls;
}

}  // namespace zarn
