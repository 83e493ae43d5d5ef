/*
 * Turns the text of mcp.json into a list of server entries and checks each entry on its own.
 * load_config_file reads the file and passes it to parse_config, which checks the top-level shape
 * and hands every member of "mcpServers" to read_entry. read_entry reads the fields in a fixed
 * order and stops at the first problem, which becomes that entry's error. Before calling
 * expand_env, it builds the set of names the entry may read from its "env" keys and its "allowEnv"
 * list. Header values and the URL are checked after expansion, so text taken from the environment
 * meets the same rules as text in the file.
 */
#include "mcp/mcp_config.h"

#include <cctype>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace zarn::mcp {

using nlohmann::json;

// Scans from i for the next "${env:", copies the text before it, then replaces the reference up to
// the first '}' after it. For example, "a${env:X}b" with X allowed and set to "1" gives "a", then
// "1", then the tail "b": "a1b". It makes one pass, so a value that itself holds "${env:" is not
// expanded again.
Result<std::string> expand_env(const std::string& text, const std::set<std::string>& allowed, const GetEnv& getenv) {
    static constexpr std::string_view kOpen = "${env:";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find(kOpen, i);
        if (at == std::string::npos) break;
        const size_t close = text.find('}', at + kOpen.size());
        if (close == std::string::npos) break;
        out.append(text, i, at - i);
        const std::string name = text.substr(at + kOpen.size(), close - at - kOpen.size());
        // An empty name, as in "${env:}", is refused too, because read_entry never lets an empty
        // name into the allowed set.
        if (!allowed.count(name))
            return make_error("${env:" + std::string(utf8_prefix(name, 64)) +
                              "} is not allowed: only the names in this server's \"allowEnv\" or keys of its \"env\" "
                              "are read from the environment");
        // An unset variable, or a missing getenv, adds nothing, so the reference becomes an empty
        // string.
        if (const char* value = getenv ? getenv(name.c_str()) : nullptr) out += value;
        i = close + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

namespace {

// A header name is an HTTP token; anything else could end the header or start another.
bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool has_line_break_or_nul(std::string_view text) {
    // The length 3 is needed: a view built from the plain literal would stop at the embedded NUL
    // and never search for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_env_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

// Reads one entry; the first problem found becomes the entry's error.
ServerConfig read_entry(const std::string& name, const json& entry, const GetEnv& getenv) {
    ServerConfig s;
    s.name = name;
    // The returned entry keeps its name and every field read before the problem; only error marks
    // it as unusable.
    auto fail = [&](std::string why) {
        s.error = "Invalid entry: " + why;
        return s;
    };
    if (name.empty()) return fail("the server name is empty");
    if (!entry.is_object()) return fail("the entry is not a JSON object");
    // A missing or null key leaves the field's default in place, so an absent "type" stays "stdio"
    // and an absent "sandbox" stays "off"; only a value of another JSON type counts as a problem.
    auto text_of = [&](const char* key, std::string& out) -> bool {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto raw_map_of = [&](const char* key, std::map<std::string, std::string>& out) -> bool {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_object()) return false;
        for (auto& [k, v] : it->items()) {
            if (!v.is_string()) return false;
            out[k] = v.get<std::string>();
        }
        return true;
    };
    auto strings_of = [&](const char* key, std::vector<std::string>& out) -> bool {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_array()) return false;
        for (const json& t : *it) {
            if (!t.is_string()) return false;
            out.push_back(t.get<std::string>());
        }
        return true;
    };
    std::string type = "stdio";
    if (!text_of("type", type)) return fail("\"type\" must be a string");
    if (type == "stdio") s.transport = TransportKind::Stdio;
    else if (type == "http" || type == "streamable-http" || type == "streamableHttp") s.transport = TransportKind::Http;
    else return fail("\"type\" must be \"stdio\" or \"http\", not \"" + std::string(utf8_prefix(type, 64)) + "\"");
    if (!text_of("command", s.command)) return fail("\"command\" must be a string");
    if (!text_of("cwd", s.cwd)) return fail("\"cwd\" must be a string");
    if (!text_of("url", s.url)) return fail("\"url\" must be a string");
    if (!strings_of("args", s.args)) return fail("\"args\" must be an array of strings");
    if (!raw_map_of("env", s.env)) return fail("\"env\" must be an object of strings");
    if (!raw_map_of("headers", s.headers)) return fail("\"headers\" must be an object of strings");
    if (!strings_of("allowEnv", s.allow_env)) return fail("\"allowEnv\" must be an array of variable names");

    // Only what this entry names may be read from the app's environment.
    std::set<std::string> allowed;
    // Environment entries are NAME=value strings, so a key that is empty or holds "=" or NUL could
    // not be passed as written. Each valid key also becomes a name that the entry's own values may
    // read.
    for (const auto& [k, v] : s.env) {
        if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos)
            return fail("\"env\" has a variable name that is empty or holds \"=\" or NUL");
        allowed.insert(k);
    }
    for (const auto& n : s.allow_env) {
        if (!is_env_name(n))
            return fail("\"allowEnv\" holds \"" + std::string(utf8_prefix(n, 64)) +
                        "\", which is not a variable name (letters, digits and \"_\")");
        allowed.insert(n);
    }
    auto expand = [&](std::string& text, const char* where) -> std::optional<std::string> {
        auto expanded = expand_env(text, allowed, getenv);
        if (!expanded) return "in \"" + std::string(where) + "\": " + expanded.error();
        text = std::move(*expanded);
        return std::nullopt;
    };
    // Only "url", the values of "env" and the values of "headers" are expanded; "command", "args"
    // and "cwd" are used exactly as written.
    if (auto why = expand(s.url, "url")) return fail(*why);
    // A value reads the app's environment, not this map. For example, {"TOKEN": "${env:TOKEN}"}
    // passes the app's TOKEN through, and it is allowed because TOKEN is a key here.
    for (auto& [k, v] : s.env)
        if (auto why = expand(v, "env")) return fail(*why);
    for (auto& [k, v] : s.headers) {
        if (!is_header_name(k))
            // Quoted as JSON, so the line breaks it may hold show as \r and \n.
            return fail("the header name " +
                        json(std::string(utf8_prefix(k, 64))).dump(-1, ' ', false, json::error_handler_t::replace) +
                        " is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~)");
        if (auto why = expand(v, "headers")) return fail(*why);
        // Checked after expansion: a variable's value can carry a line break as well as the file.
        if (has_line_break_or_nul(v))
            return fail("the value of header \"" + std::string(utf8_prefix(k, 64)) + "\" holds a line break (CR or LF) or NUL");
    }
    if (auto it = entry.find("enabled"); it != entry.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("\"enabled\" must be true or false");
        s.enabled = it->get<bool>();
    }
    if (auto it = entry.find("timeoutSec"); it != entry.end() && !it->is_null()) {
        // The accepted range is above 0 up to 86400 inclusive: 0 and negative numbers are refused,
        // and 86400 is accepted.
        if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 86400)
            return fail("\"timeoutSec\" must be a number of seconds between 0 and 86400");
        s.timeout_seconds = it->get<double>();
    }
    if (!strings_of("disabledTools", s.disabled_tools)) return fail("\"disabledTools\" must be an array of strings");
    if (!text_of("sandbox", s.sandbox)) return fail("\"sandbox\" must be a string");
    if (s.sandbox != "off" && s.sandbox != "workspace" && s.sandbox != "strict")
        return fail("\"sandbox\" must be \"off\", \"workspace\" or \"strict\", not \"" +
                    std::string(utf8_prefix(s.sandbox, 64)) + "\"");
    if (!text_of("clientId", s.client_id)) return fail("\"clientId\" must be a string");
    // These cross-field checks run only after every field has been read, so a type error in any
    // field is reported before a mismatch between fields.
    if (s.transport == TransportKind::Stdio && !s.client_id.empty())
        return fail("\"clientId\" is for signing in to an HTTP server; a server on stdio signs in to nothing");
    if (s.transport == TransportKind::Http && s.sandbox != "off")
        return fail("\"sandbox\" confines servers this computer starts (type \"stdio\"); an HTTP server runs elsewhere");
    if (s.transport == TransportKind::Stdio && s.command.empty()) return fail("\"command\" is missing");
    if (s.transport == TransportKind::Http) {
        if (s.url.rfind("http://", 0) != 0 && s.url.rfind("https://", 0) != 0)
            return fail("\"url\" must start with http:// or https://");
        // The bytes are compared as unsigned values, so space, CR, LF, NUL and the other controls
        // are caught while non-ASCII bytes pass.
        for (unsigned char c : s.url)
            if (c <= ' ' || c == 0x7f) return fail("\"url\" holds a space or a control character");
    }
    return s;
}

}  // namespace

