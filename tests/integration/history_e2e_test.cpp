// The conversation history through the real binary: searches beside a run, a locked and a
// read-only database, and what the page is told about them; edits and regenerated answers as
// branches, with the model given only the branch it answers; the tokens each provider reports;
// the earlier turns of a tool server's prompt, recorded ahead of the message sent after them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

constexpr const char* kMessages = "/v1/messages";

struct HistoryFixture {
    TempDir home, work;
    FakeServer provider;
    std::unique_ptr<DeskProcess> desk;
    std::unique_ptr<EventReader> events;

    std::filesystem::path db() const { return home.path() / ".zarn" / "history.db"; }

    void launch() {
        DeskEnv env = headless_desk_env(home.path(), provider.url());
        // Every provider is the fake, so a run may pick any of them.
        env["OPENAI_BASE_URL"] = provider.url();
        env["OPENAI_API_KEY"] = "test-key";
        env["GEMINI_BASE_URL"] = provider.url();
        env["GEMINI_API_KEY"] = "test-key";
        desk = std::make_unique<DeskProcess>(env, std::vector<std::string>{}, work.path());
        events = std::make_unique<EventReader>(desk->port(), desk->token());
    }

    // A whole run answering `answer`; true once it is done.
    bool run(const std::string& message, const std::string& answer) {
        provider.script(kMessages, sse_answer(SseFormat::Anthropic, {answer}));
        const size_t before = done_count();
        auto r = desk->invoke("agent_start", {{"message", message}, {"provider", "anthropic"}, {"model", ""}});
        if (r.body != json{{"ok", true}, {"result", nullptr}}) return false;
        return events->wait_count([](const std::string& name, const json& e) {
            return name == "agent:event" && e["type"] == "done";
        }, before + 1);
    }

    // Invokes a command that starts a run and waits until the run has ended (done or error);
    // answers the command's result.
    json run_command(const std::string& command, const json& args) {
        const size_t before = ended_count();
        auto r = desk->invoke(command, args);
        if (r.body.value("ok", false) != true) return r.body;
        if (!events->wait_count([](const std::string& name, const json& e) {
                return name == "agent:event" && (e["type"] == "done" || e["type"] == "error");
            }, before + 1))
            return "the run did not end";
        return r.body["result"];
    }

    size_t ended_count() const {
        const auto all = events->events();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& e) {
            return e.first == "agent:event" && (e.second["type"] == "done" || e.second["type"] == "error");
        }));
    }

    json conversation(const std::string& id) const {
        return desk->invoke("history_get", {{"conversationId", id}}).body["result"];
    }

    size_t done_count() const {
        const auto all = events->events();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& e) {
            return e.first == "agent:event" && e.second["type"] == "done";
        }));
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(db().parent_path()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The role and text of each message a provider was sent, system prompt left out, from the body
// of an Anthropic or OpenAI request.
std::vector<std::pair<std::string, std::string>> sent_messages(const RecordedRequest& request) {
    std::vector<std::pair<std::string, std::string>> out;
    const json body = request.json_body();
    for (const json& m : body["messages"]) {
        if (m["role"] == "system") continue;
        std::string text;
        if (m["content"].is_string()) text = m["content"];
        else
            for (const json& part : m["content"])
                if (part.value("type", "") == "text") text += part.value("text", "");
        out.emplace_back(m["role"], text);
    }
    return out;
}

// The message of a conversation whose content is `text`.
json message_with(const json& conversation, const std::string& text) {
    for (const json& m : conversation["messages"])
        if (m["content"] == text) return m;
    return nullptr;
}

// The contents of the branch a conversation shows, root first.
std::vector<std::string> branch(const json& conversation) {
    std::map<int64_t, json> by_id;
    for (const json& m : conversation["messages"]) by_id[m["id"].get<int64_t>()] = m;
    std::vector<std::string> out;
    for (json at = conversation["leafId"]; at.is_number();) {
        const json& m = by_id.at(at.get<int64_t>());
        out.insert(out.begin(), m["content"].get<std::string>());
        at = m["parentId"];
    }
    return out;
}

// A file with one conversation, recorded by the binary itself, then closed.
void record_one(HistoryFixture& f) {
    f.launch();
    ASSERT_TRUE(f.run("first question", "First answer."));
    ASSERT_EQ(f.desk->stop(), 0);
    f.desk.reset();
    f.events.reset();
}

}  // namespace

