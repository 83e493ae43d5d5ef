// Workflows through the real binary: the commands, runs in the background with their
// workflow:update events, the scheduler at start-up, and the file under kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/atomic_file.h"
#include "common/clock.h"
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

struct WorkflowFixture {
    TempDir home;
    FakeServer provider;
    std::unique_ptr<DeskProcess> desk;
    std::unique_ptr<EventReader> events;

    std::filesystem::path file() const { return home.path() / ".zarn" / "desk-workflows.json"; }

    // Workflows run with the settings' default provider: the scripted Anthropic stand-in.
    explicit WorkflowFixture(const std::string& workflows_file = "") {
        std::filesystem::create_directories(home.path() / ".zarn");
        std::ofstream(home.path() / ".zarn" / "desk-config.json") << R"({"defaultProvider": "anthropic"})";
        if (!workflows_file.empty()) std::ofstream(file()) << workflows_file;
        start();
    }

    void start() {
        events.reset();
        desk = std::make_unique<DeskProcess>(headless_desk_env(home.path(), provider.url()));
        events = std::make_unique<EventReader>(desk->port(), desk->token());
    }

    json ok(const std::string& command, const json& args) {
        auto r = desk->invoke(command, args);
        EXPECT_EQ(r.body["ok"], true) << command << " " << r.body;
        return r.body["result"];
    }

    // Waits for a workflow:update in which workflow `id` has `status`; answers that workflow.
    json wait_status(const std::string& id, const std::string& status, std::chrono::milliseconds deadline = 30s) {
        json found;
        auto event = events->wait_for(
            [&](const std::string& name, const json& list) {
                if (name != "workflow:update") return false;
                for (const auto& w : list)
                    if (w["id"] == id && w["lastStatus"] == status) return found = w, true;
                return false;
            },
            deadline);
        return event ? found : json();
    }

    size_t updates() const {
        size_t n = 0;
        for (const auto& [name, payload] : events->events()) n += name == "workflow:update";
        return n;
    }
};

// The file is one JSON array of complete records, whatever happened to the process.
void expect_valid_file(const std::filesystem::path& file) {
    auto text = read_text_file(file);
    if (!text) return;  // never written yet
    json list = json::parse(*text, nullptr, false);
    ASSERT_TRUE(list.is_array()) << *text;
    for (const auto& w : list)
        for (const char* key : {"id", "name", "prompt", "schedule", "enabled", "createdAt", "lastRun",
                                "nextRun", "lastStatus", "lastOutput"})
            EXPECT_TRUE(w.contains(key)) << key << " missing in " << w;
}

}  // namespace

TEST(WorkflowEndToEnd, RunNowAnswersAtOnceAndReportsRunningThenSuccess) {
    WorkflowFixture f;
    auto answer = sse_answer(SseFormat::Anthropic, {"  \n The weather ", "is fine.\n  "});
    answer.stall = Stall::BeforeHead;
    f.provider.script(kMessages, answer);
    json created = f.ok("workflow_create", {{"name", "Weather"}, {"prompt", "How is the weather?"}});
    const std::string id = created["id"];
    EXPECT_EQ(created["lastStatus"], "idle");
    EXPECT_EQ(created["nextRun"], nullptr);

    // The provider holds its answer back, so this answer can only have come before the run ended.
    EXPECT_EQ(f.ok("workflow_run", {{"id", id}}), (json{{"success", true}}));
    json running = f.wait_status(id, "running");
    ASSERT_FALSE(running.is_null());
    EXPECT_TRUE(running["lastRun"].is_number_integer());
    ASSERT_TRUE(f.provider.wait_for_stalls(1, 30s));
    f.provider.release_stalls();

    json done = f.wait_status(id, "success");
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["lastOutput"], "The weather is fine.");
    EXPECT_EQ(done["lastRun"], running["lastRun"]);
    EXPECT_EQ(done["nextRun"], nullptr);

    // The run went to the default provider in the "desk" mode, and nothing reached the
    // conversation.
    const json body = f.provider.requests(kMessages).at(0).json_body();
    EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", "How is the weather?"}}}));
    EXPECT_EQ(body["system"].get<std::string>().rfind("You are Zarn", 0), 0u);
    for (const auto& [name, payload] : f.events->events()) EXPECT_NE(name, "agent:event");
    // The outcome is in the file too.
    json saved = json::parse(*read_text_file(f.file()));
    EXPECT_EQ(saved[0]["lastStatus"], "success");
    EXPECT_EQ(saved[0]["lastOutput"], "The weather is fine.");
}

