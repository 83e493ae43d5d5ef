// Whole agent runs through the web shell: the real binary, a scripted provider on loopback, and
// the events as the page receives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

constexpr const char* kMessages = "/v1/messages";

// Owns a temporary home and working folder, a fake provider on loopback, the desk process and an
// event reader. Members are built in declaration order and destroyed in reverse, so the folders
// and the provider exist before the desk starts and outlive it.
struct AgentFixture {
    TempDir home, work;
    FakeServer provider;
    std::unique_ptr<DeskProcess> desk;
    std::unique_ptr<EventReader> events;

    AgentFixture() {
        // The desk is started with no extra arguments and with the work folder as its working
        // directory. The system prompt reports that folder, and relative tool paths such as
        // "x.txt" resolve against it.
        desk = std::make_unique<DeskProcess>(headless_desk_env(home.path(), provider.url()),
                                             std::vector<std::string>{}, work.path());
        // Built after the desk because it needs the port and token that the running process
        // reports.
        events = std::make_unique<EventReader>(desk->port(), desk->token());
    }

    // agent_start answers ok with a null result as soon as the run has begun, not when it ends, so
    // callers must wait for events afterwards. An ASSERT here returns only from this helper, not
    // from the calling test.
    void start(const std::string& message, const std::string& mode = "desk") {
        auto r = desk->invoke("agent_start", {{"message", message}, {"mode", mode},
                                              {"provider", "anthropic"}, {"model", ""}});
        ASSERT_EQ(r.body, (json{{"ok", true}, {"result", nullptr}}));
    }

