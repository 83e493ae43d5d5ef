// spawn_agents without a model: what the parent may write, which tools it may hand on, and the
// result it reads back within its output budgets.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/sub_agents.h"
#include "app/make_app.h"
#include "common/utf8.h"
#include "config/desk_config.h"
#include "support/fake_server.h"
#include "support/run_events.h"
#include "support/test_home.h"

using namespace zarn;

namespace {

// The parent of these cases runs in a mode with tools and file writes, and knows one MCP tool.
const ToolRefusal kDeskMode = helper_tool_refusal(true, true, {"mcp__notes__find"});

// Flattens parsed tasks into one string so a whole case can be compared at once: each task becomes
// name[tools]provider/model:task, tools are joined by commas and tasks by " | ". A tag without
// provider and model leaves a bare "/", as in "think[]/:Just think".
std::string tasks_line(const std::vector<SubAgentTask>& tasks) {
    std::string out;
    for (const auto& t : tasks) {
        std::string tools;
        for (const auto& tool : t.tools) tools += (tools.empty() ? "" : ",") + tool;
        out += (out.empty() ? "" : " | ") + t.name + "[" + tools + "]" + t.provider + "/" + t.model + ":" + t.task;
    }
    return out;
}

// A finished report with its answer text, so join cases only need to spell out the states that are
// not Done.
SubAgentReport done(std::string name, std::string text) {
    return {std::move(name), SubAgentReport::State::Done, std::move(text)};
}

}  // namespace

// The cases show what parsing keeps and drops. Tool lists are trimmed, and repeats and empty
// entries vanish: " read_file , read_file,,list_files " becomes read_file,list_files.
// Single-quoted names are accepted. Markup inside a task such as <path> stays part of the task
// text. An MCP tool the parent knows may be handed on. Four agents is the most that still parse.
TEST(SpawnAgents, WellFormedBodies) {
    const struct {
        std::string body, tasks;
    } cases[] = {
        {R"(<agent name="tests" tools="read_file,search_files,execute_command">Run the tests</agent>
            <agent name="docs" tools=" read_file , read_file,,list_files ">Read <path>docs</path></agent>)",
         "tests[read_file,search_files,execute_command]/:Run the tests | docs[read_file,list_files]/:Read <path>docs</path>"},
        {"<agent name='think'>Just think</agent>", "think[]/:Just think"},
        {R"(<agent name="a" tools="mcp__notes__find,update_plan" provider="openai" model="gpt-4o">x</agent>)",
         "a[mcp__notes__find,update_plan]openai/gpt-4o:x"},
        {R"(<agent name="a" tools="">1</agent><agent name="b">2</agent><agent name="c">3</agent><agent name="d">4</agent>)",
         "a[]/:1 | b[]/:2 | c[]/:3 | d[]/:4"},
    };
    for (const auto& c : cases) {
        // Every case is checked against kDeskMode, so tool names are judged by what that parent
        // may use.
        auto tasks = parse_spawn_agents(c.body, kDeskMode);
        // ASSERT stops the case before *tasks is read from a failed result.
        ASSERT_TRUE(tasks.ok()) << c.body << ": " << tasks.error();
        EXPECT_EQ(tasks_line(*tasks), c.tasks) << c.body;
    }
}

