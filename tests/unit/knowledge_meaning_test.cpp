// Meaning search in the knowledge index: passages embedded in the background through the chosen
// provider's embeddings (the scripted fake's), a paraphrase found by fused ranking, vectors that
// leave with their passage, and an embeddings service that fails in every way it can without
// breaking indexing or search.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/core_health.h"
#include "client/embeddings.h"
#include "client/http/http_client.h"
#include "common/guarded.h"
#include "knowledge/knowledge_embedder.h"
#include "knowledge/knowledge_index.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using namespace zarn;
using namespace zarn::knowledge;
using namespace zarn::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kParaphrase = "automobile mending expenses";

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Fixture {
    TempDir home, docs;
    FakeServer fake;
    http::HttpClient http;
    CoreHealthCache health;
    // Changed by the tests while the indexer reads it, as the settings are.
    Guarded<DeskConfig> config;
    std::unique_ptr<KnowledgeIndex> index;

    explicit Fixture(const std::string& provider = "openai", std::chrono::milliseconds retry = std::chrono::hours(1)) {
        config.with([&](DeskConfig& c) {
            c.defaultProvider = provider;
            c.providerBaseUrls = {{"openai", fake.url()}, {"gemini", fake.url()}, {"local", fake.url()}};
            c.apiKeys = {{"openai", "sk-secret-openai"}, {"gemini", "secret-gemini"}};
        });
        write(docs.path() / "car.md", "Fixing the car cost us four hundred euros last spring.\n");
        write(docs.path() / "dog.md", "Feeding the puppy twice a day keeps it calm.\n");
        write(docs.path() / "trip.md", "Our vacation in Norway was long and quiet.\n");
        IndexOptions options;
        options.database = home.path() / "knowledge.db";
        options.settle = 50ms;
        options.embed_retry = retry;
        // The settings are read at each use, as the application does.
        options.embedder = [this] {
            return embedder_from(ZarnClient{http, config.copy(), health, [](const char*) -> const char* { return nullptr; }});
        };
        index = std::make_unique<KnowledgeIndex>(options);
        EXPECT_TRUE(index->start());
    }
    void add() {
        ASSERT_TRUE(index->add_folder(docs.path().string(), {}, {}));
        ASSERT_TRUE(index->wait_idle(60s));
    }
    std::vector<std::string> found(const std::string& query) {
        std::vector<std::string> out;
        auto result = index->search(query, 3);
        EXPECT_TRUE(result) << result.error();
        if (result)
            for (const auto& h : result->hits) out.push_back(fs::path(h.path).filename().string());
        return out;
    }
};

TEST(KnowledgeMeaning, FusedRankingPutsAParaphraseFirstWithEitherProvider) {
    for (const std::string provider : {"openai", "gemini"}) {
        SCOPED_TRACE(provider);
        Fixture f(provider);
        f.add();
        const json list = f.index->list();
        EXPECT_EQ(list["search"], "fused");
        EXPECT_EQ(list["meaning"]["state"], "ready");
        EXPECT_EQ(list["meaning"]["model"], provider == "openai" ? kOpenAIEmbeddingModel : kGeminiEmbeddingModel);
        EXPECT_EQ(list["meaning"]["embedded"], 3);
        EXPECT_EQ(list["meaning"]["total"], 3);
        // No word of the query is in any file: the meaning alone finds it, first.
        auto result = f.index->search(kParaphrase, 3);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->meaning);
        ASSERT_FALSE(result->hits.empty());
        EXPECT_EQ(fs::path(result->hits[0].path).filename(), "car.md");
        // Words still count: a word of one file puts that file first.
        EXPECT_EQ(f.found("puppy").at(0), "dog.md");
        // The passages went in one batch, then the queries one each; the key went in a header
        // (never in the address, where an error text or a log could carry it).
        const auto sent = f.fake.requests();
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[0].json_body().dump().find("Norway") != std::string::npos, true);
        for (const auto& r : sent) {
            EXPECT_EQ(r.target.find("secret"), std::string::npos) << r.target;
            if (provider == "openai") {
                EXPECT_EQ(r.header("Authorization"), "Bearer sk-secret-openai");
            } else {
                EXPECT_EQ(r.header("x-goog-api-key"), "secret-gemini");
            }
        }
    }
    // Without embeddings the same query finds nothing, and the list says why.
    Fixture lexical("anthropic");
    lexical.add();
    EXPECT_TRUE(lexical.found(kParaphrase).empty());
    EXPECT_EQ(lexical.index->list()["search"], "lexical");
    EXPECT_EQ(lexical.index->list()["meaning"], (json{{"state", "off"}, {"reason", "your provider offers no embeddings"}, {"embedded", 0}, {"total", 0}}));
    EXPECT_EQ(lexical.fake.requests().size(), 0u);
}