    // The agent events so far, as "type" or "type:detail" strings.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        // Scans every event recorded since the fixture started, so after a second start the trace
        // also holds the first run's events.
        for (const auto& [name, e] : events->events()) {
            if (name != "agent:event") continue;
            std::string type = e["type"], line = type;
            const json& p = e["payload"];
            // Only these types get a detail suffix; others such as "done" or "error" appear bare.
            if (type == "emotion") line += ":" + p["emotion"].get<std::string>();
            if (type == "tool_call" || type == "tool_result") line += ":" + p["name"].get<std::string>();
            if (type == "stream_chunk" || type == "thinking" || type == "voice_speak") line += ":" + p["text"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    // Blocks until at least nth agent events of this type have arrived, counted over the fixture's
    // whole life. A second run in the same fixture therefore waits with nth = 2.
    bool wait_agent(const std::string& type, size_t nth = 1) {
        return events->wait_count([&](const std::string& name, const json& e) {
            return name == "agent:event" && e["type"] == type;
        }, nth);
    }

    // i counts the provider's requests to the messages path from 0. at() throws if fewer than i +
    // 1 have arrived.
    json request_body(size_t i) const { return provider.requests(kMessages).at(i).json_body(); }
};

}  // namespace

TEST(AgentEndToEnd, PlainAnswerStreamsAndEndsHappy) {
    AgentFixture f;
    // The thinking block sits inside the second delta. It comes out as its own "thinking" event,
    // and the text on either side of it arrives as the single chunk "lo there".
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Hel", "lo <thinking>plan</thinking>there"}));
    f.start("hi");
    ASSERT_TRUE(f.wait_agent("done"));
    EXPECT_EQ(f.trace(), (std::vector<std::string>{"emotion:thinking", "emotion:speaking", "stream_chunk:Hel",
                                                   "thinking:plan", "stream_chunk:lo there",
                                                   "emotion:happy", "done"}));
    json body = f.request_body(0);
    const std::string system = body["system"];
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(system.rfind("You are Zarn - a brilliant personal AI assistant", 0), 0u);
    EXPECT_NE(system.find("## CURRENT SYSTEM CONTEXT\n- Time: "), std::string::npos);
    EXPECT_NE(system.find("- Platform: linux "), std::string::npos);
    // The model is told where relative paths lead.
    EXPECT_NE(system.find("- Working folder: " + std::filesystem::canonical(f.work.path()).string() + " ("),
              std::string::npos);
    // The first request carries only the user's message, with no earlier history.
    EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", "hi"}}}));
}

TEST(AgentEndToEnd, ToolTurnRunsReadOnlyCallsFirstAndFeedsResultsBack) {
    AgentFixture f;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // run starts.
    std::ofstream(f.work.path() / "x.txt") << "data";
    // The first answer writes three calls; the second answers the request that carries their
    // results back.
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"Checking.", "<execute_command><command>printf ran</command></execute_command>",
         "<list_files><pattern>*.txt</pattern></list_files>", "<read_file><path>x.txt</path></read_file>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"All good."}));
    f.start("look around");
    ASSERT_TRUE(f.wait_agent("done"));
    // Although the answer wrote execute_command first, the read-only read_file and list_files
    // calls start before it, and their results interleave. The command then runs on its own, and a
    // second turn follows.
    EXPECT_EQ(f.trace(), (std::vector<std::string>{
        "emotion:thinking", "emotion:speaking", "stream_chunk:Checking.", "emotion:working",
        "tool_call:read_file", "tool_call:list_files", "tool_result:read_file", "emotion:happy",
        "tool_result:list_files", "emotion:happy", "tool_call:execute_command", "tool_result:execute_command",
        "emotion:happy", "emotion:thinking", "emotion:speaking", "stream_chunk:All good.", "emotion:happy", "done"}));
    // wait_for yields the matching (name, event) pair, so the payload is at ->second.
    auto result = f.events->wait_for([](const std::string&, const json& e) {
        return e["type"] == "tool_result" && e["payload"]["name"] == "execute_command";
    });
    ASSERT_TRUE(result);
    const json& p = result->second["payload"];
    // printf prints "ran" with no newline; the output lists the STDOUT section and then the exit
    // code.
    EXPECT_EQ(p["output"], "STDOUT:\nran\nExit: 0");
    EXPECT_EQ(p["success"], true);
    EXPECT_TRUE(p["durationMs"].is_number_integer());
    EXPECT_EQ(p["args"], (json{{"command", "printf ran"}}));

    // Three messages: the user's, the assistant's text with its call tags removed, and one user
    // message holding all results.
    json second = f.request_body(1)["messages"];
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1], (json{{"role", "assistant"}, {"content", "Checking."}}));
    const std::string results = second[2]["content"];
    EXPECT_EQ(second[2]["role"], "user");
    // Results are joined with a blank line in the order read_file, list_files, execute_command.
    // read_file numbers each line of the file.
    EXPECT_EQ(results,
              "<tool_result tool=\"read_file\" status=\"SUCCESS\">\nFile: x.txt (1 lines)\n```\n   1 \xE2\x94\x82 data\n```\n</tool_result>\n\n"
              "<tool_result tool=\"list_files\" status=\"SUCCESS\">\nx.txt\n</tool_result>\n\n"
              "<tool_result tool=\"execute_command\" status=\"SUCCESS\">\nSTDOUT:\nran\nExit: 0\n</tool_result>");
}

TEST(AgentEndToEnd, ModesFilterCalls) {
    AgentFixture f;
    std::ofstream(f.work.path() / "r.txt") << "r";
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"<write_file><path>w.txt</path><content>x</content></write_file><read_file>r.txt</read_file>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"ok"}));
    // In "ask" mode write_file is dropped while read_file runs.
    f.start("ask something", "ask");
    ASSERT_TRUE(f.wait_agent("done"));
    auto trace = f.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "tool_call:read_file"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "tool_call:write_file"), 0);
    // The dropped write never ran, so no file was created.
    EXPECT_FALSE(std::filesystem::exists(f.work.path() / "w.txt"));

    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"Sure.<git_commit>m</git_commit><execute_command><command>true</command></execute_command>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Done"}));
    // Same fixture, second run: counts below cover both runs, and "done" must appear twice.
    f.start("commit it", "voice");
    ASSERT_TRUE(f.wait_agent("done", 2));
    trace = f.trace();
    // Voice mode drops git_commit but runs execute_command, and it also speaks the streamed text
    // of each turn as voice_speak events.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "tool_call:git_commit"), 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "tool_call:execute_command"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "voice_speak:Sure."), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "voice_speak:Done"), 1);
}

