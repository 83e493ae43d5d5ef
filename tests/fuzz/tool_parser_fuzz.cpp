// parse_calls on arbitrary text: no crash, every call named after a tool, every key and value
// valid UTF-8 when the input is, and the same calls as the literal reference.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "support/markup_reference.h"
#include "tools/parser.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = utf8_valid(text);
    const auto calls = parse_calls(text);
    for (const ToolCall& call : calls) {
        fuzz::check(is_tool_name(call.name), "every call names a tool");
        for (const auto& [key, value] : call.params) {
            fuzz::check(!key.empty(), "keys are not empty");
            fuzz::check(!valid || (utf8_valid(key) && utf8_valid(value)), "params are valid UTF-8");
            fuzz::check(value.size() <= text.size(), "values come from the text");
        }
    }
    if (fuzz::comparable(text, valid)) {
        fuzz::check(calls == reference::parse_calls(text), "matches the reference");
    }
    return 0;
}