McpConfig parse_config(std::string_view text, const GetEnv& getenv) {
    McpConfig config;
    auto parsed = read_json(text);
    if (!parsed) {
        config.error = "mcp.json is not valid JSON: " + parsed.error();
        return config;
    }
    if (!parsed->is_object()) {
        config.error = "mcp.json must hold a JSON object";
        return config;
    }
    auto servers = parsed->find("mcpServers");
    // A file without "mcpServers", or with it set to null, is a valid empty configuration with no
    // error.
    if (servers == parsed->end() || servers->is_null()) return config;
    if (!servers->is_object()) {
        config.error = "\"mcpServers\" must be an object of servers by name";
        return config;
    }
    // Every member yields exactly one entry, valid or not, so a bad server is listed with its
    // error instead of being dropped.
    for (auto& [name, entry] : servers->items()) config.servers.push_back(read_entry(name, entry, getenv));
    return config;
}

McpConfig load_config_file(const std::filesystem::path& path, const GetEnv& getenv) {
    std::error_code ec;
    // exists with an error code returns false when it cannot check the path, so that case is
    // treated like a missing file and gives an empty configuration.
    if (!std::filesystem::exists(path, ec)) return {};
    auto text = read_text_file(path);
    if (!text) {
        McpConfig config;
        config.error = "mcp.json cannot be read: " + text.error();
        return config;
    }
    return parse_config(*text, getenv);
}

}  // namespace zarn::mcp