TEST(AgentEndToEnd, IterationLimit) {
    AgentFixture f;
    // With maxIterations 0 only the first turn's calls run.
    ASSERT_EQ(f.desk->invoke("settings_save", {{"maxIterations", 0}}).body["ok"], true);
    // script_always answers every request with the same tool call, so only the iteration limit can
    // end this loop.
    f.provider.script_always(kMessages, sse_answer(SseFormat::Anthropic, {"<execute_command><command>true</command></execute_command>"}));
    f.start("one turn only");
    // The call runs, the loop turns to thinking, and ends there without "done".
    ASSERT_TRUE(f.wait_agent("tool_result"));
    // The fifth emotion: thinking, speaking, working, happy after the result, and then thinking
    // again, where the run stops.
    ASSERT_TRUE(f.wait_agent("emotion", 5));
    auto trace = f.trace();
    EXPECT_EQ(trace.back(), "emotion:thinking");
    // A second run with a plain answer ends with the only "done".
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"plain"}));
    f.start("next");
    ASSERT_TRUE(f.wait_agent("done"));
    trace = f.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "done"), 1);
    // Two requests in all: the first run never sent its results back, and the second run sent one.
    EXPECT_EQ(f.provider.count(kMessages), 2u);
}

TEST(AgentEndToEnd, StopDuringStreamingAndDuringAStall) {
    AgentFixture f;
    // The provider sends one chunk and then goes silent.
    ScriptedResponse stalled = sse_answer(SseFormat::Anthropic, {"first "});
    // Keeping 3 chunks leaves the first delta as the last data sent; Stall::AfterChunks then holds
    // the response open.
    stalled.chunks.resize(3);  // message_start, content_block_start, the first delta
    stalled.stall = Stall::AfterChunks;
    f.provider.script(kMessages, stalled);
    f.start("go");
    ASSERT_TRUE(f.wait_agent("stream_chunk"));
    // Stopping only after the provider has reached the stall makes sure the stop lands while the
    // stream is idle.
    ASSERT_TRUE(f.provider.wait_for_stalls(1, std::chrono::seconds(30)));
    // agent_stop answers ok at once with a null result.
    EXPECT_EQ(f.desk->invoke("agent_stop").body["result"], nullptr);
    // The turn finishes with what arrived: no call in it, so it ends happy.
    ASSERT_TRUE(f.wait_agent("done"));
    EXPECT_EQ(f.trace(), (std::vector<std::string>{"emotion:thinking", "emotion:speaking", "stream_chunk:first ",
                                                   "emotion:happy", "done"}));
    // Lets the held response go, so the fake server is not left with an open stall.
    f.provider.release_stalls();
    // agent_stop with nothing running still answers null.
    EXPECT_EQ(f.desk->invoke("agent_stop").body, (json{{"ok", true}, {"result", nullptr}}));
}

TEST(AgentEndToEnd, SecondStartStopsTheFirstRun) {
    AgentFixture f;
    ScriptedResponse slow = sse_answer(SseFormat::Anthropic, {"one ", "two ", "three"});
    // Cut to 3 chunks, the stream delivers "one " and then stalls; "two " is never sent.
    slow.chunks.resize(3);
    slow.stall = Stall::AfterChunks;
    f.provider.script(kMessages, slow);
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"second run"}));
    f.start("first");
    ASSERT_TRUE(f.provider.wait_for_stalls(1, std::chrono::seconds(30)));
    f.start("second");
    // Two "done" events: as in the stall test, the stopped first run ends with one, and the second
    // run ends with the other.
    ASSERT_TRUE(f.wait_agent("done", 2));
    auto trace = f.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "stream_chunk:second run"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "stream_chunk:two "), 0);
    f.provider.release_stalls();
}

