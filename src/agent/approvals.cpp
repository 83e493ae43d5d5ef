/*
 * Decides whether a tool call may run, must ask the user or is blocked, and holds the approval
 * requests that runs wait on. approval_key names what an "always" remembers for a call.
 * decide_permission walks the permission rules in order, using main_argument for the argument a
 * rule's pattern reads, and falls back to needs_approval when no rule meets the call.
 * narrow_rule_choices builds the allow rules an "always" may save, from exact_regex and
 * simple_command_program. Approvals keeps open requests under one mutex: open registers an id,
 * decide answers it once, and wait blocks until then and closes it.
 */
#include "agent/approvals.h"

#include <algorithm>

#include "common/random.h"
#include "common/unicode_text.h"
#include "tools/file_tools.h"
#include "tools/tool_catalogue.h"

namespace zarn {

// Matching is exact and case-sensitive, so "Once" or " once" gives nullopt.
std::optional<ApprovalDecision> parse_approval_decision(const std::string& text) {
    if (text == "once") return ApprovalDecision::Once;
    if (text == "always") return ApprovalDecision::Always;
    if (text == "deny") return ApprovalDecision::Deny;
    if (text == "trial") return ApprovalDecision::Trial;
    if (text == "apply") return ApprovalDecision::Apply;
    if (text == "discard") return ApprovalDecision::Discard;
    return std::nullopt;
}

// The inverse of parse_approval_decision; a value outside the enum falls through the switch and
// reads as "deny".
const char* decision_name(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::Once: return "once";
        case ApprovalDecision::Always: return "always";
        case ApprovalDecision::Deny: return "deny";
        case ApprovalDecision::Trial: return "trial";
        case ApprovalDecision::Apply: return "apply";
        case ApprovalDecision::Discard: return "discard";
    }
    return "deny";
}

namespace {

// True when the text before the first '=' is non-empty and made only of letters, digits and
// underscores: "FOO=1" is an assignment, while "=x" and "a-b=1" are not.
bool is_assignment(std::string_view word) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const auto name_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

// Bytes from 0x80 up pass so that UTF-8 names stay plain; quotes, '$', '*', '~', '=' and spaces
// make a word not plain.
bool plain_program_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.' || c == '/' || c == '+' || c == '@' || c == ':' ||
                           c == ',' || static_cast<unsigned char>(c) >= 0x80;
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// The metacharacters are refused anywhere in the line, even inside quotes, so quoting never opens
// a way through. The program is the first word: "git status" gives "git", "ls; rm x" gives
// nothing, and "FOO=1 make" gives nothing because its first word is an assignment.
std::optional<std::string> simple_command_program(std::string_view command) {
    const std::string_view line = trim_unicode_space(command);
    if (line.empty()) return std::nullopt;
    for (const char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Tab is let through because it only separates words.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;  // line breaks included
        // "(" also catches "$(" and "<(": every way to run a second command needs one of these.
        if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '`' || c == '(' || c == ')')
            return std::nullopt;
    }
    // With no space or tab, find returns npos and the whole line is the program.
    const std::string_view program = line.substr(0, line.find_first_of(" \t"));
    if (is_assignment(program) || !plain_program_word(program)) return std::nullopt;
    return std::string(program);
}

std::string approval_key(const ToolCall& call) {
    if (call.name != "execute_command") return call.name;
    auto it = call.params.find("command");
    // The command parameter wins; the bare "_body" text is used only when that parameter is
    // missing or empty, and at() is reached only after count found the key.
    const std::string command = it == call.params.end() || it->second.empty()
                                    ? (call.params.count("_body") ? call.params.at("_body") : std::string())
                                    : it->second;
    // "  git status " gives "execute_command:git", covering every simple git command.
    if (auto program = simple_command_program(command)) return "execute_command:" + *program;
    // "ls | wc" gives "execute_command=ls | wc". The different separators (':' against '=') keep a
    // line key from ever equalling a program key.
    return "execute_command=" + std::string(trim_unicode_space(command));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call) {
    return needs_approval(settings, call, approval_key(call));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call, const std::string& key) {
    // Checks run in this order: the "auto" mode, a read-only tool, an orchestrating tool, and only
    // then the remembered keys, compared as exact strings.
    if (settings.approvalMode == "auto" || is_read_only_tool(call.name)) return false;
    // A plan or a team of sub-agents changes nothing by itself; each action a sub-agent takes
    // asks on its own.
    if (const ToolSpec* tool = find_tool(call.name); tool && tool->access == ToolAccess::Orchestrates) return false;
    return std::find(settings.approvedTools.begin(), settings.approvedTools.end(), key) ==
           settings.approvedTools.end();
}

