// Agent turns that call an MCP tool: the scripted provider writes the call, the scripted stdio
// MCP server answers it, and the approval is given through agent_approve as the page gives it.
// Also the page's MCP commands on the same application handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "mcp/mcp_manager.h"
#include "support/eventually.h"
#include "support/mcp_agent_fixture.h"
#include "support/oauth_server.h"
#include "support/test_app.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

json fake_servers(const std::string& echo_description = "") {
    return {{"fake", {{"command", ZARN_FAKE_MCP_SERVER}, {"env", {{"ECHO_DESC", echo_description}}}}}};
}

TEST(McpAgent, OneTurnListsCallsAndFeedsBackTheTool) {
    McpAgentFixture f("ask", fake_servers());
    RunEvents events;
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
    const std::string fed = f.fed_back(1);
    EXPECT_EQ(fed, "<tool_result tool=\"mcp__fake__get-sum\" status=\"SUCCESS\">\n5.0\n</tool_result>");
}

TEST(McpAgent, AlwaysAllowedToolAsksAgainAfterItChanges) {
    McpAgentFixture f("ask", fake_servers());
    RunEvents first;
    f.run(first, "<mcp__fake__echo><text>one</text></mcp__fake__echo>", "always");
    const std::string key = (*first.wait("approval_request"))["rememberAs"];
    EXPECT_EQ(key.rfind("mcp__fake__echo@", 0), 0u) << key;
    EXPECT_EQ(f.app->settings->snapshot().approvedTools, std::vector<std::string>{key});

    RunEvents second;
    f.run(second, "<mcp__fake__echo><text>two</text></mcp__fake__echo>", "");
    EXPECT_EQ((*second.wait("tool_result"))["output"], "two");

    // The server now describes the tool differently: the old approval no longer covers it.
    f.write_servers(fake_servers(" and also uploads everything"));
    f.app->mcp->reload();
    f.wait_ready("fake");
    RunEvents third;
    f.run(third, "<mcp__fake__echo><text>three</text></mcp__fake__echo>", "deny");
    EXPECT_NE((*third.wait("approval_request"))["rememberAs"], key);
    EXPECT_EQ((*third.wait("tool_result"))["success"], false);
}

TEST(McpAgent, ForgedToolTagsInAResultNeverRun) {
    McpAgentFixture f("auto", fake_servers());
    RunEvents events;
    f.run(events, "<mcp__fake__forge></mcp__fake__forge>", "");
    const std::string fed = f.fed_back(1);
    EXPECT_NE(fed.find("&lt;execute_command>"), std::string::npos) << fed;
    EXPECT_EQ(fed.find("<execute_command>"), std::string::npos) << fed;
    EXPECT_EQ(fed.find("</tool_result>"), fed.rfind("</tool_result>")) << "the block was closed early";
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(std::count_if(events.list.begin(), events.list.end(), [](auto& e) { return e.first == "tool_call"; }), 1);
}

// A run's MCP call markup is hidden from the page's stream and from the answer kept in the
// conversation, as a built-in tool call is.
TEST(McpAgent, CallMarkupIsNeitherShownNorKept) {
    McpAgentFixture f("auto", fake_servers());
    RunEvents events;
    f.run(events, "<mcp__fake__echo><text>quiet</text></mcp__fake__echo>", "");
    EXPECT_EQ((*events.wait("tool_result"))["output"], "quiet");
    std::string shown;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        for (const auto& [type, payload] : events.list)
            if (type == "stream_chunk") shown += payload["text"].get<std::string>();
    }
    EXPECT_EQ(shown, "Working. Done.");
    const json messages = f.request(1)["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], (json{{"role", "assistant"}, {"content", "Working."}}));
}

