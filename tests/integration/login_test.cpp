// Account login: the sign-in URL, the callback parser, the state check, and a callback that
// arrives the way the desktop delivers it, by launching the program a second time.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "context/app.h"
#include "auth/login.h"
#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "config/settings_store.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

// The process's own environment, copied into the second launch so that it inherits the keyring
// session and the rest of the test's surroundings before the test's own overrides are appended.
extern char** environ;

TEST(Login, SignInUrlAndState) {
    EXPECT_EQ(sign_in_url("http://localhost:5173", "S"),
              "http://localhost:5173/authorize?client=desk&redirect_uri=zarn-desk%3A%2F%2Fauth-callback&state=S");
    EXPECT_EQ(sign_in_url("http://h/", "S").substr(0, 19), "http://h//authorize");
    // Two fresh states must differ, and each must be exactly 48 lowercase hex digits.
    std::string a = new_login_state(), b = new_login_state();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}")));
}

TEST(Login, CallbackParameters) {
    using M = std::map<std::string, std::string>;
    // Traced cases: %3D decodes to "="; a value keeps every "=" after the first one; a repeated
    // key keeps its last value; "+" stays literal in a key; a key with no "=" maps to ""; the pair
    // whose value decodes to the byte FF is left out; a second "?" ends the value, so
    // "t?state=ignored" yields only token "t"; no query gives an empty map; a cut-off escape like
    // "%2" stays as literal text.
    const std::pair<std::string, M> cases[] = {
        {"zarn-desk://auth-callback?token=abc%3D%3D&state=s1", M{{"token", "abc=="}, {"state", "s1"}}},
        {"zarn-desk://auth-callback?token=a=b=&state=x&state=y", M{{"token", "a=b="}, {"state", "y"}}},
        {"zarn-desk://auth-callback?a+b=%E2%9C%93&flag&bad=%FF", M{{"a+b", "\xE2\x9C\x93"}, {"flag", ""}}},
        {"zarn-desk://auth-callback?token=t?state=ignored", M{{"token", "t"}}},
        {"zarn-desk://auth-callback", M{}},
        {"zarn-desk://auth-callback?x=%2", M{{"x", "%2"}}},
    };
    // Streaming the URL into the failure message shows which case failed.
    for (const auto& [url, expected] : cases) EXPECT_EQ(callback_parameters(url), expected) << url;
}

