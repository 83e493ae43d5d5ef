// strip_xml on arbitrary text: no crash, valid UTF-8 out when valid in, never longer than the
// input, and the same result as the literal regular-expression reference.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/strip_xml.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "support/markup_reference.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = utf8_valid(text);
    const std::string cleaned = strip_xml(text);
    fuzz::check(!valid || utf8_valid(cleaned), "cleaned text is valid UTF-8");
    fuzz::check(cleaned.size() <= text.size(), "never longer than the input");
    if (fuzz::comparable(text, valid)) {
        fuzz::check(cleaned == reference::strip_xml(text), "matches the reference");
    }
    return 0;
}
