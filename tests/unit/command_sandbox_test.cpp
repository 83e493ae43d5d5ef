// Commands of the agent in the sandbox: the real dispatcher runs real commands confined by
// Landlock, as the settings say.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/settings_store.h"
#include "platform/sandbox.h"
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
