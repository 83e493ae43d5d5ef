#include <gtest/gtest.h>

#include <future>

#include "app/app_state.h"
#include "bus/command_table.h"
#include "bus/event_hub.h"
#include "support/test_app.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;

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
    const json args = {{"s", "text"}, {"n", 2.5}, {"i", 3}, {"b", true}, {"nul", nullptr}};
    EXPECT_EQ(arg_text(args, "s"), "text");
    for (const char* key : {"n", "b", "nul", "missing"}) {
        EXPECT_EQ(arg_text(args, key), "") << key;
        EXPECT_FALSE(arg_optional_text(args, key)) << key;
    }
    EXPECT_EQ(*arg_optional_number(args, "n"), 2.5);
    EXPECT_EQ(*arg_optional_number(args, "i"), 3.0);
    EXPECT_FALSE(arg_optional_number(args, "s"));
    EXPECT_FALSE(arg_optional_number(args, "b"));
    for (const json& not_object : {json(nullptr), json("s"), json::array({"s"})}) {
        EXPECT_EQ(arg_text(not_object, "s"), "");
        EXPECT_FALSE(arg_optional_number(not_object, "n"));
    }
}

namespace {

struct BusFixture {
    test::TempDir home;
    App app = *test::make_test_app(home.path());
    CommandTable table;
    BusFixture() {
        table.add("boom", CommandKind::Sync, [](App&, const json&) -> Result<json> {
            throw std::runtime_error("kaput");
        });
        table.add("echo", CommandKind::Async,
                  [](App&, const json& args) -> Result<json> { return args; });
        table.add("fail", CommandKind::Sync,
                  [](App&, const json&) -> Result<json> { return make_error("no luck"); });
        table.add("noargs", CommandKind::Sync, [](App&, const json&) -> Result<json> { return json(1); },
                  ReadsArgs::No);
    }
    CommandAnswer call(const std::string& name, const json& payload) {
        std::promise<CommandAnswer> promise;
        int replies = 0;
        dispatch(table, app, name, payload, [&](CommandAnswer a) {
            ++replies;
            promise.set_value(std::move(a));
        });
        auto answer = promise.get_future().get();
        EXPECT_EQ(replies, 1);
        return answer;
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
        if (!c.value.is_null()) EXPECT_EQ(answer.value, c.value) << c.name;
    }
}

TEST(Bus, SettingsCommandsAreRegistered) {
    BusFixture f;
    register_all_commands(f.table);
    for (const char* name : {"settings_load", "settings_save", "settings_set_api_key",
                             "settings_set_zarn_core_key", "memory_get_facts",
                             "memory_append_fact"})
        EXPECT_NE(f.table.find(name), nullptr) << name;
    auto answer = f.call("settings_set_api_key", {{"args", {{"provider", ""}, {"key", "k"}}}});
    EXPECT_EQ(answer.status, CommandAnswer::Status::Result);
    EXPECT_FALSE(std::filesystem::exists(config_file(f.app.state->config_ctx)));
    answer = f.call("settings_set_api_key", {{"args", {{"provider", "openai"}, {"key", 5}}}});
    EXPECT_FALSE(std::filesystem::exists(config_file(f.app.state->config_ctx)));
}

TEST(Bus, EventHubKeepsOrderPerListenerAndDropsClosedOnes) {
    EventHub hub;
    auto a = hub.subscribe();
    auto b = hub.subscribe();
    for (int i = 0; i < 5; ++i) hub.emit("e", i);
    b->close();
    hub.emit("e", 5);
    for (int i = 0; i < 6; ++i) {
        auto m = a->next(1000);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, std::to_string(i));
    }
    EXPECT_FALSE(a->next(0));
}
