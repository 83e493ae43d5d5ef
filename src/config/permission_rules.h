#pragma once
// The user's permission rules: an ordered list saying, per tool and optionally per pattern on
// the tool's main argument, whether a call runs, asks or is blocked. This file knows the rules
// themselves (their record, their checking and how a pattern meets an argument); which argument
// is a tool's main one, and what a verdict does to a run, belong to the agent's approvals.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn {

struct PermissionRule {
    // A tool's name, an MCP tool's tag (mcp__<server>__<tool>), or "*" for every tool.
    std::string tool;
    // Applies to the tool's main argument; without one the rule covers every call of the tool.
    std::optional<std::string> pattern;
    std::string match = "prefix";  // "prefix", "glob" or "regex"
    std::string action = "ask";    // "allow", "ask" or "deny"

    bool operator==(const PermissionRule&) const = default;
};

void to_json(nlohmann::json& out, const PermissionRule& rule);

// What a main argument is: the way a pattern reads it depends on it.
enum class ArgumentKind { Command, Path, Text };

// The rule in a short form a person reads: `execute_command "git status" (prefix): allow`.
std::string describe_rule(const PermissionRule& rule);

// Whether the rule can be used: a known match and action, a tool, and a pattern that compiles.
// The error names the rule.
Result<void> check_permission_rule(const PermissionRule& rule);
Result<void> check_permission_rules(const std::vector<PermissionRule>& rules);

// Whether the rule's pattern meets `argument` (true for a rule without a pattern).
//  - prefix: the argument begins with the pattern, ending at a word or folder boundary: "git"
//    covers "git status" but not "gitk", "/home/me/src" covers "/home/me/src/a" but not
//    "/home/me/src2".
//  - glob: the whole argument; "?" is one character, "*" any run of characters. For paths "*"
//    and "?" stay within one folder name and "**" crosses folders; for commands and other text
//    "*" matches across "/" as well.
//  - regex: RE2 syntax (linear time), found anywhere in the argument unless anchored.
// An error when the rule does not compile.
Result<bool> pattern_matches(const PermissionRule& rule, std::string_view argument, ArgumentKind kind);

}  // namespace zarn
