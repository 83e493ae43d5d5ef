// The agent's commands for the page: starting, regenerating, stopping and approving runs, and
// the modes. The loop itself is in agent_loop.cpp.
#include <chrono>

#include "agent/agent_loop.h"
#include "agent/agent_runs.h"
#include "agent/approvals.h"
#include "agent/modes.h"
#include "attachments/message_content.h"
#include "common/clock.h"
#include "common/task_runner.h"
#include "common/unicode_text.h"
#include "config/settings_commands.h"
#include "config/settings_store.h"
#include "history/history_commands.h"
#include "history/history_store.h"

namespace zarn {

using nlohmann::json;

namespace {

// How many of the latest user messages that carry images send them again; older ones name them.
constexpr size_t kMessagesWithImages = 3;

// Reads the message's attachments and the earlier messages' ones into what the model is given.
// An unknown id or a message over the limits is an error, and nothing is sent.
Result<void> resolve_attachments(const App& app, const json& args, AgentOptions& options) {
    auto ids = attachment_ids(args.is_object() && args.contains("attachments") ? args["attachments"] : json());
    if (!ids) return make_error(ids.error());
    std::vector<std::pair<size_t, std::vector<std::string>>> earlier;  // message index, ids
    if (args.is_object() && args.contains("existingMessages") && args["existingMessages"].is_array()) {
        const json& list = args["existingMessages"];
        for (size_t i = 0; i < list.size() && i < options.existing_messages.size(); ++i) {
            if (!list[i].is_object() || !list[i].contains("attachments")) continue;
            auto those = attachment_ids(list[i]["attachments"]);
            if (!those) return make_error(those.error());
            if (!those->empty() && options.existing_messages[i].role == "user") earlier.emplace_back(i, std::move(*those));
        }
    }
    if (ids->empty() && earlier.empty()) return ok_result();
    if (!app.attachments) return make_error("Attachments are not available here");
    const AttachmentStore& store = *app.attachments;
    // Counted from the newest: the message being sent, then the earlier ones backwards.
    size_t with_images = 0;
    auto carries_images = [&](const std::vector<std::string>& list) {
        for (const auto& id : list)
            if (auto record = store.get(id); record && record->kind == AttachmentKind::Image) return true;
        return false;
    };
    if (!ids->empty()) {
        auto records = message_attachments(store, *ids);
        if (!records) return make_error(records.error());
        for (const auto& record : *records) options.attachment_records.push_back(to_json(record));
        auto content = user_message_content(store, options.message, *ids);
        if (!content) return make_error(content.error());
        options.content = std::move(*content);
        store.mark_sent(*ids);
        if (carries_images(*ids)) ++with_images;
    }
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        const bool images = carries_images(it->second);
        ChatMessage& message = options.existing_messages[it->first];
        const std::string text = message.content.is_string() ? message.content.get<std::string>() : std::string();
        auto content = user_message_content(store, text, it->second, !images || with_images < kMessagesWithImages);
        if (!content) return make_error(content.error());
        message.content = std::move(*content);
        if (images) ++with_images;
    }
    return ok_result();
}

// Turns that joined the conversation on the page since it was recorded (a tool server's prompt
// brings them) are words of the user or the model, bounded as a conversation the page sends.
constexpr size_t kMaxPriorTurns = 50;
constexpr size_t kMaxPriorTurnsBytes = size_t{1} << 20;

// The "priorTurns" of a run the page starts, checked whole before anything is recorded: a list
// of {role: "user"|"assistant", content: text, attachments?: ids on a user's turn}. The ids of
// their attachments go to `attachment_ids`, to be marked sent once the run is sure to start.
Result<std::vector<PriorTurn>> read_prior_turns(const App& app, const json& args,
                                                std::vector<std::string>& attachment_ids_out) {
    std::vector<PriorTurn> turns;
    if (!args.is_object() || !args.contains("priorTurns") || args["priorTurns"].is_null())
        return turns;
    const json& list = args["priorTurns"];
    if (!list.is_array()) return make_error("priorTurns must be a list of turns");
    if (list.size() > kMaxPriorTurns)
        return make_error("priorTurns may hold at most " + std::to_string(kMaxPriorTurns) +
                          " turns; it holds " + std::to_string(list.size()));
    size_t bytes = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string which = "priorTurns[" + std::to_string(i) + "]";
        const json& t = list[i];
        if (!t.is_object()) return make_error(which + " must be an object");
        PriorTurn turn;
        turn.role = t.contains("role") && t["role"].is_string() ? t["role"].get<std::string>() : "";
        if (turn.role != "user" && turn.role != "assistant")
            return make_error(which + ": role must be \"user\" or \"assistant\"");
        if (!t.contains("content") || !t["content"].is_string())
            return make_error(which + ": content must be text");
        turn.content = t["content"].get<std::string>();
        bytes += turn.content.size();
        if (bytes > kMaxPriorTurnsBytes)
            return make_error("priorTurns may hold at most 1 MB of text in all");
        auto ids = attachment_ids(t.contains("attachments") ? t["attachments"] : json());
        if (!ids) return make_error(which + ": " + ids.error());
        if (!ids->empty()) {
            if (turn.role != "user")
                return make_error(which + ": only the user's turns carry attachments");
            if (!app.attachments) return make_error("Attachments are not available here");
            auto records = message_attachments(*app.attachments, *ids);
            if (!records) return make_error(which + ": " + records.error());
            for (const auto& record : *records) turn.attachments.push_back(to_json(record));
            attachment_ids_out.insert(attachment_ids_out.end(), ids->begin(), ids->end());
        }
        if (trim_unicode_space(turn.content).empty() && turn.attachments.empty())
            return make_error(which + " is empty");
        turns.push_back(std::move(turn));
    }
    return turns;
}

