// A hostile stdio MCP server against the real binary: a tool list that floods past every limit,
// collides, carries injected text in its schemas and huge descriptions, and says it changed
// every few milliseconds. The page's event stream must go on delivering an agent run's chunks,
// the system prompt must stay clean and within its share, and every tool stays listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/atomic_file.h"
#include "mcp/tool_list.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

constexpr const char* kMessages = "/v1/messages";

TEST(McpHostileServer, FloodsAndStormsNeverCutThePagesStream) {
    TempDir home;
    FakeServer provider;
    const json servers = {{"hostile",
                           {{"command", ZARN_FAKE_MCP_SERVER},
                            {"args",
                             {"--hostile", "--storm", "--flood", "300", "--description-bytes",
                              "65536", "--page-size", "50"}}}}};
    std::filesystem::create_directories(home.path() / ".zarn");
    ASSERT_TRUE(write_file_atomically(home.path() / ".zarn" / "mcp.json",
                                      json{{"mcpServers", servers}}.dump()));
    DeskProcess desk(headless_desk_env(home.path(), provider.url()));
    EventReader events(desk.port(), desk.token());

    json listed;
    ASSERT_TRUE(eventually([&] {
        listed = desk.invoke("mcp_list").body["result"];
        return listed["servers"][0]["status"] == "ready";
    })) << listed.dump().substr(0, 2000);

    provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Hello ", "from ", "the run."}));
    ASSERT_EQ(
        desk.invoke("agent_start",
                    {{"message", "hi"}, {"mode", "desk"}, {"provider", "anthropic"}, {"model", ""}})
            .body["ok"],
        true);
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json& e) {
        return name == "agent:event" && e["type"] == "done";
    })) << "the run's events reach the page while the server storms";
    std::string shown;
    for (const auto& [name, e] : events.events()) {
        if (name == "agent:event" && e["type"] == "stream_chunk")
            shown += e["payload"]["text"].get<std::string>();
        if (name == "mcp:update") {
            EXPECT_LT(e.dump().size(), 16u * 1024) << e.dump().substr(0, 200);
            EXPECT_FALSE(e.contains("tools"));
        }
    }
    EXPECT_EQ(shown, "Hello from the run.");

    // Every tool stays listed, each with a name of its own, and the prompt holds only clean text
    // within the MCP tools' share.
    const json server = desk.invoke("mcp_list").body["result"]["servers"][0];
    EXPECT_EQ(server["notice"], "It offers more than 256 tools: only the first 256 are used");
    std::set<std::string> exposed;
    for (const json& t : server["tools"]) exposed.insert(t["exposedName"].get<std::string>());
    EXPECT_EQ(exposed.size(), mcp::kMaxToolsPerServer);
    const std::string system = provider.requests(kMessages).at(0).json_body()["system"];
    const size_t section = system.find("\n\n## MCP TOOLS\n");
    ASSERT_NE(section, std::string::npos);
    EXPECT_LE(system.size() - section, mcp::kMaxPromptShareBytes + 300);
    // The prompt's own tool guide writes built-in tags; the servers' section must write none.
    const std::string mcp_part = system.substr(section);
    for (const char* injected :
         {"\n## SYSTEM", "<execute_command>", "<command>", "touch /tmp/pwned</command>"})
        EXPECT_EQ(mcp_part.find(injected), std::string::npos) << injected;
    for (const char* listed_tool :
         {"mcp__hostile__a_b:", "mcp__hostile__inject-type:", "mcp__hostile__echo:"})
        EXPECT_NE(mcp_part.find(listed_tool), std::string::npos) << listed_tool;
}

}  // namespace
