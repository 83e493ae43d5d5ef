#include "config/permission_rules.h"

#include <re2/re2.h>

#include "common/unicode_text.h"

namespace zarn {

using nlohmann::json;

void to_json(json& out, const PermissionRule& rule) {
    out = json{{"tool", rule.tool}, {"match", rule.match}, {"action", rule.action}};
    if (rule.pattern) out["pattern"] = *rule.pattern;
}

std::string describe_rule(const PermissionRule& rule) {
    std::string text = rule.tool.empty() ? std::string("(no tool)") : rule.tool;
    if (rule.pattern) text += " " + json(*rule.pattern).dump(-1, ' ', false, json::error_handler_t::replace) + " (" + rule.match + ")";
    return text + ": " + rule.action;
}

namespace {

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_log_errors(false);
    // Patterns are short; a bound on the compiled size keeps a pasted monster from eating memory.
    options.set_max_mem(8 << 20);
    return options;
}

// A glob as a regular expression matched against the whole argument.
std::string glob_to_regex(std::string_view glob, ArgumentKind kind) {
    const bool paths = kind == ArgumentKind::Path;
    std::string out;
    for (size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*') {
            if (paths && i + 1 < glob.size() && glob[i + 1] == '*') {
                out += ".*";
                ++i;
            } else {
                out += paths ? "[^/]*" : ".*";
            }
        } else if (c == '?') {
            out += paths ? "[^/]" : ".";
        } else {
            out += RE2::QuoteMeta(std::string_view(&c, 1));
        }
    }
    return out;
}

bool is_boundary(char c) { return c == ' ' || c == '\t' || c == '/'; }

Result<std::unique_ptr<RE2>> compile(const PermissionRule& rule, ArgumentKind kind) {
    const std::string source = rule.match == "glob" ? glob_to_regex(*rule.pattern, kind) : *rule.pattern;
    // Dot matches line breaks: a command line with a newline must not slip past ".*".
    RE2::Options options = pattern_options();
    options.set_dot_nl(true);
    auto re = std::make_unique<RE2>(source, options);
    if (!re->ok()) return make_error(re->error());
    return re;
}

}  // namespace

Result<void> check_permission_rule(const PermissionRule& rule) {
    const std::string named = "Permission rule " + describe_rule(rule) + ": ";
    if (rule.tool.empty()) return make_error(named + "the tool is missing (a tool's name, an MCP tool's tag or \"*\")");
    if (rule.match != "prefix" && rule.match != "glob" && rule.match != "regex")
        return make_error(named + "match must be \"prefix\", \"glob\" or \"regex\"");
    if (rule.action != "allow" && rule.action != "ask" && rule.action != "deny")
        return make_error(named + "action must be \"allow\", \"ask\" or \"deny\"");
    if (rule.pattern && rule.match != "prefix") {
        // Checked in both readings: a glob's meaning depends on the argument it meets.
        for (ArgumentKind kind : {ArgumentKind::Command, ArgumentKind::Path}) {
            if (auto re = compile(rule, kind); !re)
                return make_error(named + "the pattern does not compile: " + re.error());
        }
    }
    return ok_result();
}

Result<void> check_permission_rules(const std::vector<PermissionRule>& rules) {
    for (const auto& rule : rules) ZARN_TRY(check_permission_rule(rule));
    return ok_result();
}

Result<bool> pattern_matches(const PermissionRule& rule, std::string_view argument, ArgumentKind kind) {
    if (!rule.pattern) return true;
    if (kind == ArgumentKind::Command) argument = trim_unicode_space(argument);
    if (rule.match == "prefix") {
        const std::string_view pattern = *rule.pattern;
        if (pattern.empty()) return true;
        if (argument.substr(0, pattern.size()) != pattern) return false;
        return argument.size() == pattern.size() || is_boundary(pattern.back()) || is_boundary(argument[pattern.size()]);
    }
    if (rule.match != "glob" && rule.match != "regex")
        return make_error("Permission rule " + describe_rule(rule) + ": match must be \"prefix\", \"glob\" or \"regex\"");
    auto re = compile(rule, kind);
    if (!re) return make_error("Permission rule " + describe_rule(rule) + ": the pattern does not compile: " + re.error());
    const re2::StringPiece text(argument.data(), argument.size());
    return rule.match == "glob" ? RE2::FullMatch(text, **re) : RE2::PartialMatch(text, **re);
}

}  // namespace zarn