TEST(KnowledgeMeaning, SaysWhyNotWhenTheProviderCannotEmbed) {
    Fixture f("openai");
    f.config.with([](DeskConfig& c) { c.apiKeys.clear(); });
    EXPECT_EQ(f.index->list()["meaning"]["reason"], "no OpenAI API key");
    f.config.with([](DeskConfig& c) { c.defaultProvider = "local"; });
    EXPECT_EQ(f.index->list()["meaning"]["reason"], "name an embeddings model for the local model server");
    // A local server with a model named embeds like OpenAI, without a key.
    f.config.with([](DeskConfig& c) { c.providerEmbeddingModels["local"] = "nomic-embed-text"; });
    f.add();
    EXPECT_EQ(f.index->list()["meaning"]["model"], "nomic-embed-text");
    EXPECT_EQ(f.found(kParaphrase).at(0), "car.md");
    EXPECT_FALSE(f.fake.requests("/v1/embeddings").at(0).has_header("Authorization"));
}

TEST(KnowledgeMeaning, VectorsLeaveWithTheirPassageAndFollowTheModel) {
    Fixture f;
    f.add();
    fs::remove(f.docs.path() / "dog.md");
    write(f.docs.path() / "house.md", "The flat needs new windows.\n");
    EXPECT_TRUE(eventually([&] {
        const json m = f.index->list()["meaning"];
        return f.found("windows") == std::vector<std::string>{"house.md"} && m["total"] == 3 && m["embedded"] == 3 &&
               m["state"] == "ready";
    }));
    EXPECT_EQ(f.found("home dwelling"), std::vector<std::string>{"house.md"});
    // Nothing left says anything about dogs: no passage at all is near the query.
    EXPECT_TRUE(f.found("puppy").empty());
    // Another model: every passage is embedded again under its name, and the old vectors go.
    f.config.with([](DeskConfig& c) { c.providerEmbeddingModels["openai"] = "text-embedding-3-large"; });
    EXPECT_TRUE(eventually([&] {
        const json m = f.index->list()["meaning"];
        return m["model"] == "text-embedding-3-large" && m["embedded"] == 3 && m["state"] == "ready";
    }));
    EXPECT_EQ(f.fake.requests("/v1/embeddings").back().json_body()["model"], "text-embedding-3-large");
}

TEST(KnowledgeMeaning, AFailingEmbeddingsServiceNeverBreaksIndexingOrSearch) {
    auto vectors = [](const std::vector<json>& values) {
        json data = json::array();
        for (size_t i = 0; i < values.size(); ++i) data.push_back({{"index", i}, {"embedding", values[i]}});
        return json_response({{"data", data}});
    };
    const json ok = json::array({1.0, 0.0, 0.0});
    struct Case {
        const char* name;
        ScriptedResponse answer;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"server error", json_response({{"error", "boom"}}, 500), "OpenAI embeddings error 500"},
        {"garbage", text_response("{not json", 200, "application/json"), "not JSON"},
        {"too few vectors", vectors({ok}), "1 vectors for 3 texts"},
        {"lengths differ", vectors({ok, json::array({1.0, 2.0}), ok}), "differ in length"},
        {"not a number", vectors({ok, json::array({1.0, "NaN", 0.0}), ok}), "not a number"},
        {"beyond a float", vectors({ok, json::array({1e300, 0.0, 0.0}), ok}), "not a finite number"},
        {"beyond a double", text_response(R"({"data":[{"embedding":[1e999,0,0]},{"embedding":[1,0,0]},{"embedding":[1,0,0]}]})"),
         "not JSON"},
        {"no vectors", json_response({{"data", nullptr}}), "holds no embeddings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.fake.script_always("/v1/embeddings", c.answer);
        f.add();
        const json list = f.index->list();
        EXPECT_EQ(list["folders"][0]["files"], 3);
        EXPECT_EQ(list["search"], "lexical");
        EXPECT_EQ(list["meaning"]["state"], "failed");
        EXPECT_NE(list["meaning"]["reason"].get<std::string>().find(c.says), std::string::npos) << list["meaning"].dump();
        EXPECT_EQ(list["meaning"]["embedded"], 0);
        EXPECT_EQ(f.found("vacation"), std::vector<std::string>{"trip.md"});
        EXPECT_EQ(f.index->search("vacation", 3)->note.rfind("meaning search failed (", 0), 0u);
    }
}

TEST(KnowledgeMeaning, RecoversAfterAFailureAndAnswersWithWordsWhenTheQueryCannotBeEmbedded) {
    Fixture f("openai", 100ms);
    f.fake.script("/v1/embeddings", json_response({{"error", "overloaded"}}, 503));
    ASSERT_TRUE(f.index->add_folder(f.docs.path().string(), {}, {}));
    // The first request fails; the next try, a little later, succeeds.
    EXPECT_TRUE(eventually([&] {
        const json m = f.index->list()["meaning"];
        return m["state"] == "ready" && m["embedded"] == 3;
    }));
    EXPECT_EQ(f.fake.count("/v1/embeddings"), 2u);
    EXPECT_EQ(f.found(kParaphrase).at(0), "car.md");
    // Offline at search time: the words answer alone, and the answer says so.
    f.fake.script("/v1/embeddings", json_response({{"error", "down"}}, 500));
    auto result = f.index->search("vacation", 3);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->meaning);
    ASSERT_EQ(result->hits.size(), 1u);
    EXPECT_EQ(fs::path(result->hits[0].path).filename(), "trip.md");
    EXPECT_EQ(result->note, "meaning search failed (OpenAI embeddings error 500 Internal Server Error): words alone answered");
}

}  // namespace
