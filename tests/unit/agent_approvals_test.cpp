// Asking before acting: runs against the scripted provider that write a file through
// execute_command, with the user's answer given through agent_approve as the page gives it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent_loop.h"
#include "agent/approvals.h"
#include "config/desk_config.h"
#include "app/make_app.h"
#include "config/settings_store.h"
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

std::string execute_call(const std::string& command) {
    return "<execute_command><command>" + command + "</command></execute_command>";
}

struct ApprovalFixture {
    TempDir home, work;
    FakeServer provider;
    ConfigContext ctx;
    std::shared_ptr<App> app;
    CommandTable table;

    explicit ApprovalFixture(const json& settings = {{"approvalMode", "ask"}})
        : ctx(scripted_provider_context(home.path(), provider.url())) {
        EXPECT_TRUE(save_config(ctx, settings));
        restart();
        register_agent_commands(table);
    }
    void restart() { app = make_app(ctx, load_config(ctx), Shell{}); }

    std::string path(const std::string& name) const { return (work.path() / name).string(); }
    // The provider's next answer: plain text, or text that runs `command`.
    void script_text(const std::string& text) { provider.script(kMessages, sse_answer(SseFormat::Anthropic, {text})); }
    void script_call(const std::string& command) { script_text(execute_call(command)); }
    // One answer that runs `command`, then a closing answer.
    void script_command(const std::string& command) {
        provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"On it.", execute_call(command)}));
        script_text("Finished.");
    }
    std::thread start(Events& events, const std::stop_token& stop = {}) {
        AgentOptions options;
        options.message = "do it";
        options.mode = "desk";
        options.provider = "anthropic";
        return std::thread([this, &events, options, stop] {
            run_loop(options, *app, stop, [&](const std::string& type, const json& payload) { events.add(type, payload); });
        });
    }
    CommandAnswer approve(const json& args) {
        return invoke(inline_bus(table, app), "agent_approve", json{{"args", args}});
    }
    // Runs a message to its end where nobody is there to answer: the run must not ask. A run
    // that asks anyway is stopped, so the test fails instead of waiting for ever.
    void run_unasked(Events& events) {
        std::stop_source stop;
        auto run = start(events, stop.get_token());
        const bool done = events.wait("done").has_value();
        if (!done) stop.request_stop();
        run.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(events.count("approval_request"), 0u);
    }
    // Runs an answer that runs `command`, expects the run to ask, answers `decision` and waits
    // for the run to end. Answers the request (null when none came: the command ran unasked).
    json ask_and_answer(const std::string& command, const std::string& decision) {
        Events events;
        return ask_and_answer(command, decision, events);
    }
    json ask_and_answer(const std::string& command, const std::string& decision, Events& events) {
        script_command(command);
        auto run = start(events);
        auto asked = events.wait("approval_request");
        EXPECT_TRUE(asked) << command << ": ran without asking";
        if (asked) approve({{"id", (*asked)["id"]}, {"decision", decision}});
        EXPECT_TRUE(events.wait("done"));
        run.join();
        return asked.value_or(json());
    }
    // The tool results the model read back in its second request.
    std::string fed_back(size_t request = 1) const {
        return provider.requests(kMessages).at(request).json_body()["messages"].back()["content"];
    }
};

}  // namespace

