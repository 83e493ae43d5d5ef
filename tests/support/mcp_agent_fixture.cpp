/*
 * Gives tests a live application handle, built against a temporary home and a scripted provider,
 * and drives one agent turn at a time through it. The constructor writes the approval mode into
 * the config and the servers into mcp.json before make_app, so the application and its MCP manager
 * read both when they start, and it returns only after waiting for every listed server. run()
 * queues the provider's answers in the order the turn will ask for them, runs the loop on a thread
 * and answers the approval through the same command table the page uses. request() and fed_back()
 * then read what the provider received.
 */
#include "support/mcp_agent_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_loop.h"
#include "app/make_app.h"
#include "common/atomic_file.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_manager.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace zarn::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr const char* kMessages = "/v1/messages";
}

McpAgentFixture::McpAgentFixture(const std::string& approval_mode, const json& servers, Shell shell)
    : ctx(scripted_provider_context(home.path(), provider.url())) {
    // Must come before make_app, whose load_config reads it.
    EXPECT_TRUE(save_config(ctx, {{"approvalMode", approval_mode}}));
    write_servers(servers);
    app = make_app(ctx, load_config(ctx), std::move(shell));
    register_agent_commands(table);
    register_mcp_commands(table);
    app->mcp->start();
    // A server that never gets ready fails the test inside wait_ready, but the constructor still
    // goes on to the next name.
    for (auto& [name, entry] : servers.items()) wait_ready(name);
}

McpAgentFixture::~McpAgentFixture() { shut_down(*app); }

void McpAgentFixture::write_servers(const json& servers) {
    ASSERT_TRUE(write_file_atomically(config_dir(ctx) / "mcp.json", json{{"mcpServers", servers}}.dump()));
}

void McpAgentFixture::wait_ready(const std::string& server) {
    eventually([&] { return app->mcp->status(server) == "ready"; });
    ASSERT_EQ(app->mcp->status(server), "ready") << app->mcp->list().dump(2);
}

void McpAgentFixture::run(RunEvents& events, const std::string& call, const std::string& decision, bool unattended,
                          const std::vector<std::string>& between) {
    // Queued in the order the turn requests them: the answer carrying the call, then each answer
    // in between, then the closing "Done.".
    provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Working. ", call}));
    for (const auto& answer : between) provider.script(kMessages, sse_answer(SseFormat::Anthropic, {answer}));
    provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Done."}));
    AgentOptions options;
    options.message = "go";
    options.mode = "desk";
    options.provider = "anthropic";
    options.unattended = unattended;
    // The lambdas capture options, events and the fixture by reference; the join at the end keeps
    // them alive for the whole loop.
    std::thread thread([&] {
        run_loop(options, *app, {}, [&](const std::string& type, const json& payload) { events.add(type, payload); });
    });
    // The approval is answered with the id taken from the approval_request event itself.
    if (!decision.empty()) {
        auto asked = events.wait("approval_request");
        EXPECT_TRUE(asked);
        if (asked)
            invoke(inline_bus(table, app), "agent_approve", json{{"args", {{"id", (*asked)["id"]}, {"decision", decision}}}});
    }
    EXPECT_TRUE(events.wait("done"));
    // Joined even when "done" never came, so a turn that does not end blocks here.
    thread.join();
}

json McpAgentFixture::request(size_t i) const { return provider.requests(kMessages).at(i).json_body(); }

// The content is converted to a string, which throws if the last message's content is not a JSON
// string.
std::string McpAgentFixture::fed_back(size_t i) const { return request(i)["messages"].back()["content"]; }

}  // namespace zarn::test
