// Real MCP servers, pinned in tests/mcp-servers/package.json and installed there by
// scripts/test.sh (`npm ci`): the reference "everything" server over stdio and over Streamable
// HTTP, and the filesystem server, each called through a whole agent turn against the scripted
// provider. Every server listens on loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/mcp_agent_fixture.h"
#include "support/spawn_tied.h"

// Used to pass this process's environment, minus any PORT setting, to the HTTP server.
extern char** environ;

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

// The npm-installed server packages under the source tree; every test skips when the package
// folder is missing.
const std::filesystem::path kServers = std::filesystem::path(ZARN_SOURCE_DIR) / "tests" / "mcp-servers";
const std::filesystem::path kModules = kServers / "node_modules" / "@modelcontextprotocol";
const std::string kEverything = (kModules / "server-everything" / "dist" / "index.js").string();
const std::string kFilesystem = (kModules / "server-filesystem" / "dist" / "index.js").string();

// The macro expands to a bare if statement, so it must stand alone as its own statement.
#define SKIP_WITHOUT_SERVERS()                                                                       \
    if (!std::filesystem::exists(kModules))                                                          \
    GTEST_SKIP() << "The pinned MCP servers are not installed: run scripts/test.sh, which runs npm " \
                    "ci in tests/mcp-servers"

// server-everything's Streamable HTTP mode, started for one test: port 0 and the loopback
// preload, which reports the port it got on a pipe.
class EverythingOverHttp {
  public:
    // If the pipe cannot be made, the constructor returns with no child and port 0, and the test's
    // port check fails.
    EverythingOverHttp() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // PORT=0 comes first and any inherited PORT= entry is dropped, so the server binds
        // whatever free port it is given and no fixed one.
        std::vector<std::string> env{"PORT=0", "ZARN_PORT_FD=3"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PORT=", 0) != 0) env.emplace_back(*e);
        // The pipe's write end becomes descriptor 3 in the child, matching ZARN_PORT_FD=3.
        pid_ = spawn_tied({"node", "--require", (kServers / "loopback-only.cjs").string(), kEverything, "streamableHttp"},
                          SpawnOptions{{{fds[1], 3}}, env, {}});
        // Closing the parent's copy of the write end lets read return 0 if the child exits without
        // reporting, which ends the loop.
        close(fds[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Reads until a newline arrives or 60 s pass; the 1 s poll timeout lets the deadline be
        // checked even when nothing arrives.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[64];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        // atoi turns the first line into the port; empty or non-numeric text gives 0, which the
        // test rejects.
        port_ = std::atoi(line.c_str());
    }
    // A failed spawn leaves pid_ at -1 or 0, and those values are never signalled.
    ~EverythingOverHttp() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The everything server's echo and get-sum through one turn each: asked for, approved, run by
// the real server and fed back to the model.
void check_echo_and_sum(McpAgentFixture& f) {
    struct Case {
        std::string call, tool, output;
    };
    const std::vector<Case> cases = {
        {"<mcp__everything__echo><message>hello from the model</message></mcp__everything__echo>",
         "mcp__everything__echo", "Echo: hello from the model"},
        {"<mcp__everything__get-sum><a>2</a><b>3.5</b></mcp__everything__get-sum>", "mcp__everything__get-sum",
         "The sum of 2 and 3.5 is 5.5."},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        RunEvents events;
        // Each case is a turn of its own that requests the tool and has to be approved before the
        // real server runs it.
        f.run(events, c.call, "once");
        const auto asked = events.wait("approval_request");
        ASSERT_TRUE(asked) << c.tool;
        EXPECT_EQ((*asked)["name"], c.tool);
        const auto result = events.wait("tool_result");
        ASSERT_TRUE(result) << c.tool;
        EXPECT_EQ((*result)["success"], true) << result->dump();
        EXPECT_EQ((*result)["output"], c.output);
        // Each turn makes two provider requests, the tool call and then the fed-back result, so
        // case i's result is in request 2i+1: request 1 for echo, request 3 for get-sum.
        EXPECT_EQ(f.fed_back(2 * i + 1),
                  "<tool_result tool=\"" + c.tool + "\" status=\"SUCCESS\">\n" + c.output + "\n</tool_result>");
    }
    const json first = f.request(0);
    // When the system field is not a plain string, the whole request is dumped so the searches
    // below still cover its text.
    const std::string system = first["system"].is_string() ? first["system"].get<std::string>() : first.dump();
    // The first request's prompt must list the tool with its description and its argument with
    // type, required flag and description.
    EXPECT_NE(system.find("- mcp__everything__get-sum: Returns the sum of two numbers"), std::string::npos);
    EXPECT_NE(system.find("a (number, required) - First number"), std::string::npos);
}

TEST(McpRealServers, EverythingOverStdio) {
    SKIP_WITHOUT_SERVERS();
    // Stdio transport: the fixture starts node with the server script itself.
    McpAgentFixture f("ask", {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}}});
    check_echo_and_sum(f);
}

TEST(McpRealServers, EverythingOverStreamableHttp) {
    SKIP_WITHOUT_SERVERS();
    EverythingOverHttp server;
    // A port of 0 means the server never reported one within the 60 s wait.
    ASSERT_GT(server.port(), 0) << "the server did not report its port";
    McpAgentFixture f("ask", {{"everything", {{"type", "http"},
                                              {"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp"}}}});
    check_echo_and_sum(f);
}

TEST(McpRealServers, FilesystemReadsAFile) {
    SKIP_WITHOUT_SERVERS();
    TempDir files;
    const std::string text = "A note only this test wrote.\nSecond line.";
    std::ofstream(files.path() / "note.txt") << text;
    // The canonical path has no symlinks or relative parts, so it names the file inside the folder
    // the server was given.
    const std::string path = std::filesystem::canonical(files.path() / "note.txt").string();
    // "auto" mode runs the tool without an approval step, unlike the "ask" fixtures above.
    McpAgentFixture f("auto", {{"files", {{"command", "node"}, {"args", {kFilesystem, files.path().string()}}}}});
    RunEvents events;
    f.run(events, "<mcp__files__read_text_file><path>" + path + "</path></mcp__files__read_text_file>", "");
    const auto result = events.wait("tool_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["success"], true) << result->dump();
    EXPECT_EQ((*result)["output"], text);
}

}  // namespace