TEST(Approvals, AllowOnceRunsTheToolAndRemembersNothing) {
    ApprovalFixture f;
    f.script_command("touch " + f.path("once"));
    Events events;
    auto run = f.start(events);
    auto request = events.wait("approval_request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["name"], "execute_command");
    EXPECT_EQ((*request)["args"]["command"], "touch " + f.path("once"));
    EXPECT_EQ((*request)["rememberAs"], "execute_command:touch");
    EXPECT_FALSE(std::filesystem::exists(f.path("once"))) << "ran before it was allowed";
    EXPECT_EQ(f.approve({{"id", (*request)["id"]}, {"decision", "once"}}).status, CommandAnswer::Status::Result);
    ASSERT_TRUE(events.wait("done"));
    run.join();
    EXPECT_TRUE(std::filesystem::exists(f.path("once")));
    EXPECT_EQ(f.app->settings->snapshot().approvedTools, std::vector<std::string>{});
    // The same id cannot be answered again; unknown ids and decisions are clear errors.
    auto again = f.approve({{"id", (*request)["id"]}, {"decision", "once"}});
    EXPECT_EQ(again.status, CommandAnswer::Status::Error);
    EXPECT_EQ(f.approve({{"id", "nope"}, {"decision", "deny"}}).value, "No pending approval with id nope");
    EXPECT_EQ(f.approve({{"id", "x"}, {"decision", "maybe"}}).value, "decision must be \"once\", \"always\", \"deny\", \"trial\", \"apply\" or \"discard\"");
}

TEST(Approvals, DenyReportsTheRefusalAndTheRunGoesOn) {
    ApprovalFixture f;
    Events events;
    f.ask_and_answer("touch " + f.path("denied"), "deny", events);
    EXPECT_FALSE(std::filesystem::exists(f.path("denied")));
    auto result = events.wait("tool_result");
    EXPECT_EQ((*result)["success"], false);
    EXPECT_NE(f.fed_back().find("The user declined this action."), std::string::npos) << f.fed_back();
    // The page and the history get the reason the model read.
    EXPECT_EQ((*result)["output"], "Error: The user declined this action.");
}

TEST(Approvals, AlwaysIsRememberedPerProgramAcrossRunsAndRestarts) {
    ApprovalFixture f;
    f.ask_and_answer("touch " + f.path("first"), "always");
    EXPECT_TRUE(std::filesystem::exists(f.path("first")));
    EXPECT_EQ(f.app->settings->snapshot().approvedTools, std::vector<std::string>{"execute_command:touch"});

    // After a restart the same program runs without a question; another program still asks.
    f.restart();
    f.script_command("touch " + f.path("second"));
    Events later;
    f.run_unasked(later);
    EXPECT_TRUE(std::filesystem::exists(f.path("second")));

    EXPECT_EQ(f.ask_and_answer("mkdir " + f.path("third"), "deny")["rememberAs"], "execute_command:mkdir");
}

// Stopping a run that waits for an answer ends it; answers to one run never reach another.
TEST(Approvals, StopWhilePendingAndTwoRuns) {
    ApprovalFixture f;
    // Each run takes the next answer in turn: both ask first, then both close.
    for (const char* name : {"a", "b"}) f.script_call("touch " + f.path(name));
    f.script_text("Finished.");
    Events first, second;
    std::stop_source stop_first;
    auto run_a = f.start(first, stop_first.get_token());
    auto asked_a = first.wait("approval_request");
    ASSERT_TRUE(asked_a);
    auto run_b = f.start(second);
    auto asked_b = second.wait("approval_request");
    ASSERT_TRUE(asked_b);
    ASSERT_NE((*asked_a)["id"], (*asked_b)["id"]);
    f.approve({{"id", (*asked_b)["id"]}, {"decision", "once"}});
    ASSERT_TRUE(second.wait("done"));
    run_b.join();
    EXPECT_EQ(first.count("tool_result"), 0u) << "the first run went on with the second's answer";

    stop_first.request_stop();
    run_a.join();
    EXPECT_EQ(f.app->approvals->pending(), 0u);
    EXPECT_EQ(first.count("tool_result"), 0u);
    EXPECT_FALSE(std::filesystem::exists(f.path("a")));
    EXPECT_TRUE(std::filesystem::exists(f.path("b")));
}

// A workflow has nobody to ask: only what is always allowed runs, and it still finishes.
TEST(Approvals, UnattendedRunsUseOnlyRememberedApprovals) {
    ApprovalFixture f(json{{"approvalMode", "ask"}, {"defaultProvider", "anthropic"}, {"approvedTools", {"execute_command:mkdir"}}});
    f.script_call("touch " + f.path("no"));
    f.script_text("Could not.");
    auto output = run_prompt_to_completion(*f.app, "tidy up", "desk");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, "Could not.");
    EXPECT_FALSE(std::filesystem::exists(f.path("no")));
    EXPECT_NE(f.fed_back().find("Needs approval: run this prompt from the conversation to allow it."), std::string::npos);

    f.script_call("mkdir " + f.path("yes"));
    f.script_text("Made it.");
    EXPECT_EQ(*run_prompt_to_completion(*f.app, "make it", "desk"), "Made it.");
    EXPECT_TRUE(std::filesystem::exists(f.path("yes")));
}

// In "auto" mode nothing asks: acting tools run as they always did.
TEST(Approvals, AutoModeNeverAsks) {
    ApprovalFixture f(json{{"approvalMode", "auto"}});
    f.script_command("touch " + f.path("auto"));
    Events events;
    f.run_unasked(events);
    EXPECT_TRUE(std::filesystem::exists(f.path("auto")));
}

