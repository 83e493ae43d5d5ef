/*
 * Exercises the desk settings. It covers defaults with environment overrides, partial patches
 * saved to a sorted owner-only JSON file, secrets kept in a credential store, and refused patches
 * that leave the file as it was. Each test builds a Fixture with a temporary home, the store from
 * memory_credential_store() and a getenv that reads a map, so the process environment is never
 * consulted. Further tests check that writes stay whole under an injected failure, a SIGKILLed
 * writer and concurrent SettingsStore writers. The last one checks that temporary files of dead
 * writers are removed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "config/settings_store.h"
#include "config/settings_commands.h"
#include "common/atomic_file.h"
#include "config/desk_config.h"
#include "config/settings_commands.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;

namespace {

struct Fixture {
    test::TempDir home;
    // ctx.getenv reads names from this map and returns nullptr for absent ones. A test sets
    // variables by assigning here before loading.
    std::map<std::string, std::string> env;
    ConfigContext ctx;
    Fixture() {
        ctx.home = home.path();
        ctx.credentials = memory_credential_store();
        // The lambda captures this, so the Fixture must stay where it was built. Changes to env
        // after construction are seen by the next load.
        ctx.getenv = [this](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
    }
    // The read result is dereferenced unchecked, so call this only once the file exists.
    std::string file_text() const { return *read_text_file(config_file(ctx)); }
    void write_file(const std::string& text) const {
        // A fresh home has no config folder, so it is created before the atomic write.
        std::filesystem::create_directories(config_dir(ctx));
        ASSERT_TRUE(write_file_atomically(config_file(ctx), text));
    }
};

}  // namespace

TEST(Settings, DefaultsViewHasNoKeysAndFalseFlags) {
    Fixture f;
    json view = settings_view(load_config(f.ctx));
    EXPECT_EQ(view["apiKeysConfigured"], json::object());
    EXPECT_EQ(view["elevenlabsConfigured"], false);
    EXPECT_EQ(view["zarnCoreApiKeyConfigured"], false);
    EXPECT_FALSE(view.contains("apiKeys"));
    EXPECT_FALSE(view.contains("elevenlabsApiKey"));
    EXPECT_FALSE(view.contains("zarnCoreApiKey"));
    EXPECT_EQ(view["endpoint"], "http://localhost:3001");
    EXPECT_EQ(view["maxIterations"], 20);
    EXPECT_EQ(view["windowOpacity"], 0.95);
    EXPECT_EQ(view["elevenlabsVoiceId"], "EXAVITQu4vr4xnSDxMaL");
    EXPECT_EQ(view["onboardingDone"], false);
    EXPECT_EQ(view["providerBaseUrls"], json::object());
    EXPECT_EQ(view["providerModels"], json::object());
    // Empty: each provider's own embeddings model (a local server has none until named).
    EXPECT_EQ(view["providerEmbeddingModels"], json::object());
    EXPECT_EQ(view["approvalMode"], "auto");
    EXPECT_EQ(view["approvedTools"], json::array());
    EXPECT_EQ(view["historyEnabled"], true);
    EXPECT_EQ(view["permissionRules"], json::array());
    EXPECT_EQ(view["localModelServers"].size(), 4u);
    // Commands run with all of the user's rights unless a sandbox is chosen.
    EXPECT_EQ(view["commandSandbox"], "off");
    EXPECT_EQ(view["sandboxWritableFolders"], json::array());
    EXPECT_EQ(view["sandboxNetwork"], true);
    // Nothing starts at login until the user asks.
    EXPECT_EQ(view["startAtLogin"], false);
    // The 42 members less the three secrets, plus the three flags.
    EXPECT_EQ(view.size(), 42u - 3u + 3u);
    // Loading defaults does not create the file.
    EXPECT_FALSE(std::filesystem::exists(config_file(f.ctx)));
}

TEST(Settings, EnvironmentOverrides) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string theme, endpoint;
        std::map<std::string, std::string> keys;
    };
    // ZARN_THEME is taken only when it is exactly "dark" or "light", so "Dark" keeps "light". An
    // empty ZARN_ENDPOINT still replaces the endpoint. Each *_API_KEY variable, even an empty one,
    // becomes a key under its lower-case provider name.
    const Case cases[] = {
        {{{"ZARN_THEME", "Dark"}}, "light", "http://localhost:3001", {}},
        {{{"ZARN_THEME", "dark"}}, "dark", "http://localhost:3001", {}},
        {{{"ZARN_ENDPOINT", ""}}, "light", "", {}},
        {{{"ANTHROPIC_API_KEY", "a"}, {"GEMINI_API_KEY", ""}},
         "light",
         "http://localhost:3001",
         {{"anthropic", "a"}, {"gemini", ""}}},
    };
    for (const auto& c : cases) {
        // A fresh Fixture per case keeps files and env values from leaking between cases.
        Fixture f;
        f.env = c.env;
        DeskConfig config = load_config(f.ctx);
        EXPECT_EQ(config.theme, c.theme);
        EXPECT_EQ(config.endpoint, c.endpoint);
        EXPECT_EQ(config.apiKeys, c.keys);
    }
    // A theme in the file survives an environment value that is not exactly "dark"/"light".
    Fixture f;
    f.write_file(R"({"theme":"dark"})");
    f.env["ZARN_THEME"] = "LIGHT";
    EXPECT_EQ(load_config(f.ctx).theme, "dark");
}

TEST(Settings, FileIsSortedMode600WithoutTrailingNewlineAndKeepsUnknownMembers) {
    Fixture f;
    // "zzz" is unknown to DeskConfig. It is still written to the file, but the view leaves it out.
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "dark"}, {"zzz", 1}, {"alwaysOnTop", true}}));
    const std::string text = f.file_text();
    // Members come out sorted by name with two-space indentation and no final newline, whatever
    // order the patch used.
    EXPECT_EQ(text, "{\n  \"alwaysOnTop\": true,\n  \"theme\": \"dark\",\n  \"zzz\": 1\n}");
    struct stat st{};
    ASSERT_EQ(stat(config_file(f.ctx).c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json view = settings_view(load_config(f.ctx));
    EXPECT_EQ(view["theme"], "dark");
    EXPECT_FALSE(view.contains("zzz"));
    // A later partial update replaces members but never removes any.
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "light"}}));
    EXPECT_EQ(json::parse(f.file_text()), (json{{"alwaysOnTop", true}, {"theme", "light"}, {"zzz", 1}}));
}

TEST(Settings, SecretsGoToTheCredentialStoreNeverTheFile) {
    Fixture f;
    // The empty key "x" is stored and reads back, but its configured flag is false.
    ASSERT_TRUE(save_config(f.ctx, json{{"apiKeys", {{"openai", "sk-1"}, {"x", ""}}},
                                        {"zarnCoreApiKey", "core"},
                                        {"elevenlabsApiKey", "el"},
                                        {"theme", "dark"}}));
    const std::string text = f.file_text();
    EXPECT_EQ(text.find("sk-1"), std::string::npos);
    EXPECT_EQ(text.find("core"), std::string::npos);
    // Only the non-secret member reaches the file.
    EXPECT_EQ(json::parse(text), (json{{"theme", "dark"}}));
    DeskConfig config = load_config(f.ctx);
    EXPECT_EQ(config.apiKeys, (std::map<std::string, std::string>{{"openai", "sk-1"}, {"x", ""}}));
    EXPECT_EQ(config.zarnCoreApiKey, "core");
    json view = settings_view(config);
    EXPECT_EQ(view["apiKeysConfigured"], (json{{"openai", true}, {"x", false}}));
    EXPECT_EQ(view["zarnCoreApiKeyConfigured"], true);
    EXPECT_EQ(view["elevenlabsConfigured"], true);
    // The whole provider set is replaced.
    ASSERT_TRUE(save_config(f.ctx, json{{"apiKeys", {{"gemini", "g"}}}}));
    EXPECT_EQ(load_config(f.ctx).apiKeys, (std::map<std::string, std::string>{{"gemini", "g"}}));
}

TEST(Settings, UnavailableCredentialStoreFailsSecretWritesBeforeTouchingTheFile) {
    Fixture f;
    // The failed save must carry this store's message text.
    f.ctx.credentials = unavailable_credential_store("Credential store unavailable (Secret Service): no bus");
    f.write_file(R"({"theme":"dark"})");
    auto saved = save_config(f.ctx, json{{"apiKeys", {{"openai", "k"}}}, {"theme", "light"}});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("Credential store"), std::string::npos);
    // The file is unchanged, so the theme patch sent in the same call was not applied either.
    EXPECT_EQ(f.file_text(), R"({"theme":"dark"})");
    // Loading still works, silently, and the environment still supplies keys.
    f.env["OPENAI_API_KEY"] = "env-key";
    DeskConfig config = load_config(f.ctx);
    EXPECT_EQ(config.theme, "dark");
    EXPECT_EQ(config.apiKeys["openai"], "env-key");
}

TEST(Settings, BadFilesLoadAsDefaultsAndAreReplacedByTheNextPatch) {
    // The files are malformed, wrongly typed, out of range, not an object, not UTF-8, or nested
    // 200000 levels deep. Each must load as the default theme and iteration count.
    const std::string bad_files[] = {"{not json", R"({"theme": 5})", R"({"maxIterations": -1})",
                                     R"({"maxIterations": 1.5})", R"({"userFacts": [1]})",
                                     "[1,2]", "\xff\xfe",
                                     R"({"userFacts": )" + std::string(200000, '[') + "]}"};
    for (const auto& bad : bad_files) {
        Fixture f;
        f.write_file(bad);
        EXPECT_EQ(load_config(f.ctx).theme, "light") << bad;
        EXPECT_EQ(load_config(f.ctx).maxIterations, 20u) << bad;
    }
    Fixture f;
    f.write_file("{not json");
    // The unreadable file is not merged into the result; the patch alone replaces it.
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "dark"}}));
    EXPECT_EQ(json::parse(f.file_text()), (json{{"theme", "dark"}}));
}

TEST(Settings, WrongTypedPatchIsRefusedAndTheFileStaysWhole) {
    Fixture f;
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "dark"}}));
    const std::string before = f.file_text();
    // Each patch has one member of the wrong type, including a non-string inside a string map or
    // list.
    for (const json& patch : {json{{"maxIterations", "many"}}, json{{"windowOpacity", true}},
                              json{{"apiKeys", "nope"}}, json{{"userFacts", {{"a", 1}}}},
                              json{{"providerEmbeddingModels", {{"openai", 3}}}}}) {
        auto saved = save_config(f.ctx, patch);
        ASSERT_FALSE(saved) << patch;
        EXPECT_NE(saved.error().find("invalid settings"), std::string::npos);
        EXPECT_EQ(f.file_text(), before);
    }
    // maxIterations must fit in 32 bits: 4294967296 = 2^32 is refused, and 2^32 - 1 is accepted.
    EXPECT_EQ(merge_config(DeskConfig{}, json{{"maxIterations", 4294967296LL}}).ok(), false);
    EXPECT_EQ(merge_config(DeskConfig{}, json{{"maxIterations", 4294967295LL}})->maxIterations,
              4294967295u);
}

TEST(Settings, NonObjectPatchWritesCurrentValueBack) {
    Fixture f;
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "dark"}}));
    // An array patch sets no member, so the file is rewritten with its current contents.
    ASSERT_TRUE(save_config(f.ctx, json::array({1, 2})));
    EXPECT_EQ(json::parse(f.file_text()), (json{{"theme", "dark"}}));
}

TEST(Settings, FailedWriteLeavesThePreviousFileIntact) {
    Fixture f;
    ASSERT_TRUE(save_config(f.ctx, json{{"theme", "dark"}, {"userFacts", {"one"}}}));
    const std::string before = f.file_text();
    // Injects a failure into the atomic writer with a count of 5. It is reset to -1 right after
    // the call, before any assertion can return early and leave it set.
    set_atomic_write_failure_after_for_tests(5);
    auto saved = save_config(f.ctx, json{{"theme", "light"}});
    set_atomic_write_failure_after_for_tests(-1);
    ASSERT_FALSE(saved);
    EXPECT_EQ(f.file_text(), before);
    // No temporary file is left behind.
    size_t entries = 0;
    // The comma operator counts each entry. Only the config file itself may remain.
    for (auto& e : std::filesystem::directory_iterator(config_dir(f.ctx))) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Settings, WriterKilledMidWriteNeverLeavesAPartialFile) {
    Fixture f;
    // The two payloads differ in size and letter, so a torn write would show as a mix or a cut-off
    // file.
    std::string big_a(200000, 'a'), big_b(300000, 'b');
    ASSERT_TRUE(save_config(f.ctx, json{{"userFacts", {big_a}}}));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child saves the payloads alternately without end and writes to the pipe after its fourth
    // save (i == 3). The kill therefore lands while saves are still running.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        for (int i = 0;; ++i) {
            (void)save_config(f.ctx, json{{"userFacts", {i % 2 ? big_a : big_b}}});
            if (i == 3) (void)!write(ready[1], "x", 1);
        }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // the child is writing in a loop now
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    // Whichever save finished last, the file must parse and hold one whole payload.
    json parsed = json::parse(f.file_text());
    const std::string fact = parsed["userFacts"][0];
    EXPECT_TRUE(fact == big_a || fact == big_b);
}

TEST(Settings, ConcurrentFactWritersLoseNothing) {
    Fixture f;
    // All four threads share one SettingsStore. 4 × 10 = 40 facts must reach both the file and the
    // in-memory snapshot.
    SettingsStore state(f.ctx, load_config(f.ctx));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(remember_user_fact(state, std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(load_config(f.ctx).userFacts.size(), 40u);
    EXPECT_EQ(state.snapshot().userFacts.size(), 40u);
    // An empty fact is stored as it is.
    ASSERT_TRUE(remember_user_fact(state, ""));
    EXPECT_EQ(state.snapshot().userFacts.back(), "");
}

// Temporary files of writers that died mid-write are removed at the next start; those of a
// writer that still runs are left alone, and so is everything else in the folder.
TEST(Settings, StaleTemporariesAreRemoved) {
    Fixture f;
    std::filesystem::create_directories(config_dir(f.ctx));
    // The child exits at once and is reaped, which gives a process id that is no longer running.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const auto dir = config_dir(f.ctx);
    // Names read .desk-config.json.tmp-<pid>-... Only the dead pid's file counts as stale and the
    // current process's does not. A name without a numeric pid, and any other file, are left
    // alone.
    const std::string stale = ".desk-config.json.tmp-" + std::to_string(dead) + "-0-abc";
    const std::string live = ".desk-config.json.tmp-" + std::to_string(getpid()) + "-0-abc";
    for (const std::string& name : {stale, live, std::string(".desk-config.json.tmp-x-1"), std::string("other.txt")})
        std::ofstream(dir / name) << "partial";
    // Exactly one file is removed.
    EXPECT_EQ(remove_stale_temporaries(config_file(f.ctx)), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / stale));
    for (const std::string& name : {live, std::string(".desk-config.json.tmp-x-1"), std::string("other.txt")})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}
