// Permission rules: how a pattern meets a tool's main argument, which rule decides a call, and
// what is refused when the settings are saved.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/approvals.h"
#include "config/desk_config.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// Builds a rule with its fields in the order tool, pattern, match, action; a std::nullopt pattern
// makes the rule meet every argument, as the last pattern case expects.
PermissionRule rule(std::string tool, std::optional<std::string> pattern, std::string match, std::string action) {
    return PermissionRule{std::move(tool), std::move(pattern), std::move(match), std::move(action)};
}

// Wraps a shell line as an execute_command call whose main argument is the "command" parameter,
// the text the command rules below are matched against.
ToolCall command(const std::string& line) { return ToolCall{"execute_command", {{"command", line}}}; }

// Turns a verdict into text so that a failed EXPECT_STREQ prints a readable name instead of an
// enum value; any value other than Run or Ask prints "deny".
const char* name_of(Permission p) {
    return p == Permission::Run ? "run" : p == Permission::Ask ? "ask" : "deny";
}

}  // namespace

TEST(PermissionRules, PatternsMeetTheMainArgument) {
    struct Case {
        PermissionRule rule;
        std::string argument;
        ArgumentKind kind;
        bool expected;
    };
    // Each case holds one rule, one argument and its kind. Worked examples: "  git  " still meets
    // prefix "git", so spaces around the argument do not block it; "gitk" fails because the prefix
    // stops inside a word; "/home/me/src2/a.txt" fails "/home/me/src" because the next character
    // is not a folder separator; "?" stands for exactly one character, so "ab.txt" fails; "rm
    // a\nb" still meets "rm *", so the glob's "*" also spans a newline in a command.
    const Case cases[] = {
        // Prefixes end at a word or folder boundary.
        {rule("*", "git", "prefix", "allow"), "git status", ArgumentKind::Command, true},
        {rule("*", "git", "prefix", "allow"), "  git  ", ArgumentKind::Command, true},
        {rule("*", "git", "prefix", "allow"), "gitk", ArgumentKind::Command, false},
        {rule("*", "git status", "prefix", "allow"), "git status -s", ArgumentKind::Command, true},
        {rule("*", "/home/me/src", "prefix", "allow"), "/home/me/src/a.txt", ArgumentKind::Path, true},
        {rule("*", "/home/me/src", "prefix", "allow"), "/home/me/src2/a.txt", ArgumentKind::Path, false},
        {rule("*", "/home/me/", "prefix", "allow"), "/home/me/x", ArgumentKind::Path, true},
        // Globs match the whole argument; for paths "*" stays within one folder, "**" crosses.
        {rule("*", "/home/me/*.txt", "glob", "allow"), "/home/me/a.txt", ArgumentKind::Path, true},
        {rule("*", "/home/me/*.txt", "glob", "allow"), "/home/me/sub/a.txt", ArgumentKind::Path, false},
        {rule("*", "/home/me/**.txt", "glob", "allow"), "/home/me/sub/a.txt", ArgumentKind::Path, true},
        {rule("*", "/home/me/?.txt", "glob", "allow"), "/home/me/ab.txt", ArgumentKind::Path, false},
        {rule("*", "rm *", "glob", "deny"), "rm -rf /tmp/x", ArgumentKind::Command, true},
        {rule("*", "rm *", "glob", "deny"), "echo rm -rf", ArgumentKind::Command, false},
        {rule("*", "a.c", "glob", "deny"), "abc", ArgumentKind::Text, false},  // "." is literal
        {rule("*", "rm *", "glob", "deny"), "rm a\nb", ArgumentKind::Command, true},
        // Regular expressions are found anywhere unless anchored.
        {rule("*", "rm\\s+-rf", "regex", "deny"), "sudo rm  -rf /", ArgumentKind::Command, true},
        {rule("*", "^ls$", "regex", "allow"), "ls -la", ArgumentKind::Command, false},
        {rule("*", "^ls$", "regex", "allow"), "ls", ArgumentKind::Command, true},
        // No pattern: every argument.
        {rule("*", std::nullopt, "prefix", "ask"), "anything", ArgumentKind::Text, true},
    };
    // pattern_matches can fail instead of returning a boolean. The ASSERT stops the test on an
    // error, so *met is never read from a failed result.
    for (const auto& c : cases) {
        auto met = pattern_matches(c.rule, c.argument, c.kind);
        ASSERT_TRUE(met) << describe_rule(c.rule) << ": " << met.error();
        EXPECT_EQ(*met, c.expected) << describe_rule(c.rule) << " on \"" << c.argument << "\"";
    }
}

