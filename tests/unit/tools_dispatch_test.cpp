/*
 * Runs parsed tool calls through execute against a temporary home and work folder and checks the
 * exact ToolResult each one yields. ToolsFixture builds the application state on the home folder
 * and a ToolContext rooted at the work folder. Its run parses a model answer, expects exactly one
 * call and executes that call with the settings given. The cases cover argument defaults and
 * missing-argument errors, the permission class of every tool, process listing and remembered
 * facts, tools served by the core service through a scripted fake server, and the screen tools
 * under a test X server.
 */
#include <gtest/gtest.h>

#include <set>

#include <fstream>

#include "support/fake_server.h"
#include "support/test_app.h"
#include "support/x_server.h"
#include "support/test_home.h"
#include "tools/dispatcher.h"
#include "tools/parser.h"
#include "config/settings_store.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// Two separate temporary folders: settings and facts are written under home, while file tools
// resolve relative paths against work.
struct ToolsFixture {
    TempDir home, work;
    std::shared_ptr<App> app = make_test_app(home.path());
    // Each call builds a fresh context, so settings passed to one run never carry over to the
    // next.
    ToolContext context(DeskConfig settings = {}) const {
        return ToolContext{std::move(settings), work.path().string(), app, {}};
    }
    // An answer that parses to no call returns err("no call") instead of indexing an empty vector;
    // the EXPECT above has already reported the miscount.
    ToolResult run(const std::string& answer, DeskConfig settings = {}) const {
        auto calls = parse_calls(answer);
        EXPECT_EQ(calls.size(), 1u) << answer;
        return calls.empty() ? err("no call") : execute(context(std::move(settings)), calls[0]);
    }
};

}  // namespace

TEST(ToolDispatch, ArgumentsDefaultsAndErrors) {
    ToolsFixture f;
    // One line with no trailing newline, which is why the read_file results below report "(1
    // lines)".
    std::ofstream(f.work.path() / "notes.txt") << "hello";
    struct Case {
        std::string answer;
        ToolResult expected;
    } cases[] = {
        // A bare element text stands in for the one argument.
        {"<read_file>\n  notes.txt \n</read_file>", ok("File: notes.txt (1 lines)\n```\n   1 \xE2\x94\x82 hello\n```")},
        {"<read_file><path> notes.txt </path></read_file>", ok("File: notes.txt (1 lines)\n```\n   1 \xE2\x94\x82 hello\n```")},
        {"<read_file></read_file>", err("No path provided")},
        {"<search_files></search_files>", err("No query provided")},
        {"<execute_command></execute_command>", err("No command provided")},
        {"<execute_command><command>printf hi</command></execute_command>", ok("STDOUT:\nhi\nExit: 0")},
        {"<bash>printf hi</bash>", ok("STDOUT:\nhi\nExit: 0")},
        {"<execute_command><command>sleep 20</command><timeout>0.2</timeout></execute_command>",
         ToolResult{"Exit: 143", std::string("Command timed out after 0.2 seconds"), false}},
        {"<browser_navigate></browser_navigate>", err("No URL")},
        {"<web_search>  </web_search>", err("No query")},
        {"<launch_app></launch_app>", err("No app provided")},
        {"<type_text></type_text>", err("No text provided")},
        {"<press_keys></press_keys>", err("No keys provided")},
        {"<remember_fact></remember_fact>", err("No fact provided")},
        {"<show_notification>Done</show_notification>", ok("Notification shown: \"Zarn Vezu\" - Done")},
        {"<show_notification><title>T</title><body>B</body></show_notification>", ok("Notification shown: \"T\" - B")},
        {"<list_files><pattern>*.txt</pattern></list_files>", ok("notes.txt")},
        {"<list_processes><filter>no-such-process-name-xyz</filter></list_processes>", ok("No processes found")},
    };
    // Each answer goes through parse_calls first, so the trimming and bare-body rules of the
    // parser are exercised together with each tool's defaults.
    for (const auto& c : cases) EXPECT_EQ(f.run(c.answer), c.expected) << c.answer;
    // Unknown names, including a wrong-case one, are passed to execute directly because
    // parse_calls would never produce them.
    EXPECT_EQ(execute(f.context(), ToolCall{"rm_everything", {}}), err("Unknown tool: rm_everything"));
    EXPECT_EQ(execute(f.context(), ToolCall{"Read_File", {}}), err("Unknown tool: Read_File"));
}

// The access class of every tool, by name: what a mode without tools or without file writes
// may run follows from it.
TEST(ToolDispatch, PermissionSets) {
    // These eleven are the only tools that are still allowed when the first mode flag is false.
    const std::set<std::string_view> read_only = {
        "read_file", "list_files", "search_files", "git_status", "git_diff", "web_search", "search_knowledge",
        "get_active_window", "read_clipboard", "list_processes", "take_screenshot"};
    const std::set<std::string_view> changes_files = {"write_file", "patch_file", "git_commit"};
    // Every listed tool is checked, so a newly added tool must be placed in one of these sets or
    // this loop fails for it.
    for (auto name : TOOL_NAMES) {
        SCOPED_TRACE(std::string(name));
        const bool is_read = read_only.count(name) > 0, is_write = changes_files.count(name) > 0;
        EXPECT_EQ(is_read_only_tool(name), is_read);
        EXPECT_TRUE(mode_allows_tool(name, true, true));
        // With the second flag false, only the three file-changing tools are refused.
        EXPECT_EQ(mode_allows_tool(name, true, false), !is_write);
        // With the first flag false, only the read-only tools pass, whatever the second flag says.
        EXPECT_EQ(mode_allows_tool(name, false, true), is_read);
        EXPECT_EQ(mode_allows_tool(name, false, false), is_read);
    }
    // A name outside TOOL_NAMES is refused even with both flags true.
    EXPECT_FALSE(mode_allows_tool("rm_everything", true, true));
}