TEST(Approvals, SimpleCommandProgram) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"git --version", "git"},
        {"  git\tstatus --short ", "git"},
        {"/usr/bin/git log -1", "/usr/bin/git"},
        {"git commit -m 'one two'", "git"},
        {"git --version; touch pwned", std::nullopt},
        {"git --version\ntouch pwned", std::nullopt},
        {"git --version\rtouch pwned", std::nullopt},
        {"git --version && touch pwned", std::nullopt},
        {"git --version & touch pwned", std::nullopt},
        {"git --version | sh", std::nullopt},
        {"git --version > pwned", std::nullopt},
        {"git --version < /etc/passwd", std::nullopt},
        {"git $(touch pwned)", std::nullopt},
        {"git `touch pwned`", std::nullopt},
        {"(echo sub)", std::nullopt},
        {"(touch x)", std::nullopt},
        {">x", std::nullopt},
        {"FOO=1 git --version", std::nullopt},
        {"\"git\" --version", std::nullopt},
        {"$GIT --version", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [command, program] : cases) EXPECT_EQ(simple_command_program(command), program) << command;
    EXPECT_EQ(approval_key(ToolCall{"execute_command", {{"command", "git --version"}}}), "execute_command:git");
    EXPECT_EQ(approval_key(ToolCall{"execute_command", {{"command", " (echo sub) "}}}), "execute_command=(echo sub)");
    EXPECT_EQ(approval_key(ToolCall{"write_file", {{"path", "a"}}}), "write_file");
}