TEST(WorkflowEndToEnd, AProviderErrorEndsAsErrorWithItsText) {
    WorkflowFixture f;
    f.provider.script(kMessages, json_response({{"type", "error"}, {"error", {{"message", "overloaded today"}}}}, 529));
    const std::string id = f.ok("workflow_create", {{"name", "n"}, {"prompt", "p"}})["id"];
    f.ok("workflow_run", {{"id", id}});
    json failed = f.wait_status(id, "error");
    ASSERT_FALSE(failed.is_null());
    EXPECT_NE(failed["lastOutput"].get<std::string>().find("overloaded today"), std::string::npos)
        << failed["lastOutput"];
    // An unknown id is answered the same way and changes nothing.
    EXPECT_EQ(f.ok("workflow_run", {{"id", "wf_nope"}}), (json{{"success", true}}));
}

// A run of a workflow deleted meanwhile records nothing but still tells the page; two runs of
// the same workflow at once leave a sound list.
TEST(WorkflowEndToEnd, DeletedWhileRunningAndTwoRunsAtOnce) {
    WorkflowFixture f;
    for (int i = 0; i < 3; ++i) {
        auto answer = sse_answer(SseFormat::Anthropic, {"answer " + std::to_string(i)});
        answer.stall = Stall::BeforeHead;
        f.provider.script(kMessages, answer);
    }
    const std::string doomed = f.ok("workflow_create", {{"name", "doomed"}, {"prompt", "p"}})["id"];
    const std::string twice = f.ok("workflow_create", {{"name", "twice"}, {"prompt", "q"}})["id"];
    f.ok("workflow_run", {{"id", doomed}});
    f.ok("workflow_run", {{"id", twice}});
    f.ok("workflow_run", {{"id", twice}});
    ASSERT_TRUE(f.provider.wait_for_stalls(3, 30s));
    EXPECT_EQ(f.ok("workflow_delete", {{"id", doomed}}), (json{{"success", true}}));
    const size_t before = f.updates();
    f.provider.release_stalls();

    // Three runs end: three more updates, none of which lists the deleted workflow.
    ASSERT_TRUE(f.events->wait_count([](const std::string& name, const json&) { return name == "workflow:update"; },
                                     before + 3));
    auto last = f.events->events().back();
    ASSERT_EQ(last.first, "workflow:update");
    ASSERT_EQ(last.second.size(), 1u);
    EXPECT_EQ(last.second[0]["id"], twice);
    EXPECT_EQ(last.second[0]["lastStatus"], "success");
    expect_valid_file(f.file());
    EXPECT_EQ(json::parse(*read_text_file(f.file())).size(), 1u);
}

// At start-up the scheduler waits 30 seconds, then runs what is due (enabled, not manual, its
// next run in the past) once, and schedules the next run from the end of that run.
TEST(WorkflowEndToEnd, ADueWorkflowRunsOnceAboutThirtySecondsAfterStartUp) {
    auto record = [](const std::string& id, bool enabled) {
        return json{{"id", id}, {"name", id}, {"prompt", "check " + id},
                    {"schedule", {{"type", "interval_15m"}, {"hour", nullptr}, {"minute", nullptr}, {"dayOfWeek", nullptr}}},
                    {"enabled", enabled}, {"createdAt", 1000}, {"lastRun", nullptr}, {"nextRun", 5000},
                    {"lastStatus", "idle"}, {"lastOutput", nullptr}};
    };
    const auto started = std::chrono::steady_clock::now();
    WorkflowFixture f(json::array({record("wf_on", true), record("wf_off", false)}).dump());
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"all clear"}));

    json ran = f.wait_status("wf_on", "success", 120s);
    ASSERT_FALSE(ran.is_null());
    const int64_t ended = unix_time_ms();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s) << "ran before the first check";
    EXPECT_EQ(ran["lastOutput"], "all clear");
    EXPECT_GE(ran["nextRun"].get<int64_t>(), ran["lastRun"].get<int64_t>() + 900000);
    EXPECT_LE(ran["nextRun"].get<int64_t>(), ended + 900000);
    EXPECT_EQ(f.provider.count(kMessages), 1u);
    json list = f.ok("workflow_list", nullptr);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["lastStatus"], "idle");
    EXPECT_EQ(list[1]["nextRun"], 5000);
}

