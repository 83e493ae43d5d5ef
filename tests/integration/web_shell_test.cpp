// The loopback web shell, driven from outside as a browser or a script would drive it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/atomic_file.h"
#include "shell/web/web_shell.h"
#include "support/desk_process.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

std::filesystem::path settings_file(const TempDir& home) {
    return home.path() / ".zarn" / "desk-config.json";
}

// No credential store at all: a session bus address that leads nowhere.
std::map<std::string, std::optional<std::string>> no_keyring(const TempDir& home) {
    return {{"HOME", home.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
            {"ZARN_THEME", std::nullopt},
            {"ANTHROPIC_API_KEY", std::nullopt},
            {"OPENAI_API_KEY", std::nullopt},
            {"GEMINI_API_KEY", std::nullopt},
            {"ZARN_CORE_API_KEY", std::nullopt},
            {"DISPLAY", std::nullopt}};
}

// Sends `head` and then `body_start` over a fresh connection, without ever finishing the body,
// and answers the status of the response (0 when none comes within the deadline): a request
// refused from its head alone is answered without the server waiting for the rest.
int status_before_body(int port, const std::string& head, const std::string& body_start) {
    httplib::Client probe("127.0.0.1", port);  // only to make sure the port answers
    (void)probe;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close(fd), 0;
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string out = head + body_start;
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return close(fd), 0;
    char buf[64] = {};
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (n < 12 || std::string(buf, 9) != "HTTP/1.1 ") return 0;
    return std::atoi(buf + 9);
}

}  // namespace

