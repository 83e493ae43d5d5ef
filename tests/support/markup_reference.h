#pragma once
// Slow, literal implementations of the answer-text algorithms, written straight from their
// definitions with regular expressions and plain string searches. The tests and fuzz targets
// compare the fast scanners in src/ against them; they are not meant to be quick.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/suppressed_tags.h"
#include "tools/tool_call.h"

namespace zarn::reference {

// Unicode White_Space, and the word characters of a Unicode-aware `\w`, as RE2 classes.
inline constexpr const char* SPACE_CLASS =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
inline constexpr const char* WORD_CLASS =
    R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])";

inline const RE2& cached(const std::string& pattern) {
    static std::map<std::string, std::unique_ptr<RE2>> cache;
    auto& slot = cache[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    return *slot;
}

inline std::string trim(std::string_view text) {
    std::string inner;
    const std::string pattern = std::string("(?s)") + SPACE_CLASS + "*(.*?)" + SPACE_CLASS + "*";
    RE2::FullMatch(text, cached(pattern), &inner);
    return inner;
}

inline void replace_all(std::string& text, const std::string& pattern, std::string_view with) {
    RE2::GlobalReplace(&text, cached(pattern), with);
}

// The streaming filter exactly as its steps read, with whole-buffer searches.
struct Extractor {
    std::string buffer;
    size_t pos = 0;
    bool in_block = false;
    std::string current_tag;
    size_t block_start = 0;  // just after the hidden block's opening tag

    std::string feed(std::string_view delta) {
        buffer += delta;
        std::string out;
        while (pos < buffer.size()) {
            const std::string rest = buffer.substr(pos);
            if (in_block) {
                // Searched in the whole block, so a closing tag split across deltas is found.
                const std::string closing = "</" + current_tag + ">";
                const size_t i = buffer.find(closing, block_start);
                if (i != std::string::npos) {
                    in_block = false;
                    current_tag.clear();
                    pos = i + closing.size();
                    continue;
                }
                pos = buffer.size();
                break;
            }
            const size_t i = rest.find('<');
            if (i == std::string::npos) {
                out += rest;
                pos = buffer.size();
                break;
            }
            out += rest.substr(0, i);
            const size_t lt = pos + i;
            const size_t gt = buffer.find('>', lt);
            if (gt == std::string::npos) {
                pos = lt;
                break;
            }
            const std::string name = trim(buffer.substr(lt + 1, gt - lt - 1));
            if (std::find(SUPPRESSED_TAGS.begin(), SUPPRESSED_TAGS.end(), name) !=
                SUPPRESSED_TAGS.end()) {
                in_block = true;
                current_tag = name;
                pos = gt + 1;
                block_start = pos;
                continue;
            }
            out += "<";
            pos = lt + 1;
        }
        return out;
    }

    std::string finalize() {
        if (in_block) return "";
        std::string rest = buffer.substr(pos);
        RE2::Replace(&rest, cached("<[^>]*$"), "");
        pos = buffer.size();
        return rest;
    }
};

// The first thinking block by its regular expression.
inline std::optional<std::string> thinking_text(std::string_view text) {
    std::string t;
    if (!RE2::PartialMatch(text, cached("(?s)<thinking>(.*?)(?:</thinking>|$)"), &t)) {
        return std::nullopt;
    }
    return t;
}

// One step of the thinking report: the increment for `text` given what was reported before.
// While the block is open, an end of it that could still become "</thinking>" is held back.
// `at_end` reports the whole block, for the end of the turn.
inline std::optional<std::string> thinking_increment(std::string_view text, std::string& last,
                                                     bool at_end = false) {
    auto t = thinking_text(text);
    if (t && !at_end && !RE2::PartialMatch(text, cached("(?s)<thinking>.*?</thinking>"))) {
        const std::string close = "</thinking>";
        for (size_t n = std::min(t->size(), close.size() - 1); n > 0; --n) {
            if (t->compare(t->size() - n, n, close, 0, n) == 0) {
                t->resize(t->size() - n);
                break;
            }
        }
    }
    if (!t || t->size() <= last.size()) return std::nullopt;
    std::string increment = t->substr(last.size());
    last = *t;
    return increment;
}

inline std::string strip_xml(std::string_view input) {
    std::string text(input);
    for (std::string_view name : SUPPRESSED_TAGS) {
        const std::string n(name);
        replace_all(text, "(?s)<" + n + ">.*?</" + n + ">", "");
    }
    replace_all(text, "</[a-z_][a-z0-9_-]*>", "");
    replace_all(text, std::string("<[a-z_][a-z0-9_-]*(?:") + SPACE_CLASS + "[^>]*)?>", "");
    replace_all(text, "\n{3,}", "\n\n");
    return trim(text);
}

inline std::map<std::string, std::string> params(const std::string& body) {
    std::map<std::string, std::string> result;
    const RE2& child = cached(std::string("<(") + WORD_CLASS + "+)>");
    re2::StringPiece groups[2];
    size_t scan = 0;
    while (scan <= body.size() &&
           child.Match(body, scan, body.size(), RE2::UNANCHORED, groups, 2)) {
        const std::string key(groups[1].data(), groups[1].size());
        const size_t e = (groups[0].data() - body.data()) + groups[0].size();
        const size_t c = body.find("</" + key + ">", e);
        if (c == std::string::npos) {
            scan = e;
            continue;
        }
        result[key] = trim(body.substr(e, c - e));
        scan = c + key.size() + 3;
    }
    if (result.empty()) {
        std::string whole = trim(body);
        if (!whole.empty()) result["_body"] = whole;
    }
    return result;
}

// Calls are the elements met at the top level of the text, read from left to right: the
// earliest opening tag of any name that has a closing tag after it starts an element, which runs
// to that closing tag and is consumed whole; then the calls are grouped by name.
inline std::vector<ToolCall> parse_calls(std::string_view text) {
    std::vector<std::string> names(TOOL_NAMES.begin(), TOOL_NAMES.end());
    for (std::string_view alias : SHELL_ALIASES) names.emplace_back(alias);
    names.emplace_back(COMMAND_ALIAS);
    std::vector<std::pair<size_t, std::string>> found;  // (name index, body)
    size_t pos = 0;
    while (true) {
        size_t best = std::string::npos, best_name = 0, best_close = 0;
        for (size_t n = 0; n < names.size(); ++n) {
            const std::string open = "<" + names[n] + ">";
            const std::string close = "</" + names[n] + ">";
            for (size_t at = text.find(open, pos); at != std::string::npos; at = text.find(open, at + 1)) {
                const size_t c = text.find(close, at + open.size());
                if (c == std::string::npos) break;
                if (at < best) best = at, best_name = n, best_close = c;
                break;
            }
        }
        if (best == std::string::npos) break;
        const size_t body = best + names[best_name].size() + 2;
        found.emplace_back(best_name, std::string(text.substr(body, best_close - body)));
        pos = best_close + names[best_name].size() + 3;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ToolCall> calls;
    for (const auto& [n, body] : found) {
        if (n < TOOL_NAMES.size()) {
            std::map<std::string, std::string> kept;
            if (const std::string whole = trim(body); keeps_markup_body(names[n]) && !whole.empty()) kept["_body"] = whole;
            calls.push_back(ToolCall{names[n], keeps_markup_body(names[n]) ? kept : params(body)});
            continue;
        }
        const std::string command = trim(body);
        if (command.empty() || is_tool_name(command)) continue;
        calls.push_back(ToolCall{"execute_command", {{"command", command}}});
    }
    return calls;
}

// A random answer built from fragments that exercise the tag handling: tool and thinking blocks,
// half tags, attributes, stray '<' and '>', multi-byte characters and line-feed runs.
inline std::string random_answer(std::mt19937& rng, size_t max_fragments = 40) {
    static constexpr std::array<std::string_view, 40> FRAGMENTS = {
        "<",
        ">",
        "</",
        "/",
        " ",
        "\n",
        "\n\n\n",
        "x",
        "Hello",
        "\u00e9",
        "\u2713",
        "\u00a0",
        "<read_file>",
        "</read_file>",
        "<thinking>",
        "</thinking>",
        "<execute_command>",
        "</execute_command>",
        "<command>",
        "</command>",
        "<bash>",
        "</bash>",
        "<path>",
        "</path>",
        "<b>",
        "</b>",
        "<Tool>",
        "a < b",
        "<note kind='x'>",
        "</note>",
        "read_file",
        "thinking",
        "<git_status>",
        "</git_status>",
        "< tool >",
        "</tool>",
        "<shell>",
        "</shell>",
        "<\u00e9t\u00e9>",
        "</\u00e9t\u00e9>",
    };
    std::uniform_int_distribution<size_t> count(0, max_fragments);
    std::uniform_int_distribution<size_t> pick(0, FRAGMENTS.size() - 1);
    std::string text;
    for (size_t n = count(rng); n > 0; --n) text += FRAGMENTS[pick(rng)];
    return text;
}

}  // namespace zarn::reference
