#pragma once
// Asking the user before a tool changes something. A run that needs an answer registers a
// request and waits for the user's decision (or its own stop); the page answers it by id with
// agent_approve. Requests of different runs never answer each other: each has its own id.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/desk_config.h"
#include "tools/tool_call.h"

namespace zarn {

// Once, Always and Deny answer any request. Trial ("Try in a sandbox") answers a request that
// offered it; Apply and Discard answer the question a trial asks afterwards.
enum class ApprovalDecision { Once, Always, Deny, Trial, Apply, Discard };

// The user's answer to one request: with "always", optionally one of the narrow rules the
// request offered (by its index) instead of the whole tool.
struct ApprovalAnswer {
    ApprovalDecision decision = ApprovalDecision::Deny;
    std::optional<size_t> rule_choice;
};

// "once", "always", "deny", "trial", "apply", "discard"; nullopt for anything else.
std::optional<ApprovalDecision> parse_approval_decision(const std::string& text);
const char* decision_name(ApprovalDecision decision);

// The program of a simple command: one program with its arguments, and nothing that could make
// the line do more than run that program (no ";", "&", "|", line break, redirection, "$(",
// backquote, parentheses, control character, and no leading "NAME=value" assignment). Nothing
// when the command is not simple or its program is not a plain word.
std::optional<std::string> simple_command_program(std::string_view command);

// What an "always" remembers for a call: the tool's name; for execute_command, the program of a
// simple command ("execute_command:git", which then covers simple commands of that program
// only), or else the exact command line ("execute_command=<line>", which covers that line only).
std::string approval_key(const ToolCall& call);

// Whether a call needs the user's approval under these settings: unless the mode is exactly
// "auto" (any other value asks: approvals fail closed), only for tools that are not read-only
// and act on the computer (a plan or sub-agents do not; their actions ask for themselves), and
// not when the user always allows it.
bool needs_approval(const DeskConfig& settings, const ToolCall& call);
// The same with the key the caller remembers the call by (an MCP tool's name and fingerprint).
// MCP tools always count as acting: a server's own read-only hint is never trusted.
bool needs_approval(const DeskConfig& settings, const ToolCall& call, const std::string& key);

// The main argument of each tool a rule's pattern applies to (the command line for
// execute_command, the path for the file tools), from one table; nullopt for a tool without one
// (MCP tools included: their arguments are structured). Paths are resolved against `cwd` and
// normalised, so "a/../b" meets the rules of "b".
struct MainArgument {
    std::string value;
    ArgumentKind kind;
};
std::optional<MainArgument> main_argument(const ToolCall& call, const std::string& cwd);

enum class Permission { Run, Ask, Deny };
struct PermissionVerdict {
    Permission permission = Permission::Ask;
    // The rule that decided; none when the mode and the remembered approvals did.
    std::optional<PermissionRule> rule;
};

// What happens to a call: the first rule that meets it decides ("deny" even over a remembered
// approval; "ask" unless the call is remembered); with no rule, needs_approval decides. A rule
// with a pattern meets only calls whose main argument it matches; an "allow" rule with a pattern
// never meets an execute_command line that is not a simple command, so "git status" cannot
// carry "; rm -rf ~" along. A rule that cannot be used (a hand edit) asks, whatever it says.
PermissionVerdict decide_permission(const DeskConfig& settings, const ToolCall& call, const std::string& key,
                                    const std::string& cwd);

// What the model reads for a call a rule blocked.
std::string blocked_message(const PermissionRule& rule);

// The narrow rules "Always allow" may save for this call, narrowest first: for execute_command,
// this exact line and, for a simple command, its program; for the file tools, this exact path.
std::vector<PermissionRule> narrow_rule_choices(const ToolCall& call, const std::string& cwd);

class Approvals {
public:
    // Registers a request that takes the `offered` decisions and answers its id.
    std::string open(std::vector<ApprovalDecision> offered = {ApprovalDecision::Once, ApprovalDecision::Always,
                                                                ApprovalDecision::Deny});
    // Waits for the decision on `id`; nullopt when `stop` was set first. The request is closed
    // either way.
    std::optional<ApprovalAnswer> wait(const std::string& id, const std::stop_token& stop);
    // agent_approve: an unknown or already answered id, or a decision the request did not
    // offer, is an error.
    Result<void> decide(const std::string& id, ApprovalAnswer answer);
    size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    struct Request {
        std::vector<ApprovalDecision> offered;
        std::optional<ApprovalAnswer> answer;
    };
    // Open requests; a decision fills the answer.
    std::map<std::string, Request> open_;
};

}  // namespace zarn
