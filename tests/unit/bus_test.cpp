/*
 * Checks the command bus from name mapping to dispatch. Channel names are turned into command
 * names, and argument readers pull typed values out of a JSON args object. Commands registered in
 * a CommandTable are invoked through test::inline_bus, and each call yields a single CommandAnswer
 * with a status and a value. BusFixture gives each test its own temporary home, app and table,
 * holding four commands that throw, echo, fail or ignore their arguments. Other tests cover the
 * full registered catalogue, duplicate registration, the main-thread hand-off of synchronous
 * commands, and the EventHub's per-listener ordering and size cap.
 */
#include <gtest/gtest.h>

#include <future>

#include "context/app.h"
#include "bus/command_table.h"
#include "bus/event_hub.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "config/settings_store.h"
#include "app/command_areas.h"
#include "common/task_runner.h"
#include "platform/main_loop.h"
#include <thread>

using nlohmann::json;
using namespace zarn;

// Colons become underscores and a capital becomes an underscore plus its lower-case letter. In
// "a1B:XY" → "a1_b_xy", B after a digit gets an underscore, but X right after the colon and Y
// right after another capital add none.
TEST(Bus, ChannelNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"settings:setApiKey", "settings_set_api_key"},
        {"auth:login:start", "auth_login_start"},
        {"voice:tts:elevenlabs", "voice_tts_elevenlabs"},
        {"settings:setZarnCoreKey", "settings_set_zarn_core_key"},
        {"window:toggleMaximize", "window_toggle_maximize"},
        {"agent:start", "agent_start"},
        {"auth:getMe", "auth_get_me"},
        {"a1B:XY", "a1_b_xy"},
    };
    for (auto [channel, command] : cases) EXPECT_EQ(channel_to_command(channel), command) << channel;
}

TEST(Bus, ArgumentReaders) {
    // The keys cover each JSON kind an argument can arrive as: string, float, integer, bool and
    // null, plus a missing key.
    const json args = {{"s", "text"}, {"n", 2.5}, {"i", 3}, {"b", true}, {"nul", nullptr}};
    EXPECT_EQ(arg_text(args, "s"), "text");
    // Only a string counts as text: numbers, bools, null and absent keys all read as "" or as an
    // empty optional.
    for (const char* key : {"n", "b", "nul", "missing"}) {
        EXPECT_EQ(arg_text(args, key), "") << key;
        EXPECT_FALSE(arg_optional_text(args, key)) << key;
    }
    EXPECT_EQ(*arg_optional_number(args, "n"), 2.5);
    // An integer is read as a number too, so 3 comes back as 3.0, while a string or bool is
    // refused.
    EXPECT_EQ(*arg_optional_number(args, "i"), 3.0);
    EXPECT_FALSE(arg_optional_number(args, "s"));
    EXPECT_FALSE(arg_optional_number(args, "b"));
    // Arguments that are not an object (null, a bare string, an array) give the empty results
    // instead of throwing.
    for (const json& not_object : {json(nullptr), json("s"), json::array({"s"})}) {
        EXPECT_EQ(arg_text(not_object, "s"), "");
        EXPECT_FALSE(arg_optional_number(not_object, "n"));
    }
}

namespace {

// Four commands, one per outcome the dispatcher must turn into an answer: a thrown exception, an
// async result, an error value and a command that needs no "args".
struct BusFixture {
    test::TempDir home;
    std::shared_ptr<App> app = test::make_test_app(home.path());
    CommandTable table;
    BusFixture() {
        table.add("boom", CommandKind::Sync, [](const App&, const json&) -> Result<json> {
            throw std::runtime_error("kaput");
        });
        table.add("echo", CommandKind::Async,
                  [](const App&, const json& args) -> Result<json> { return args; });
        table.add("fail", CommandKind::Sync,
                  [](const App&, const json&) -> Result<json> { return make_error("no luck"); });
        table.add("noargs", CommandKind::Sync, [](const App&, const json&) -> Result<json> { return json(1); },
                  ReadsArgs::No);
    }
    // Builds an inline bus over this table and app for each call and returns its single answer.
    CommandAnswer call(const std::string& name, const json& payload) {
        return test::invoke(test::inline_bus(table, app), name, payload);
    }
};

}  // namespace