TEST(ToolDispatch, ProcessesAndFacts) {
    ToolsFixture f;
    // This test's own process is in the list; its name in capitals still matches.
    auto all = f.run("<list_processes></list_processes>");
    ASSERT_TRUE(all.success);
    // At most 29 newlines means at most 30 lines of process output.
    EXPECT_LE(std::count(all.output.begin(), all.output.end(), '\n'), 29);
    EXPECT_NE(all.output.find(" CPU:"), std::string::npos);
    // The last line ends with a percentage, so the output carries no trailing newline.
    EXPECT_EQ(all.output.back(), '%');

    EXPECT_EQ(f.run("<remember_fact>likes green tea</remember_fact>"), ok("Remembered: \"likes green tea\""));
    // The fact is stored in the settings snapshot, not only echoed back.
    EXPECT_EQ(f.app->settings->snapshot().userFacts, std::vector<std::string>{"likes green tea"});

    // An unwritable settings folder leaves the facts in memory as they were.
    std::filesystem::remove_all(f.home.path() / ".zarn");
    // Putting a plain file where the settings folder should be makes the settings save fail.
    std::ofstream(f.home.path() / ".zarn") << "a file where the folder should be";
    auto failed = f.run("<remember_fact>second</remember_fact>");
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(failed.error && !failed.error->empty());
    // The failed save leaves the in-memory list exactly as it was before the call.
    EXPECT_EQ(f.app->settings->snapshot().userFacts, std::vector<std::string>{"likes green tea"});
}

TEST(ToolDispatch, CoreServiceTools) {
    ToolsFixture f;
    FakeServer core;
    DeskConfig settings;
    // Pointing the endpoint at the fake routes web_search and browser_navigate there.
    settings.endpoint = core.url();
    // The second result has a non-string file and no content; it renders as ": " rather than being
    // dropped.
    core.script("/api/files/search", json_response({{"results", {{{"file", "a.md"}, {"content", "alpha"}}, {{"file", 3}}}}}));
    EXPECT_EQ(f.run("<web_search>alpha</web_search>", settings), ok("a.md: alpha\n: "));
    EXPECT_EQ(core.requests("/api/files/search").at(0).param("q"), "alpha");
    core.script("/api/files/search", json_response(json::array()));
    EXPECT_EQ(f.run("<web_search>nothing</web_search>", settings), ok("No results for: nothing"));
    core.script("/api/files/search", json_response({{"error", "x"}}, 500));
    // A 500 from the service is reported as no results, not as an error.
    EXPECT_EQ(f.run("<web_search>down</web_search>", settings), ok("No results for: down"));

    std::string content;
    // Each repetition is one two-byte character plus one letter: 10,000 characters, 15,000 bytes.
    for (int i = 0; i < 5000; ++i) content += "\xC3\xA9z";  // 10,000 characters
    core.script("/api/browser/navigate", json_response({{"title", "Page"}, {"content", content}}));
    auto page = f.run("<browser_navigate><url>https://example.org</url></browser_navigate>", settings);
    ASSERT_TRUE(page.success) << *page.error;
    std::string expected_content;
    // 2000 repetitions are 4000 characters, the part of the page that is kept; counting by
    // characters means no two-byte character is split.
    for (int i = 0; i < 2000; ++i) expected_content += "\xC3\xA9z";
    EXPECT_EQ(page.output, "Title: Page\n\n" + expected_content);
    EXPECT_EQ(core.requests("/api/browser/navigate").at(0).json_body(), (json{{"url", "https://example.org"}}));
    core.script("/api/browser/navigate", json_response({{"error", "nope"}}, 502));
    // The bare body serves as the URL, and a failed navigation is an error that names the status
    // and its reason phrase.
    EXPECT_EQ(f.run("<browser_navigate>https://x</browser_navigate>", settings), err("Browser navigate error 502 Bad Gateway"));

    // With the core service down, search finds nothing and navigation says so. (A fresh
    // application state: the health cache trusts a recent success for ten seconds.)
    ToolsFixture fresh;
    DeskConfig down;
    // Nothing listens on port 1, so each connection fails at once.
    down.endpoint = "http://127.0.0.1:1";
    EXPECT_EQ(fresh.run("<web_search>q</web_search>", down), ok("No results for: q"));
    EXPECT_EQ(fresh.run("<browser_navigate>https://x</browser_navigate>", down), err("Zarn Core not available"));
}

TEST(ToolDispatch, ScreenToolsUnderAnXServer) {
    XServer x;
    // Stops here, with the server's own error, if the X server could not start.
    ASSERT_FALSE(x.display().empty()) << x.error();
    // DISPLAY is set before the fixture, and with it the application state, is created.
    setenv("DISPLAY", x.display().c_str(), 1);
    ToolsFixture f;
    auto shot = f.run("<take_screenshot></take_screenshot>");
    EXPECT_TRUE(shot.success) << shot.error.value_or("");
    // The output starts with the captured size and then the image data inline.
    EXPECT_EQ(shot.output.rfind("Screenshot captured: 1280\xC3\x97" "900px\n[image:iVBORw0KGgo", 0), 0u) << shot.output;
    // The core-service mode analyses with Anthropic, which has no key here.
    DeskConfig settings;
    // This provider sends analysis through Anthropic, and the fixture stores no key for it.
    settings.defaultProvider = "zarn-auto";
    EXPECT_EQ(f.run("<analyze_screen></analyze_screen>", settings),
              err("No API key configured for provider: anthropic"));
    unsetenv("DISPLAY");
}
