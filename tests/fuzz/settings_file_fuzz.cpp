// The settings file reader on arbitrary text: whatever the file holds, reading it never crashes,
// and whatever it accepts writes back to a file that reads as the same settings.
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"
#include "config/desk_config.h"
#include "fuzz/fuzz_check.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = read_json(text);
    if (!parsed) return 0;
    auto merged = merge_config(DeskConfig{}, *parsed);
    if (!merged) return 0;
    const nlohmann::json written = config_to_json(*merged);
    auto reread = config_from_json(written);
    fuzz::check(reread.ok(), "written settings read back");
    fuzz::check(config_to_json(*reread) == written, "and are the same settings");
    return 0;
}