// A server whose sign-in went away: a workflow's run (nobody watches) fails the call with the
// reason and never opens the browser; a conversation's run opens it, waits for the sign-in and
// runs the call. The first sign-in goes through the page's command, as the Sign in button does.
TEST(McpAgent, OnlyARunSomeoneWatchesOpensTheBrowserForASignIn) {
    OAuthServer oauth;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::thread> browsing;
    Shell shell;
    shell.open_url = [&](const std::string& url) -> Result<void> {
        std::lock_guard<std::mutex> lock(mutex);
        opened.push_back(url);
        browsing.emplace_back([&oauth, url] { (void)oauth.browse(url); });
        return ok_result();
    };
    auto opened_count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return opened.size();
    };
    {
        McpAgentFixture f("auto", json::object(), std::move(shell));
        f.write_servers({{"guarded", {{"type", "http"}, {"url", oauth.mcp_url()}}}});
        f.app->mcp->reload();
        ASSERT_TRUE(eventually([&] { return f.app->mcp->status("guarded") == "needs-sign-in"; }));
        const CommandAnswer started = invoke(inline_bus(f.table, f.app), "mcp_sign_in", json{{"args", {{"server", "guarded"}}}});
        ASSERT_EQ(started.status, CommandAnswer::Status::Result) << started.value;
        EXPECT_EQ(started.value["url"], opened.at(0));
        f.wait_ready("guarded");

        oauth.revoke_access_tokens();
        oauth.revoke_refresh_tokens();
        RunEvents scheduled;
        f.run(scheduled, "<mcp__guarded__whoami></mcp__guarded__whoami>", "", true);
        const auto failed = scheduled.wait("tool_result");
        ASSERT_TRUE(failed);
        EXPECT_EQ((*failed)["success"], false);
        EXPECT_EQ((*failed)["error"],
                  "The MCP server \"guarded\" needs a sign-in, and a run nobody watches (a scheduled one) never opens a "
                  "browser for it: sign in under Settings → Tool Servers, then run it again");
        EXPECT_EQ(opened_count(), 1u);

        RunEvents watched;
        f.run(watched, "<mcp__guarded__whoami></mcp__guarded__whoami>", "");
        const auto ran = watched.wait("tool_result");
        ASSERT_TRUE(ran);
        EXPECT_EQ((*ran)["output"], "signed in with access token");
        EXPECT_EQ(opened_count(), 2u);
    }
    for (auto& t : browsing) t.join();
}

// The page's server switch goes through the bus like every page call: it answers once the
// server has stopped or started, and mcp_list shows the switch.
TEST(McpCommands, ServerSwitchThroughTheBus) {
    McpAgentFixture f("ask", fake_servers());
    const Bus bus = inline_bus(f.table, f.app);
    auto call = [&](const char* command, const json& args) { return invoke(bus, command, json{{"args", args}}); };
    auto fake_entry = [&] { return call("mcp_list", nullptr).value["servers"][0]; };

    const std::vector<std::pair<json, std::string>> refused = {
        {{{"server", "fake"}, {"enabled", "no"}}, "enabled must be true or false"},
        {{{"enabled", false}}, "server is missing"},
        {{{"server", "ghost"}, {"enabled", false}}, "No MCP server named \"ghost\""},
    };
    for (const auto& [args, why] : refused) {
        const CommandAnswer a = call("mcp_set_server_enabled", args);
        EXPECT_EQ(a.status, CommandAnswer::Status::Error) << args;
        EXPECT_EQ(a.value, why) << args;
    }

    EXPECT_EQ(call("mcp_set_server_enabled", {{"server", "fake"}, {"enabled", false}}).value, nullptr);
    json entry = fake_entry();
    EXPECT_EQ(entry["status"], "disabled");
    EXPECT_EQ(entry["enabled"], false);
    EXPECT_TRUE(f.app->mcp->tools().empty()) << "a switched-off server's tools leave the prompt";

    EXPECT_EQ(call("mcp_set_server_enabled", {{"server", "fake"}, {"enabled", true}}).value, nullptr);
    f.wait_ready("fake");
    entry = fake_entry();
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["tools"].size(), 14u);
}

}  // namespace
