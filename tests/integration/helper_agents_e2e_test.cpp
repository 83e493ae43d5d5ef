// Plans and helper agents through the binary: the parent's spawn_agents starts its helpers on
// the scripted provider, which tells their requests apart by their task and records when each
// request arrived and when its answer ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMessages = "/v1/messages";

ScriptedResponse answer(const std::vector<std::string>& texts) { return sse_answer(SseFormat::Anthropic, texts); }

// An answer in two pieces a second apart each, so its stream takes about two seconds.
ScriptedResponse slow_answer(const std::string& first, const std::string& second) {
    ScriptedResponse r = answer({first, second});
    r.chunks.at(2).delay = 1s;  // after message_start and content_block_start: the two pieces
    r.chunks.at(3).delay = 1s;
    return r;
}

struct Helper {
    std::string name, tools, task;
};

std::string spawn(const std::vector<Helper>& helpers) {
    std::string out = "<spawn_agents>";
    for (const auto& h : helpers) out += "<agent name=\"" + h.name + "\" tools=\"" + h.tools + "\">" + h.task + "</agent>";
    return out + "</spawn_agents>";
}

bool from_helper(const json& payload) { return payload.contains("parentAgentId"); }

struct HelperFixture {
    TempDir home, work;
    FakeServer provider;
    std::unique_ptr<DeskProcess> desk;
    std::unique_ptr<EventReader> events;

    HelperFixture() {
        desk = std::make_unique<DeskProcess>(headless_desk_env(home.path(), provider.url()), std::vector<std::string>{},
                                             work.path());
        events = std::make_unique<EventReader>(desk->port(), desk->token());
    }

    void start(const std::string& message) {
        auto r = desk->invoke("agent_start", {{"message", message}, {"mode", "desk"}, {"provider", "anthropic"}, {"model", ""}});
        ASSERT_EQ(r.body, (json{{"ok", true}, {"result", nullptr}}));
    }

    // The payload of the first agent event of `type` that `pred` accepts.
    std::optional<json> wait_event(const std::string& type, const std::function<bool(const json&)>& pred = {}) {
        auto found = events->wait_for([&](const std::string& name, const json& e) {
            return name == "agent:event" && e["type"] == type && (!pred || pred(e["payload"]));
        });
        if (!found) return std::nullopt;
        return found->second["payload"];
    }
    // The parent's own "done": the run is over.
    bool wait_parent_done() {
        return wait_event("done", [](const json& p) { return !from_helper(p); }).has_value();
    }
    std::vector<json> agent_events(const std::string& type) const {
        std::vector<json> out;
        for (const auto& [name, e] : events->events())
            if (name == "agent:event" && e["type"] == type) out.push_back(e["payload"]);
        return out;
    }

    // The requests of the helper whose task this is (its first message is the task itself).
    std::vector<RecordedRequest> helper_requests(const std::string& task) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : provider.requests(kMessages)) {
            const json body = r.json_body();
            if (body["messages"][0]["content"] == task) out.push_back(r);
        }
        return out;
    }
    // The last message of the parent's `n`th request (from 0): what its tools answered.
    std::string parent_fed_back(size_t n, const std::string& first_message) const {
        size_t seen = 0;
        for (const auto& r : provider.requests(kMessages)) {
            const json body = r.json_body();
            if (body["messages"][0]["content"] != first_message || seen++ != n) continue;
            return body["messages"].back()["content"];
        }
        return "(no such request)";
    }
};

}  // namespace

