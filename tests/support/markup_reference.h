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
    // Where each closing tag that ended a block sat, to tell which split points may differ.
    std::vector<std::pair<size_t, size_t>> closing_tags;

    std::string feed(std::string_view delta) {
        buffer += delta;
        std::string out;
        while (pos < buffer.size()) {
            const std::string rest = buffer.substr(pos);
            if (in_block) {
                const std::string closing = "</" + current_tag + ">";
                const size_t i = rest.find(closing);
                if (i != std::string::npos) {
                    in_block = false;
                    current_tag.clear();
                    closing_tags.emplace_back(pos + i, pos + i + closing.size());
                    pos += i + closing.size();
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
inline std::optional<std::string> thinking_increment(std::string_view text, std::string& last) {
    const auto t = thinking_text(text);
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

struct Match {
    size_t start, end;
    std::string body;
};

inline std::vector<Match> elements(std::string_view text, std::string_view name) {
    const std::string n(name);
    const RE2& re = cached("(?s)<" + n + ">(.*?)</" + n + ">");
    std::vector<Match> found;
    size_t from = 0;
    re2::StringPiece groups[2];
    while (from <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), from,
                                           text.size(), RE2::UNANCHORED, groups, 2)) {
        const size_t start = groups[0].data() - text.data();
        const size_t end = start + groups[0].size();
        found.push_back({start, end, std::string(groups[1].data(), groups[1].size())});
        from = end;
    }
    return found;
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

inline std::vector<ToolCall> parse_calls(std::string_view text) {
    std::vector<ToolCall> calls;
    std::vector<std::pair<size_t, size_t>> spans;
    auto alias_call = [&](const std::string& body) {
        const std::string command = trim(body);
        if (command.empty() || is_tool_name(command)) return;
        calls.push_back(ToolCall{"execute_command", {{"command", command}}});
    };
    for (std::string_view name : TOOL_NAMES) {
        for (const Match& m : elements(text, name)) {
            calls.push_back(ToolCall{std::string(name), params(m.body)});
            spans.emplace_back(m.start, m.end);
        }
    }
    const auto tool_spans = spans;
    for (std::string_view alias : SHELL_ALIASES) {
        for (const Match& m : elements(text, alias)) {
            const bool inside_tool = std::any_of(tool_spans.begin(), tool_spans.end(), [&](const auto& s) {
                return s.first < m.start && m.start < s.second;
            });
            if (inside_tool) continue;
            alias_call(m.body);
            spans.emplace_back(m.start, m.end);
        }
    }
    for (const Match& m : elements(text, COMMAND_ALIAS)) {
        const bool nested = std::any_of(spans.begin(), spans.end(), [&](const auto& s) {
            return s.first < m.start && m.start < s.second;
        });
        if (!nested) alias_call(m.body);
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