// Quitting stops the run in progress and ends the process group of the command it is waiting
// for: nothing the model started outlives the application.
TEST(AgentEndToEnd, QuitEndsRunsAndTheirChildProcesses) {
    AgentFixture f;
    // A duration no other process uses, so the child can be found by its command line.
    const std::string duration = "600." + std::to_string(::getpid());
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"Waiting.", "<execute_command><command>sleep " + duration + "; echo after</command></execute_command>"}));
    f.start("wait a while");
    ASSERT_TRUE(f.wait_agent("tool_call"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell may need a moment to spawn sleep; this polls every 20 ms for up to 30 s.
    while (processes_with("sleep " + duration).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(processes_with("sleep " + duration).empty());

    // stop() returns the desk's exit status. The sleep must already be gone when it returns, so
    // there is no waiting here.
    EXPECT_EQ(f.desk->stop(), 0);
    EXPECT_EQ(processes_with("sleep " + duration), std::vector<pid_t>{});
}

// However many large results one answer asks for, a turn feeds back at most 1 MiB of them, with
// a note saying so.
TEST(AgentEndToEnd, ATurnsToolOutputIsCapped) {
    AgentFixture f;
    // Each line is 100 bytes, so the loop stops at exactly 15000 lines, 1,500,000 bytes. Four such
    // files total 6 MB, far above the 1048576-byte cap.
    std::string line = std::string(99, 'a') + "\n";
    std::string big;
    while (big.size() < 1500000) big += line;
    std::vector<std::string> calls = {"Reading."};
    for (int i = 0; i < 4; ++i) {
        std::ofstream(f.work.path() / ("big" + std::to_string(i) + ".txt")) << big;
        calls.push_back("<read_file><path>big" + std::to_string(i) + ".txt</path></read_file>");
    }
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, calls));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Done."}));
    f.start("read them all");
    ASSERT_TRUE(f.wait_agent("done"));
    const json second = f.request_body(1)["messages"];
    const std::string fed_back = second.back()["content"];
    // The bound allows 4096 bytes beyond the cap for the result tags and the truncation note.
    EXPECT_LT(fed_back.size(), (1u << 20) + 4096);
    EXPECT_NE(fed_back.find("[output truncated: this turn's tool results reached 1048576 bytes]"), std::string::npos);
}