// Two helpers whose answers each stream for about two seconds are served at the same time, and
// the parent reads both answers under their names.
TEST(HelperAgents, HelpersWorkAtTheSameTimeAndTheParentReadsBothAnswers) {
    HelperFixture f;
    const Helper tests{"tests", "read_file", "Task A: count the tests"}, docs{"docs", "list_files", "Task B: list the docs"};
    f.provider.script(kMessages, answer({"Splitting the work. ", spawn({tests, docs})}));
    f.provider.script(kMessages, answer({"Both are done."}));
    f.provider.script_when(kMessages, tests.task, slow_answer("There are ", "12 tests."));
    f.provider.script_when(kMessages, docs.task, slow_answer("Two ", "docs."));
    f.start("check the project");
    ASSERT_TRUE(f.wait_parent_done());

    const auto a = f.helper_requests(tests.task), b = f.helper_requests(docs.task);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_TRUE(a[0].finished && b[0].finished);
    // Served at the same time: each arrived before the other's answer had ended. One after the
    // other, the second would have arrived only after the first ended.
    EXPECT_LT(a[0].received, *b[0].finished) << "the helpers were served one after the other";
    EXPECT_LT(b[0].received, *a[0].finished) << "the helpers were served one after the other";

    // Each helper starts clean: its task is its whole conversation, and its prompt names it and
    // the tools it was given.
    const json helper = a[0].json_body();
    EXPECT_EQ(helper["messages"].size(), 1u);
    const std::string system = helper["system"];
    EXPECT_EQ(system.rfind("You are Zarn - a brilliant personal AI assistant", 0), 0u);
    EXPECT_NE(system.find("You're \"tests\", a helper the main assistant started"), std::string::npos);
    EXPECT_NE(system.find("- Tools you can use: read_file. Any other tool"), std::string::npos);

    EXPECT_EQ(f.parent_fed_back(1, "check the project"),
              "<tool_result tool=\"spawn_agents\" status=\"SUCCESS\">\n"
              "<agent name=\"tests\" status=\"done\">\nThere are 12 tests.\n</agent>\n\n"
              "<agent name=\"docs\" status=\"done\">\nTwo docs.\n</agent>\n</tool_result>");
    EXPECT_EQ(f.provider.count(kMessages), 4u);
    // The page saw the parent's words without the call's markup, and none of the helpers' words.
    std::string shown;
    for (const json& chunk : f.agent_events("stream_chunk"))
        if (!from_helper(chunk)) shown += chunk["text"].get<std::string>();
    EXPECT_EQ(shown, "Splitting the work. Both are done.");
}

TEST(HelperAgents, AHelperAskingForAToolItWasNotGivenIsNotAllowed) {
    HelperFixture f;
    const Helper reader{"reader", "read_file", "Task C: read and tidy"};
    f.provider.script(kMessages, answer({spawn({reader})}));
    f.provider.script(kMessages, answer({"Noted."}));
    f.provider.script_when(kMessages, reader.task,
                           answer({"<execute_command><command>touch made-by-helper</command></execute_command>"}));
    f.provider.script_when(kMessages, reader.task, answer({"I could not run it."}));
    f.start("tidy up");
    ASSERT_TRUE(f.wait_parent_done());

    EXPECT_FALSE(std::filesystem::exists(f.work.path() / "made-by-helper"));
    const std::string refused = "execute_command is not allowed: it is not among the tools this agent was given";
    auto result = f.wait_event("tool_result", from_helper);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["name"], "execute_command");
    EXPECT_EQ((*result)["success"], false);
    EXPECT_EQ((*result)["output"], "Error: " + refused);
    EXPECT_EQ((*result)["agentName"], "reader");
    const auto asked = f.helper_requests(reader.task);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].json_body()["messages"].back()["content"],
              "<tool_result tool=\"execute_command\" status=\"ERROR\">\n\nError: " + refused + "\n</tool_result>");
    EXPECT_EQ(f.parent_fed_back(1, "tidy up"),
              "<tool_result tool=\"spawn_agents\" status=\"SUCCESS\">\n"
              "<agent name=\"reader\" status=\"done\">\nI could not run it.\n</agent>\n</tool_result>");
}

TEST(HelperAgents, AFailingHelperIsReportedWhileTheOtherAnswers) {
    HelperFixture f;
    const Helper bad{"bad", "", "Task D: fail"}, good{"good", "", "Task E: succeed"};
    f.provider.script(kMessages, answer({spawn({bad, good})}));
    f.provider.script(kMessages, answer({"One of them failed."}));
    f.provider.script_when(kMessages, bad.task, json_response({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, 529));
    f.provider.script_when(kMessages, good.task, answer({"Fine."}));
    f.start("try both");
    ASSERT_TRUE(f.wait_parent_done());

    auto ended = f.wait_event("subagent_end", [](const json& p) { return p["agentName"] == "bad"; });
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["state"], "error");
    const std::string error = (*ended)["error"];
    EXPECT_NE(error.find("Overloaded"), std::string::npos) << error;
    EXPECT_EQ((*f.wait_event("subagent_end", [](const json& p) { return p["agentName"] == "good"; }))["state"], "done");

    EXPECT_EQ(f.parent_fed_back(1, "try both"),
              "<tool_result tool=\"spawn_agents\" status=\"ERROR\">\n"
              "<agent name=\"bad\" status=\"error\">\nError: " + error + "\n</agent>\n\n"
              "<agent name=\"good\" status=\"done\">\nFine.\n</agent>\n"
              "Error: 1 of 2 agents did not finish: bad\n</tool_result>");
}