// Bodies are judged by their head: without the token, without a length, or longer than any
// command takes, they are refused before a byte of them is read.
TEST(WebShell, BodiesAreRefusedBeforeTheyAreRead) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(desk.port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + desk.token() + "\r\n";
    const std::string chunk = "100000\r\n" + std::string(4096, 'x');
    struct Case {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"chunked, no token", "POST /api/invoke/settings_save HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 401},
        {"chunked, with token", "POST /api/invoke/settings_save HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"300 MB declared, no token", "POST /api/invoke/settings_save HTTP/1.1\r\n" + host + "Content-Length: 314572800\r\n\r\n", 401},
        {"300 MB declared, with token", "POST /api/invoke/settings_save HTTP/1.1\r\n" + host + auth + "Content-Length: 314572800\r\n\r\n", 413},
        {"a body on GET", "GET /api/events?token=" + desk.token() + " HTTP/1.1\r\n" + host + "Content-Length: 314572800\r\n\r\n", 400},
        {"chunked GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(status_before_body(desk.port(), c.head, chunk), c.status) << c.what;

    // A body nested a million levels deep is a clear error, not a crash.
    const std::string nested = "{\"args\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    auto deep = desk.post_raw("/api/invoke/settings_save", nested, {{"Authorization", "Bearer " + desk.token()}});
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body["error"], "invalid JSON body: JSON nested deeper than 256 levels");
    EXPECT_EQ(desk.invoke("settings_load").status, 200);
}

TEST(WebShell, SettingsFlowOverTheProtocol) {
    TempDir home;
    auto env = no_keyring(home);
    env["ZARN_THEME"] = "Dark";  // not exactly "dark": ignored
    DeskProcess desk(env);

    auto loaded = desk.invoke("settings_load");
    ASSERT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body["ok"], true);
    EXPECT_EQ(loaded.body["result"]["apiKeysConfigured"], json::object());
    EXPECT_EQ(loaded.body["result"]["elevenlabsConfigured"], false);
    EXPECT_EQ(loaded.body["result"]["zarnCoreApiKeyConfigured"], false);
    EXPECT_EQ(loaded.body["result"]["theme"], "light");

    // Keys in a save are dropped; only the theme changes.
    auto saved = desk.invoke("settings_save", {{"theme", "dark"}, {"apiKeys", {{"openai", "sk-x"}}}});
    EXPECT_EQ(saved.body, (json{{"ok", true}, {"result", nullptr}}));
    auto text = read_text_file(settings_file(home));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"theme\": \"dark\"\n}");
    struct stat st{};
    ASSERT_EQ(stat(settings_file(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["apiKeysConfigured"], json::object());

    // Facts round-trip, an empty one included.
    EXPECT_EQ(desk.invoke("memory_append_fact", {{"fact", "likes tea"}}).body["result"],
              (json{{"success", true}}));
    EXPECT_EQ(desk.invoke("memory_append_fact", {{"fact", ""}}).body["result"]["success"], true);
    EXPECT_EQ(desk.invoke("memory_get_facts").body["result"],
              (json{{"facts", {"likes tea", ""}}}));

    // Without a credential store a key cannot be saved, and the error says why.
    auto key = desk.invoke("settings_set_api_key", {{"provider", "openai"}, {"key", "sk-1"}});
    EXPECT_EQ(key.body["ok"], false);
    EXPECT_NE(key.body["error"].get<std::string>().find("Credential store"), std::string::npos);
    EXPECT_EQ(read_text_file(settings_file(home))->find("sk-1"), std::string::npos);
}

TEST(WebShell, CorruptSettingsLoadAsDefaultsAndTheNextPatchReplacesThem) {
    TempDir home;
    std::filesystem::create_directories(settings_file(home).parent_path());
    ASSERT_TRUE(write_file_atomically(settings_file(home), "{\"theme\": \"dark\", oops"));
    DeskProcess desk(no_keyring(home));
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["theme"], "light");
    EXPECT_EQ(desk.invoke("settings_save", {{"alwaysOnTop", true}}).body["ok"], true);
    EXPECT_EQ(json::parse(*read_text_file(settings_file(home))), (json{{"alwaysOnTop", true}}));
}

TEST(WebShell, BadRequestsGetClearAnswersAndDamageNothing) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    ASSERT_EQ(desk.invoke("settings_save", {{"theme", "dark"}}).body["ok"], true);
    const std::string before = *read_text_file(settings_file(home));
    const std::string auth = "Bearer " + desk.token();
    struct Case {
        const char* what;
        std::string path, body;
        std::map<std::string, std::string> headers;
        int status;
    } cases[] = {
        {"no token", "/api/invoke/settings_load", R"({"args":null})", {}, 401},
        {"wrong token", "/api/invoke/settings_load", R"({"args":null})",
         {{"Authorization", "Bearer nope"}}, 401},
        {"foreign origin", "/api/invoke/settings_load", R"({"args":null})",
         {{"Authorization", auth}, {"Origin", "http://evil.example"}}, 403},
        {"rebound host", "/api/invoke/settings_load", R"({"args":null})",
         {{"Authorization", auth}, {"Host", "evil.example:80"}}, 403},
        {"unknown command", "/api/invoke/rm_rf", R"({"args":null})", {{"Authorization", auth}}, 404},
        {"not JSON", "/api/invoke/settings_save", "{theme", {{"Authorization", auth}}, 400},
        {"no args member", "/api/invoke/settings_save", R"({"x":1})", {{"Authorization", auth}}, 400},
        {"wrong-typed member", "/api/invoke/settings_save", R"({"args":{"maxIterations":"x"}})",
         {{"Authorization", auth}}, 200},
        {"10 MB body", "/api/invoke/settings_save", std::string(10 << 20, '['),
         {{"Authorization", auth}}, 400},
    };
    for (const auto& c : cases) {
        auto r = desk.post_raw(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body["ok"], false) << c.what;
        EXPECT_TRUE(r.body["error"].is_string()) << c.what;
    }
    // None of them touched the settings file.
    EXPECT_EQ(*read_text_file(settings_file(home)), before);
    // Non-object arguments are read as "no members".
    EXPECT_EQ(desk.invoke("memory_append_fact", json::array({1, 2})).body["ok"], true);
    EXPECT_EQ(desk.invoke("settings_set_api_key", "openai").body["ok"], true);
    EXPECT_EQ(json::parse(*read_text_file(settings_file(home)))["theme"], "dark");
    // The process is still serving.
    EXPECT_EQ(desk.invoke("settings_load").status, 200);
}

TEST(WebShell, ServesThePageAndStreamsEvents) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    httplib::Client client("127.0.0.1", desk.port());
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_EQ(client.Get("/no/such/file.js")->status, 404);
    EXPECT_EQ(client.Get("/api/events?token=wrong")->status, 401);

    // A command that changes the workflow list reaches an open event stream as an event.
    EventReader events(desk.port(), desk.token());
    auto created = desk.invoke("workflow_create", {{"name", "n"}, {"prompt", "p"}});
    ASSERT_EQ(created.body["ok"], true) << created.body;
    ASSERT_EQ(desk.invoke("workflow_run", {{"id", created.body["result"]["id"]}}).body["result"],
              (json{{"success", true}}));
    auto update = events.wait_for([](const std::string& name, const json&) { return name == "workflow:update"; });
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->second.is_array());
    EXPECT_EQ(update->second[0]["lastStatus"], "running");
}