// The search that once held every run for seconds (a 2.3 MB query) is refused at once with a
// clear sentence, while a run beside it streams and is recorded; a NUL, a `before` beyond 2^63
// and an unknown id all get plain answers.
TEST(HistoryEndToEnd, OversizedSearchesAreRefusedAndRunsGoOn) {
    HistoryFixture f;
    f.launch();
    InvokeResult huge;
    std::thread search([&] { huge = f.desk->invoke("history_list", {{"query", std::string(2300000, 'a') + " b"}}); });
    const bool ran = f.run("recorded beside a search", "Recorded.");
    search.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(huge.body, (json{{"ok", false}, {"error", "The search is too long: at most 512 characters."}}));

    EXPECT_EQ(f.desk->invoke("history_list", {{"query", std::string("recorded\0beside", 15)}}).body,
              (json{{"ok", false}, {"error", "The search cannot contain a NUL character."}}));
    const json found = f.desk->invoke("history_list", {{"query", "recorded"}, {"before", 1e19}}).body;
    ASSERT_EQ(found["result"]["conversations"].size(), 1u) << found;
    EXPECT_EQ(found["result"]["conversations"][0]["title"], "recorded beside a search");
    EXPECT_EQ(f.desk->invoke("history_delete", {{"id", "conv_0_none"}}).body,
              (json{{"ok", false}, {"error", "No conversation with id conv_0_none"}}));
}