TEST(PermissionRules, FirstMatchDecidesAndNoMatchFallsBackToTheMode) {
    struct Case {
        std::vector<PermissionRule> rules;
        std::string mode;
        ToolCall call;
        Permission expected;
        std::optional<PermissionRule> decided_by;
    };
    const auto deny_rm = rule("execute_command", "rm", "prefix", "deny");
    const auto allow_all_commands = rule("execute_command", std::nullopt, "prefix", "allow");
    const auto ask_everything = rule("*", std::nullopt, "prefix", "ask");
    const auto deny_secret_reads = rule("*", "/etc/**", "glob", "deny");
    const auto allow_mcp = rule("mcp__notes__add", std::nullopt, "prefix", "allow");
    const auto allow_git_status = rule("execute_command", "^git status$", "regex", "allow");
    const Case cases[] = {
        // Order: the earlier rule wins either way round.
        {{deny_rm, allow_all_commands}, "ask", command("rm -rf x"), Permission::Deny, deny_rm},
        {{allow_all_commands, deny_rm}, "ask", command("rm -rf x"), Permission::Run, allow_all_commands},
        {{deny_rm, allow_all_commands}, "ask", command("ls"), Permission::Run, allow_all_commands},
        // "*" covers every tool, read-only ones too; a rule on paths meets the resolved path.
        {{ask_everything}, "auto", ToolCall{"read_file", {{"path", "/tmp/a"}}}, Permission::Ask, ask_everything},
        {{deny_secret_reads}, "auto", ToolCall{"read_file", {{"path", "/tmp/../etc/passwd"}}}, Permission::Deny,
         deny_secret_reads},
        {{deny_secret_reads}, "auto", ToolCall{"read_file", {{"_body", "/etc/hosts"}}}, Permission::Deny, deny_secret_reads},
        {{deny_secret_reads}, "auto", ToolCall{"write_file", {{"path", "../../etc/x"}}}, Permission::Deny, deny_secret_reads},
        // A pattern never meets a tool without a main argument.
        {{deny_secret_reads}, "auto", ToolCall{"git_status", {}}, Permission::Run, std::nullopt},
        // MCP tools by their tag.
        {{allow_mcp}, "ask", ToolCall{"mcp__notes__add", {}}, Permission::Run, allow_mcp},
        {{allow_mcp}, "ask", ToolCall{"mcp__notes__delete", {}}, Permission::Ask, std::nullopt},
        // An allow with a pattern never carries a compound line along.
        {{allow_git_status}, "ask", command("git status"), Permission::Run, allow_git_status},
        {{rule("execute_command", "git", "prefix", "allow")}, "ask", command("git status; rm -rf ~"), Permission::Ask,
         std::nullopt},
        // No rule meets the call: the mode decides.
        {{deny_rm}, "auto", command("ls"), Permission::Run, std::nullopt},
        {{deny_rm}, "ask", command("ls"), Permission::Ask, std::nullopt},
        {{}, "ask", ToolCall{"read_file", {{"path", "a"}}}, Permission::Run, std::nullopt},
    };
    // A fresh DeskConfig for each case keeps one case's mode and rules from carrying into the
    // next.
    for (const auto& c : cases) {
        DeskConfig settings;
        settings.approvalMode = c.mode;
        settings.permissionRules = c.rules;
        // "/work/here" is the folder that relative paths such as "../../etc/x" are resolved
        // against before a path pattern is tried.
        const auto verdict = decide_permission(settings, c.call, approval_key(c.call), "/work/here");
        SCOPED_TRACE(c.call.name + " " + json(c.call.params).dump() + " in " + c.mode);
        EXPECT_STREQ(name_of(verdict.permission), name_of(c.expected));
        // verdict.rule names the rule that decided the call. It is std::nullopt when no rule met
        // the call and the approval mode decided.
        EXPECT_EQ(verdict.rule, c.decided_by);
    }
}