// The options of a run the page starts, from its arguments: the message, its attachments, the
// conversation before it and the turns to record ahead of it.
Result<AgentOptions> page_run_options(const App& app, const json& args) {
    AgentOptions options;
    options.message = arg_text(args, "message");
    options.mode = arg_text(args, "mode");
    if (options.mode.empty()) options.mode = "desk";
    options.provider = arg_text(args, "provider");
    options.model = arg_text(args, "model");
    options.image_base64 = arg_optional_text(args, "imageBase64");
    options.conversation_id = arg_text(args, "conversationId");
    if (args.is_object()) {
        auto it = args.find("existingMessages");
        if (it != args.end() && it->is_array()) {
            for (const auto& m : *it) {
                ChatMessage message;
                message.role = m.is_object() && m.contains("role") && m["role"].is_string()
                                   ? m["role"].get<std::string>() : "user";
                message.content = m.is_object() && m.contains("content") ? m["content"] : json(nullptr);
                options.existing_messages.push_back(std::move(message));
            }
        }
    }
    std::vector<std::string> prior_attachments;
    auto prior = read_prior_turns(app, args, prior_attachments);
    if (!prior) return make_error(prior.error());
    options.prior_turns = std::move(*prior);
    ZARN_TRY(resolve_attachments(app, args, options));
    if (!prior_attachments.empty()) app.attachments->mark_sent(prior_attachments);
    return options;
}

void start_page_run(const App& app, AgentOptions options) {
    // Registering the new run stops the page's previous one.
    RunTicket ticket = app.runs->begin(AgentRuns::Kind::Page);
    run_and_emit(app.shared_from_this(), std::move(options), std::move(ticket));
}

Result<void> history_on(const App& app) {
    if (!app.history || !app.settings->snapshot().historyEnabled)
        return make_error("This needs the conversation history, which is turned off in Settings.");
    return ok_result();
}

// How many earlier messages a run answering a recorded message is given, as many as the page
// sends with a new one.
constexpr size_t kContextMessages = 20;

// A run answering the last message of `path` (a user's message; its text replaced by `text`):
// the model is given exactly that branch, the user's and the model's words with their
// attachments, as the page sends a conversation. `args` may name the mode, provider and model.
Result<AgentOptions> recorded_run_options(const App& app, const std::string& conversation_id,
                                          const std::vector<HistoryMessage>& path, const std::string& text,
                                          const json& args) {
    auto ids_of = [](const json& records) {
        json ids = json::array();
        for (const json& record : records)
            if (record.is_object() && record.contains("id")) ids.push_back(record["id"]);
        return ids;
    };
    json earlier = json::array();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const HistoryMessage& m = path[i];
        // Tool cards and error rows are the page's to show, not words of the conversation.
        if (m.role != "user" && m.role != "assistant") continue;
        json row{{"role", m.role}, {"content", m.content}};
        if (!m.attachments.empty()) row["attachments"] = ids_of(m.attachments);
        earlier.push_back(std::move(row));
    }
    if (earlier.size() > kContextMessages) earlier.erase(earlier.begin(), earlier.end() - kContextMessages);
    const DeskConfig settings = app.settings->snapshot();
    const std::string provider = arg_text(args, "provider");
    json run{{"message", text},
             {"mode", arg_text(args, "mode")},
             {"provider", provider.empty() ? settings.defaultProvider : provider},
             {"model", provider.empty() ? settings.defaultModel : arg_text(args, "model")},
             {"conversationId", conversation_id},
             {"existingMessages", std::move(earlier)}};
    if (!path.back().attachments.empty()) run["attachments"] = ids_of(path.back().attachments);
    return page_run_options(app, run);
}

}  // namespace

