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

std::string approval_key(const ToolCall& call) {
    if (call.name != "execute_command") return call.name;
    auto it = call.params.find("command");
    std::string command = it == call.params.end() || it->second.empty()
                              ? (call.params.count("_body") ? call.params.at("_body") : std::string())
                              : it->second;
    std::string_view rest = trim_unicode_space(command);
    const size_t end = rest.find_first_of(" \t\n\r;&|<>()");
    return "execute_command:" + std::string(rest.substr(0, end));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call) {
    return needs_approval(settings, call, approval_key(call));
}

bool needs_approval(const DeskConfig& settings, const ToolCall& call, const std::string& key) {
    if (settings.approvalMode != "ask" || is_read_only_tool(call.name)) return false;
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
