#include "agent/approvals.h"

#include <algorithm>

#include "common/random.h"
#include "common/unicode_text.h"
#include "tools/tool_catalogue.h"

namespace zarn {

std::optional<ApprovalDecision> parse_approval_decision(const std::string& text) {
    if (text == "once") return ApprovalDecision::Once;
    if (text == "always") return ApprovalDecision::Always;
    if (text == "deny") return ApprovalDecision::Deny;
    return std::nullopt;
}

namespace {

bool is_assignment(std::string_view word) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const auto name_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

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

std::optional<std::string> simple_command_program(std::string_view command) {
    const std::string_view line = trim_unicode_space(command);
    if (line.empty()) return std::nullopt;
    for (const char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;  // line breaks included
        // "(" also catches "$(" and "<(": every way to run a second command needs one of these.
        if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '`' || c == '(' || c == ')')
            return std::nullopt;
    }
    const std::string_view program = line.substr(0, line.find_first_of(" \t"));
    if (is_assignment(program) || !plain_program_word(program)) return std::nullopt;
    return std::string(program);
}

std::string approval_key(const ToolCall& call) {
    if (call.name != "execute_command") return call.name;
    auto it = call.params.find("command");
    const std::string command = it == call.params.end() || it->second.empty()
                                    ? (call.params.count("_body") ? call.params.at("_body") : std::string())
                                    : it->second;
    if (auto program = simple_command_program(command)) return "execute_command:" + *program;
    return "execute_command=" + std::string(trim_unicode_space(command));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call) {
    return needs_approval(settings, call, approval_key(call));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call, const std::string& key) {
    if (settings.approvalMode == "auto" || is_read_only_tool(call.name)) return false;
    return std::find(settings.approvedTools.begin(), settings.approvedTools.end(), key) ==
           settings.approvedTools.end();
}

std::string Approvals::open() {
    std::string id = "approval_" + secure_random_hex(8);
    std::lock_guard<std::mutex> lock(mutex_);
    open_.emplace(id, std::nullopt);
    return id;
}

std::optional<ApprovalDecision> Approvals::wait(const std::string& id, const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, stop, [&] {
        auto it = open_.find(id);
        return it == open_.end() || it->second.has_value();
    });
    std::optional<ApprovalDecision> decision;
    if (auto it = open_.find(id); it != open_.end()) {
        decision = it->second;
        open_.erase(it);
    }
    return decision;
}

Result<void> Approvals::decide(const std::string& id, ApprovalDecision decision) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return make_error("No pending approval with id " + id);
    if (it->second) return make_error("This approval was already answered");
    it->second = decision;
    changed_.notify_all();
    return ok_result();
}

size_t Approvals::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

}  // namespace zarn