// Every run is recorded as it happens: the page learns the conversation's id, can read it back,
// continue it and export it.
TEST(AgentEndToEnd, RunsAreRecordedInTheHistory) {
    AgentFixture f;
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Checking. ", "<list_files><pattern>*.md</pattern></list_files>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Nothing there."}));
    f.start("any notes?");
    ASSERT_TRUE(f.wait_agent("done"));
    // The history:conversation event is how the page learns the id of the conversation being
    // recorded.
    auto conversation = f.events->wait_for([](const std::string& name, const json&) { return name == "history:conversation"; });
    ASSERT_TRUE(conversation);
    const std::string id = conversation->second["id"];

    auto got = f.desk->invoke("history_get", {{"id", id}});
    ASSERT_EQ(got.body["ok"], true) << got.body;
    const json& messages = got.body["result"]["messages"];
    // Four messages: the user's, the assistant's text, the list_files tool message and the final
    // answer.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["content"], "any notes?");
    // The scripted "Checking. " is saved without its trailing space.
    EXPECT_EQ(messages[1]["content"], "Checking.");
    EXPECT_EQ(messages[2]["toolName"], "list_files");
    EXPECT_EQ(messages[3]["content"], "Nothing there.");

    // Continued with its id, the same conversation grows.
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Still nothing."}));
    // mode and model are left out; agent_start accepts a request without them.
    ASSERT_EQ(f.desk->invoke("agent_start", {{"message", "sure?"}, {"provider", "anthropic"}, {"conversationId", id}})
                  .body["ok"], true);
    ASSERT_TRUE(f.wait_agent("done", 2));
    auto listed = f.desk->invoke("history_list", {{"query", "sure"}});
    ASSERT_EQ(listed.body["result"]["conversations"].size(), 1u);
    EXPECT_EQ(listed.body["result"]["conversations"][0]["id"], id);
    // 6 = the earlier 4 + "sure?" + "Still nothing.".
    EXPECT_EQ(listed.body["result"]["conversations"][0]["messageCount"], 6);

    auto exported = f.desk->invoke("history_export", {{"id", id}, {"format", "markdown"}});
    ASSERT_EQ(exported.body["ok"], true) << exported.body;
    const std::string path = exported.body["result"]["path"];
    // Exports land under the Downloads folder of the temporary home.
    EXPECT_EQ(path.rfind((f.home.path() / "Downloads").string(), 0), 0u) << path;
    std::ifstream in(path);
    const std::string markdown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(markdown.find("## You\n\nany notes?"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("### Tool: list_files"), std::string::npos);
    EXPECT_NE(markdown.find("Still nothing."), std::string::npos);
}

// Providers cut text wherever their tokens end, closing tags included. However an answer is
// cut, the page sees, the history keeps and the model is told the answer that arrived whole.
TEST(AgentEndToEnd, ClosingTagsSplitAcrossDeltasLoseNothing) {
    AgentFixture f;
    // deltas are sent as given. shown is the expected visible text of the first turn, and thinking
    // is the expected thinking text. calls_a_tool says a second scripted turn is needed.
    struct Case {
        std::vector<std::string> deltas;
        std::string shown, thinking;
        bool calls_a_tool = false;
    };
    const std::vector<Case> cases = {
        {{"Before <python>print(1)</pyt", "hon> After text"}, "Before  After text", ""},
        {{"<thinking>plan</thin", "king>Visible answer"}, "Visible answer", "plan"},
        {{"<thinking>a </th", "in b</thinking>", "Answer"}, "Answer", "a </thin b"},
        {{"Before <read_file><path>a.txt</path></read_", "file> After text"}, "Before  After text", "", true},
    };
    // Counts runs on the one shared fixture, so each wait asks for one more "done" than the last.
    size_t runs = 0;
    // What one run produced: streamed text of its first turn, its thinking text, and the first
    // assistant message saved in history.
    struct Seen {
        std::string shown, thinking, saved;
        bool operator==(const Seen&) const = default;
    };
    auto run = [&](const std::vector<std::string>& deltas, bool calls_a_tool) {
        f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, deltas));
        if (calls_a_tool) f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Second turn."}));
        // Events before this index belong to earlier runs and are skipped.
        const size_t from = f.events->events().size();
        f.start("go");
        EXPECT_TRUE(f.wait_agent("done", ++runs));
        Seen seen;
        std::string conversation;
        bool first_turn = true;
        const auto all = f.events->events();
        for (size_t i = from; i < all.size(); ++i) {
            const auto& [name, e] = all[i];
            if (name == "history:conversation") conversation = e["id"];
            if (name != "agent:event") continue;
            // A "working" emotion starts the tool phase; stream chunks after it belong to the
            // second turn and are not counted.
            if (e["type"] == "emotion" && e["payload"]["emotion"] == "working") first_turn = false;
            if (first_turn && e["type"] == "stream_chunk") seen.shown += e["payload"]["text"];
            if (e["type"] == "thinking") seen.thinking += e["payload"]["text"];
        }
        const json messages = f.desk->invoke("history_get", {{"id", conversation}}).body["result"]["messages"];
        // messages[1] is the first assistant message; it is left empty if the history holds only
        // the user's message.
        if (messages.size() > 1) seen.saved = messages[1]["content"];
        return seen;
    };
    for (const Case& c : cases) {
        std::string whole;
        for (const auto& d : c.deltas) whole += d;
        SCOPED_TRACE(whole);
        const Seen split = run(c.deltas, c.calls_a_tool);
        // Each case runs twice, split and whole, and both must produce the same record.
        const Seen one_piece = run({whole}, c.calls_a_tool);
        EXPECT_EQ(split.shown, c.shown);
        EXPECT_EQ(split.thinking, c.thinking);
        EXPECT_EQ(split.saved, c.shown);
        EXPECT_TRUE(split == one_piece);
    }
}