namespace {

// The temporary home is declared before the app, so it exists when make_test_app reads its path
// and is removed only after the app is destroyed. The shell's emit hook records only the names of
// events.
struct LoginFixture {
    TempDir home;
    std::vector<std::string> events;
    std::shared_ptr<App> app = make_test_app(home.path());
    LoginFixture() {
        // The lambda captures this, so the fixture has to stay where it was built for as long as
        // the app can emit.
        app->shell.emit = [this](const std::string& name, const json&) { events.push_back(name); };
    }
    // Arms the pending login state that the next auth callback must match.
    void pend(const std::string& state) { app->login->pending.set(state); }
    std::string key() const { return app->settings->snapshot().zarnCoreApiKey; }
    // Captures everything written to stderr while one URL is handled and returns it, so an empty
    // string means nothing was logged.
    std::string deliver(const std::string& url) {
        testing::internal::CaptureStderr();
        handle_deep_links(*app, {url});
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST(Login, CallbackStateRules) {
    LoginFixture f;
    f.pend("good");
    // A matching state saves the decoded token, emits one connected event and clears the pending
    // state.
    EXPECT_EQ(f.deliver("zarn-desk://auth-callback?token=tok%3Den%3D&state=good"), "");
    EXPECT_EQ(f.key(), "tok=en=");
    EXPECT_EQ(f.events, std::vector<std::string>{"zarn-core:connected"});
    EXPECT_FALSE(f.app->login->pending.copy());

    // Replays, wrong states, missing tokens and callbacks nobody asked for change nothing.
    EXPECT_EQ(f.deliver("zarn-desk://auth-callback?token=other&state=good"), "");
    f.pend("newer");
    // A wrong state is the only case here that logs, and it also discards the pending state.
    EXPECT_EQ(f.deliver("zarn-desk://auth-callback?token=other&state=wrong"),
              "[zarn_desk] auth callback state mismatch - ignoring\n");
    EXPECT_FALSE(f.app->login->pending.copy());
    // Because the mismatch cleared "newer", its own correct callback is now ignored.
    EXPECT_EQ(f.deliver("zarn-desk://auth-callback?token=other&state=newer"), "");
    f.pend("third");
    // A callback without a token still uses up the pending state.
    EXPECT_EQ(f.deliver("zarn-desk://auth-callback?state=third"), "");
    EXPECT_FALSE(f.app->login->pending.copy());
    f.pend("fourth");
    // A link to any path other than auth-callback is not a login callback and leaves the pending
    // state alone.
    EXPECT_EQ(f.deliver("zarn-desk://elsewhere?token=x&state=fourth"), "");
    EXPECT_EQ(f.app->login->pending.copy(), std::optional<std::string>("fourth"));
    EXPECT_EQ(f.key(), "tok=en=");
    EXPECT_EQ(f.events.size(), 1u);
}

TEST(Login, FailedKeyWriteIsLoggedAndNothingIsEmitted) {
    LoginFixture f;
    // A regular file placed where the settings folder must go makes the token save fail.
    std::ofstream(f.home.path() / ".zarn") << "a file where the settings folder belongs";
    f.pend("s");
    std::string log = f.deliver("zarn-desk://auth-callback?token=t&state=s");
    // rfind at position 0 checks that the log starts with this prefix, whatever error text follows
    // it.
    EXPECT_EQ(log.rfind("[zarn_desk] failed to save token from SSO login: ", 0), 0u) << log;
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.key(), "");
}

TEST(Login, CallbackFromASecondLaunchReachesTheRunningInstance) {
    // This fails rather than skips without a session bus, because the key is stored through the
    // keyring.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir home, xdg_data, xdg_config;
    // A stand-in browser: the desktop's handler for http links writes the URL to a file.
    const auto opened = home.path() / "opened-url.txt";
    // A desktop entry registered as the http handler acts as the browser. It writes the URL to a
    // .tmp file and renames it, so the poll below never reads a half-written URL.
    std::filesystem::create_directories(xdg_data.path() / "applications");
    std::ofstream(xdg_data.path() / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nMimeType=x-scheme-handler/http;\n"
        << "Exec=/bin/sh -c 'printf %s \"$1\" > " << opened.string() << ".tmp && mv " << opened.string()
        << ".tmp " << opened.string() << "' sh %u\n";
    std::ofstream(xdg_config.path() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n";
    // The process id keeps the application id of each concurrent run of this test distinct.
    const std::string app_id = "dev.zarn.desk.logintest.p" + std::to_string(getpid());
    // Entries set to nullopt are not added to the second launch's environment.
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.path().string()},         {"XDG_DATA_HOME", xdg_data.path().string()},
        {"XDG_CONFIG_HOME", xdg_config.path().string()}, {"ZARN_APP_ID", app_id},
        {"ZARN_CORE_API_KEY", std::nullopt},    {"DISPLAY", std::nullopt}};
    DeskProcess desk(env);
    EventReader events(desk.port(), desk.token());

    auto started = desk.invoke("auth_login_start");
    ASSERT_EQ(started.body["ok"], true) << started.body;
    std::string url;
    // The handler runs asynchronously, so this polls up to 600 times at 50 ms, about 30 seconds.
    for (int i = 0; i < 600 && url.empty(); ++i) {  // the handler runs in its own process
        if (auto text = read_text_file(opened)) url = *text;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::smatch m;
    // The state has to be the URL's last parameter and 48 hex digits; the callback below echoes it
    // back.
    ASSERT_TRUE(std::regex_search(url, m, std::regex("&state=([0-9a-f]{48})$"))) << url;

    // The desktop opens the callback by starting the program again with the URL.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.push_back(*e);
    for (auto& [k, v] : env) if (v) env_strings.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string callback = "zarn-desk://auth-callback?token=key%3Dwith%3Dpadding%3D&state=" + m[1].str();
    std::string binary = ZARN_DESK_BINARY;
    char* argv[] = {binary.data(), callback.data(), nullptr};
    pid_t pid;
    // The second instance gets the callback URL as its only argument and must exit with 0 once it
    // has handed the URL over.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The running instance, not the short-lived launch, stores the key and emits the event.
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json&) { return name == "zarn-core:connected"; }));
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["zarnCoreApiKeyConfigured"], true);
    auto file = read_text_file(home.path() / ".zarn" / "desk-config.json");
    // The key text must not appear in the JSON config file, which may not exist at all.
    EXPECT_TRUE(!file || file->find("padding") == std::string::npos);
    // After logout no key is configured, and auth_get_me fails with "Not logged in".
    EXPECT_EQ(desk.invoke("auth_logout").body["ok"], true);
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["zarnCoreApiKeyConfigured"], false);
    EXPECT_EQ(desk.invoke("auth_get_me").body["error"], "Not logged in");
}
