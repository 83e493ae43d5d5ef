// The pinned "everything" server's resources, prompts, forms (elicitation) and requests for the
// model's answer (sampling), through the page's commands and whole agent turns against the
// scripted provider. The server's tools trigger-elicitation-request and
// trigger-sampling-request send the requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "attachments/attachment_store.h"
#include "config/settings_store.h"
#include "mcp/mcp_manager.h"
#include "support/mcp_agent_fixture.h"
#include "support/test_app.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

// Only this one server package is needed, so the skip checks for its entry script alone.
const std::filesystem::path kEverything = std::filesystem::path(ZARN_SOURCE_DIR) / "tests" / "mcp-servers" /
                                          "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" /
                                          "index.js";

#define SKIP_WITHOUT_SERVERS()                                                                       \
    if (!std::filesystem::exists(kEverything))                                                       \
    GTEST_SKIP() << "The pinned MCP servers are not installed: run scripts/test.sh, which runs npm " \
                    "ci in tests/mcp-servers"

// Configures the stdio server with a per-call time limit in seconds; the default of 60 is for
// tests that don't exercise the limit.
json everything(double timeout_sec = 60) {
    return {{"everything", {{"command", "node"}, {"args", {kEverything.string(), "stdio"}}, {"timeoutSec", timeout_sec}}}};
}

// The application's own events (not a run's), as the page receives them.
struct Page {
    RunEvents events;
    Shell shell() {
        Shell s;
        s.emit = [this](const std::string& type, const json& payload) { events.add(type, payload); };
        return s;
    }
};

// Runs a command in-process through the command table, with its arguments nested under "args" the
// same way the page sends them.
CommandAnswer command(McpAgentFixture& f, const std::string& name, const json& args) {
    return invoke(inline_bus(f.table, f.app), name, json{{"args", args}});
}

// A wrong status is recorded as a failure, but the value is returned anyway so the test can
// continue and print it.
json result_of(McpAgentFixture& f, const std::string& name, const json& args) {
    const CommandAnswer a = command(f, name, args);
    EXPECT_EQ(a.status, CommandAnswer::Status::Result) << name << ": " << a.value.dump();
    return a.value;
}

