#pragma once
// Reading a command's JSON body. Attached files travel inside it as base64 text of up to tens of
// megabytes, which the general JSON reader takes a character at a time; this reader validates
// and splits the text many times faster and answers the same value.
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace zarn {

// The value of `body`, or why it is not JSON (nested deeper than the usual limit included).
Result<nlohmann::json> read_request_json(std::string_view body);

}  // namespace zarn
