#pragma once
// The one way outside JSON comes in (request bodies, answers of providers and the core service,
// the settings and workflow files): parsed with a limit on nesting, so a hostile or broken text
// of a few megabytes cannot exhaust the stack in the parser or in any later walk of the value.
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace zarn {

inline constexpr int kMaxJsonDepth = 256;

// Whether arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings do
// not count). Linear, allocation-free; the text need not be valid JSON.
bool json_nests_deeper_than(std::string_view text, int max_depth);

// Parses `text` as one JSON value (surrounding white space allowed). Errors: "JSON nested deeper
// than 256 levels", or the parser's own message for malformed text. Never throws.
Result<nlohmann::json> read_json(std::string_view text, int max_depth = kMaxJsonDepth);
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace zarn
