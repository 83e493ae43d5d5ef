// "Try in a sandbox" from an approval card, through the agent loop: the command runs once as a
// trial, the card learns its changes, and the model reads its output only after Apply or Discard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_loop.h"
#include "support/mcp_agent_fixture.h"
#include "support/test_app.h"
#include "support/run_events.h"
#include "agent/command_trial.h"
#include "common/atomic_file.h"
#include "tools/sandbox_trial.h"

using namespace zarn;
using namespace zarn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct TrialRun {
    McpAgentFixture f{"ask", json::object()};
    TempDir work;
    RunEvents events;
    std::thread thread;
    fs::path old_cwd = fs::current_path();

    // Starts a turn whose model calls `call`; the commands run in `work`.
    explicit TrialRun(const std::string& call) {
        fs::current_path(work.path());
        f.provider.script("/v1/messages", sse_answer(SseFormat::Anthropic, {"Trying. ", call}));
        f.provider.script("/v1/messages", sse_answer(SseFormat::Anthropic, {"Done."}));
        thread = std::thread([this] {
            AgentOptions options;
            options.message = "go";
            options.mode = "desk";
            options.provider = "anthropic";
            run_loop(options, *f.app, {}, [this](const std::string& type, const json& payload) { events.add(type, payload); });
        });
    }
    ~TrialRun() {
        if (thread.joinable()) thread.join();
        fs::current_path(old_cwd);
    }
    // Whether agent_approve took the answer.
    bool answer(const json& id, const std::string& decision) {
        return invoke(inline_bus(f.table, f.app), "agent_approve", json{{"args", {{"id", id}, {"decision", decision}}}})
                   .status == CommandAnswer::Status::Result;
    }
};

const char* kCall = "<execute_command><command>printf new > added.txt && echo ran</command></execute_command>";

}  // namespace

TEST(AgentTrial, ApplyMakesTheTrialsChangesRealAndTheModelReadsTheOutputAfterwards) {
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialRun run(kCall);
    auto asked = run.events.wait("approval_request");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["canTry"], true);
    // "apply" is no answer to the first question.
    EXPECT_FALSE(run.answer((*asked)["id"], "apply"));
    EXPECT_TRUE(run.answer((*asked)["id"], "trial"));
    auto tried = run.events.wait("trial_result");
    ASSERT_TRUE(tried);
    EXPECT_EQ((*tried)["requestId"], (*asked)["id"]);
    ASSERT_EQ((*tried)["changes"].size(), 1u) << tried->dump(2);
    EXPECT_EQ((*tried)["changes"][0]["kind"], "added");
    EXPECT_EQ((*tried)["changes"][0]["path"], (run.work.path() / "added.txt").string());
    EXPECT_NE((*tried)["changes"][0].value("diff", "").find("+new"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.work.path() / "added.txt"));
    // Nothing reached the model yet: it is still waiting for its first answer to be fed back.
    EXPECT_EQ(run.f.provider.requests("/v1/messages").size(), 1u);
    EXPECT_TRUE(run.answer((*tried)["id"], "apply"));
    ASSERT_TRUE(run.events.wait("done"));
    run.thread.join();
    EXPECT_EQ(read_text_file(run.work.path() / "added.txt").value(), "new");
    const std::string fed = run.f.fed_back(1);
    EXPECT_NE(fed.find("ran"), std::string::npos) << fed;
    EXPECT_NE(fed.find("applied its 1 change"), std::string::npos) << fed;
    // The command ran once: the trial's output, not a second run.
    EXPECT_EQ(run.events.count("trial_result"), 1u);
}

TEST(AgentTrial, DiscardChangesNothingAndTellsTheModel) {
    if (!trial_available()) GTEST_SKIP() << trial_available().error();
    TrialRun run(kCall);
    auto asked = run.events.wait("approval_request");
    ASSERT_TRUE(asked);
    run.answer((*asked)["id"], "trial");
    auto tried = run.events.wait("trial_result");
    ASSERT_TRUE(tried);
    EXPECT_TRUE(run.answer((*tried)["id"], "discard"));
    ASSERT_TRUE(run.events.wait("done"));
    run.thread.join();
    EXPECT_FALSE(fs::exists(run.work.path() / "added.txt"));
    const std::string fed = run.f.fed_back(1);
    EXPECT_NE(fed.find("discarded"), std::string::npos) << fed;
    // No layer of the trial is left behind.
    for (const auto& base : trial_scratch_bases(*run.f.app))
        if (fs::is_directory(base))
            for (const auto& entry : fs::directory_iterator(base))
                EXPECT_EQ(entry.path().filename().string().rfind("trial-" + std::to_string(getpid()) + "-", 0),
                          std::string::npos)
                    << entry.path();
}

// Only commands can be tried: a file change's card offers no trial and refuses one.
TEST(AgentTrial, OtherToolsOfferNoTrial) {
    TrialRun run("<write_file><path>x.txt</path><content>x</content></write_file>");
    auto asked = run.events.wait("approval_request");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["canTry"], false);
    EXPECT_FALSE(run.answer((*asked)["id"], "trial"));
    run.answer((*asked)["id"], "deny");
    ASSERT_TRUE(run.events.wait("done"));
}