// kill -9 at any moment while workflows are being created and toggled never leaves a broken
// file behind: the old list or the new one, complete.
TEST(WorkflowEndToEnd, KillNineWhileWritingNeverLeavesABrokenFile) {
    WorkflowFixture f;
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        std::atomic<bool> writing{true};
        DeskProcess* desk = f.desk.get();
        std::thread writer([&writing, desk] {
            for (int i = 0; writing && i < 400; ++i) {
                auto r = desk->invoke("workflow_create", {{"name", std::string(200, 'n')}, {"prompt", std::string(2000, 'p')},
                                                          {"schedule", {{"type", "daily"}, {"hour", 7}}}});
                if (r.status != 200) break;
                desk->invoke("workflow_toggle", {{"id", r.body["result"]["id"]}});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        kill(f.desk->pid(), SIGKILL);
        writing = false;
        writer.join();
        f.desk->wait_exit(30s);
        expect_valid_file(f.file());
        if (testing::Test::HasFailure()) return;
        f.start();
        // The restarted app reads the list back whole.
        auto list = f.desk->invoke("workflow_list").body["result"];
        ASSERT_TRUE(list.is_array());
        if (auto text = read_text_file(f.file())) EXPECT_EQ(list.size(), json::parse(*text).size());
    }
}

// An answer whose closing tag arrives in two deltas is stored whole, as if it came in one piece.
TEST(WorkflowEndToEnd, AClosingTagSplitAcrossDeltasKeepsTheAnswer) {
    WorkflowFixture f;
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"<thinking>plan</thin", "king>Visible answer"}));
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"Before <python>x</pyt", "hon> after"}));
    const std::string id = f.ok("workflow_create", {{"name", "split"}, {"prompt", "p"}})["id"];
    f.ok("workflow_run", {{"id", id}});
    json first = f.wait_status(id, "success");
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["lastOutput"], "Visible answer");
    const size_t before = f.updates();
    f.ok("workflow_run", {{"id", id}});
    ASSERT_TRUE(f.events->wait_count([](const std::string& name, const json&) { return name == "workflow:update"; },
                                     before + 2));
    json list = f.ok("workflow_list", nullptr);
    EXPECT_EQ(list[0]["lastOutput"], "Before  after");
}

// workflow_update changes only what a user may change, and says which field it refused.
TEST(WorkflowEndToEnd, UpdateRefusesFieldsItDoesNotOwnByName) {
    WorkflowFixture f;
    const std::string a = f.ok("workflow_create", {{"name", "a"}, {"prompt", "p"}})["id"];
    const std::string b = f.ok("workflow_create", {{"name", "b"}, {"prompt", "q"}})["id"];
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"id", b}}, "Field \"id\" cannot be changed"},
        {{{"createdAt", 1}}, "Field \"createdAt\" cannot be changed"},
        {{{"lastStatus", "success"}}, "Field \"lastStatus\" cannot be changed"},
        {{{"lastOutput", "forged"}}, "Field \"lastOutput\" cannot be changed"},
        {{{"name", 5}}, "Field \"name\" must be text"},
        {{{"enabled", "yes"}}, "Field \"enabled\" must be true or false"},
        {{{"schedule", {{"type", "bogus"}}}}, "Invalid schedule: unknown type \"bogus\""},
        {{{"schedule", {{"type", "daily"}, {"hour", "nine"}}}}, "Field \"schedule.hour\" must be a number"},
        {json::array(), "updates must be an object"},
    };
    for (const auto& [updates, error] : refused) {
        auto r = f.desk->invoke("workflow_update", {{"id", a}, {"updates", updates}});
        EXPECT_EQ(r.body, (json{{"ok", false}, {"error", error}})) << updates;
    }
    json list = f.ok("workflow_list", nullptr);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[0]["lastStatus"], "idle");
    // What a user may change still changes; an unknown id still answers null.
    EXPECT_EQ(f.ok("workflow_update", {{"id", a}, {"updates", {{"name", "renamed"}, {"schedule", {{"type", "daily"}, {"hour", 7}}}}}})["name"],
              "renamed");
    EXPECT_EQ(f.ok("workflow_update", {{"id", "wf_nope"}, {"updates", {{"name", "x"}}}}), nullptr);
    // Deleting one workflow leaves the other.
    f.ok("workflow_delete", {{"id", a}});
    EXPECT_EQ(f.ok("workflow_list", nullptr).size(), 1u);
}

