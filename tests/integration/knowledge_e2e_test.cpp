// Knowledge folders through the real binary against the scripted fake: the chosen provider's
// embeddings route embeds the passages, a search with no word in common with a passage finds it
// by fused ranking, and an agent run's search_knowledge call hands the passages to the model.
// The provider's key reaches the fake and nothing else: no log line, no database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "sk-knowledge-e2e-secret";
constexpr const char* kChat = "/v1/chat/completions";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(KnowledgeEndToEnd, FusedRankingFindsAParaphraseAndTheModelGetsIt) {
    TempDir home, work, docs;
    FakeServer fake;
    std::ofstream(docs.path() / "car.md") << "Fixing the car cost us four hundred euros last spring.\n";
    std::ofstream(docs.path() / "dog.md") << "Feeding the puppy twice a day keeps it calm.\n";
    std::ofstream(docs.path() / "trip.md") << "Our vacation in Norway was long and quiet.\n";
    fs::create_directories(home.path() / ".zarn");
    ASSERT_TRUE(write_file_atomically(home.path() / ".zarn" / "desk-config.json",
                                      R"({"onboardingDone": true, "defaultProvider": "openai"})"));
    DeskEnv env = headless_desk_env(home.path());
    env["OPENAI_BASE_URL"] = fake.url();
    env["OPENAI_API_KEY"] = kKey;
    DeskProcess desk(env, {}, work.path());
    EventReader events(desk.port(), desk.token());

    ASSERT_EQ(result_of(desk.invoke("knowledge_add_folder", {{"path", docs.path().string()}}))["folders"].size(), 1u);
    json list;
    ASSERT_TRUE(eventually([&] {
        list = result_of(desk.invoke("knowledge_list"));
        return list["meaning"]["state"] == "ready" && list["meaning"]["embedded"] == 3;
    })) << list.dump();
    EXPECT_EQ(list["search"], "fused");
    EXPECT_EQ(list["meaning"]["model"], "text-embedding-3-small");
    EXPECT_EQ(list["meaning"]["label"], "OpenAI");

    const json found = result_of(desk.invoke("knowledge_search", {{"query", "automobile mending expenses"}}));
    EXPECT_EQ(found["search"], "fused");
    ASSERT_FALSE(found["results"].empty()) << found.dump();
    EXPECT_EQ(fs::path(found["results"][0]["path"].get<std::string>()).filename(), "car.md");

    // The model asks the same; the tool's result, fed back, leads with the paraphrased passage.
    fake.script(kChat, sse_answer(SseFormat::OpenAI, {"<search_knowledge><query>automobile mending expenses</query></search_knowledge>"}));
    fake.script(kChat, sse_answer(SseFormat::OpenAI, {"About four hundred euros."}));
    ASSERT_EQ(desk.invoke("agent_start", {{"message", "What did the repair cost?"}, {"mode", "desk"}, {"provider", "openai"}, {"model", ""}}).body,
              (json{{"ok", true}, {"result", nullptr}}));
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json& e) { return name == "agent:event" && e["type"] == "done"; }));
    ASSERT_EQ(fake.count(kChat), 2u);
    const std::string fed_back = fake.requests(kChat)[1].body;
    EXPECT_NE(fed_back.find("[1] " + (docs.path() / "car.md").string() + ":1-1"), std::string::npos) << fed_back;
    EXPECT_NE(fed_back.find("Fixing the car cost us four hundred euros"), std::string::npos);

    // The key went to the provider in its header, and nowhere else.
    for (const auto& r : fake.requests("/v1/embeddings")) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    desk.stop();
    EXPECT_EQ(desk.stderr_text().find(kKey), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(file_bytes(entry.path()).find(kKey), std::string::npos) << entry.path();
        }
    }
}