std::string error_of(McpAgentFixture& f, const std::string& name, const json& args) {
    const CommandAnswer a = command(f, name, args);
    EXPECT_EQ(a.status, CommandAnswer::Status::Error) << name << ": " << a.value.dump();
    // Errors that are not plain strings are dumped, so callers can always search the text for a
    // reason.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

TEST(McpServerFeatures, ResourcesAndPromptsAreListedReadAndFetched) {
    SKIP_WITHOUT_SERVERS();
    McpAgentFixture f("auto", everything());
    const json entry = result_of(f, "mcp_list", json::object())["servers"][0];
    EXPECT_EQ(entry["resources"], true);
    EXPECT_EQ(entry["prompts"], true);
    EXPECT_EQ(entry["sampling"], true);

    const json listed = result_of(f, "mcp_list_resources", {{"server", "everything"}});
    ASSERT_FALSE(listed["resources"].empty()) << listed.dump();
    const json first = listed["resources"][0];
    // Only the prefix of the first resource's URI is fixed; the part after it is not checked.
    EXPECT_EQ(first["uri"].get<std::string>().rfind("demo://resource/static/document/", 0), 0u) << first.dump();
    std::vector<std::string> templates;
    for (const json& t : listed["templates"]) templates.push_back(t["uriTemplate"]);
    EXPECT_NE(std::find(templates.begin(), templates.end(), "demo://resource/dynamic/text/{resourceId}"), templates.end())
        << listed["templates"].dump();

    // A text resource as the server sent it, a blob one attached as a file.
    const json read = result_of(f, "mcp_read_resource", {{"server", "everything"}, {"uri", "demo://resource/dynamic/text/3"}});
    EXPECT_EQ(read["contents"][0]["text"].get<std::string>().rfind("Resource 3: This is a plaintext resource", 0), 0u)
        << read.dump();
    // A blob resource is stored as an attachment named after the last part of its URI, "4", and
    // its decoded content is what the model receives.
    const json attached =
        result_of(f, "mcp_attach_resource", {{"server", "everything"}, {"uri", "demo://resource/dynamic/blob/4"}});
    EXPECT_EQ(attached["name"], "4");
    EXPECT_EQ(attached["kind"], "text") << attached.dump();
    auto part = f.app->attachments->model_part(attached["id"]);
    ASSERT_TRUE(part) << part.error();
    EXPECT_NE(part->data.find("Resource 4: This is a base64 blob"), std::string::npos) << part->data;

    const json prompts = result_of(f, "mcp_list_prompts", {{"server", "everything"}})["prompts"];
    json args_prompt;
    for (const json& p : prompts)
        if (p["name"] == "args-prompt") args_prompt = p;
    ASSERT_FALSE(args_prompt.is_null()) << prompts.dump();
    EXPECT_EQ(args_prompt["arguments"],
              json::parse(R"([{"name":"city","description":"Name of the city","required":true},
                              {"name":"state","required":false}])"));
    const json got = result_of(f, "mcp_get_prompt",
                               {{"server", "everything"}, {"name", "args-prompt"}, {"arguments", {{"city", "Lisbon"}, {"state", "PT"}}}});
    EXPECT_EQ(got["messages"][0]["content"]["text"], "What's weather in Lisbon, PT?") << got.dump();

    // Refusals, each with its reason.
    struct Case {
        std::string command;
        json args;
        std::string says;
    };
    // Each refusal is matched on a fragment of its message: an unknown server, a prompt argument
    // that isn't text, an unknown prompt, a resource the server fails to read, a request id nobody
    // waits for, and an action outside the allowed set.
    const std::vector<Case> refused = {
        {"mcp_list_resources", {{"server", "nobody"}}, "No MCP server named \"nobody\""},
        {"mcp_get_prompt", {{"server", "everything"}, {"name", "args-prompt"}, {"arguments", {{"city", 3}}}}, "must be text"},
        {"mcp_get_prompt", {{"server", "everything"}, {"name", "no-such-prompt"}}, "The prompt \"no-such-prompt\" failed"},
        {"mcp_read_resource", {{"server", "everything"}, {"uri", "demo://resource/dynamic/text/0"}}, "failed"},
        {"mcp_answer", {{"id", "mcp_request_999"}, {"action", "accept"}}, "no longer waiting"},
        {"mcp_answer", {{"id", "x"}, {"action", "maybe"}}, "action must be"},
    };
    for (const Case& c : refused)
        EXPECT_NE(error_of(f, c.command, c.args).find(c.says), std::string::npos) << c.command << " " << c.args.dump();
}

const std::string kElicit = "<mcp__everything__trigger-elicitation-request></mcp__everything__trigger-elicitation-request>";

TEST(McpServerFeatures, AFormIsCheckedThenAnsweredWhileTheCallWaitsPastItsTimeout) {
    SKIP_WITHOUT_SERVERS();
    Page page;
    // A one-second limit for the call: the user takes longer than that to fill in the form.
    McpAgentFixture f("auto", everything(1), page.shell());
    // The user runs on its own thread while f.run drives the turn; an ASSERT here only leaves the
    // lambda.
    std::thread user([&] {
        const auto asked = page.events.wait("mcp:elicitation");
        ASSERT_TRUE(asked);
        EXPECT_EQ((*asked)["server"], "everything");
        // "name" is the only required field, and the form lists its fields in the server's order.
        EXPECT_EQ((*asked)["schema"]["required"], json::array({"name"}));
        // The fields in the server's own order, not sorted by name.
        EXPECT_EQ((*asked)["schema"]["order"][0], "name");
        EXPECT_EQ((*asked)["schema"]["order"][1], "check");
        EXPECT_EQ((*asked)["schema"]["properties"]["titledSingleSelectEnum"]["choices"][1],
                  json({{"const", "hero-2"}, {"title", "Green Lantern"}}));
        const std::string id = (*asked)["id"];
        // Values that do not fit the form are refused, and the form stays open.
        for (const json& wrong : {json{{"check", true}}, json{{"name", "Ada"}, {"integer", 500}},
                                  json{{"name", "Ada"}, {"email", "not an address"}}, json{{"name", "Ada"}, {"extra", 1}}}) {
            const std::string why = error_of(f, "mcp_answer", {{"id", id}, {"action", "accept"}, {"content", wrong}});
            EXPECT_FALSE(why.empty()) << wrong.dump();
        }
        std::this_thread::sleep_for(1500ms);  // past the call's own limit, on purpose
        result_of(f, "mcp_answer",
                  {{"id", id}, {"action", "accept"}, {"content", {{"name", "Ada"}, {"check", true}, {"integer", 7}}}});
    });
    RunEvents events;
    f.run(events, kElicit, "");
    user.join();
    const auto result = events.wait("tool_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["success"], true) << result->dump();
    const std::string output = (*result)["output"];
    EXPECT_NE(output.find("- Name: Ada"), std::string::npos) << output;
    EXPECT_NE(output.find("- Favorite Integer: 7"), std::string::npos) << output;
    // Once the form is answered, the page is told the request is closed.
    EXPECT_TRUE(page.events.wait("mcp:request_closed"));
}

TEST(McpServerFeatures, AFormIsDeclinedByTheUserOrForARunNobodyWatches) {
    SKIP_WITHOUT_SERVERS();
    Page page;
    McpAgentFixture f("auto", everything(), page.shell());
    std::thread user([&] {
        const auto asked = page.events.wait("mcp:elicitation");
        ASSERT_TRUE(asked);
        result_of(f, "mcp_answer", {{"id", (*asked)["id"]}, {"action", "decline"}});
    });
    RunEvents watched;
    f.run(watched, kElicit, "");
    user.join();
    // A user's decline reaches the tool as its output.
    EXPECT_NE(watched.wait("tool_result")->at("output").get<std::string>().find("User declined"), std::string::npos);

    RunEvents unwatched;
    // An unattended run declines the form itself, without asking the page, so exactly one
    // elicitation event is seen across both runs.
    f.run(unwatched, kElicit, "", /*unattended=*/true);
    EXPECT_NE(unwatched.wait("tool_result")->at("output").get<std::string>().find("User declined"), std::string::npos);
    EXPECT_EQ(page.events.count("mcp:elicitation"), 1u) << "the unattended run asked the user";
}

const std::string kSample =
    "<mcp__everything__trigger-sampling-request><prompt>Name a colour</prompt><maxTokens>50</maxTokens>"
    "</mcp__everything__trigger-sampling-request>";

TEST(McpServerFeatures, SamplingRunsTheConversationModelOnlyWhenAllowed) {
    SKIP_WITHOUT_SERVERS();
    Page page;
    McpAgentFixture f("auto", everything(), page.shell());
    // The sampling request is answered with the app's default provider and model, which are set
    // here so the page event and the request can be checked against them.
    ASSERT_TRUE(f.app->settings->change(
        [&](const DeskConfig&) { return save_config(f.ctx, {{"defaultProvider", "anthropic"}, {"defaultModel", "claude-test"}}); }));

    std::thread allow([&] {
        const auto asked = page.events.wait("mcp:sampling");
        ASSERT_TRUE(asked);
        EXPECT_EQ((*asked)["systemPrompt"], "You are a helpful test server.");
        EXPECT_EQ((*asked)["maxTokens"], 50);
        EXPECT_EQ((*asked)["provider"], "anthropic");
        EXPECT_EQ((*asked)["model"], "claude-test");
        EXPECT_EQ((*asked)["messages"][0]["content"][0]["text"], "Resource trigger-sampling-request context: Name a colour");
        result_of(f, "mcp_answer", {{"id", (*asked)["id"]}, {"action", "accept"}});
    });
    RunEvents allowed;
    // The extra scripted reply is the model's answer to the server's sampling request.
    f.run(allowed, kSample, "", false, {"Teal, mostly."});
    allow.join();
    const auto result = allowed.wait("tool_result");
    ASSERT_TRUE(result);
    EXPECT_NE((*result)["output"].get<std::string>().find("\"text\": \"Teal, mostly.\""), std::string::npos) << result->dump();
    // The sampling request went to the provider with the server's system prompt and messages.
    const json sampled = f.request(1);
    EXPECT_EQ(sampled["model"], "claude-test");
    EXPECT_NE(sampled.dump().find("You are a helpful test server."), std::string::npos) << sampled.dump();

    // Denied, and switched off: the tool fails and the provider is not asked.
    std::thread deny([&] {
        // The argument 2 waits for the second sampling event, since the first one is still in the
        // log.
        const auto asked = page.events.wait("mcp:sampling", 2);
        ASSERT_TRUE(asked);
        result_of(f, "mcp_answer", {{"id", (*asked)["id"]}, {"action", "decline"}});
    });
    RunEvents denied;
    f.run(denied, kSample, "");
    deny.join();
    EXPECT_NE(denied.wait("tool_result")->dump().find("declined"), std::string::npos);
    // With sampling switched off for the server, the user is not asked, so only the two earlier
    // sampling events exist.
    result_of(f, "mcp_set_sampling", {{"server", "everything"}, {"enabled", false}});
    EXPECT_EQ(result_of(f, "mcp_list", json::object())["servers"][0]["sampling"], false);
    RunEvents off;
    f.run(off, kSample, "");
    EXPECT_NE(off.wait("tool_result")->dump().find("turned off sampling"), std::string::npos);
    EXPECT_EQ(page.events.count("mcp:sampling"), 2u);
    // The allowed turn makes three requests (the call, the sample and the fed-back result); the
    // declined and switched-off turns make two each, because no sample is sent.
    EXPECT_EQ(f.provider.requests("/v1/messages").size(), 3u + 2u + 2u);
}

}  // namespace
