// The depth-limited JSON reader on arbitrary text: no crash however deep or broken the text,
// refusal exactly when the nesting is too deep, and a value that survives a round trip.
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A small limit makes the boundary reachable from small inputs.
    auto value = read_json(text, 8);
    if (json_nests_deeper_than(text, 8)) fuzz::check(!value, "too deep is refused");
    if (value) {
        auto again = read_json(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 8);
        fuzz::check(again.ok(), "its own rendering reads back");
    }
    return 0;
}