// Open pages keep their event streams open for as long as they live; however many there are,
// commands are still answered.
TEST(WebShell, ManyIdleEventStreamsDoNotStarveCommands) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    std::vector<std::unique_ptr<httplib::Client>> clients;
    std::vector<std::thread> readers;
    std::atomic<int> connected{0};
    std::atomic<bool> done{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < 100; ++i) {
        // One page after another, as tabs open: a burst of a hundred connections at once would
        // only measure the kernel's listen backlog.
        while (connected < i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto client = std::make_unique<httplib::Client>("127.0.0.1", desk.port());
        client->set_read_timeout(120, 0);
        httplib::Client* raw = client.get();
        clients.push_back(std::move(client));
        readers.emplace_back([&, raw] {
            raw->Get(("/api/events?token=" + desk.token()).c_str(),
                     [&](const httplib::Response&) {
                         ++connected;
                         return true;
                     },
                     [&](const char*, size_t) { return !done.load(); });
        });
    }
    while (connected < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(connected.load(), 100);

    httplib::Client caller("127.0.0.1", desk.port());
    caller.set_read_timeout(30, 0);
    auto answer = caller.Post("/api/invoke/memory_get_facts", {{"Authorization", "Bearer " + desk.token()}},
                              R"({"args":null})", "application/json");
    ASSERT_TRUE(answer) << "no answer while 100 event streams were open";
    EXPECT_EQ(json::parse(answer->body), (json{{"ok", true}, {"result", {{"facts", json::array()}}}}));

    done = true;
    for (auto& c : clients) c->stop();
    EXPECT_EQ(desk.stop(), 0);
    for (auto& t : readers) t.join();
}

TEST(WebShell, LoopbackHostTable) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"127.1.2.3:1", true},
        {"localhost", true},
        {"LOCALHOST:3000", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"http://127.0.0.1:5173", true},
        {"https://localhost", true},
        {"http://[::1]:80/", true},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"evil.example", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80x", false},
        {"127.0.0.256", false},
        {"127.0.0", false},
        {"127.0.0.1.", false},
        {"0x7f.0.0.1", false},
        {"[::2]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"ftp://127.0.0.1", false},
        {"null", false},
        {"", false},
        {"10.0.0.1", false},
        {"::1", false},
    };
    for (auto [value, loopback] : cases) EXPECT_EQ(is_loopback_host(value), loopback) << value;
}

TEST(WebShell, KeysGoToTheRealKeyringAndNeverToTheFile) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir home;
    DeskProcess desk({{"HOME", home.path().string()},
                      {"ANTHROPIC_API_KEY", "sk-ant-env"},
                      {"OPENAI_API_KEY", std::nullopt},
                      {"GEMINI_API_KEY", std::nullopt},
                      {"DISPLAY", std::nullopt}});
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["apiKeysConfigured"],
              (json{{"anthropic", true}}));
    auto set = desk.invoke("settings_set_api_key", {{"provider", "openai"}, {"key", "sk-open-1"}});
    ASSERT_EQ(set.body["ok"], true) << set.body;
    EXPECT_EQ(desk.invoke("settings_set_zarn_core_key", {{"key", "core-key"}}).body["ok"], true);
    EXPECT_EQ(desk.invoke("settings_load").body["result"]["apiKeysConfigured"],
              (json{{"anthropic", true}, {"openai", true}}));
    auto text = read_text_file(settings_file(home));
    ASSERT_TRUE(text);
    for (const char* secret : {"sk-open-1", "sk-ant-env", "core-key"})
        EXPECT_EQ(text->find(secret), std::string::npos) << secret;
    // A fresh process without the environment key finds both keys in the keyring.
    desk.stop();
    DeskProcess again({{"HOME", home.path().string()},
                       {"ANTHROPIC_API_KEY", std::nullopt},
                       {"DISPLAY", std::nullopt}});
    auto view = again.invoke("settings_load").body["result"];
    EXPECT_EQ(view["apiKeysConfigured"], (json{{"anthropic", true}, {"openai", true}}));
    EXPECT_EQ(view["zarnCoreApiKeyConfigured"], true);
    EXPECT_EQ(view.dump().find("sk-"), std::string::npos);
}