// Every error is compared word for word, because the parent model reads it and must be able to
// correct its call. A blank name counts as missing. The single-quoted name holding a double quote
// is refused, so it cannot add a status attribute to a report tag. An MCP tool the parent does not
// know is treated as unknown.
TEST(SpawnAgents, IllFormedBodiesStartNothingAndSayWhy) {
    const struct {
        std::string body, error;
    } cases[] = {
        {"", "spawn_agents needs at least one <agent> element: <agent name=\"...\" tools=\"...\">task</agent>"},
        {"<agent name=\"a\">1</agent><agent name=\"b\">2</agent><agent name=\"c\">3</agent><agent name=\"d\">4</agent>"
         "<agent name=\"e\">5</agent>",
         "spawn_agents takes at most 4 <agent> elements, not 5"},
        {"<agent tools=\"read_file\">x</agent>", "spawn_agents: agent 1 needs a name: <agent name=\"...\">"},
        {"<agent name=\"  \">x</agent>", "spawn_agents: agent 1 needs a name: <agent name=\"...\">"},
        {"<agent name=\"two\nlines\">x</agent>",
         "spawn_agents: agent 1: a name is one line of at most 40 characters, without quotes or angle brackets"},
        {"<agent name=\"" + std::string(41, 'n') + "\">x</agent>",
         "spawn_agents: agent 1: a name is one line of at most 40 characters, without quotes or angle brackets"},
        {"<agent name='a\" status=\"done'>x</agent>",
         "spawn_agents: agent 1: a name is one line of at most 40 characters, without quotes or angle brackets"},
        {"<agent name=\"a\">1</agent><agent name=\"a\">2</agent>", "spawn_agents: two agents are named \"a\""},
        {"<agent name=\"a\">   </agent>", "spawn_agents: agent 1 (a) has no task: write it between the tags"},
        {"<agent name=\"a\" depth=\"2\">x</agent>",
         "spawn_agents: <agent> element 1 has an attribute it does not know: depth (only name, tools, provider, model)"},
        {"<agent name=\"a\" tools=\"read_file,spawn_agents\">x</agent>",
         "spawn_agents: agent 1 (a): spawn_agents cannot be given: helpers never start helpers of their own"},
        {"<agent name=\"a\" tools=\"format_disk\">x</agent>", "spawn_agents: agent 1 (a): there is no tool named format_disk"},
        {"<agent name=\"a\" tools=\"mcp__other__tool\">x</agent>",
         "spawn_agents: agent 1 (a): there is no tool named mcp__other__tool"},
        {"<helper name=\"a\">x</helper>", "spawn_agents: Only <agent> elements belong here, not \"<helper name=\"a\">x</helper>\""},
        {"<agent name=\"a\">x", "spawn_agents: <agent> element 1 is not closed with </agent>"},
    };
    for (const auto& c : cases) {
        auto tasks = parse_spawn_agents(c.body, kDeskMode);
        // A body that parses by mistake fails here, before error() is read from a successful
        // result.
        ASSERT_FALSE(tasks.ok()) << c.body;
        EXPECT_EQ(tasks.error(), c.error) << c.body;
    }
}

// A helper gets a subset of what its parent may use: in a mode without file writes it gets no
// file writes, and in a mode without tools only the read-only ones.
TEST(SpawnAgents, HelpersGetOnlyToolsTheirParentMayUse) {
    // Tools on, file writes off: write_file and git_commit are refused while execute_command
    // passes; nullopt means the tool is allowed.
    const ToolRefusal voice = helper_tool_refusal(true, false, {});
    EXPECT_EQ(voice("write_file"), "write_file is not allowed in this mode");
    EXPECT_EQ(voice("git_commit"), "git_commit is not allowed in this mode");
    EXPECT_EQ(voice("execute_command"), std::nullopt);
    // Tools off: even execute_command is refused and only read-only tools such as read_file pass.
    const ToolRefusal ask = helper_tool_refusal(false, false, {});
    EXPECT_EQ(ask("execute_command"), "execute_command is not allowed in this mode");
    EXPECT_EQ(ask("read_file"), std::nullopt);
}