namespace {

struct MainArgumentSpec {
    std::string_view tool;
    std::string_view param;
    ArgumentKind kind;
};

// The argument a rule's pattern reads, per tool. A tool missing here has none: a rule with a
// pattern never meets it.
constexpr MainArgumentSpec kMainArguments[] = {
    {"execute_command", "command", ArgumentKind::Command},
    {"read_file", "path", ArgumentKind::Path},
    {"write_file", "path", ArgumentKind::Path},
    {"patch_file", "path", ArgumentKind::Path},
    {"list_files", "path", ArgumentKind::Path},
    {"search_files", "query", ArgumentKind::Text},
    {"git_commit", "message", ArgumentKind::Text},
    {"browser_navigate", "url", ArgumentKind::Text},
    {"web_search", "query", ArgumentKind::Text},
    {"search_knowledge", "query", ArgumentKind::Text},
    {"launch_app", "app", ArgumentKind::Text},
    {"write_clipboard", "text", ArgumentKind::Text},
    {"type_text", "text", ArgumentKind::Text},
    {"press_keys", "keys", ArgumentKind::Text},
};

// A named parameter that is present but empty falls through to the body, and the body stands in
// only when the tool's spec names this parameter as its body argument; otherwise the result is
// empty.
std::string param_or_body(const ToolCall& call, std::string_view param) {
    auto it = call.params.find(std::string(param));
    if (it != call.params.end() && !it->second.empty()) return it->second;
    // The bare element text stands for the tool's body argument only.
    const ToolSpec* spec = find_tool(call.name);
    if (spec && spec->body_arg == param) {
        if (auto body = call.params.find("_body"); body != call.params.end()) return body->second;
    }
    return {};
}

// A regular expression that matches exactly `text`; only the characters that mean something to
// RE2 are escaped, so the saved rule stays readable.
std::string exact_regex(std::string_view text) {
    // "a.b" becomes "^a\.b$"; characters such as '-' and '/' are left as they are.
    std::string out = "^";
    for (char c : text) {
        if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

}  // namespace

// The first table row for the tool decides. For paths, a failed resolution yields nullopt, so
// patterned rules skip the call rather than match a guess.
std::optional<MainArgument> main_argument(const ToolCall& call, const std::string& cwd) {
    for (const auto& spec : kMainArguments) {
        if (spec.tool != call.name) continue;
        std::string value = param_or_body(call, spec.param);
        if (spec.kind == ArgumentKind::Path) {
            // The file tools read an empty path as the working folder.
            auto resolved = resolve_tool_path(cwd, value.empty() ? std::string(".") : value);
            if (!resolved) return std::nullopt;
            // lexically_normal folds "." and ".." without touching the disk, so "/h/a/../b/"
            // becomes "/h/b/" and then, below, "/h/b".
            value = std::filesystem::path(*resolved).lexically_normal().string();
            // "a/b/" and "a/b" are the same folder to a rule.
            if (value.size() > 1 && value.back() == '/') value.pop_back();
        }
        return MainArgument{std::move(value), spec.kind};
    }
    return std::nullopt;
}

PermissionVerdict decide_permission(const DeskConfig& settings, const ToolCall& call, const std::string& key,
                                    const std::string& cwd) {
    const auto argument = main_argument(call, cwd);
    // Rules are tried in the saved order and the first one that meets the call decides; a tool of
    // "*" stands for every tool.
    for (const auto& rule : settings.permissionRules) {
        if (rule.tool != "*" && rule.tool != call.name) continue;
        // An unusable rule stops the walk with Ask, so a later allow rule can never take effect
        // past it.
        if (!check_permission_rule(rule)) return {Permission::Ask, rule};  // fails closed
        if (rule.pattern) {
            // A call without a main argument never meets a patterned rule.
            if (!argument) continue;
            // A skipped allow rule leaves the decision to later rules or the fallback, which
            // usually asks.
            if (rule.action == "allow" && argument->kind == ArgumentKind::Command &&
                !simple_command_program(argument->value))
                continue;
            // nullopt means the pattern could not be evaluated, and that asks; false means the
            // rule does not meet the call.
            auto met = pattern_matches(rule, argument->value, argument->kind);
            if (!met) return {Permission::Ask, rule};
            if (!*met) continue;
        }
        if (rule.action == "deny") return {Permission::Deny, rule};
        if (rule.action == "allow") return {Permission::Run, rule};
        // Any action other than "deny" or "allow" is handled as "ask": it runs only when the key
        // is remembered.
        const bool remembered =
            std::find(settings.approvedTools.begin(), settings.approvedTools.end(), key) != settings.approvedTools.end();
        return {remembered ? Permission::Run : Permission::Ask, rule};
    }
    return {needs_approval(settings, call, key) ? Permission::Ask : Permission::Run, std::nullopt};
}

std::string blocked_message(const PermissionRule& rule) {
    return "This action is blocked by your rule: " + describe_rule(rule);
}

// Text arguments get no choices. "git status" gives "^git status$" and the prefix "git"; a bare
// "git" gives only the regex, since its program equals the line. "/h/src/a.c" gives its exact
// regex and the prefix "/h/src".
std::vector<PermissionRule> narrow_rule_choices(const ToolCall& call, const std::string& cwd) {
    std::vector<PermissionRule> choices;
    const auto argument = main_argument(call, cwd);
    if (!argument || argument->kind == ArgumentKind::Text) return choices;
    if (argument->kind == ArgumentKind::Command) {
        const std::string line(trim_unicode_space(argument->value));
        const auto program = simple_command_program(line);
        // An allow rule never meets a line that is not a simple command, so none is offered.
        if (!program) return choices;
        choices.push_back(PermissionRule{call.name, exact_regex(line), "regex", "allow"});
        if (*program != line) choices.push_back(PermissionRule{call.name, *program, "prefix", "allow"});
    } else {
        choices.push_back(PermissionRule{call.name, exact_regex(argument->value), "regex", "allow"});
        // The folder the file is in, and everything beneath it.
        const std::string folder = std::filesystem::path(argument->value).parent_path().string();
        // For "/", parent_path is "/" again, so no prefix that equals the path itself is offered.
        if (!folder.empty() && folder != argument->value) choices.push_back(PermissionRule{call.name, folder, "prefix", "allow"});
    }
    return choices;
}

// The id is drawn before the lock is taken; the request starts with no answer until decide fills
// it.
std::string Approvals::open(std::vector<ApprovalDecision> offered) {
    std::string id = "approval_" + secure_random_hex(8);
    std::lock_guard<std::mutex> lock(mutex_);
    open_.emplace(id, Request{std::move(offered), std::nullopt});
    return id;
}

// The predicate is true once the request is gone or answered; the stop_token overload also returns
// when a stop is requested. Whatever woke it, a request still present is erased, so a stopped wait
// returns nullopt and a later decide on that id fails as unknown.
std::optional<ApprovalAnswer> Approvals::wait(const std::string& id, const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, stop, [&] {
        auto it = open_.find(id);
        return it == open_.end() || it->second.answer.has_value();
    });
    std::optional<ApprovalAnswer> decision;
    if (auto it = open_.find(id); it != open_.end()) {
        decision = it->second.answer;
        open_.erase(it);
    }
    return decision;
}

// The checks run in order, unknown id, already answered, not offered, so each gives its own error
// and only an offered decision is stored.
Result<void> Approvals::decide(const std::string& id, ApprovalAnswer decision) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return make_error("No pending approval with id " + id);
    if (it->second.answer) return make_error("This approval was already answered");
    const auto& offered = it->second.offered;
    if (std::find(offered.begin(), offered.end(), decision.decision) == offered.end())
        return make_error(std::string("This request does not offer \"") + decision_name(decision.decision) + "\"");
    it->second.answer = decision;
    // All waiters share one condition variable, each watching its own id, so every one must wake
    // to check.
    changed_.notify_all();
    return ok_result();
}

// Answered requests whose waiter has not yet collected them still count.
size_t Approvals::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

}  // namespace zarn