// "Always" on a program covers simple commands of that program, never a line that does more; a
// compound line is remembered as itself.
TEST(Approvals, RememberedProgramNeverCoversACompoundLine) {
    ApprovalFixture f(json{{"approvalMode", "ask"}, {"approvedTools", {"execute_command:git"}}});
    const std::string pwned = f.path("pwned");
    for (const std::string& command :
         {"git --version; touch " + pwned, "git --version\ntouch " + pwned, "git --version && touch " + pwned,
          "git --version > " + pwned, "git $(touch " + pwned + ")", "FOO=1 touch " + pwned}) {
        EXPECT_EQ(f.ask_and_answer(command, "deny")["rememberAs"], "execute_command=" + command);
        EXPECT_FALSE(std::filesystem::exists(pwned)) << command;
    }
    // A simple git command still runs unasked.
    f.script_command("git --version");
    Events simple;
    f.run_unasked(simple);

    // "Always" on a compound line remembers that exact line, and another line asks.
    f.ask_and_answer("(echo sub)", "always");
    EXPECT_EQ(f.app->settings->snapshot().approvedTools,
              (std::vector<std::string>{"execute_command:git", "execute_command=(echo sub)"}));
    f.ask_and_answer("(touch " + pwned + ")", "deny");
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

// A mode the program does not know asks (fail closed); the page cannot save one.
TEST(Approvals, UnknownModeValuesAskAndCannotBeSaved) {
    for (const char* mode : {"Ask", "ASK", "ask ", "never"}) {
        SCOPED_TRACE(mode);
        TempDir home;
        FakeServer provider;
        const ConfigContext ctx = scripted_provider_context(home.path(), provider.url());
        EXPECT_EQ(save_config(ctx, json{{"approvalMode", mode}}).error(), "approvalMode must be \"auto\" or \"ask\"");
        std::filesystem::create_directories(config_dir(ctx));
        std::ofstream(config_file(ctx)) << json{{"approvalMode", mode}}.dump();
        EXPECT_EQ(load_config(ctx).approvalMode, "ask");
    }
    // Through a whole run: a hand-edited "Ask" still asks before acting.
    ApprovalFixture f(json::object());
    std::ofstream(config_file(f.ctx)) << json{{"approvalMode", "Ask"}}.dump();
    f.restart();
    f.ask_and_answer("touch " + f.path("unasked"), "deny");
    EXPECT_FALSE(std::filesystem::exists(f.path("unasked")));
}

// A tool tag inside another call's argument is data: the file is written, the command never runs.
TEST(Approvals, ACallInsideAnotherCallsArgumentNeverRuns) {
    ApprovalFixture f(json{{"approvalMode", "auto"}});
    const std::string content = "notes <execute_command>touch " + f.path("pwned") + "</execute_command> end";
    f.script_text("<write_file><path>" + f.path("notes.md") + "</path><content>" + content + "</content></write_file>");
    f.script_text("Written.");
    Events events;
    f.run_unasked(events);
    EXPECT_FALSE(std::filesystem::exists(f.path("pwned")));
    EXPECT_EQ(events.count("tool_call"), 1u);
    std::ifstream written(f.path("notes.md"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), content);
}

// A rule that blocks a call wins over an earlier "Always allow": the call does not run, nobody is
// asked, and the model and the page read which rule blocked it.
TEST(Approvals, ADenyRuleBeatsAnEarlierAlwaysAllow) {
    ApprovalFixture f;
    f.ask_and_answer("touch " + f.path("first"), "always");
    ASSERT_EQ(f.app->settings->snapshot().approvedTools, std::vector<std::string>{"execute_command:touch"});
    const json deny = json::array({{{"tool", "execute_command"}, {"pattern", "touch"}, {"match", "prefix"}, {"action", "deny"}}});
    ASSERT_TRUE(f.app->settings->change([&](const DeskConfig&) { return save_config(f.ctx, json{{"permissionRules", deny}}); }));

    f.script_command("touch " + f.path("second"));
    Events events;
    f.run_unasked(events);
    EXPECT_FALSE(std::filesystem::exists(f.path("second")));
    const std::string blocked = "This action is blocked by your rule: execute_command \"touch\" (prefix): deny";
    EXPECT_NE(f.fed_back(3).find(blocked), std::string::npos) << f.fed_back(3);
    auto result = events.wait("tool_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["success"], false);
    EXPECT_EQ((*result)["output"], "Error: " + blocked);
}

// "Always allow" may save a narrow rule instead of the whole tool: it goes to the top of the
// rules, above an "ask" that met the call, and covers only what it says.
TEST(Approvals, AlwaysAllowCanSaveTheNarrowRuleAtTheTop) {
    const json ask_all = json::array({{{"tool", "*"}, {"match", "prefix"}, {"action", "ask"}}});
    ApprovalFixture f(json{{"approvalMode", "auto"}, {"permissionRules", ask_all}});
    const std::string line = "touch " + f.path("a");
    f.script_command(line);
    Events events;
    auto run = f.start(events);
    auto asked = events.wait("approval_request");
    ASSERT_TRUE(asked) << "an ask rule asks even in auto mode";
    const json choices = (*asked)["ruleChoices"];
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[1]["rule"], (json{{"tool", "execute_command"}, {"pattern", "touch"}, {"match", "prefix"}, {"action", "allow"}}));
    EXPECT_EQ(choices[1]["label"], "execute_command \"touch\" (prefix): allow");
    EXPECT_EQ(choices[0]["rule"]["match"], "regex");
    // A rule choice goes with "always" only.
    EXPECT_EQ(f.approve({{"id", (*asked)["id"]}, {"decision", "once"}, {"ruleChoice", 1}}).status, CommandAnswer::Status::Error);
    ASSERT_EQ(f.approve({{"id", (*asked)["id"]}, {"decision", "always"}, {"ruleChoice", 1}}).status, CommandAnswer::Status::Result);
    ASSERT_TRUE(events.wait("done"));
    run.join();
    EXPECT_TRUE(std::filesystem::exists(f.path("a")));
    const DeskConfig settings = f.app->settings->snapshot();
    EXPECT_EQ(settings.approvedTools, std::vector<std::string>{});
    ASSERT_EQ(settings.permissionRules.size(), 2u);
    EXPECT_EQ(json(settings.permissionRules[0]), choices[1]["rule"]);

    // touch runs unasked now; another program still meets the "ask".
    f.script_command("touch " + f.path("b"));
    Events later;
    f.run_unasked(later);
    EXPECT_TRUE(std::filesystem::exists(f.path("b")));
    f.ask_and_answer("mkdir " + f.path("c"), "once");
    EXPECT_TRUE(std::filesystem::exists(f.path("c")));
}

// A run nobody watches (a scheduled workflow) cannot ask: a rule's "ask" declines the call as the
// mode's asking does, and a "deny" blocks it with the rule named.
TEST(Approvals, UnattendedRunsDeclineARulesAskAndReportItsDeny) {
    const json rules = json::array({{{"tool", "execute_command"}, {"pattern", "rm"}, {"match", "prefix"}, {"action", "deny"}},
                                    {{"tool", "execute_command"}, {"pattern", "touch"}, {"match", "prefix"}, {"action", "ask"}}});
    ApprovalFixture f(json{{"approvalMode", "auto"}, {"defaultProvider", "anthropic"}, {"permissionRules", rules}});
    std::ofstream(f.path("keep")) << "x";
    f.script_call("touch " + f.path("no"));
    f.script_call("rm " + f.path("keep"));
    f.script_text("Could not.");
    auto output = run_prompt_to_completion(*f.app, "tidy up", "desk");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, "Could not.");
    EXPECT_FALSE(std::filesystem::exists(f.path("no")));
    EXPECT_TRUE(std::filesystem::exists(f.path("keep")));
    EXPECT_NE(f.fed_back(1).find("Needs approval: run this prompt from the conversation to allow it."), std::string::npos);
    EXPECT_NE(f.fed_back(2).find("This action is blocked by your rule: execute_command \"rm\" (prefix): deny"), std::string::npos)
        << f.fed_back(2);
}