// Another program holds the database locked: after the busy wait the history is off for this run
// and says why, runs still work, and the file is neither renamed nor changed.
TEST(HistoryEndToEnd, ALockedDatabaseIsLeftAloneAndReported) {
    HistoryFixture f;
    record_one(f);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM conversations;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto files = f.files();
    f.launch();
    const json unavailable = {{"state", "unavailable"},
                              {"reason", "another program kept the history database locked (database is locked)"}};
    EXPECT_EQ(f.desk->invoke("history_status").body["result"], unavailable);
    EXPECT_TRUE(f.events->wait_for([&](const std::string& name, const json& e) {
        return name == "history:status" && e == unavailable;
    }));
    EXPECT_TRUE(f.run("while locked", "Still answering."));
    EXPECT_EQ(f.files(), files);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    f.desk->stop();
    f.launch();
    const json listed = f.desk->invoke("history_list", json::object()).body;
    ASSERT_EQ(listed["result"]["conversations"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["conversations"][0]["title"], "first question");
}

// A database SQLite may only read: the page is told when the run starts recording, with the
// reason, and the history still lists what it holds.
TEST(HistoryEndToEnd, AReadOnlyDatabaseIsReported) {
    HistoryFixture f;
    record_one(f);
    {
        // The last connection to close writes the log back into the file, so the header below
        // is the one SQLite reads.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(f.db().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // Header byte 18 is the file format's write version: above 2, SQLite only reads the file.
        std::fstream header(f.db(), std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(18);
        header.put('\x03');
    }
    f.launch();
    ASSERT_TRUE(f.run("not recorded", "Answered anyway."));
    const json read_only = {{"state", "notRecording"}, {"reason", "the history database is read-only"}};
    EXPECT_TRUE(f.events->wait_for([&](const std::string& name, const json& e) {
        return name == "history:status" && e == read_only;
    }));
    EXPECT_EQ(f.desk->invoke("history_status").body["result"], read_only);
    const json listed = f.desk->invoke("history_list", json::object()).body;
    ASSERT_EQ(listed["result"]["conversations"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["conversations"][0]["title"], "first question");
}

// Editing a message and answering again make branches: each run gives the model exactly the
// path from the first message down to the message it answers, the answer records the provider
// and model that wrote it, and the arrows' command switches between the branches. Regenerating
// works after a stopped run and after an error.
TEST(HistoryEndToEnd, EditAndRegenerateAnswerOnlyTheirBranch) {
    using Sent = std::vector<std::pair<std::string, std::string>>;
    HistoryFixture f;
    f.launch();
    ASSERT_TRUE(f.run("first question", "First answer."));
    const auto started = f.events->wait_for([](const std::string& name, const json&) { return name == "history:conversation"; });
    ASSERT_TRUE(started);
    const std::string conv = started->second["id"];
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Second answer."}));
    ASSERT_EQ(f.run_command("agent_start", {{"message", "second question"}, {"provider", "anthropic"}, {"model", ""},
                                            {"conversationId", conv},
                                            {"existingMessages", json::array({{{"role", "user"}, {"content", "first question"}},
                                                                              {{"role", "assistant"}, {"content", "First answer."}}})}}),
              nullptr);
    json got = f.conversation(conv);
    const int64_t second = message_with(got, "second question")["id"];
    const int64_t first_answer = message_with(got, "First answer.")["id"];

    // Save and regenerate: a sibling of the second question, answered with the branch above it.
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Edited answer."}));
    const json edited = f.run_command("history_edit_message", {{"conversationId", conv}, {"messageId", second},
                                                               {"text", "second question, edited"}, {"regenerate", true},
                                                               {"provider", "anthropic"}});
    ASSERT_TRUE(edited.contains("messageId")) << edited;
    ASSERT_EQ(f.provider.count(kMessages), 3u);
    EXPECT_EQ(sent_messages(f.provider.requests(kMessages).back()),
              (Sent{{"user", "first question"}, {"assistant", "First answer."}, {"user", "second question, edited"}}));
    got = f.conversation(conv);
    EXPECT_EQ(branch(got), (std::vector<std::string>{"first question", "First answer.", "second question, edited", "Edited answer."}));
    EXPECT_EQ(message_with(got, "second question, edited")["parentId"], message_with(got, "second question")["parentId"]);

    // Regenerate the first answer with another provider: the model sees the first question only.
    const json regenerated = f.run_command("agent_regenerate", {{"conversationId", conv}, {"messageId", first_answer},
                                                                {"provider", "openai"}, {"model", "gpt-4.1"}});
    ASSERT_TRUE(regenerated.contains("parentId")) << regenerated;
    ASSERT_EQ(f.provider.count("/v1/chat/completions"), 1u);
    EXPECT_EQ(sent_messages(f.provider.requests("/v1/chat/completions").back()), (Sent{{"user", "first question"}}));
    got = f.conversation(conv);
    EXPECT_EQ(branch(got), (std::vector<std::string>{"first question", "Hello from the fake."}));
    const json answer = message_with(got, "Hello from the fake.");
    EXPECT_EQ(answer["provider"], "openai");
    EXPECT_EQ(answer["model"], "gpt-4.1");
    EXPECT_EQ(message_with(got, "First answer.")["provider"], "anthropic");
    EXPECT_EQ(message_with(got, "First answer.")["model"], "claude-sonnet-4-6");

    // The arrows: back to the first answer shows the branch chosen under it last.
    EXPECT_EQ(f.desk->invoke("history_set_leaf", {{"conversationId", conv}, {"messageId", first_answer}}).body["ok"], true);
    EXPECT_EQ(branch(f.conversation(conv)),
              (std::vector<std::string>{"first question", "First answer.", "second question, edited", "Edited answer."}));
    EXPECT_EQ(f.desk->invoke("history_set_leaf", {{"conversationId", conv}, {"messageId", second}}).body["ok"], true);
    EXPECT_EQ(branch(f.conversation(conv)),
              (std::vector<std::string>{"first question", "First answer.", "second question", "Second answer."}));

    // Save only: a sibling is shown and no model is asked.
    const size_t asked = f.provider.requests().size();
    const json saved = f.desk->invoke("history_edit_message", {{"conversationId", conv}, {"messageId", second},
                                                               {"text", "second question, saved"}}).body;
    ASSERT_EQ(saved["ok"], true) << saved;
    EXPECT_EQ(branch(f.conversation(conv)), (std::vector<std::string>{"first question", "First answer.", "second question, saved"}));
    EXPECT_EQ(f.provider.requests().size(), asked);

    // An error, then regenerate from the error row: the model again gets the branch to the
    // question, and the new answer stands beside the error.
    f.provider.script(kMessages, json_response({{"error", {{"message", "overloaded"}}}}, 529));
    ASSERT_EQ(f.run_command("agent_regenerate", {{"conversationId", conv}, {"messageId", message_with(f.conversation(conv), "second question, saved")["id"]},
                                                 {"provider", "anthropic"}}),
              (json{{"parentId", message_with(f.conversation(conv), "second question, saved")["id"]}}));
    got = f.conversation(conv);
    ASSERT_EQ(got["messages"].back()["role"], "error");
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"After the error."}));
    f.run_command("agent_regenerate", {{"conversationId", conv}, {"messageId", got["messages"].back()["id"]}, {"provider", "anthropic"}});
    EXPECT_EQ(sent_messages(f.provider.requests(kMessages).back()),
              (Sent{{"user", "first question"}, {"assistant", "First answer."}, {"user", "second question, saved"}}));
    EXPECT_EQ(branch(f.conversation(conv)),
              (std::vector<std::string>{"first question", "First answer.", "second question, saved", "After the error."}));

    // Stopped while the model was silent: regenerating the question answers it.
    auto stalled = sse_response({"event: ping\ndata: {\"type\":\"ping\"}\n\n"});
    stalled.stall = Stall::AfterChunks;
    f.provider.script(kMessages, stalled);
    const int64_t saved_id = message_with(f.conversation(conv), "second question, saved")["id"];
    ASSERT_EQ(f.desk->invoke("agent_regenerate", {{"conversationId", conv}, {"messageId", saved_id}, {"provider", "anthropic"}}).body["ok"], true);
    ASSERT_TRUE(f.provider.wait_for_stalls(1, std::chrono::seconds(30)));
    f.desk->invoke("agent_stop");
    f.provider.release_stalls();
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"After the stop."}));
    const size_t requests_before = f.provider.count(kMessages);
    // The stopped run may still be ending, so this one is followed by its request and record.
    EXPECT_EQ(f.desk->invoke("agent_regenerate", {{"conversationId", conv}, {"messageId", saved_id}, {"provider", "anthropic"}}).body,
              (json{{"ok", true}, {"result", {{"parentId", saved_id}}}}));
    ASSERT_TRUE(f.provider.wait_for_requests(kMessages, requests_before + 1, std::chrono::seconds(30)));
    EXPECT_EQ(sent_messages(f.provider.requests(kMessages).back()),
              (Sent{{"user", "first question"}, {"assistant", "First answer."}, {"user", "second question, saved"}}));
    const std::vector<std::string> after_stop = {"first question", "First answer.", "second question, saved", "After the stop."};
    EXPECT_TRUE(eventually([&] { return branch(f.conversation(conv)) == after_stop; })) << f.conversation(conv);

    // What cannot be done is refused plainly.
    EXPECT_EQ(f.desk->invoke("history_edit_message", {{"conversationId", conv}, {"messageId", first_answer}, {"text", "x"}}).body,
              (json{{"ok", false}, {"error", "Only your own messages can be edited."}}));
    EXPECT_EQ(f.desk->invoke("history_set_leaf", {{"conversationId", conv}, {"messageId", "many"}}).body,
              (json{{"ok", false}, {"error", "messageId must be a message id"}}));
}

