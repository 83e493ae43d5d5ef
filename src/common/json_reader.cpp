/*
 * Parses JSON into nlohmann values after a cheap bracket-depth scan, turning depth overruns and
 * parser exceptions into Result errors.
 */
#include "common/json_reader.h"

#include <string>

namespace zarn {

// Quotes and backslash escapes are tracked so brackets inside strings are skipped; unmatched
// closers at depth 0 are ignored. Example: "[[[" with max_depth 2 reaches depth 3 and answers
// true.
bool json_nests_deeper_than(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

namespace {

template <class Json>
Result<Json> read_any(std::string_view text, int max_depth) {
    // The scan runs first, so a deeply nested text never reaches the recursive parser.
    if (json_nests_deeper_than(text, max_depth))
        return make_error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, int max_depth) {
    return read_any<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, int max_depth) {
    return read_any<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace zarn