namespace {

// A parent answer that hands `command` to a helper named "runner", the helper's two answers (run
// it, then report), and the parent's closing answer.
void script_helper_command(FakeServer& provider, const std::string& command) {
    const std::string task = "Task: run " + command;
    provider.script(kMessages, sse_answer(SseFormat::Anthropic,
                                          {"<spawn_agents><agent name=\"runner\" tools=\"execute_command\">" + task +
                                           "</agent></spawn_agents>"}));
    provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Summary."}));
    provider.script_when(kMessages, task, sse_answer(SseFormat::Anthropic,
                                                     {"<execute_command><command>" + command + "</command></execute_command>"}));
    provider.script_when(kMessages, task, sse_answer(SseFormat::Anthropic, {"Helper finished."}));
}

// What the helper read back after its command (its second request).
std::string helper_fed_back(const FakeServer& provider) {
    for (const auto& r : provider.requests(kMessages)) {
        const json body = r.json_body();
        if (body["messages"].size() == 3 && body["messages"][0]["content"].get<std::string>().rfind("Task: run ", 0) == 0)
            return body["messages"].back()["content"];
    }
    return "(no second request of the helper)";
}

}  // namespace

// A helper's action asks like its parent's would, and the card says which helper asks; spawning
// the helper asked nothing by itself.
TEST(Approvals, AHelpersActionAsksAndNamesTheHelper) {
    ApprovalFixture f;
    script_helper_command(f.provider, "touch " + f.path("by-helper"));
    Events events;
    auto run = f.start(events);
    auto request = events.wait("approval_request");
    ASSERT_TRUE(request);
    EXPECT_EQ(events.count("approval_request"), 1u);
    EXPECT_EQ((*request)["name"], "execute_command");
    EXPECT_EQ((*request)["agentName"], "runner");
    EXPECT_TRUE((*request)["parentAgentId"].is_string());
    EXPECT_FALSE(std::filesystem::exists(f.path("by-helper"))) << "ran before it was allowed";
    f.approve({{"id", (*request)["id"]}, {"decision", "once"}});
    ASSERT_TRUE(events.wait("done", 2));  // the helper's, then the parent's
    run.join();
    EXPECT_TRUE(std::filesystem::exists(f.path("by-helper")));
}

// A rule blocks a helper's action as it blocks its parent's.
TEST(Approvals, ARuleBlocksAHelpersAction) {
    const json rules = json::array({{{"tool", "execute_command"}, {"pattern", "rm"}, {"match", "prefix"}, {"action", "deny"}}});
    ApprovalFixture f(json{{"approvalMode", "auto"}, {"permissionRules", rules}});
    std::ofstream(f.path("keep")) << "x";
    script_helper_command(f.provider, "rm " + f.path("keep"));
    Events events;
    auto run = f.start(events);
    ASSERT_TRUE(events.wait("done", 2));
    run.join();
    EXPECT_TRUE(std::filesystem::exists(f.path("keep")));
    EXPECT_NE(helper_fed_back(f.provider).find("This action is blocked by your rule: execute_command \"rm\" (prefix): deny"),
              std::string::npos)
        << helper_fed_back(f.provider);
}

// A workflow may start helpers; nobody is there to ask, so theirs is the unattended rule too, and
// the workflow's answer is its own, not its helpers' words.
TEST(Approvals, UnattendedHelpersUseOnlyRememberedApprovals) {
    ApprovalFixture f(json{{"approvalMode", "ask"}, {"defaultProvider", "anthropic"}});
    script_helper_command(f.provider, "touch " + f.path("no"));
    auto output = run_prompt_to_completion(*f.app, "tidy up", "desk");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, "Summary.");
    EXPECT_FALSE(std::filesystem::exists(f.path("no")));
    EXPECT_NE(helper_fed_back(f.provider).find("Needs approval: run this prompt from the conversation to allow it."),
              std::string::npos)
        << helper_fed_back(f.provider);
}