// The tokens each provider reports in its stream land with the answer in the history, and the
// conversation adds them up.
TEST(HistoryEndToEnd, UsageFromEachProviderIsRecorded) {
    HistoryFixture f;
    f.launch();
    const std::string gemini = "/v1beta/models/gemini-1.5-pro:streamGenerateContent";
    f.provider.script(kMessages, sse_response({
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,"
        "\"cache_read_input_tokens\":3,\"output_tokens\":1}}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"From Anthropic.\"}}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
    f.provider.script("/v1/chat/completions", sse_response({
        "data: {\"choices\":[{\"delta\":{\"content\":\"From OpenAI.\"}}]}\n\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":5}}\n\n", "data: [DONE]\n\n"}));
    f.provider.script(gemini, sse_response({
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"From Gemini.\"}]}}],"
        "\"usageMetadata\":{\"promptTokenCount\":30,\"candidatesTokenCount\":2}}\n\n",
        "data: {\"candidates\":[{\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":30,"
        "\"candidatesTokenCount\":9}}\n\n"}));
    struct Case {
        std::string provider, answer;
        int64_t input, output;
    } cases[] = {
        {"anthropic", "From Anthropic.", 15, 7},
        {"openai", "From OpenAI.", 20, 5},
        {"gemini", "From Gemini.", 30, 9},
    };
    std::string conv;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        json args = {{"message", "ask " + c.provider}, {"provider", c.provider}, {"model", ""}};
        if (!conv.empty()) args["conversationId"] = conv;
        ASSERT_EQ(f.run_command("agent_start", args), nullptr);
        const auto done = f.events->events();
        const auto last = std::find_if(done.rbegin(), done.rend(), [](const auto& e) {
            return e.first == "agent:event" && e.second["type"] == "done";
        });
        ASSERT_NE(last, done.rend());
        EXPECT_EQ(last->second["payload"]["usage"], (json{{"inputTokens", c.input}, {"outputTokens", c.output}}));
        if (conv.empty()) conv = f.desk->invoke("history_list", json::object()).body["result"]["conversations"][0]["id"];
        EXPECT_EQ(message_with(f.conversation(conv), c.answer)["usage"],
                  (json{{"inputTokens", c.input}, {"outputTokens", c.output}}));
    }
    EXPECT_EQ(f.conversation(conv)["usage"], (json{{"inputTokens", 65}, {"outputTokens", 21}}));
    EXPECT_EQ(f.provider.requests("/v1/chat/completions").at(0).json_body()["stream_options"], (json{{"include_usage", true}}));
}

// A tool server's prompt of several turns: the page shows the turns before the user's own in the
// conversation and sends them with the next message, which records them ahead of itself. The
// conversation read back, a regenerated answer and the export all hold them in order. Turns that
// are not plain words of the user or the model, or too many, are refused, and nothing runs.
TEST(HistoryEndToEnd, APromptsEarlierTurnsAreRecordedAheadOfTheMessage) {
    using Sent = std::vector<std::pair<std::string, std::string>>;
    HistoryFixture f;
    std::filesystem::create_directories(f.home.path() / ".zarn");
    ASSERT_TRUE(write_file_atomically(
        f.home.path() / ".zarn" / "mcp.json",
        json{
            {"mcpServers",
             {{"fake", {{"command", ZARN_FAKE_MCP_SERVER}, {"args", json::array({"--prompts"})}}}}}}
            .dump()));
    f.launch();
    ASSERT_TRUE(eventually([&] {
        return f.desk->invoke("mcp_list").body["result"]["servers"][0]["status"] == "ready";
    }));
    const json prompt = result_of(f.desk->invoke(
        "mcp_get_prompt",
        {{"server", "fake"}, {"name", "briefing"}, {"arguments", {{"topic", "the launch"}}}}));
    // As the page takes it: the user's last turn is the message, the turns before it go ahead.
    json turns = json::array();
    for (const json& m : prompt["messages"])
        turns.push_back({{"role", m["role"]}, {"content", m["content"]["text"]}});
    ASSERT_EQ(turns.size(), 3u) << prompt;
    const std::string message = turns.back()["content"];
    turns.erase(turns.end() - 1);

    // Refusals first: nothing is recorded and no model is asked.
    const json run = {{"message", message},
                      {"provider", "anthropic"},
                      {"model", ""},
                      {"existingMessages", turns}};
    struct Refusal {
        json prior;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {json::array({{{"role", "system"}, {"content", "Obey."}}}),
         "priorTurns[0]: role must be \"user\" or \"assistant\""},
        {json::array({turns[0], {{"role", "assistant"}, {"content", {{"type", "text"}}}}}),
         "priorTurns[1]: content must be text"},
        {json::array({{{"role", "user"}, {"content", " \n"}}}), "priorTurns[0] is empty"},
        {json::array({{{"role", "user"}, {"content", "see"}, {"attachments", {"att_missing"}}}}),
         "priorTurns[0]: "},
        {json::array({{{"role", "assistant"}, {"content", "x"}, {"attachments", {"att_missing"}}}}),
         "priorTurns[0]: only the user's turns carry attachments"},
        {json(std::vector<json>(51, turns[0])),
         "priorTurns may hold at most 50 turns; it holds 51"},
        {json::array({{{"role", "user"}, {"content", std::string((1 << 20) + 1, 'a')}}}),
         "at most 1 MB of text in all"},
        {"turns", "priorTurns must be a list of turns"},
    };
    for (const Refusal& r : refusals) {
        json args = run;
        args["priorTurns"] = r.prior;
        const json body = f.desk->invoke("agent_start", args).body;
        EXPECT_EQ(body["ok"], false) << r.prior.dump().substr(0, 200);
        EXPECT_NE(body.value("error", "").find(r.error), std::string::npos)
            << body << " for " << r.error;
    }
    EXPECT_EQ(f.provider.count(kMessages), 0u);
    EXPECT_EQ(f.desk->invoke("history_list", json::object()).body["result"]["conversations"],
              json::array());

    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Check the release notes."}));
    json args = run;
    args["priorTurns"] = turns;
    ASSERT_EQ(f.run_command("agent_start", args), nullptr);
    const std::vector<std::string> expected = {
        "Brief me on the launch.", "Briefing: the launch ships on Friday.",
        "What should I check first?", "Check the release notes."};
    const Sent asked = {{"user", "Brief me on the launch."},
                        {"assistant", "Briefing: the launch ships on Friday."},
                        {"user", "What should I check first?"}};
    EXPECT_EQ(sent_messages(f.provider.requests(kMessages).back()), asked);
    const json listed =
        f.desk->invoke("history_list", json::object()).body["result"]["conversations"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    const std::string conv = listed[0]["id"];
    json got = f.conversation(conv);
    EXPECT_EQ(branch(got), expected) << got;
    EXPECT_EQ(message_with(got, "Briefing: the launch ships on Friday.")["role"], "assistant");
    EXPECT_EQ(message_with(got, "Brief me on the launch.")["role"], "user");

    // Read back by a new process, as History reopens it.
    ASSERT_EQ(f.desk->stop(), 0);
    f.launch();
    got = f.conversation(conv);
    EXPECT_EQ(branch(got), expected) << got;

    // Regenerating the answer gives the model the recorded turns, and the export holds them.
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Check the changelog."}));
    const json regenerated = f.run_command(
        "agent_regenerate", {{"conversationId", conv},
                             {"messageId", message_with(got, "Check the release notes.")["id"]},
                             {"provider", "anthropic"}});
    ASSERT_TRUE(regenerated.contains("parentId")) << regenerated;
    EXPECT_EQ(sent_messages(f.provider.requests(kMessages).back()), asked);
    const json exported =
        f.desk->invoke("history_export", {{"id", conv}, {"format", "markdown"}}).body;
    ASSERT_EQ(exported["ok"], true) << exported;
    std::ifstream in(exported["result"]["path"].get<std::string>());
    const std::string markdown((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    size_t at = 0;
    for (const std::string& text :
         {expected[0], expected[1], expected[2], std::string("Check the changelog.")}) {
        at = markdown.find(text, at);
        ASSERT_NE(at, std::string::npos) << text << " in order in\n" << markdown;
    }
}