// A change made by hand to the workflow file while the app runs is kept: the next change through
// the app lands on top of it.
TEST(WorkflowEndToEnd, HandEditsToTheFileAreNotOverwritten) {
    WorkflowFixture f;
    const std::string a = f.ok("workflow_create", {{"name", "a"}, {"prompt", "p"}})["id"];
    json file = json::parse(*read_text_file(f.file()));
    file[0]["prompt"] = "edited by hand";
    json added = file[0];
    added["id"] = "wf_by_hand";
    added["name"] = "added by hand";
    file.push_back(added);
    std::ofstream(f.file()) << file.dump(2);
    f.ok("workflow_create", {{"name", "c"}, {"prompt", "r"}});
    json saved = json::parse(*read_text_file(f.file()));
    ASSERT_EQ(saved.size(), 3u) << saved;
    EXPECT_EQ(saved[0]["prompt"], "edited by hand");
    EXPECT_EQ(saved[1]["id"], "wf_by_hand");
    EXPECT_EQ(saved[2]["name"], "c");
    // The run uses the prompt as edited.
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"ok"}));
    f.ok("workflow_run", {{"id", a}});
    ASSERT_FALSE(f.wait_status(a, "success").is_null());
    EXPECT_EQ(f.provider.requests(kMessages).at(0).json_body()["messages"][0]["content"], "edited by hand");
}

// Deleting or switching off a workflow stops its run, and the command the run started with it.
TEST(WorkflowEndToEnd, DeletingARunningWorkflowStopsItsRunAndCommand) {
    WorkflowFixture f;
    const std::filesystem::path started = f.home.path() / "started", after = f.home.path() / "after";
    // A duration no other process uses, so the command's sleep can be found by its command line.
    const std::string sleep = "sleep 600." + std::to_string(::getpid());
    for (const char* how : {"delete", "disable"}) {
        SCOPED_TRACE(how);
        const std::string command = "touch " + started.string() + "; " + sleep + "; touch " + after.string();
        f.provider.script(kMessages, sse_answer(SseFormat::Anthropic,
                                                {"<execute_command><command>" + command + "</command></execute_command>"}));
        const std::string id = f.ok("workflow_create", {{"name", how}, {"prompt", "p"}})["id"];
        f.ok("workflow_run", {{"id", id}});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
        if (std::string(how) == "delete") {
            f.ok("workflow_delete", {{"id", id}});
        } else {
            f.ok("workflow_toggle", {{"id", id}});  // created enabled: this switches it off
            ASSERT_FALSE(f.wait_status(id, "error").is_null());
        }
        // The command's shell and its sleep end; nothing after them runs.
        ASSERT_TRUE(eventually([&] { return processes_with(sleep).empty(); }));
        EXPECT_FALSE(std::filesystem::exists(after));
        std::filesystem::remove(started);
    }
    // The app still runs workflows afterwards.
    f.provider.reset();
    f.provider.script(kMessages, sse_answer(SseFormat::Anthropic, {"alive"}));
    const std::string id = f.ok("workflow_create", {{"name", "next"}, {"prompt", "p"}})["id"];
    f.ok("workflow_run", {{"id", id}});
    EXPECT_FALSE(f.wait_status(id, "success").is_null());
}
