// A server's tools/list entries on arbitrary JSON: never a crash, every tool within the limits,
// exposed names unique and well formed, and a usable tool's prompt lines exactly three, valid
// UTF-8 and free of anything the tool parser would read as a call.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "mcp/mcp_values.h"
#include "mcp/tool_list.h"
#include "tools/parser.h"

using namespace zarn;
using namespace zarn::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_array()) return 0;
    std::vector<ToolInfo> tools;
    std::set<std::string> names;
    for (const auto& entry : *parsed) {
        auto tool = read_tool("fuzz", entry);
        if (tool && names.insert(tool->name).second) tools.push_back(std::move(*tool));
        if (tools.size() == kMaxToolsPerServer) break;
    }
    assign_exposed_names(tools);
    std::set<std::string> exposed;
    for (const ToolInfo& t : tools) {
        fuzz::check(exposed.insert(t.exposed_name).second, "exposed names are unique");
        fuzz::check(t.exposed_name.size() <= kMaxToolNameLength &&
                        t.exposed_name.rfind("mcp__fuzz__", 0) == 0,
                    "an exposed name is short and carries its prefix");
        fuzz::check(std::all_of(t.exposed_name.begin(), t.exposed_name.end(),
                                [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) ||
                                           c == '_' || c == '-';
                                }),
                    "an exposed name is a tag name");
        fuzz::check(utf8_length(t.description) <= kMaxDescriptionChars + 64,
                    "a description is cut");
        fuzz::check(
            t.input_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <=
                kMaxSchemaBytes,
            "an oversized schema is not kept");
        if (!t.refused.empty()) continue;
        const std::string entry = prompt_entry(t);
        fuzz::check(utf8_valid(entry), "the prompt lines are valid UTF-8");
        fuzz::check(std::count(entry.begin(), entry.end(), '\n') == 3 &&
                        entry.find('\r') == std::string::npos,
                    "a tool's prompt entry is three lines");
        // The example line writes the tool's own tags; the description and arguments write none.
        const std::string text = entry.substr(0, entry.find("\n  Example: "));
        fuzz::check(parse_calls(text, std::vector<std::string>{t.exposed_name}).empty(),
                    "server text in the prompt is never a call");
    }
    return 0;
}