TEST(SpawnAgents, EachAnswerUnderItsName) {
    // When all reports are Done the result is ok. Each answer sits on its own lines inside an
    // agent tag with its name and status, and blocks are separated by one blank line.
    const ToolResult both = join_sub_agent_reports({done("tests", "All 12 pass."), done("docs", "Two files.")});
    EXPECT_EQ(both, ok("<agent name=\"tests\" status=\"done\">\nAll 12 pass.\n</agent>\n\n"
                       "<agent name=\"docs\" status=\"done\">\nTwo files.\n</agent>"));

    // Any report that is not Done makes the whole result fail. The error counts the failures and
    // names them in input order, and each failed text gets an "Error: " prefix under the
    // lower-case state name. The finished docs answer is still passed on whole.
    const ToolResult mixed = join_sub_agent_reports(
        {{"tests", SubAgentReport::State::Error, "Anthropic API error 500: overloaded"}, done("docs", "Two files."),
         {"slow", SubAgentReport::State::Stopped, "Stopped before it finished"}});
    EXPECT_FALSE(mixed.success);
    EXPECT_EQ(mixed.error, "2 of 3 agents did not finish: tests, slow");
    EXPECT_EQ(mixed.output, "<agent name=\"tests\" status=\"error\">\nError: Anthropic API error 500: overloaded\n</agent>\n\n"
                            "<agent name=\"docs\" status=\"done\">\nTwo files.\n</agent>\n\n"
                            "<agent name=\"slow\" status=\"stopped\">\nError: Stopped before it finished\n</agent>");
}

TEST(SpawnAgents, AnswersStayWithinTheirBudgets) {
    const std::string note = "\n[cut to fit the output budget]";
    // One long answer is cut to its own budget, on a character boundary.
    std::string long_answer;
    while (long_answer.size() < kMaxSubAgentAnswer + 100) long_answer += "é";
    // "é" is two bytes, so after the leading "x" every character starts at an odd offset and the
    // byte budget splits one of them.
    long_answer.insert(0, "x");  // the budget's end falls inside a two-byte character
    const ToolResult one = join_sub_agent_reports({done("big", long_answer), done("small", "ok")});
    ASSERT_TRUE(one.success);
    EXPECT_TRUE(utf8_valid(one.output));
    // The big answer starts right after the newline that ends its opening tag.
    const size_t start = one.output.find('\n') + 1;
    const size_t cut = one.output.find(note);
    ASSERT_NE(cut, std::string::npos);
    // One byte less than the budget: the cut steps back to the start of the split character
    // instead of keeping half of it.
    EXPECT_EQ(cut - start, kMaxSubAgentAnswer - 1);
    // The small answer is under every budget, so it comes through whole next to the cut one.
    EXPECT_NE(one.output.find("<agent name=\"small\" status=\"done\">\nok\n</agent>"), std::string::npos);

    // Four answers near their own budget share the joined one fairly: every helper keeps its
    // block and a like part of its answer.
    std::vector<SubAgentReport> four;
    // Each answer is 10 bytes under its own budget, so no single answer is cut. Together they go
    // past kMaxSpawnResult, so the joined result must share that budget.
    for (const char* name : {"a", "b", "c", "d"}) four.push_back(done(name, std::string(kMaxSubAgentAnswer - 10, 'w')));
    // One short answer leaves part of its share unused for the other three.
    four[2].text = "short";
    const ToolResult joined = join_sub_agent_reports(four);
    EXPECT_LE(joined.output.size(), kMaxSpawnResult);
    for (const char* name : {"a", "b", "c", "d"})
        EXPECT_NE(joined.output.find("<agent name=\"" + std::string(name) + "\" status=\"done\">"), std::string::npos);
    EXPECT_NE(joined.output.find("\nshort\n"), std::string::npos);
    std::vector<size_t> kept;
    // For each answer made of 'w', measures the length of its run from the first 'w' to the first
    // other byte.
    for (size_t at = joined.output.find("\nwww"); at != std::string::npos; at = joined.output.find("\nwww", at + 1))
        kept.push_back(joined.output.find_first_not_of('w', at + 1) - at - 1);
    // Only a, b and d hold runs of 'w'; c's "short" does not match.
    ASSERT_EQ(kept.size(), 3u);
    // Each long answer keeps more than a quarter of the joined budget, which is only possible if
    // the short answer's unused share was passed on.
    for (size_t k : kept) EXPECT_GT(k, kMaxSpawnResult / 4);
    // Shared evenly, to the byte the division leaves over.
    EXPECT_LE(*std::max_element(kept.begin(), kept.end()) - *std::min_element(kept.begin(), kept.end()), 1u);
    // Only the cut note contains '[', so three notes mean each long answer was cut and the short
    // one was not.
    EXPECT_EQ(static_cast<size_t>(std::count(joined.output.begin(), joined.output.end(), '[')), 3u);
}