// A command the system killed failed: the model and the page are told which signal ended it.
TEST(AgentEndToEnd, ACommandKilledByASignalIsAFailure) {
    AgentFixture f;
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"<execute_command><command>kill -SEGV $$</command></execute_command>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"It crashed."}));
    f.start("crash");
    ASSERT_TRUE(f.wait_agent("done"));
    auto result = f.events->wait_for([](const std::string&, const json& e) { return e["type"] == "tool_result"; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second["payload"]["success"], false);
    // The reason appears twice: as the command's own output, and again after "Error: ".
    EXPECT_EQ(result->second["payload"]["output"],
              "Killed by signal 11 (Segmentation fault)\nError: Killed by signal 11 (Segmentation fault)");
    const std::string fed_back = f.request_body(1)["messages"].back()["content"];
    EXPECT_NE(fed_back.find("status=\"ERROR\">\nKilled by signal 11 (Segmentation fault)"), std::string::npos) << fed_back;
}

// After Stop, no tool of the turn runs: the read-only calls written before the stop are reported
// as not run, and the app answers the next request as usual.
TEST(AgentEndToEnd, StopMeansNoToolRunsAfterIt) {
    AgentFixture f;
    std::ofstream(f.work.path() / "listed.txt") << "x";
    ScriptedResponse stalled = sse_answer(SseFormat::Anthropic,
        {"<list_files><pattern>*.txt</pattern></list_files><read_file><path>listed.txt</path></read_file>"});
    // Here the third chunk is the one delta that carries both calls.
    stalled.chunks.resize(3);  // message_start, content_block_start and both calls, then silence
    stalled.stall = Stall::AfterChunks;
    f.provider.script(kMessages, stalled);
    f.start("look");
    ASSERT_TRUE(f.provider.wait_for_stalls(1, std::chrono::seconds(30)));
    // The second emotion is "speaking", emitted once that delta has arrived.
    ASSERT_TRUE(f.wait_agent("emotion", 2));  // "speaking": the delta with both calls has arrived
    EXPECT_EQ(f.desk->invoke("agent_stop").body["result"], nullptr);
    ASSERT_TRUE(f.wait_agent("tool_result", 2));
    // Every tool_result so far comes from this run, and each must report that it did not run.
    for (const auto& [name, e] : f.events->events()) {
        if (name != "agent:event" || e["type"] != "tool_result") continue;
        EXPECT_EQ(e["payload"]["success"], false) << e;
        EXPECT_EQ(e["payload"]["output"], "Error: Stopped before it ran") << e;
    }
    // Only one request: results of calls that never ran are not sent back to the provider.
    EXPECT_EQ(f.provider.count(kMessages), 1u);
    // Releasing the stall before the next start keeps that run from waiting on the old connection.
    f.provider.release_stalls();
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Still here."}));
    f.start("again");
    ASSERT_TRUE(f.wait_agent("done"));
    auto trace = f.trace();
    EXPECT_EQ(trace.back(), "done");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "stream_chunk:Still here."), trace.end());
}

// Permission rules through the binary: a rule that does not compile is refused with its name; a
// saved "deny" blocks execute_command, and the model reads which rule blocked it.
TEST(AgentEndToEnd, ADeniedCommandReachesTheModelAsBlockedByTheRule) {
    AgentFixture f;
    // "rm (" has an unclosed group, so the regex does not compile and the whole save is refused.
    const json broken{{"tool", "execute_command"}, {"pattern", "rm ("}, {"match", "regex"}, {"action", "deny"}};
    auto refused = f.desk->invoke("settings_save", {{"permissionRules", json::array({broken})}});
    EXPECT_EQ(refused.body, (json{{"ok", false},
                                  {"error", "Permission rule execute_command \"rm (\" (regex): deny: the pattern does not "
                                            "compile: missing ): rm ("}}));
    const json deny{{"tool", "execute_command"}, {"pattern", "rm *"}, {"match", "glob"}, {"action", "deny"}};
    ASSERT_EQ(f.desk->invoke("settings_save", {{"permissionRules", json::array({deny})}}).body,
              (json{{"ok", true}, {"result", nullptr}}));
    // Loading returns the saved rule exactly as it was given.
    EXPECT_EQ(f.desk->invoke("settings_load", json::object()).body["result"]["permissionRules"], json::array({deny}));

    std::ofstream(f.work.path() / "keep.txt") << "data";
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
        {"Cleaning.", "<execute_command><command>rm keep.txt</command></execute_command>"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"It is blocked."}));
    f.start("clean up");
    ASSERT_TRUE(f.wait_agent("done"));
    // The blocked rm never ran, so the file is still there.
    EXPECT_TRUE(std::filesystem::exists(f.work.path() / "keep.txt"));
    const std::string blocked = "This action is blocked by your rule: execute_command \"rm *\" (glob): deny";
    // The model receives an empty output line before the error; the page's output below has no
    // blank line.
    EXPECT_EQ(f.request_body(1)["messages"].back()["content"],
              "<tool_result tool=\"execute_command\" status=\"ERROR\">\n\nError: " + blocked + "\n</tool_result>");
    auto result = f.events->wait_for([](const std::string&, const json& e) { return e["type"] == "tool_result"; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second["payload"]["success"], false);
    EXPECT_EQ(result->second["payload"]["output"], "Error: " + blocked);
}
