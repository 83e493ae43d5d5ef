#include "mcp/mcp_config.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/json_reader.h"

namespace zarn::mcp {

using nlohmann::json;

std::string expand_env(const std::string& text, const GetEnv& getenv) {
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
        if (const char* value = getenv ? getenv(name.c_str()) : nullptr) out += value;
        i = close + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

namespace {

// Reads one entry; the first problem found becomes the entry's error.
ServerConfig read_entry(const std::string& name, const json& entry, const GetEnv& getenv) {
    ServerConfig s;
    s.name = name;
    auto fail = [&](std::string why) {
        s.error = "Invalid entry: " + why;
        return s;
    };
    if (name.empty()) return fail("the server name is empty");
    if (!entry.is_object()) return fail("the entry is not a JSON object");
    auto text_of = [&](const char* key, std::string& out) -> bool {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto map_of = [&](const char* key, std::map<std::string, std::string>& out) -> bool {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null()) return true;
        if (!it->is_object()) return false;
        for (auto& [k, v] : it->items()) {
            if (!v.is_string()) return false;
            out[k] = expand_env(v.get<std::string>(), getenv);
        }
        return true;
    };
    std::string type = "stdio";
    if (!text_of("type", type)) return fail("\"type\" must be a string");
    if (type == "stdio") s.transport = TransportKind::Stdio;
    else if (type == "http" || type == "streamable-http" || type == "streamableHttp") s.transport = TransportKind::Http;
    else return fail("\"type\" must be \"stdio\" or \"http\", not \"" + type + "\"");
    if (!text_of("command", s.command)) return fail("\"command\" must be a string");
    if (!text_of("cwd", s.cwd)) return fail("\"cwd\" must be a string");
    if (!text_of("url", s.url)) return fail("\"url\" must be a string");
    s.url = expand_env(s.url, getenv);
    if (auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
        if (!it->is_array()) return fail("\"args\" must be an array of strings");
        for (const json& a : *it) {
            if (!a.is_string()) return fail("\"args\" must be an array of strings");
            s.args.push_back(a.get<std::string>());
        }
    }
    if (!map_of("env", s.env)) return fail("\"env\" must be an object of strings");
    if (!map_of("headers", s.headers)) return fail("\"headers\" must be an object of strings");
    if (auto it = entry.find("enabled"); it != entry.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("\"enabled\" must be true or false");
        s.enabled = it->get<bool>();
    }
    if (auto it = entry.find("timeoutSec"); it != entry.end() && !it->is_null()) {
        if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 86400)
            return fail("\"timeoutSec\" must be a number of seconds between 0 and 86400");
        s.timeout_seconds = it->get<double>();
    }
    if (auto it = entry.find("disabledTools"); it != entry.end() && !it->is_null()) {
        if (!it->is_array()) return fail("\"disabledTools\" must be an array of strings");
        for (const json& t : *it) {
            if (!t.is_string()) return fail("\"disabledTools\" must be an array of strings");
            s.disabled_tools.push_back(t.get<std::string>());
        }
    }
    if (s.transport == TransportKind::Stdio && s.command.empty()) return fail("\"command\" is missing");
    if (s.transport == TransportKind::Http) {
        if (s.url.rfind("http://", 0) != 0 && s.url.rfind("https://", 0) != 0)
            return fail("\"url\" must start with http:// or https://");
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
    if (servers == parsed->end() || servers->is_null()) return config;
    if (!servers->is_object()) {
        config.error = "\"mcpServers\" must be an object of servers by name";
        return config;
    }
    for (auto& [name, entry] : servers->items()) config.servers.push_back(read_entry(name, entry, getenv));
    return config;
}

McpConfig load_config_file(const std::filesystem::path& path, const GetEnv& getenv) {
    std::error_code ec;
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
