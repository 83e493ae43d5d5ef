#pragma once
// The MCP server list the user keeps in ~/.zarn/mcp.json, in the shape other MCP hosts use:
// {"mcpServers": {"NAME": {"command": ..., "args": [...], "env": {...}, "cwd": ...,
// "type": "stdio"|"http", "url": ..., "headers": {...}, "enabled": true, "timeoutSec": 120,
// "disabledTools": [...], "allowEnv": [...], "sandbox": "off"|"workspace"|"strict",
// "clientId": ...}}}. Each entry is read on its own: a bad entry becomes
// a server with an error status, never a failure of the whole file or of the application.
//
// ${env:NAME} in "env", "url" and "headers" reads the app's environment, but only for names the
// entry itself allows: a key of its own "env" object or a name in its "allowEnv" list, written
// out exactly. Anything else is refused with the entry's error, so a variable the user did not
// hand to this very server (the app's API keys, ZARN_WEB_TOKEN, ...) never leaves the app through
// it. Header names must be HTTP tokens, and a header value or URL with CR, LF or NUL is refused,
// since it would smuggle extra header lines into every request.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn::mcp {

enum class TransportKind { Stdio, Http };

struct ServerConfig {
    std::string name;
    TransportKind transport = TransportKind::Stdio;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string url;
    std::map<std::string, std::string> headers;  // ${env:VAR} already expanded
    // The names ${env:NAME} may read beyond the keys of `env`.
    std::vector<std::string> allow_env;
    bool enabled = true;
    double timeout_seconds = 120;
    std::vector<std::string> disabled_tools;
    // The command sandbox a server on stdio runs in: "off", "workspace" or "strict", as for the
    // agent's commands.
    std::string sandbox = "off";
    // The client an HTTP server's sign-in uses, when its authorization server registers none
    // itself (or the user keeps one of their own); "" registers one at each sign-in.
    std::string client_id;
    // Set when the entry cannot be used; the server then never starts and shows this text.
    std::optional<std::string> error;
};

struct McpConfig {
    std::vector<ServerConfig> servers;  // in name order
    // Set when the file as a whole could not be read (it exists but is not a JSON object of the
    // right shape); no server is started then.
    std::optional<std::string> error;
};

using GetEnv = std::function<const char*(const char*)>;

// Replaces every ${env:NAME} in `text` with that variable's value ("" when unset). A NAME that is
// not in `allowed` is an error naming it. A "${env:" without its closing brace is left as it is.
Result<std::string> expand_env(const std::string& text, const std::set<std::string>& allowed, const GetEnv& getenv);

// Reads the configuration from text. Never fails: problems are reported per entry or in
// `error`.
McpConfig parse_config(std::string_view text, const GetEnv& getenv);

// Reads the file; a missing file is an empty configuration.
McpConfig load_config_file(const std::filesystem::path& path, const GetEnv& getenv);

}  // namespace zarn::mcp