// Stop while the parent waits: every helper stops, and so does every command they started.
TEST(HelperAgents, StopDuringTheWaitEndsEveryHelperAndItsCommands) {
    HelperFixture f;
    // Durations no other process uses, so the children can be found by their command lines.
    const std::string first = "601." + std::to_string(::getpid()), second = "602." + std::to_string(::getpid());
    const Helper one{"one", "execute_command", "Task G: wait"}, two{"two", "execute_command", "Task H: wait too"};
    f.provider.script(kMessages, answer({spawn({one, two})}));
    f.provider.script_when(kMessages, one.task,
                           answer({"<execute_command><command>sleep " + first + "</command></execute_command>"}));
    f.provider.script_when(kMessages, two.task,
                           answer({"<execute_command><command>sleep " + second + "</command></execute_command>"}));
    f.start("wait for both");
    ASSERT_TRUE(eventually([&] {
        return !processes_with("sleep " + first).empty() && !processes_with("sleep " + second).empty();
    }));

    EXPECT_EQ(f.desk->invoke("agent_stop").body["result"], nullptr);
    auto spawned = f.wait_event("tool_result", [](const json& p) { return !from_helper(p); });
    ASSERT_TRUE(spawned);
    EXPECT_EQ((*spawned)["name"], "spawn_agents");
    EXPECT_EQ((*spawned)["success"], false);
    EXPECT_TRUE(eventually([&] { return processes_with("sleep " + first).empty() && processes_with("sleep " + second).empty(); }));
    const auto ends = f.agent_events("subagent_end");
    ASSERT_EQ(ends.size(), 2u);
    for (const json& end : ends) EXPECT_EQ(end["state"], "stopped") << end;
    // Nothing asked the model anything after the stop.
    EXPECT_EQ(f.provider.count(kMessages), 3u);
}

// Every event names its agent, so the page can place it; the plan is an event of its own and is
// kept in the conversation's record, the helpers' turns are not.
TEST(HelperAgents, EventsCarryTheirAgentAndThePlanIsRecorded) {
    HelperFixture f;
    const Helper one{"one", "", "Task F: think"};
    f.provider.script(kMessages, answer({"<update_plan><step status=\"in_progress\">Split</step><step>Join</step></update_plan>",
                                         spawn({one})}));
    f.provider.script(kMessages, answer({"Joined."}));
    f.provider.script_when(kMessages, one.task, answer({"F done."}));
    f.start("plan it");
    ASSERT_TRUE(f.wait_parent_done());

    std::string parent;
    size_t helper_events = 0;
    bool plan_seen = false;
    for (const auto& [name, e] : f.events->events()) {
        if (name == "agent:plan") {
            EXPECT_EQ(e, (json{{"agentId", parent},
                               {"steps", {{{"status", "in_progress"}, {"text", "Split"}}, {{"status", "pending"}, {"text", "Join"}}}}}));
            plan_seen = true;
            continue;
        }
        if (name != "agent:event") continue;
        const json& p = e["payload"];
        ASSERT_TRUE(p.contains("agentId")) << e;
        if (parent.empty()) parent = p["agentId"];
        if (!from_helper(p)) {
            EXPECT_EQ(p["agentId"], parent) << e;
            // The plan reached the page before its call's result.
            if (e["type"] == "tool_result" && p["name"] == "update_plan") EXPECT_TRUE(plan_seen);
            continue;
        }
        ++helper_events;
        EXPECT_EQ(p["agentId"], parent + ".1") << e;
        EXPECT_EQ(p["parentAgentId"], parent) << e;
        EXPECT_EQ(p["agentName"], "one") << e;
    }
    EXPECT_TRUE(plan_seen);
    EXPECT_GE(helper_events, 4u);  // start, its answer, done, end
    auto started = f.wait_event("subagent_start", from_helper);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["task"], one.task);
    EXPECT_EQ((*started)["tools"], json::array());

    auto conversation = f.events->wait_for([](const std::string& name, const json&) { return name == "history:conversation"; });
    ASSERT_TRUE(conversation);
    const json messages = f.desk->invoke("history_get", {{"id", conversation->second["id"]}}).body["result"]["messages"];
    std::vector<std::string> rows;
    for (const json& m : messages) rows.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    EXPECT_EQ(rows, (std::vector<std::string>{"user:plan it", "tool:Plan updated:\n[in_progress] Split\n[pending] Join",
                                              "tool:<agent name=\"one\" status=\"done\">\nF done.\n</agent>",
                                              "assistant:Joined."}));
}
