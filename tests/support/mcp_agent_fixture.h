#pragma once
// Agent turns in-process that call MCP tools: the real application handle with its MCP manager
// reading `servers` as mcp.json, the scripted provider speaking Anthropic's stream, and the
// approvals answered through agent_approve as the page answers them.
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bus/command_table.h"
#include "config/settings_store.h"
#include "context/app.h"
#include "support/fake_server.h"
#include "support/run_events.h"
#include "support/test_home.h"

namespace zarn::test {

struct McpAgentFixture {
    TempDir home;
    FakeServer provider;
    ConfigContext ctx;
    std::shared_ptr<App> app;
    CommandTable table;  // the agent's and the MCP commands

    // Writes `servers` (the "mcpServers" object), starts the manager and waits until every
    // server in it is ready. `shell` is what the application gets (its browser opener, say).
    McpAgentFixture(const std::string& approval_mode, const nlohmann::json& servers, Shell shell = {});
    ~McpAgentFixture();

    void write_servers(const nlohmann::json& servers);
    // Waits (generously) until the named server is ready; a test failure otherwise.
    void wait_ready(const std::string& server);
    // One answer that writes `call`, then a closing answer; runs the turn to its end, answering
    // the approval with `decision` ("" answers none: the turn must not ask).
    // A run nobody watches (a workflow's) asks nothing: `decision` must be "".
    // `between`: answers of the provider to requests the tool itself brings about (a server's
    // sampling request), scripted after the call and before the closing answer.
    void run(RunEvents& events, const std::string& call, const std::string& decision, bool unattended = false,
             const std::vector<std::string>& between = {});
    // The body of the nth request the provider received.
    nlohmann::json request(size_t i) const;
    // The last message of the nth request: the tool result the turn fed back.
    std::string fed_back(size_t i) const;
};

}  // namespace zarn::test