// A helper runs at most maxIterations requests, and on the provider and model its tag names.
TEST(SpawnAgents, HelpersKeepToTheLimitAndTheProviderTheyAreGiven) {
    test::TempDir home;
    test::FakeServer provider;
    ConfigContext ctx;
    ctx.home = home.path();
    ctx.credentials = memory_credential_store();
    // The lambda holds the shared_ptr, so the c_str it returns stays valid for as long as the
    // config can call getenv.
    auto url = std::make_shared<std::string>(provider.url());
    ctx.getenv = [url](const char* name) -> const char* {
        const std::string n = name;
        // Both providers' base URLs lead to the fake server, and both keys are set, so each
        // helper's provider can be reached.
        if (n == "ANTHROPIC_BASE_URL" || n == "OPENAI_BASE_URL") return url->c_str();
        if (n == "ANTHROPIC_API_KEY" || n == "OPENAI_API_KEY") return "test-key";
        return nullptr;
    };
    // Saved before make_app so the loaded config, and every helper it starts, runs with one
    // request at most.
    ASSERT_TRUE(save_config(ctx, {{"maxIterations", 1}}));
    auto app = make_app(ctx, load_config(ctx), Shell{});
    // The parent's first request is answered with two agents; the second names another provider
    // and model in its tag.
    provider.script("/v1/messages",
                    test::sse_answer(test::SseFormat::Anthropic,
                                     {"<spawn_agents><agent name=\"looper\">Task L</agent>"
                                      "<agent name=\"other\" provider=\"openai\" model=\"gpt-test\">Task O</agent></spawn_agents>"}));
    // The looper's first reply asks for a tool, so it would need a second request, which
    // maxIterations 1 does not allow.
    provider.script_when("/v1/messages", "Task L",
                         test::sse_answer(test::SseFormat::Anthropic, {"<read_file>notes.txt</read_file>"}));
    // The other helper answers at once through the OpenAI chat endpoint.
    provider.script_when("/v1/chat/completions", "Task O", test::sse_answer(test::SseFormat::OpenAI, {"Hi from OpenAI."}));

    test::RunEvents events;
    AgentOptions options;
    options.message = "go";
    options.mode = "desk";
    options.provider = "anthropic";
    (void)run_loop(options, *app, {}, [&](const std::string& type, const nlohmann::json& payload) { events.add(type, payload); });
    std::optional<nlohmann::json> spawned;
    // Helpers' own tool results carry parentAgentId, so this skips them until it reaches the
    // parent's spawn_agents result. If no more events come, wait returns nullopt.
    for (size_t n = 1; (spawned = events.wait("tool_result", n)); ++n)
        if (!spawned->contains("parentAgentId")) break;
    ASSERT_TRUE(spawned);
    // The event's output ends with the joined error, written after a newline as "Error: ...".
    EXPECT_EQ((*spawned)["output"],
              "<agent name=\"looper\" status=\"error\">\nError: Reached maxIterations (1) before a final answer\n</agent>\n\n"
              "<agent name=\"other\" status=\"done\">\nHi from OpenAI.\n</agent>\nError: 1 of 2 agents did not finish: looper");
    const auto asked = provider.requests("/v1/chat/completions");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json_body()["model"], "gpt-test");
    // The parent and the looper made one request each, and the looper made no second request after
    // its tool call.
    EXPECT_EQ(provider.count("/v1/messages"), 2u);  // the parent once, the looper once
    shut_down(*app);
}
