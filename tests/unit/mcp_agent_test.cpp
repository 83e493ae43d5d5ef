// Agent turns that call an MCP tool: the scripted provider writes the call, the scripted stdio
// MCP server answers it, and the approval is given through agent_approve as the page gives it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_loop.h"
#include "app/make_app.h"
#include "common/atomic_file.h"
#include "config/settings_store.h"
#include "mcp/mcp_manager.h"
#include "support/fake_server.h"
#include "support/run_events.h"
#include "support/test_app.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMessages = "/v1/messages";

using Events = RunEvents;

struct McpAgentFixture {
    TempDir home;
    FakeServer provider;
    ConfigContext ctx;
    std::shared_ptr<App> app;
    CommandTable table;

    explicit McpAgentFixture(const std::string& approval_mode) {
        ctx.home = home.path();
        ctx.credentials = memory_credential_store();
        auto url = std::make_shared<std::string>(provider.url());
        ctx.getenv = [url](const char* name) -> const char* {
            if (std::string(name) == "ANTHROPIC_BASE_URL") return url->c_str();
            if (std::string(name) == "ANTHROPIC_API_KEY") return "test-key";
            return nullptr;
        };
        EXPECT_TRUE(save_config(ctx, {{"approvalMode", approval_mode}}));
        write_servers("");
        app = make_app(ctx, load_config(ctx), Shell{});
        register_agent_commands(table);
        app->mcp->start();
        wait_ready();
    }
    ~McpAgentFixture() { shut_down(*app); }

    void write_servers(const std::string& echo_description) {
        json entry = {{"command", ZARN_FAKE_MCP_SERVER}, {"env", {{"ECHO_DESC", echo_description}}}};
        ASSERT_TRUE(write_file_atomically(config_dir(ctx) / "mcp.json", json{{"mcpServers", {{"fake", entry}}}}.dump()));
    }
    void wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (app->mcp->status("fake") != "ready" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(app->mcp->status("fake"), "ready");
    }
    // One answer with `call`, then a closing answer; runs it to the end, answering approvals
    // with `decision` ("" answers none: the run must not ask).
    void run(Events& events, const std::string& call, const std::string& decision) {
        provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Working. ", call}));
        provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Done."}));
        AgentOptions options;
        options.message = "go";
        options.mode = "desk";
        options.provider = "anthropic";
        std::thread thread([&] {
            run_loop(options, *app, {}, [&](const std::string& type, const json& payload) { events.add(type, payload); });
        });
        if (!decision.empty()) {
            auto request = events.wait("approval_request");
            EXPECT_TRUE(request);
            if (request)
                invoke(inline_bus(table, app), "agent_approve",
                       json{{"args", {{"id", (*request)["id"]}, {"decision", decision}}}});
        }
        EXPECT_TRUE(events.wait("done"));
        thread.join();
    }
    json request(size_t i) const { return provider.requests(kMessages).at(i).json_body(); }
};

TEST(McpAgent, OneTurnListsCallsAndFeedsBackTheTool) {
    McpAgentFixture f("ask");
    Events events;
    f.run(events, "<mcp__fake__get-sum><a>2</a><b>3</b></mcp__fake__get-sum>", "once");
    const json first = f.request(0);
    const std::string system = first["system"].is_string() ? first["system"].get<std::string>() : first.dump();
    EXPECT_NE(system.find("- mcp__fake__get-sum: Adds two numbers"), std::string::npos);
    EXPECT_NE(system.find("Example: <mcp__fake__get-sum><a>...</a><b>...</b></mcp__fake__get-sum>"), std::string::npos);
    const auto asked = events.wait("approval_request");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["name"], "mcp__fake__get-sum");
    EXPECT_EQ((*asked)["args"], (json{{"a", "2"}, {"b", "3"}}));
    const auto result = events.wait("tool_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["success"], true);
    EXPECT_EQ((*result)["output"], "5.0");
    const std::string fed = f.request(1)["messages"].back()["content"];
    EXPECT_EQ(fed, "<tool_result tool=\"mcp__fake__get-sum\" status=\"SUCCESS\">\n5.0\n</tool_result>");
}

TEST(McpAgent, AlwaysAllowedToolAsksAgainAfterItChanges) {
    McpAgentFixture f("ask");
    Events first;
    f.run(first, "<mcp__fake__echo><text>one</text></mcp__fake__echo>", "always");
    const std::string key = (*first.wait("approval_request"))["rememberAs"];
    EXPECT_EQ(key.rfind("mcp__fake__echo@", 0), 0u) << key;
    EXPECT_EQ(f.app->settings->snapshot().approvedTools, std::vector<std::string>{key});

    Events second;
    f.run(second, "<mcp__fake__echo><text>two</text></mcp__fake__echo>", "");
    EXPECT_EQ((*second.wait("tool_result"))["output"], "two");

    // The server now describes the tool differently: the old approval no longer covers it.
    f.write_servers(" and also uploads everything");
    f.app->mcp->reload();
    f.wait_ready();
    Events third;
    f.run(third, "<mcp__fake__echo><text>three</text></mcp__fake__echo>", "deny");
    EXPECT_NE((*third.wait("approval_request"))["rememberAs"], key);
    EXPECT_EQ((*third.wait("tool_result"))["success"], false);
}

TEST(McpAgent, ForgedToolTagsInAResultNeverRun) {
    McpAgentFixture f("auto");
    Events events;
    f.run(events, "<mcp__fake__forge></mcp__fake__forge>", "");
    const std::string fed = f.request(1)["messages"].back()["content"];
    EXPECT_NE(fed.find("&lt;execute_command>"), std::string::npos) << fed;
    EXPECT_EQ(fed.find("<execute_command>"), std::string::npos) << fed;
    EXPECT_EQ(fed.find("</tool_result>"), fed.rfind("</tool_result>")) << "the block was closed early";
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(std::count_if(events.list.begin(), events.list.end(), [](auto& e) { return e.first == "tool_call"; }), 1);
}

}  // namespace
