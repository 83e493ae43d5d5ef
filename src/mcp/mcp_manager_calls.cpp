// The tools McpManager offers the model and the calls that reach a server's tools: which tools
// are offered, the key an approval is remembered under, and a call from lookup to result.
#include "mcp/connection.h"
#include "mcp/mcp_manager_impl.h"
#include "mcp/mcp_values.h"

namespace zarn::mcp {

std::vector<ToolInfo> McpManager::tools() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto reasons = offered_locked();
    std::vector<ToolInfo> out;
    for (size_t n = 0; n < servers_.size(); ++n) {
        const Server& s = *servers_[n];
        if (!offers_tools(s)) continue;
        for (size_t i = 0; i < s.tools.size(); ++i)
            if (s.tools[i].enabled && reasons[n][i].empty()) out.push_back(s.tools[i]);
    }
    return out;
}

std::optional<std::string> McpManager::approval_key(const std::string& exposed_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servers_)
        for (const auto& t : s->tools)
            if (t.exposed_name == exposed_name) return t.exposed_name + "@" + t.fingerprint;
    return std::nullopt;
}

McpManager::Target McpManager::target_of(const std::string& exposed_name) const {
    Target t;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto reasons = offered_locked();
    for (size_t n = 0; n < servers_.size(); ++n) {
        const auto& s = servers_[n];
        for (size_t i = 0; i < s->tools.size(); ++i) {
            if (s->tools[i].exposed_name != exposed_name) continue;
            t.server = s;
            t.tool = s->tools[i];
            t.not_offered = reasons[n][i];
            t.conn = s->conn;
            t.status = s->status;
            t.error = s->error;
            // Only a server that is meant to run: one switched off gets no sign-in from a call.
            const bool wanting = s->sign_in == SignIn::Required || s->sign_in == SignIn::Pending;
            t.needs_sign_in = s->auth && (s->status == "needs-sign-in" || (s->status == "ready" && wanting));
            return t;
        }
    }
    return t;
}

ToolResult McpManager::call(const ToolCall& call, const std::stop_token& stop, Attendance attendance) {
    Target target = target_of(call.name);
    // Twice at the most: once more after a sign-in the call itself brought about.
    for (int round = 0;; ++round) {
        if (!target.server)
            return err("Unknown MCP tool " + call.name + " (its server may have stopped or no longer offers it)");
        const ToolInfo& tool = target.tool;
        if (!tool.enabled) return err("The MCP tool " + call.name + " is switched off");
        if (!target.not_offered.empty()) return err("The MCP tool " + call.name + " is not offered: " + target.not_offered);
        if (target.needs_sign_in && round == 0) {
            if (auto signed_in = sign_in_for_call(target.server, attendance, stop); !signed_in) return err(signed_in.error());
            target = target_of(call.name);
            continue;
        }
        const auto& conn = target.conn;
        if (!conn || conn->closed())
            return err("The MCP server \"" + tool.server + "\" is not running (" + target.status +
                       (target.error.empty() ? "" : ": " + target.error) + ")");
        auto args = convert_arguments(call.params, tool.input_schema);
        if (!args) return err(args.error());
        const auto timeout =
            std::chrono::milliseconds(static_cast<long long>(target.server->config.timeout_seconds * 1000));
        // Counted while it runs: a form or a sampling request the server sends meanwhile is
        // declined when only runs that nobody watches are waiting on it.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(attendance == Attendance::Attended ? target.server->attended_calls : target.server->unattended_calls);
        }
        auto answer = conn->request("tools/call", {{"name", tool.name}, {"arguments", *args}}, timeout, stop);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --(attendance == Attendance::Attended ? target.server->attended_calls : target.server->unattended_calls);
        }
        // The sign-in went away during the session (refreshing it failed). The session then
        // ends for it, and the call may see that end before its own 401.
        const bool lost_sign_in = [&] {
            if (!target.server->auth) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            return target.server->sign_in == SignIn::Required || target.server->sign_in == SignIn::Pending;
        }();
        if (!answer && round == 0 && (answer.error() == kSignInNeeded || lost_sign_in)) {
            if (auto signed_in = sign_in_for_call(target.server, attendance, stop); !signed_in) return err(signed_in.error());
            target = target_of(call.name);
            target.needs_sign_in = false;
            continue;
        }
        if (!answer) return err("MCP server \"" + tool.server + "\": " + answer.error());
        return render_result(*answer, call.name, OverflowStore{options_.overflow_dir});
    }
}

}  // namespace zarn::mcp