TEST(PermissionRules, DenyBeatsARememberedApprovalAndAskDoesNot) {
    DeskConfig settings;
    settings.approvalMode = "ask";
    // The remembered approval is what approval_key("rm x") looks up, so in "ask" mode the first
    // check runs the call without asking.
    settings.approvedTools = {"execute_command:rm"};
    const auto call = command("rm x");
    EXPECT_EQ(decide_permission(settings, call, approval_key(call), "/").permission, Permission::Run);
    // An ask rule on the same call does not override the remembered approval; the verdict is still
    // Run.
    settings.permissionRules = {rule("execute_command", "rm", "prefix", "ask")};
    EXPECT_EQ(decide_permission(settings, call, approval_key(call), "/").permission, Permission::Run);
    // A deny rule overrides the remembered approval, so the verdict changes to Deny.
    settings.permissionRules = {rule("execute_command", "rm", "prefix", "deny")};
    EXPECT_EQ(decide_permission(settings, call, approval_key(call), "/").permission, Permission::Deny);
    // The message embeds the rule's description: tool, quoted pattern, match in parentheses, then
    // the action.
    EXPECT_EQ(blocked_message(settings.permissionRules[0]), "This action is blocked by your rule: execute_command \"rm\" (prefix): deny");
}

TEST(PermissionRules, ARuleThatCannotBeUsedIsRefusedOnSaveAndAsksWhenMetInTheFile) {
    // Pointing ctx.home at a temporary folder keeps every save and load in this test inside it.
    TempDir home;
    ConfigContext ctx;
    ctx.home = home.path();
    const json good = json::array({{{"tool", "execute_command"}, {"pattern", "ls"}, {"match", "prefix"}, {"action", "allow"}}});
    // This valid save is the baseline. After the refused saves below, the file must still hold
    // exactly this rule.
    ASSERT_TRUE(save_config(ctx, json{{"permissionRules", good}, {"approvalMode", "ask"}}));
    struct Case {
        json rule;
        std::string error;
    };
    // Each case breaks one check. The refused regex quotes the compiler's own reason. A non-text
    // tool fails the whole list's shape check, so its message names the settings key and not a
    // single rule.
    const Case cases[] = {
        {{{"tool", "execute_command"}, {"pattern", "rm (-rf"}, {"match", "regex"}, {"action", "deny"}},
         "Permission rule execute_command \"rm (-rf\" (regex): deny: the pattern does not compile: missing ): rm (-rf"},
        {{{"tool", "x"}, {"match", "exact"}, {"action", "deny"}},
         "Permission rule x: deny: match must be \"prefix\", \"glob\" or \"regex\""},
        {{{"tool", "x"}, {"action", "never"}}, "Permission rule x: never: action must be \"allow\", \"ask\" or \"deny\""},
        {{{"action", "deny"}}, "Permission rule (no tool): deny: the tool is missing (a tool's name, an MCP tool's tag or \"*\")"},
        {{{"tool", 3}}, "invalid settings: \"permissionRules\" must be a list of rules ({tool, pattern?, match, action}, each a text)"},
    };
    // Each save must be refused with the exact message, and none may write to the file.
    for (const auto& c : cases) {
        auto saved = save_config(ctx, json{{"permissionRules", json::array({c.rule})}});
        ASSERT_FALSE(saved) << c.rule.dump();
        EXPECT_EQ(saved.error(), c.error);
    }
    // Nothing of a refused save reached the file.
    EXPECT_EQ(json(load_config(ctx).permissionRules), good);

    // A hand edit the checks would refuse keeps the rest of the file and asks where it is met.
    const json broken{{"tool", "execute_command"}, {"pattern", "("}, {"match", "regex"}, {"action", "allow"}};
    // Writing the file directly skips save_config's checks, so a rule that would be refused on
    // save can still be loaded.
    std::ofstream(config_file(ctx)) << json{{"approvalMode", "auto"}, {"permissionRules", json::array({broken})}}.dump();
    const DeskConfig loaded = load_config(ctx);
    EXPECT_EQ(loaded.approvalMode, "auto");
    // The rule that cannot be used is kept on load, not dropped, and the rest of the file ("auto")
    // survives too.
    ASSERT_EQ(loaded.permissionRules.size(), 1u);
    // Although the mode is "auto", the regex rule that cannot compile makes "ls" ask, so a broken
    // rule never runs a call silently.
    const auto verdict = decide_permission(loaded, command("ls"), approval_key(command("ls")), "/");
    EXPECT_EQ(verdict.permission, Permission::Ask);
}
