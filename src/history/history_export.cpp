// A conversation written out: the branch shown as Markdown, the whole tree as JSON.
#include "history/history_store.h"

namespace zarn {

using nlohmann::json;

// Renders the given messages in order under the conversation title. Each message gets a section
// chosen by its role, and any role other than user, assistant or tool is written as an error
// quote. An attachment is linked only when attachment_files maps its id to a path.
std::string conversation_markdown(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages,
                                  const std::map<std::string, std::string>& attachment_files) {
    std::string out = "# " + summary.title + "\n";
    for (const auto& m : messages) {
        if (m.role == "user") {
            out += "\n## You\n\n" + m.content + "\n";
            // The "Attached:" line appears only for a non-empty array, while the loop below skips
            // records that are not objects.
            if (m.attachments.is_array() && !m.attachments.empty()) out += "\nAttached:\n";
            for (const json& record : m.attachments) {
                if (!record.is_object()) continue;
                const std::string name = clean_title(record.value("name", "attachment"));
                auto file = attachment_files.find(record.value("id", ""));
                // An id missing from the map had no file written for it, so the entry is listed
                // without a link.
                if (file == attachment_files.end()) {
                    out += "- " + name + " (no longer available)\n";
                } else {
                    // Angle brackets let a path hold spaces and parentheses in a Markdown link.
                    std::string label;
                    for (char c : name) {
                        // Escaping brackets and backslashes keeps a name from closing the link
                        // label early.
                        if (c == '[' || c == ']' || c == '\\') label += '\\';
                        label += c;
                    }
                    out += "- [" + label + "](<" + file->second + ">)\n";
                }
            }
        } else if (m.role == "assistant") {
            out += "\n## Zarn\n\n" + m.content + "\n";
        } else if (m.role == "tool") {
            out += "\n### Tool: " + m.tool_name + (m.tool_success ? "" : " (failed)") + "\n\n```json\n" +
                   m.tool_args.dump(2, ' ', false, json::error_handler_t::replace) + "\n```\n\n```\n" + m.content +
                   "\n```\n";
        } else {
            out += "\n> Error: " + m.content + "\n";
        }
    }
    return out;
}

json token_usage_json(const TokenUsage& usage) {
    return json{{"inputTokens", usage.input_tokens}, {"outputTokens", usage.output_tokens}};
}

// Totals the token usage over exactly the messages passed in; history_export passes the whole
// tree.
json conversation_json(const ConversationSummary& summary, const std::vector<HistoryMessage>& messages) {
    json list = json::array();
    TokenUsage total;
    for (const auto& m : messages) {
        json row = {{"id", m.id},
                    {"parentId", m.parent_id ? json(m.parent_id) : json(nullptr)},
                    {"role", m.role},
                    {"content", m.content},
                    {"provider", m.provider},
                    {"model", m.model},
                    {"createdAt", m.created_at}};
        if (m.usage) {
            row["usage"] = token_usage_json(*m.usage);
            total.input_tokens += m.usage->input_tokens;
            total.output_tokens += m.usage->output_tokens;
        }
        // The key is present only for a non-empty array; history_export checks for it before
        // adding base64 bytes.
        if (m.attachments.is_array() && !m.attachments.empty()) row["attachments"] = m.attachments;
        // Only tool messages carry the tool name, arguments, success flag and duration.
        if (m.role == "tool") {
            row["toolName"] = m.tool_name;
            row["args"] = m.tool_args;
            row["success"] = m.tool_success;
            row["durationMs"] = m.duration_ms;
        }
        list.push_back(std::move(row));
    }
    return json{{"id", summary.id},           {"title", summary.title},
                {"createdAt", summary.created_at}, {"updatedAt", summary.updated_at},
                {"messageCount", summary.message_count}, {"leafId", summary.leaf_id ? json(summary.leaf_id) : json(nullptr)},
                {"usage", token_usage_json(total)}, {"messages", std::move(list)}};
}

}  // namespace zarn