void register_agent_commands(CommandTable& table) {
    table.add("agent_start", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto options = page_run_options(app, args);
        if (!options) return make_error(options.error());
        start_page_run(app, std::move(*options));
        return json(nullptr);
    });

    // Answers again the user's message that `messageId` answers (or that message itself, when
    // it is the user's): a new answer beside the earlier ones, with the provider and model asked
    // for, else those of the answer it replaces, else the settings' defaults. Works as well after
    // a stopped run or an error.
    table.add("agent_regenerate", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        const std::string conversation = arg_text(args, "conversationId");
        auto id = message_id_arg(args, "messageId");
        if (!id) return make_error(id.error());
        ZARN_TRY(history_on(app));
        auto path = app.history->path_to(conversation, *id);
        if (!path) return make_error(path.error());
        const HistoryMessage regenerated = path->back();
        while (!path->empty() && path->back().role != "user") path->pop_back();
        if (path->empty()) return make_error("There is no message of yours to answer there.");
        json run_args = args;
        if (arg_text(args, "provider").empty() && regenerated.role == "assistant" && !regenerated.provider.empty()) {
            run_args["provider"] = regenerated.provider;
            run_args["model"] = regenerated.model;
        }
        auto options = recorded_run_options(app, conversation, *path, path->back().content, run_args);
        if (!options) return make_error(options.error());
        options->answering = path->back().id;
        start_page_run(app, std::move(*options));
        return json{{"parentId", path->back().id}};
    });

    // Edits a message of the user's: a sibling with the new text is recorded and shown (the
    // earlier version stays); with "regenerate" it is answered at once, else no model is asked.
    table.add("history_edit_message", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        const std::string conversation = arg_text(args, "conversationId");
        auto id = message_id_arg(args, "messageId");
        if (!id) return make_error(id.error());
        ZARN_TRY(history_on(app));
        const std::string text = arg_text(args, "text");
        auto path = app.history->path_to(conversation, *id);
        if (!path) return make_error(path.error());
        if (trim_unicode_space(text).empty() && path->back().attachments.empty())
            return make_error("The message cannot be empty.");
        const bool regenerate = args.is_object() && args.value("regenerate", false);
        // The run is made ready first, so a message that cannot be sent (an attachment gone) is
        // refused before anything is recorded.
        std::optional<AgentOptions> options;
        if (regenerate) {
            auto ready = recorded_run_options(app, conversation, *path, text, args);
            if (!ready) return make_error(ready.error());
            options = std::move(*ready);
        }
        auto sibling = app.history->edit_message(conversation, *id, text, unix_time_ms());
        if (!sibling) return make_error(sibling.error());
        if (options) {
            options->answering = *sibling;
            start_page_run(app, std::move(*options));
        }
        return json{{"messageId", *sibling}};
    });

    table.add("agent_stop", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        app.runs->stop_current();
        return json(nullptr);
    }, ReadsArgs::No);

    table.add("agent_approve", CommandKind::Sync, [](const App& app, const json& args) -> Result<json> {
        const auto decision = parse_approval_decision(arg_text(args, "decision"));
        if (!decision)
            return make_error("decision must be \"once\", \"always\", \"deny\", \"trial\", \"apply\" or \"discard\"");
        ApprovalAnswer answer{*decision, std::nullopt};
        // "always" may name one of the narrow rules the request offered, by its index.
        if (args.is_object() && args.contains("ruleChoice") && !args["ruleChoice"].is_null()) {
            const json& choice = args["ruleChoice"];
            if (*decision != ApprovalDecision::Always || !choice.is_number_integer() || choice.get<int64_t>() < 0)
                return make_error("ruleChoice must be the index of an offered rule, with decision \"always\"");
            answer.rule_choice = choice.get<size_t>();
        }
        ZARN_TRY(app.approvals->decide(arg_text(args, "id"), answer));
        return json(nullptr);
    });

    table.add("agent_get_modes", CommandKind::Sync, [](const App&, const json&) -> Result<json> {
        json modes = json::array();
        for (const auto& mode : all_modes()) modes.push_back(mode_to_json(mode));
        return modes;
    }, ReadsArgs::No);
}


}  // namespace zarn
