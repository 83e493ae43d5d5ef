// The tool-call grammar (parse_calls), the result block (format_result) and the result
// constructors. Each table case is also checked against the literal regular-expression reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/markup_reference.h"
#include "tools/parser.h"
#include "tools/result_format.h"
#include "tools/tool_call.h"

namespace zarn {
namespace {

using Params = std::map<std::string, std::string>;

std::string describe(const std::vector<ToolCall>& calls) {
    std::string text;
    for (const ToolCall& call : calls) {
        text += call.name + "{";
        for (const auto& [key, value] : call.params) text += key + "=[" + value + "] ";
        text += "} ";
    }
    return text;
}

TEST(ParseCalls, Cases) {
    struct Case {
        std::string text;
        std::vector<ToolCall> calls;
    };
    const std::vector<Case> cases = {
        {"No tools here.", {}},
        {"<read_file><path>/Users/me/file.txt</path></read_file>",
         {{"read_file", {{"path", "/Users/me/file.txt"}}}}},
        // Bare element text becomes "_body", trimmed.
        {"<read_file>\n  /tmp/a.txt \n</read_file>", {{"read_file", {{"_body", "/tmp/a.txt"}}}}},
        // A child's value is trimmed and no "_body" is stored.
        {"<read_file>\n <path>\n  a.txt  \n</path>\n</read_file>",
         {{"read_file", {{"path", "a.txt"}}}}},
        // A value ends at the first closing tag of its own name; other tags stay in it.
        {"<write_file><path>x.html</path><content><p>hi</p></path></content></write_file>",
         {{"write_file", {{"path", "x.html"}, {"content", "<p>hi</p></path>"}}}}},
        // An unclosed child yields nothing; with no other child the whole text is the body.
        {"<read_file><path>a.txt</read_file>", {{"read_file", {{"_body", "<path>a.txt"}}}}},
        {"<write_file><path>a</path><content>never closed</write_file>",
         {{"write_file", {{"path", "a"}}}}},
        // A later child of the same name replaces the earlier one.
        {"<git_commit><message>a</message><message>b</message></git_commit>",
         {{"git_commit", {{"message", "b"}}}}},
        // Empty elements still make a call.
        {"<git_status></git_status>", {{"git_status", {}}}},
        {"<git_status>   </git_status>", {{"git_status", {}}}},
        // Two of a kind in text order; groups in tool-name order, not text order.
        {"<read_file>a</read_file> then <read_file>b</read_file>",
         {{"read_file", {{"_body", "a"}}}, {"read_file", {{"_body", "b"}}}}},
        {"<git_status></git_status><read_file>a</read_file>",
         {{"read_file", {{"_body", "a"}}}, {"git_status", {}}}},
        {"<write_file><path>w</path><content>c</content></write_file>"
         "<read_file><path>r</path></read_file>",
         {{"read_file", {{"path", "r"}}}, {"write_file", {{"path", "w"}, {"content", "c"}}}}},
        // Shell aliases become execute_command; empty or tool-name bodies yield nothing.
        {"<bash>ls</bash>", {{"execute_command", {{"command", "ls"}}}}},
        {"<cmd>dir</cmd>", {{"execute_command", {{"command", "dir"}}}}},
        {"<shell>git_status</shell><shell>  </shell><run> echo hi </run>",
         {{"execute_command", {{"command", "echo hi"}}}}},
        {"<shell>dir</shell><run>pwd</run><bash>ls</bash><cmd>cd</cmd>",
         {{"execute_command", {{"command", "pwd"}}},
          {"execute_command", {{"command", "ls"}}},
          {"execute_command", {{"command", "cd"}}},
          {"execute_command", {{"command", "dir"}}}}},
        // A shell tag quoted inside another tool's argument is part of that argument, not a call.
        {"<write_file><path>doc.md</path><content>Use <bash>rm -rf build</bash> to clean</content></write_file>",
         {{"write_file", {{"path", "doc.md"}, {"content", "Use <bash>rm -rf build</bash> to clean"}}}}},
        {"<remember_fact>likes <run>make</run></remember_fact> <run>make test</run>",
         {{"remember_fact", {{"run", "make"}}}, {"execute_command", {{"command", "make test"}}}}},
        // Case and attributes matter; self-closing tags are not calls.
        {"<Read_File>a</Read_File><read_file path=\"a\">b</read_file><git_status/>", {}},
        {"<READ_FILE>a</READ_FILE>", {}},
        // Unclosed and overlapping elements.
        {"<read_file>a", {}},
        {"<read_file>a<read_file>b</read_file>", {{"read_file", {{"_body", "a<read_file>b"}}}}},
        // Unicode child names and values.
        {"<type_text><t\u00e9xt>caf\u00e9 \u2713</t\u00e9xt></type_text>",
         {{"type_text", {{"t\u00e9xt", "caf\u00e9 \u2713"}}}}},
        {"<type_text>\u00a0\u3000spaced\u2003</type_text>", {{"type_text", {{"_body", "spaced"}}}}},
        // Children are not nested: an inner element is part of the value.
        {"<write_file><content><path>p</path></content></write_file>",
         {{"write_file", {{"content", "<path>p</path>"}}}}},
        // "<a b>" is not a child tag (a space is not a word character).
        {"<press_keys><a b>x</a b></press_keys>", {{"press_keys", {{"_body", "<a b>x</a b>"}}}}},
        // Tool calls inside the reasoning block count too: the reply is parsed as streamed.
        {"<thinking>maybe <git_diff></git_diff></thinking>", {{"git_diff", {}}}},
        // A tool tag inside another call's arguments is data: only the outer call runs.
        {"<write_file><path>notes.md</path><content>a <execute_command>touch x</execute_command> b"
         "</content></write_file>",
         {{"write_file", {{"path", "notes.md"}, {"content", "a <execute_command>touch x</execute_command> b"}}}}},
        {"<git_commit><message>fix <git_status></git_status></message></git_commit>",
         {{"git_commit", {{"message", "fix <git_status></git_status>"}}}}},
        // An unclosed tag inside a call does not swallow a later call of its name.
        {"<write_file><path>a</path><content><read_file>x</content></write_file><read_file>b</read_file>",
         {{"read_file", {{"_body", "b"}}}, {"write_file", {{"path", "a"}, {"content", "<read_file>x"}}}}},
        // Overlapping elements: the one that opens first is the call.
        {"<read_file>a<write_file>b</read_file>c</write_file>", {{"read_file", {{"_body", "a<write_file>b"}}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(parse_calls(c.text)), describe(c.calls)) << c.text;
        EXPECT_EQ(describe(reference::parse_calls(c.text)), describe(c.calls)) << c.text;
    }
}

// `command` is a fifth alias only where it stands on its own: inside another tool or alias
// element it is that element's argument or content, never a second call.
TEST(ParseCalls, CommandAlias) {
    struct Case {
        std::string text;
        std::vector<ToolCall> calls;
    };
    const std::vector<Case> cases = {
        {"<execute_command><command>ls</command></execute_command>",
         {{"execute_command", {{"command", "ls"}}}}},
        {"<command>ls -la</command>", {{"execute_command", {{"command", "ls -la"}}}}},
        {"<command>  </command><command>read_file</command>", {}},
        // Quoted in a file's content: written, not run.
        {"<write_file><path>a.md</path><content>Try <command>rm x</command></content>"
         "</write_file>",
         {{"write_file", {{"path", "a.md"}, {"content", "Try <command>rm x</command>"}}}}},
        // Inside another alias: that alias's text is the command, taken literally.
        {"<bash><command>ls</command></bash>",
         {{"execute_command", {{"command", "<command>ls</command>"}}}}},
        // A stand-alone one after a documented call: two calls, in group order.
        {"<execute_command><command>a</command></execute_command> <command>b</command>",
         {{"execute_command", {{"command", "a"}}}, {"execute_command", {{"command", "b"}}}}},
        {"<command>b</command><shell>c</shell>",
         {{"execute_command", {{"command", "c"}}}, {"execute_command", {{"command", "b"}}}}},
        // An unclosed tool element does not hide it.
        {"<execute_command><command>pwd</command>", {{"execute_command", {{"command", "pwd"}}}}},
        // One that starts inside an element and ends after it is still nested.
        {"<execute_command>x <command>y</execute_command></command>",
         {{"execute_command", {{"_body", "x <command>y"}}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(parse_calls(c.text)), describe(c.calls)) << c.text;
        EXPECT_EQ(describe(reference::parse_calls(c.text)), describe(c.calls)) << c.text;
    }
}

TEST(ParseCalls, MatchesReferenceOnGeneratedAnswers) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = reference::random_answer(rng);
        ASSERT_EQ(describe(parse_calls(text)), describe(reference::parse_calls(text))) << text;
    }
}

// Bodies with many children, unclosed children and distinct names, against the reference:
// this is where the closing-tag index stands in for repeated searches.
TEST(ParseCalls, ManyChildren) {
    std::string body;
    for (int i = 0; i < 300; ++i) {
        body += "<k" + std::to_string(i % 37) + ">v" + std::to_string(i);
        if (i % 3 != 0) body += "</k" + std::to_string(i % 37) + ">";
        if (i % 5 == 0) body += "<u" + std::to_string(i) + ">";
    }
    const std::string text = "<write_file>" + body + "</write_file>";
    const auto calls = parse_calls(text);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(describe(calls), describe(reference::parse_calls(text)));
    EXPECT_FALSE(calls[0].params.empty());
}

TEST(FormatResult, Blocks) {
    struct Case {
        std::string tool;
        ToolResult result;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"read_file", ok("hello"),
         "<tool_result tool=\"read_file\" status=\"SUCCESS\">\nhello\n</tool_result>"},
        {"git_status", ok(""),
         "<tool_result tool=\"git_status\" status=\"SUCCESS\">\n\n</tool_result>"},
        {"read_file", err("No path provided"),
         "<tool_result tool=\"read_file\" status=\"ERROR\">\n\nError: No path provided\n"
         "</tool_result>"},
        {"execute_command", ToolResult{"$ false\nexit 1", "Exit code 1", false},
         "<tool_result tool=\"execute_command\" status=\"ERROR\">\n$ false\nexit 1\n"
         "Error: Exit code 1\n</tool_result>"},
        // Output passes unchanged: no escaping, no truncation.
        {"read_file", ok("<b>&\"</b>\n"),
         "<tool_result tool=\"read_file\" status=\"SUCCESS\">\n<b>&\"</b>\n\n</tool_result>"},
        // The status follows `success` alone.
        {"x", ToolResult{"out", std::nullopt, false},
         "<tool_result tool=\"x\" status=\"ERROR\">\nout\n</tool_result>"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_result(c.tool, c.result), c.text);
}

TEST(ToolResult, Constructors) {
    EXPECT_EQ(ok("text"), (ToolResult{"text", std::nullopt, true}));
    EXPECT_EQ(err("Unknown tool: x"), (ToolResult{"", std::string("Unknown tool: x"), false}));
}

TEST(ToolNames, Lists) {
    EXPECT_EQ(TOOL_NAMES.front(), "read_file");
    // The tools that shape the run itself come after the 23 that act or look.
    EXPECT_EQ(TOOL_NAMES[22], "remember_fact");
    EXPECT_EQ(TOOL_NAMES.back(), "spawn_agents");
    EXPECT_TRUE(is_tool_name("execute_command"));
    EXPECT_FALSE(is_tool_name("command"));
    EXPECT_FALSE(is_tool_name("Read_file"));
    EXPECT_EQ(std::vector<std::string_view>(SHELL_ALIASES.begin(), SHELL_ALIASES.end()),
              (std::vector<std::string_view>{"run", "bash", "cmd", "shell"}));
}

}  // namespace
}  // namespace zarn