TEST(Bus, EveryCallGetsExactlyOneAnswer) {
    BusFixture f;
    using S = CommandAnswer::Status;
    struct Case {
        std::string name;
        json payload;
        S status;
        json value;
    } cases[] = {
        {"missing", {{"args", nullptr}}, S::UnknownCommand, "unknown command: missing"},
        {"boom", {{"args", nullptr}}, S::Error, "internal error: kaput"},
        {"fail", {{"args", 1}}, S::Error, "no luck"},
        {"echo", {{"args", {{"a", 1}}}}, S::Result, {{"a", 1}}},
        {"echo", json::object(), S::BadPayload, nullptr},
        {"echo", json::array(), S::BadPayload, nullptr},
        {"noargs", json::object(), S::Result, 1},
    };
    for (const auto& c : cases) {
        auto answer = f.call(c.name, c.payload);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << c.payload;
        // A null expected value means only the status is checked, as for the BadPayload cases.
        if (!c.value.is_null()) EXPECT_EQ(answer.value, c.value) << c.name;
    }
}

TEST(Bus, SettingsCommandsAreRegistered) {
    BusFixture f;
    register_command_areas(f.table);
    for (const char* name : {"settings_load", "settings_save", "settings_set_api_key",
                             "settings_set_zarn_core_key", "memory_get_facts",
                             "memory_append_fact"})
        EXPECT_NE(f.table.find(name), nullptr) << name;
    // An empty provider name is answered Result yet writes no config file. A key sent as the
    // number 5 also leaves the file absent, though its status is not checked.
    auto answer = f.call("settings_set_api_key", {{"args", {{"provider", ""}, {"key", "k"}}}});
    EXPECT_EQ(answer.status, CommandAnswer::Status::Result);
    EXPECT_FALSE(std::filesystem::exists(config_file(f.app->settings->context())));
    answer = f.call("settings_set_api_key", {{"args", {{"provider", "openai"}, {"key", 5}}}});
    EXPECT_FALSE(std::filesystem::exists(config_file(f.app->settings->context())));
}

TEST(Bus, EventHubKeepsOrderPerListenerAndDropsClosedOnes) {
    EventHub hub;
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    // Payloads are serialized, so the integer i arrives as the text std::to_string(i).
    for (int i = 0; i < 5; ++i) hub.emit("e", i);
    // Closing b after five events must not hold up a; the sixth event still reaches a.
    b->close();
    hub.emit("e", 5);
    for (int i = 0; i < 6; ++i) {
        auto m = a->next(1000);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, std::to_string(i));
    }
    // With all six read, a zero timeout returns empty at once instead of waiting.
    EXPECT_FALSE(a->next(0));
}

TEST(Bus, ACommandNameRegisteredTwiceFailsLoudly) {
    CommandTable table;
    table.add("same", CommandKind::Sync, [](const App&, const json&) -> Result<json> { return json(1); });
    // The clash throws std::logic_error, and the first registration, a Sync command, stays in
    // place.
    EXPECT_THROW(table.add("same", CommandKind::Async,
                           [](const App&, const json&) -> Result<json> { return json(2); }),
                 std::logic_error);
    ASSERT_NE(table.find("same"), nullptr);
    EXPECT_EQ(table.find("same")->kind, CommandKind::Sync);
}

