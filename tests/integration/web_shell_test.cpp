// The loopback web shell, driven from outside as a browser or a script would drive it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/atomic_file.h"
#include "common/task_runner.h"
#include "context/app.h"
#include "shell/web/web_shell.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/test_app.h"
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

// One raw loopback connection, read with a generous deadline: what a browser or a script sends,
// byte for byte, and what comes back.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        timeval timeout{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send_text(const std::string& text) {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Reads until the end of a response head; answers its status (0 when none came).
    int read_head() {
        while (received_.find("\r\n\r\n") == std::string::npos) {
            if (!receive()) return 0;
        }
        head_ = received_.substr(0, received_.find("\r\n\r\n") + 4);
        if (head_.rfind("HTTP/1.1 ", 0) != 0) return 0;
        return std::atoi(head_.c_str() + 9);
    }
    // A header of the head read last, as "Name: value" appears in it (names compared exactly).
    bool head_has(const std::string& line) const { return head_.find("\r\n" + line + "\r\n") != std::string::npos; }

    // Reads until the server closes the connection; false when the deadline passed first.
    bool read_to_end() {
        while (true) {
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return false;
            received_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& received() const { return received_; }

private:
    bool receive() {
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        received_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string received_;
    std::string head_;
};

std::string get_request(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string command_request(int port, const std::string& token, const std::string& command) {
    const std::string body = R"({"args":null})";
    return "POST /api/invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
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

// A head that a proxy and this server could read two ways (which host, where the body ends) is
// refused before anything else is looked at.
TEST(WebShell, AmbiguousHeadsAreRefused) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(desk.port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + desk.token() + "\r\n";
    const std::string post = "POST /api/invoke/settings_load HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"one Host", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
        {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"two loopback Hosts that differ", "GET / HTTP/1.1\r\n" + host + "Host: localhost\r\n\r\n", 400},
        {"two equal Content-Lengths", post + host + auth + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", 400},
        {"two Content-Lengths", post + host + auth + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n", 400},
        {"a list of codings", post + host + auth + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"an unknown coding", post + host + auth + "Transfer-Encoding: xchunked\r\n\r\n", 400},
        {"two codings", post + host + auth + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"a coding and a length", post + host + auth + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 400},
        {"a coding on GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(status_before_body(desk.port(), c.head, "{}"), c.status) << c.what;
    EXPECT_EQ(desk.invoke("settings_load").status, 200);
}

// A client that sends its next request without waiting for the answer (pipelining) learns at
// once that the connection ends after the first answer, instead of the second request sitting
// unread until the idle timeout.
TEST(WebShell, PipelinedRequestsEndTheConnectionAfterTheFirstAnswer) {
    TempDir home;
    DeskProcess desk(no_keyring(home));
    RawConnection c(desk.port());
    ASSERT_TRUE(c.send_text(get_request(desk.port(), "/") + get_request(desk.port(), "/")));
    ASSERT_EQ(c.read_head(), 200);
    EXPECT_TRUE(c.head_has("Connection: close")) << c.received().substr(0, 400);
    ASSERT_TRUE(c.read_to_end()) << "the connection stayed open";
    // Whatever came after the first answer is a whole second answer or nothing.
    const std::string& all = c.received();
    const size_t second = all.find("HTTP/1.1 ", 1);
    if (second != std::string::npos) EXPECT_EQ(all.compare(second, 13, "HTTP/1.1 200 "), 0);
}

namespace {

// A web shell in this process with small limits, a quick command and one that holds its
// connection until released.
struct SmallShell {
    TempDir home;
    std::shared_ptr<App> app = make_test_app(home.path());
    CommandTable table;
    Bus bus;
    EventHub hub;
    std::atomic<int> holding{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool was_released = false;
    std::unique_ptr<WebShell> shell;
    int port = 0;

    SmallShell(size_t max_connections, size_t max_event_streams) {
        table.add("ping", CommandKind::Async, [](const App&, const json&) -> Result<json> { return json("pong"); });
        table.add("hold", CommandKind::Async, [this](const App&, const json&) -> Result<json> {
            ++holding;
            released.wait();
            return json("held");
        });
        bus = inline_bus(table, app);
        shell = std::make_unique<WebShell>(bus, hub, WebShellOptions{0, "tok", max_connections, max_event_streams});
        auto started = shell->start();
        EXPECT_TRUE(started.ok());
        port = started.ok() ? *started : 0;
    }
    ~SmallShell() {
        release_holds();
        shell->stop();
        app->tasks->stop();
    }
    void release_holds() {
        if (!was_released) release.set_value();
        was_released = true;
    }

    // Opens an event stream; answers the status and, for a refusal, whether it says why and
    // when to come back.
    std::pair<int, bool> open_stream(RawConnection& c, const std::string& why) {
        if (!c.send_text(get_request(port, "/api/events?token=tok"))) return {0, false};
        const int status = c.read_head();
        if (status != 503) return {status, false};
        c.read_to_end();
        return {status, c.head_has("Retry-After: 2") && c.received().find(why) != std::string::npos};
    }
};

}  // namespace

// Open pages cannot take every connection: past the connection limit a new connection is told
// 503 at once instead of waiting to be accepted, past the event-stream limit a new stream is
// told to come back later, and commands still get through.
TEST(WebShell, EventStreamsAndConnectionsAreCappedWithAnAnswer) {
    SmallShell s(4, 2);
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<RawConnection>(s.port));
        ASSERT_EQ(s.open_stream(*streams.back(), "").first, 200) << i;
    }
    // Two commands that hold on fill the other connections; the next connection is answered.
    std::vector<std::unique_ptr<RawConnection>> holds;
    for (int i = 0; i < 2; ++i) {
        holds.push_back(std::make_unique<RawConnection>(s.port));
        ASSERT_TRUE(holds.back()->send_text(command_request(s.port, "tok", "hold")));
    }
    ASSERT_TRUE(eventually([&] { return s.holding == 2; }));
    RawConnection busy(s.port);
    ASSERT_TRUE(busy.send_text(get_request(s.port, "/")));
    ASSERT_EQ(busy.read_head(), 503);
    EXPECT_TRUE(busy.head_has("Retry-After: 2"));
    EXPECT_TRUE(busy.read_to_end());
    EXPECT_NE(busy.received().find("too many connections"), std::string::npos);

    s.release_holds();
    for (auto& h : holds) EXPECT_EQ(h->read_head(), 200);
    holds.clear();

    // With connections free again, a third page's stream is refused, with a time to come back...
    // (a connection that just ended may still count for a moment, hence the retries).
    EXPECT_TRUE(eventually([&] {
        RawConnection third(s.port);
        return s.open_stream(third, "too many open event streams") == std::pair<int, bool>{503, true};
    }));
    // ...while the streams leave room for commands.
    EXPECT_TRUE(eventually([&] {
        RawConnection ping(s.port);
        return ping.send_text(command_request(s.port, "tok", "ping")) && ping.read_head() == 200 &&
               ping.read_to_end() && ping.received().find(R"({"ok":true,"result":"pong"})") != std::string::npos;
    }));
    // A closed page gives its stream back, once writing to it fails.
    streams.pop_back();
    EXPECT_TRUE(eventually([&] {
        s.hub.emit("tick", json::object());
        RawConnection again(s.port);
        return s.open_stream(again, "").first == 200;
    }));
}
