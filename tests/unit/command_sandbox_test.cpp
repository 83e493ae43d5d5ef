// Commands of the agent in the sandbox: the real dispatcher runs real commands confined by
// Landlock, as the settings say.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/atomic_file.h"
#include "config/settings_store.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_manager.h"
#include "platform/sandbox.h"
#include "support/eventually.h"
#include "support/mcp_agent_fixture.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "tools/dispatcher.h"
#include "tools/parser.h"

using namespace zarn;
using namespace zarn::test;

namespace {

struct SandboxFixture {
    TempDir home, work, elsewhere;
    std::shared_ptr<App> app = make_test_app(home.path());
    ToolResult run(const std::string& command, const std::string& level, bool network = true) const {
        DeskConfig settings;
        settings.commandSandbox = level;
        settings.sandboxNetwork = network;
        settings.sandboxWritableFolders = {work.path().string()};
        auto calls = parse_calls("<execute_command><command>" + command + "</command></execute_command>");
        EXPECT_EQ(calls.size(), 1u);
        return execute(ToolContext{settings, work.path().string(), app, {}}, calls[0]);
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A loopback listener on a port chosen by the system; its port.
int listen_loopback(int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(CommandSandbox, WorkspaceWritesOnlyBeneathItsFoldersAndSaysWhatBlockedTheRest) {
    if (landlock_abi() <= 0) GTEST_SKIP() << "this kernel offers no Landlock";
    SandboxFixture f;
    const auto inside = f.work.path() / "made.txt";
    const auto outside = f.elsewhere.path() / "escaped.txt";
    const ToolResult made = f.run("printf ok > made.txt && cat made.txt", "workspace");
    EXPECT_TRUE(made.success) << made.output;
    EXPECT_TRUE(std::filesystem::exists(inside));

    const ToolResult blocked = f.run("printf no > " + outside.string(), "workspace");
    EXPECT_FALSE(blocked.success);
    EXPECT_FALSE(std::filesystem::exists(outside));
    // The system's own error, then what the sandbox allows and which settings allow more.
    EXPECT_TRUE(has(blocked.output, "Permission denied")) << blocked.output;
    EXPECT_TRUE(has(blocked.output, "commandSandbox \"workspace\"")) << blocked.output;
    EXPECT_TRUE(has(blocked.output, f.work.path().string())) << blocked.output;
    // Reading is not confined in this mode.
    std::ofstream(f.elsewhere.path() / "r.txt") << "readable";
    EXPECT_TRUE(has(f.run("cat " + (f.elsewhere.path() / "r.txt").string(), "workspace").output, "readable"));
    // Off is today's behaviour.
    EXPECT_TRUE(f.run("printf yes > " + outside.string(), "off").success);
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(CommandSandbox, StrictReadsNoSecretsAndReachesNoServer) {
    if (landlock_abi() < 4) GTEST_SKIP() << "this kernel's Landlock cannot close the network";
    SandboxFixture f;
    std::filesystem::create_directories(f.home.path() / ".ssh");
    std::ofstream(f.home.path() / ".ssh" / "id_test") << "secret key";
    std::ofstream(f.home.path() / "notes.txt") << "plain notes";
    const std::string key = (f.home.path() / ".ssh" / "id_test").string();
    EXPECT_TRUE(has(f.run("cat " + key, "off").output, "secret key"));
    const ToolResult hidden = f.run("cat " + key, "strict");
    EXPECT_FALSE(hidden.success);
    EXPECT_FALSE(has(hidden.output, "secret key")) << hidden.output;
    EXPECT_TRUE(has(hidden.output, "Permission denied")) << hidden.output;
    // The rest of the home folder, and the system's programs, stay readable.
    EXPECT_TRUE(has(f.run("cat " + (f.home.path() / "notes.txt").string(), "strict").output, "plain notes"));
    // A file that appears later in a folder the rules were split in is readable as well (the
    // rule set is kept between commands only while nothing it was built from has changed), and
    // the secret stays closed after the change.
    std::ofstream(f.home.path() / "later.txt") << "later notes";
    EXPECT_TRUE(has(f.run("cat " + (f.home.path() / "later.txt").string(), "strict").output, "later notes"));
    EXPECT_FALSE(has(f.run("cat " + key, "strict").output, "secret key"));

    int listener = -1;
    const int port = listen_loopback(listener);
    ASSERT_GT(port, 0);
    const std::string connect = "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                std::to_string(port) + "), 5); print(\"connected\")'";
    EXPECT_TRUE(has(f.run(connect, "workspace").output, "connected"));
    const ToolResult offline = f.run(connect, "strict");
    EXPECT_FALSE(offline.success);
    EXPECT_FALSE(has(offline.output, "connected\n")) << offline.output;
    EXPECT_FALSE(f.run(connect, "workspace", /*network=*/false).success);
    close(listener);
}

TEST(CommandSandbox, WithoutLandlockASandboxedCommandIsRefusedNeverRunUnconfined) {
    SandboxFixture f;
    setenv("ZARN_LANDLOCK_ABI", "0", 1);
    const auto marker = f.work.path() / "ran.txt";
    const ToolResult refused = f.run("touch " + marker.string(), "workspace");
    unsetenv("ZARN_LANDLOCK_ABI");
    EXPECT_FALSE(refused.success);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(has(refused.output + refused.error.value_or(""), "no Landlock")) << refused.output;
    EXPECT_TRUE(has(refused.output + refused.error.value_or(""), "commandSandbox")) << refused.output;
}

// A level the program does not know confines the most (fail closed); the page cannot save one.
TEST(CommandSandbox, UnknownLevelsConfineTheMostAndCannotBeSaved) {
    for (const char* level : {"Workspace", "none", "", "strict "}) {
        SCOPED_TRACE(level);
        TempDir home;
        ConfigContext ctx;
        ctx.home = home.path();
        EXPECT_EQ(save_config(ctx, nlohmann::json{{"commandSandbox", level}}).error(),
                  "commandSandbox must be \"off\", \"workspace\" or \"strict\"");
        std::filesystem::create_directories(config_dir(ctx));
        std::ofstream(config_file(ctx)) << nlohmann::json{{"commandSandbox", level}}.dump();
        EXPECT_EQ(load_config(ctx).commandSandbox, "strict");
    }
}

namespace {

ToolResult call_tool(const SandboxFixture& f, const std::string& xml, const std::string& level,
                     std::vector<std::string> writable = {}) {
    DeskConfig settings;
    settings.commandSandbox = level;
    settings.sandboxWritableFolders = writable.empty() ? std::vector<std::string>{f.work.path().string()} : writable;
    auto calls = parse_calls(xml);
    EXPECT_EQ(calls.size(), 1u) << xml;
    return execute(ToolContext{settings, f.work.path().string(), f.app, {}}, calls.at(0));
}

std::string contents(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    return text ? *text : "(unreadable: " + text.error() + ")";
}

std::string write_call(const std::string& path) {
    return "<write_file><path>" + path + "</path><content>new text</content></write_file>";
}

}  // namespace

// The file tools write only where the sandbox lets commands write, wherever the path leads once
// "..", links and the home folder are resolved.
TEST(CommandSandbox, FileToolsWriteOnlyBeneathTheWritableFolders) {
    SandboxFixture f;
    namespace fs = std::filesystem;
    fs::create_directories(f.work.path() / "sub");
    fs::create_symlink(f.elsewhere.path(), f.work.path() / "out-link");
    fs::create_symlink(f.elsewhere.path() / "target.txt", f.work.path() / "file-link");
    fs::create_symlink("sub", f.work.path() / "in-link");
    std::ofstream(f.elsewhere.path() / "target.txt") << "untouched";

    const ToolResult inside = call_tool(f, write_call("deep/er/made.txt"), "workspace");
    EXPECT_TRUE(inside.success) << inside.error.value_or("");
    EXPECT_TRUE(fs::exists(f.work.path() / "deep/er/made.txt"));
    // A link that stays inside the folder is followed.
    EXPECT_TRUE(call_tool(f, write_call("in-link/through.txt"), "workspace").success);
    EXPECT_TRUE(fs::exists(f.work.path() / "sub/through.txt"));

    struct Escape {
        std::string path;
        fs::path must_not_exist;
    };
    const std::vector<Escape> escapes = {
        {(f.elsewhere.path() / "abs.txt").string(), f.elsewhere.path() / "abs.txt"},
        {"../" + f.elsewhere.path().filename().string() + "/dots.txt", f.elsewhere.path() / "dots.txt"},
        {"sub/../../" + f.elsewhere.path().filename().string() + "/dots2.txt", f.elsewhere.path() / "dots2.txt"},
        {"out-link/linked.txt", f.elsewhere.path() / "linked.txt"},
        {"out-link/new/folder.txt", f.elsewhere.path() / "new"},
        {"file-link", {}},
    };
    for (const auto& e : escapes) {
        SCOPED_TRACE(e.path);
        const ToolResult refused = call_tool(f, write_call(e.path), "workspace");
        EXPECT_FALSE(refused.success);
        EXPECT_TRUE(has(refused.error.value_or(""), "Blocked by the sandbox")) << refused.error.value_or("");
        EXPECT_TRUE(has(refused.error.value_or(""), "sandboxWritableFolders")) << refused.error.value_or("");
        if (!e.must_not_exist.empty()) EXPECT_FALSE(fs::exists(e.must_not_exist));
    }
    EXPECT_EQ(contents(f.elsewhere.path() / "target.txt"), "untouched");
    // patch_file goes the same way; off writes anywhere as before.
    const ToolResult patched = call_tool(
        f, "<patch_file><path>file-link</path><search>untouched</search><replace>changed</replace></patch_file>",
        "workspace");
    EXPECT_FALSE(patched.success);
    EXPECT_EQ(contents(f.elsewhere.path() / "target.txt"), "untouched");
    EXPECT_TRUE(call_tool(f, write_call((f.elsewhere.path() / "abs.txt").string()), "off").success);
}

// In strict mode a writable folder that holds a secret one (the home folder) keeps it closed to
// the file tools too, even through a link, and not even an empty file appears there.
TEST(CommandSandbox, StrictFileWritesStayOutOfSecretFolders) {
    SandboxFixture f;
    namespace fs = std::filesystem;
    const fs::path ssh = f.home.path() / ".ssh";
    fs::create_directories(ssh);
    fs::create_symlink(".ssh", f.home.path() / "keys");
    std::ofstream(ssh / "authorized_keys") << "mine";
    const std::vector<std::string> home_writable{f.home.path().string()};
    EXPECT_TRUE(call_tool(f, write_call((f.home.path() / "notes.txt").string()), "strict", home_writable).success);
    for (const std::string& path : {(ssh / "authorized_keys").string(), (ssh / "new_key").string(),
                                    (f.home.path() / "keys/new_key").string(), (ssh / "sub/deeper").string()}) {
        SCOPED_TRACE(path);
        const ToolResult refused = call_tool(f, write_call(path), "strict", home_writable);
        EXPECT_FALSE(refused.success);
        EXPECT_TRUE(has(refused.error.value_or(""), "keeps closed")) << refused.error.value_or("");
    }
    EXPECT_EQ(contents(ssh / "authorized_keys"), "mine");
    EXPECT_FALSE(fs::exists(ssh / "new_key"));
    EXPECT_FALSE(fs::exists(ssh / "sub"));
}

// The git tools run in the sandbox: a repository outside the writable folders cannot be
// committed to, and the reason says so.
TEST(CommandSandbox, GitToolsRunInTheSandbox) {
    if (landlock_abi() <= 0) GTEST_SKIP() << "this kernel offers no Landlock";
    SandboxFixture f;
    const std::string repo = f.work.path().string();
    const std::string setup = "git init -q && git config user.email t@example.com && git config user.name t && "
                              "printf one > a.txt";
    ASSERT_TRUE(f.run(setup, "off").success);
    const ToolResult inside = call_tool(f, "<git_commit><message>first</message></git_commit>", "workspace");
    EXPECT_TRUE(inside.success) << inside.error.value_or("");
    std::ofstream(f.work.path() / "a.txt") << "two";
    const ToolResult outside = call_tool(f, "<git_commit><message>second</message></git_commit>", "workspace",
                                         {f.elsewhere.path().string()});
    EXPECT_FALSE(outside.success);
    EXPECT_TRUE(has(outside.error.value_or(""), "commandSandbox \"workspace\"")) << outside.error.value_or("");
    EXPECT_TRUE(call_tool(f, "<git_status></git_status>", "strict").success);
}

// A tool server on stdio runs at the level its entry names; where no sandbox can be had, a server
// that asks for one does not start.
TEST(CommandSandbox, ToolServersRunAtTheLevelTheirEntryNames) {
    if (landlock_abi() <= 0) GTEST_SKIP() << "this kernel offers no Landlock";
    namespace fs = std::filesystem;
    // Only the server's own folder is writable (by default the temporary folder would be too,
    // and the test's folders may all lie in it).
    TempDir work, elsewhere;
    const auto entry = [&](const std::string& level, const std::string& pid_file) {
        return nlohmann::json{{"command", ZARN_FAKE_MCP_SERVER},
                              {"args", {"--pid-file", (elsewhere.path() / pid_file).string()}},
                              {"cwd", work.path().string()},
                              {"sandbox", level}};
    };
    {
        McpAgentFixture f("ask", nlohmann::json::object());
        ASSERT_TRUE(f.app->settings->change([&](const DeskConfig&) {
            return save_config(f.ctx, {{"sandboxWritableFolders", {work.path().string()}}});
        }));
        f.write_servers({{"boxed", entry("workspace", "boxed.pid")}, {"free", entry("off", "free.pid")}});
        f.app->mcp->reload();
        f.wait_ready("boxed");
        f.wait_ready("free");
        EXPECT_TRUE(fs::exists(elsewhere.path() / "free.pid"));
        EXPECT_FALSE(fs::exists(elsewhere.path() / "boxed.pid"));
        EXPECT_EQ(f.app->mcp->list()["servers"][0].value("sandbox", ""), "workspace");
    }
    setenv("ZARN_LANDLOCK_ABI", "0", 1);
    McpAgentFixture f("ask", nlohmann::json::object());
    f.write_servers({{"boxed", entry("strict", "never.pid")}});
    f.app->mcp->reload();
    eventually([&] { return has(f.app->mcp->list().dump(), "no Landlock"); });
    unsetenv("ZARN_LANDLOCK_ABI");
    EXPECT_TRUE(has(f.app->mcp->list().dump(), "no Landlock")) << f.app->mcp->list().dump(2);
    EXPECT_NE(f.app->mcp->status("boxed"), "ready");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "never.pid"));
}

// A server entry's sandbox must be a known level, and only servers this computer starts have one.
TEST(CommandSandbox, ToolServerEntriesRefuseUnknownLevels) {
    const auto parsed = mcp::parse_config(R"({"mcpServers": {
        "a": {"command": "x", "sandbox": "Strict"},
        "b": {"type": "http", "url": "https://example.com/mcp", "sandbox": "workspace"},
        "c": {"command": "x", "sandbox": "strict"},
        "d": {"command": "x"}}})",
                                          [](const char*) -> const char* { return nullptr; });
    ASSERT_EQ(parsed.servers.size(), 4u);
    EXPECT_TRUE(has(parsed.servers[0].error.value_or(""), "\"sandbox\" must be")) << parsed.servers[0].error.value_or("");
    EXPECT_TRUE(has(parsed.servers[1].error.value_or(""), "stdio")) << parsed.servers[1].error.value_or("");
    EXPECT_EQ(parsed.servers[2].sandbox, "strict");
    EXPECT_FALSE(parsed.servers[2].error);
    EXPECT_EQ(parsed.servers[3].sandbox, "off");
}