// Every command the page and the tools rely on, by name: a command lost in a refactoring, or
// one registered by accident, shows up here.
TEST(Bus, TheRegisteredCommandsAreTheCatalogue) {
    CommandTable table;
    register_command_areas(table);
    const std::vector<std::string> expected = {
        "agent_approve", "agent_get_modes", "agent_regenerate", "agent_start", "agent_stop", "attachment_add", "attachment_add_path",
        "attachment_choose", "attachment_get", "attachment_screen", "auth_get_me", "auth_login_start", "auth_logout",
        "automation_keyboard", "automation_launch", "automation_mouse_click", "automation_type",
        "desktop_capabilities", "health_ping", "history_clear", "history_delete", "history_edit_message", "history_export", "history_get",
        "history_list", "history_set_leaf", "history_status", "knowledge_add_folder", "knowledge_list", "knowledge_open", "knowledge_pause",
        "knowledge_remove_folder", "knowledge_resume", "knowledge_search",
        "mcp_answer", "mcp_attach_resource", "mcp_get_prompt", "mcp_list", "mcp_list_prompts", "mcp_list_resources",
        "mcp_read_resource", "mcp_reload", "mcp_set_sampling", "mcp_set_server_enabled", "mcp_set_tool_enabled", "mcp_sign_in",
        "mcp_sign_out",
        "memory_append_fact", "memory_get_facts", "models_detect_local", "models_list",
        "sandbox_status", "settings_load", "settings_save",
        "settings_set_api_key", "settings_set_zarn_core_key", "system_active_window",
        "system_clipboard_history", "system_clipboard_read", "system_clipboard_write", "system_processes",
        "system_stats", "vision_analyze", "vision_list_sources", "vision_screenshot", "voice_transcribe",
        "voice_tts_elevenlabs", "voice_wake_start", "voice_wake_status", "voice_wake_stop", "window_close", "window_hide",
        "window_minimize", "window_set_always_on_top", "window_set_opacity", "window_toggle_maximize",
        "window_toggle_mini", "workflow_create", "workflow_delete", "workflow_list", "workflow_run",
        "workflow_toggle", "workflow_update"};
    // The vectors are compared element by element, so order counts as well as membership; the
    // listing is alphabetical, and a new name goes in its sorted place.
    EXPECT_EQ(table.names(), expected);
}

// Synchronous commands run on the main loop's thread, also when the call arrives from another
// thread before the loop runs (a web request at start-up): the hand-off always queues.
TEST(Bus, SyncCommandsRunOnTheMainThreadWhateverThreadCalls) {
    test::TempDir home;
    std::shared_ptr<const App> app = test::make_test_app(home.path());
    CommandTable table;
    std::atomic<std::thread::id> ran_on{};
    table.add("where", CommandKind::Sync, [&](const App&, const json&) -> Result<json> {
        ran_on = std::this_thread::get_id();
        // Quitting from inside the command makes run_main_loop return 0 once the queued call has
        // run.
        quit_main_loop(0);
        return json(nullptr);
    }, ReadsArgs::No);
    // The Bus gets the table, the app, the app's task runner and a MainThread pair of functions
    // that post work to the main loop and report whether the caller is already on it.
    const Bus bus{&table, app, app->tasks.get(), MainThread{post_to_main, on_main_thread}};
    std::promise<CommandAnswer> answered;
    std::thread caller([&] {
        bus.dispatch("where", json::object(), [&](CommandAnswer a) { answered.set_value(std::move(a)); });
    });
    // Joining before the loop runs proves dispatch only queued the call, so the command cannot
    // have run on the caller thread.
    caller.join();
    EXPECT_EQ(ran_on.load(), std::thread::id{}) << "ran before the main loop was running";
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
    EXPECT_EQ(answered.get_future().get().status, CommandAnswer::Status::Result);
}

// A listener that stops reading is held to a bounded queue: past it, it is disconnected (and its
// page reconnects) instead of holding every event of the session in memory.
TEST(Bus, ASlowListenerIsDisconnectedAtItsCap) {
    EventHub hub;
    auto slow = hub.subscribe();
    auto reader = hub.subscribe();
    // Each event carries a string of 1 << 20 characters, about 1 MiB, so 40 of them go well past
    // the 16 MiB cap named in the log.
    const json big = std::string(1 << 20, 'x');
    // Stderr is captured so the disconnect notice can be checked below.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        hub.emit("big", big);
        ASSERT_TRUE(reader->next(1000)) << "a listener that reads keeps receiving";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(slow->closed());
    EXPECT_FALSE(reader->closed());
    EXPECT_FALSE(slow->next(0));
    EXPECT_NE(log.find("[zarn_desk] an event listener fell 16 MiB behind and was disconnected"), std::string::npos);
}
