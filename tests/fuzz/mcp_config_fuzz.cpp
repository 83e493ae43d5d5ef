// The mcp.json reader on arbitrary text: never a crash, and whatever it accepts holds together
// (a server it would start has what starting needs and no header that could smuggle in another
// line; one it refuses says why).
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "mcp/mcp_config.h"

using namespace zarn;
using namespace zarn::mcp;

namespace {

// One variable expands to another placeholder, so expansion that read its own output again
// would never end.
const char* fuzz_getenv(const char* name) {
    if (std::string_view(name) == "LOOP") return "${env:LOOP}";
    if (std::string_view(name) == "HOME") return "/home/fuzz";
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const McpConfig config = parse_config(text, fuzz_getenv);
    fuzz::check(!config.error || config.servers.empty(), "a file that cannot be read starts no server");
    for (size_t i = 0; i < config.servers.size(); ++i) {
        const ServerConfig& s = config.servers[i];
        if (i > 0) fuzz::check(config.servers[i - 1].name < s.name, "servers are unique and in name order");
        if (s.error) {
            fuzz::check(s.error->rfind("Invalid entry: ", 0) == 0, "a refused entry says so");
            continue;
        }
        fuzz::check(!s.name.empty(), "a server has a name");
        fuzz::check(s.timeout_seconds > 0 && s.timeout_seconds <= 86400, "the timeout is in range");
        if (s.transport == TransportKind::Stdio) fuzz::check(!s.command.empty(), "a stdio server has a command");
        else fuzz::check(s.url.rfind("http://", 0) == 0 || s.url.rfind("https://", 0) == 0, "an http server has a URL");
        for (const auto& [name, value] : s.headers) {
            fuzz::check(!name.empty() && name.find_first_of(std::string_view("\r\n\0: ", 5)) == std::string::npos,
                        "a header name is a token");
            fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                        "a header value is one line");
        }
    }
    // With no name allowed, text either has no placeholder (and stays as it is) or is refused.
    const auto none = expand_env(std::string(text), {}, fuzz_getenv);
    fuzz::check(!none || *none == text, "nothing is expanded without an allowed name");
    return 0;
}
