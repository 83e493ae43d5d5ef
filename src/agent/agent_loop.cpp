#include "agent/agent_loop.h"

#include <chrono>

#include "agent/modes.h"
#include "attachments/message_content.h"
#include "agent/streaming_extractor.h"
#include "agent/strip_xml.h"
#include "agent/thinking.h"
#include "client/zarn_client.h"
#include "common/task_runner.h"
#include "config/settings_store.h"
#include "common/unicode_text.h"
#include "tools/dispatcher.h"
#include "tools/parser.h"
#include "tools/result_format.h"
#include "agent/agent_runs.h"
#include "agent/approvals.h"
#include "agent/command_trial.h"
#include "history/history_commands.h"
#include "history/history_recorder.h"
#include "history/history_store.h"
#include "config/settings_commands.h"
#include "mcp/mcp_manager.h"
#include "mcp/mcp_values.h"

namespace zarn {

using nlohmann::json;

namespace {

bool stopped(const std::stop_token& stop) { return stop.stop_requested(); }

void emit_emotion(const AgentEmitter& emit, const char* emotion) {
    emit("emotion", json{{"emotion", emotion}});
}

json params_json(const ToolCall& call) {
    json args = json::object();
    for (const auto& [k, v] : call.params) args[k] = v;
    return args;
}

// What one turn's tool results may feed back to the model (and show in the page) in all: dozens
// of large reads in one answer must not grow the conversation, and every later request, by
// hundreds of megabytes.
constexpr size_t kMaxTurnToolOutput = 1u << 20;

// Cuts `output` to what is left of the turn's budget, on a character boundary, with a note the
// model and the user can read.
void spend_output_budget(std::string& output, size_t& budget) {
    if (output.size() <= budget) {
        budget -= output.size();
        return;
    }
    std::string_view kept(output.data(), budget);
    kept.remove_suffix(utf8_unfinished_tail(kept));
    output = std::string(kept) + "\n[output truncated: this turn's tool results reached " +
             std::to_string(kMaxTurnToolOutput) + " bytes]";
    budget = 0;
}

json user_content(const AgentOptions& options) {
    if (options.content) return *options.content;
    if (!options.image_base64) return options.message;
    return json::array({image_part("image/png", *options.image_base64), {{"type", "text"}, {"text", options.message}}});
}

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

// The options of a run the page starts, from its arguments: the message, its attachments and
// the conversation before it.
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
    ZARN_TRY(resolve_attachments(app, args, options));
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

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void run_loop(const AgentOptions& options, const App& app, const std::stop_token& stop,
              const AgentEmitter& emit) {
    const DeskConfig settings = app.settings->snapshot();
    const uint32_t limit = settings.maxIterations == 0 ? 1 : settings.maxIterations;
    const ZarnClient client = ZarnClient::for_app(app, settings);

    if (options.provider == "zarn-auto") {
        if (auto ready = client.check_zarn_auto_readiness(); !ready) {
            emit_emotion(emit, "error");
            emit("error", json{{"message", ready.error()}});
            return;
        }
    }

    const Mode& mode = get_mode(options.mode);
    // The MCP tools as they are when the run starts: the prompt lists them and the parser knows
    // exactly these names. They all act, so a mode without tools gets none.
    const std::vector<mcp::ToolInfo> mcp_tools =
        mode.allowTools && app.mcp ? app.mcp->tools() : std::vector<mcp::ToolInfo>{};
    std::vector<std::string> mcp_names;
    for (const auto& tool : mcp_tools) mcp_names.push_back(tool.exposed_name);
    DeskContext desk_context = build(app, settings.userFacts);
    desk_context.extra_tools = mcp::prompt_section(mcp_tools);
    const std::string system_prompt = build_system_prompt(desk_context, mode.systemPrompt);
    emit_emotion(emit, "thinking");

    std::vector<ChatMessage> history = options.existing_messages;
    history.push_back(ChatMessage{"user", user_content(options)});
    // The tokens of every request of the run together, as far as the provider reported them.
    ChatUsage run_usage;

    for (uint32_t iteration = 1; iteration <= limit; ++iteration) {
        if (stopped(stop)) return;

        ChatRequest request;
        request.provider = options.provider;
        request.model = options.model;
        request.messages.reserve(history.size() + 1);
        request.messages.push_back(ChatMessage{"system", system_prompt});
        request.messages.insert(request.messages.end(), history.begin(), history.end());

        std::string accumulated;
        StreamingExtractor extractor(mcp_names);
        ThinkingTracker thinking;
        bool first_chunk = true;

        ChatUsage turn_usage;
        auto streamed = client.stream_chat(request, stop, [&](std::string delta) {
            if (stopped(stop)) return;
            accumulated += delta;
            if (first_chunk) {
                first_chunk = false;
                emit_emotion(emit, "speaking");
            }
            if (auto increment = thinking.update(accumulated)) emit("thinking", json{{"text", *increment}});
            std::string shown = extractor.feed(delta);
            if (!shown.empty()) emit("stream_chunk", json{{"text", shown}});
        }, &turn_usage);
        for (auto [total, turn] : {std::pair{&run_usage.input_tokens, &turn_usage.input_tokens},
                                   std::pair{&run_usage.output_tokens, &turn_usage.output_tokens}})
            if (*turn) *total = total->value_or(0) + **turn;
        if (!streamed && !stopped(stop)) {
            emit_emotion(emit, "error");
            json payload{{"message", streamed.error()}};
            // The page keeps the message and its attachments in the input, to send elsewhere.
            if (is_image_refusal(streamed.error())) payload["imagesUnsupported"] = true;
            emit("error", payload);
            return;
        }

        if (auto rest = thinking.finish(accumulated)) emit("thinking", json{{"text", *rest}});
        if (std::string rest = extractor.finalize(); !rest.empty()) emit("stream_chunk", json{{"text", rest}});

        const std::string clean = strip_xml(accumulated, mcp_names);
        history.push_back(ChatMessage{"assistant", clean.empty() ? accumulated : clean});
        if (options.mode == "voice" && !clean.empty()) emit("voice_speak", json{{"text", clean}});

        std::vector<ToolCall> calls = parse_calls(accumulated, mcp_names);
        std::erase_if(calls, [&](const ToolCall& c) {
            if (mcp::is_mcp_tool_name(c.name)) return !mode.allowTools;
            return !mode_allows_tool(c.name, mode.allowTools, mode.allowFileWrites);
        });
        if (calls.empty()) {
            emit_emotion(emit, "happy");
            json done = json::object();
            if (run_usage.reported())
                done["usage"] = json{{"inputTokens", run_usage.input_tokens.value_or(0)},
                                     {"outputTokens", run_usage.output_tokens.value_or(0)}};
            emit("done", done);
            return;
        }

        emit_emotion(emit, "working");
        // Read-only calls run together first, unless a rule asks about or blocks them: those go
        // with the others, one by one.
        std::vector<const ToolCall*> read_only, others;
        {
            const DeskConfig rules_now = app.settings->snapshot();
            const std::string cwd = current_working_directory();
            for (const auto& call : calls) {
                const bool runs_freely = is_read_only_tool(call.name) &&
                                         decide_permission(rules_now, call, approval_key(call), cwd).permission ==
                                             Permission::Run;
                (runs_freely ? read_only : others).push_back(&call);
            }
        }

        std::vector<std::string> results;
        size_t budget = kMaxTurnToolOutput;
        // Runs a call, or reports `decided` (a refusal) in its place without running it.
        auto run_call = [&](const ToolContext& ctx, const ToolCall& call, std::optional<ToolResult> decided = {}) {
            const auto started = std::chrono::steady_clock::now();
            ToolResult result = decided ? std::move(*decided) : execute(ctx, call);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started).count();
            spend_output_budget(result.output, budget);
            results.push_back(format_result(call.name, result));
            // The page and the history show what the model read, the reason of a failure or a
            // refusal included.
            std::string shown = result.output;
            if (result.error) shown += (shown.empty() ? "Error: " : "\nError: ") + *result.error;
            json payload{{"name", call.name},
                         {"args", params_json(call)},
                         {"success", result.success},
                         {"output", std::move(shown)},
                         {"durationMs", ms}};
            if (result.error) payload["error"] = *result.error;
            emit("tool_result", payload);
            emit_emotion(emit, result.success ? "happy" : "error");
        };
        auto context = [&] {
            return ToolContext{app.settings->snapshot(), current_working_directory(), app.shared_from_this(), stop,
                               options.unattended};
        };

        for (const ToolCall* call : read_only)
            emit("tool_call", json{{"name", call->name}, {"args", params_json(*call)}, {"status", "running"}});
        if (!read_only.empty()) {
            const ToolContext ctx = context();
            // Every announced card gets its result; after a stop the rest are reported as not run
            // (execute checks the stop token first and does nothing).
            for (const ToolCall* call : read_only) run_call(ctx, *call);
        }
        for (const ToolCall* call : others) {
            if (stopped(stop)) break;
            ToolContext ctx = context();
            // A result decided without running the call as usual: a refusal, or a trial's.
            std::optional<ToolResult> refusal;
            // An MCP tool is remembered with a fingerprint of its description and schema, so a
            // tool that changed after it was always allowed asks again.
            std::string key = approval_key(*call);
            if (mcp::is_mcp_tool_name(call->name) && app.mcp)
                key = app.mcp->approval_key(call->name).value_or(call->name);
            const PermissionVerdict verdict = decide_permission(ctx.settings, *call, key, ctx.working_directory);
            if (verdict.permission == Permission::Deny) {
                refusal = err(blocked_message(*verdict.rule));
            } else if (verdict.permission == Permission::Ask) {
                if (options.unattended) {
                    // Nobody is there to ask: only what the user always allows may run.
                    refusal = err("Needs approval: run this prompt from the conversation to allow it.");
                } else {
                    const bool can_try = trial_offered(*call);
                    std::vector<ApprovalDecision> decisions{ApprovalDecision::Once, ApprovalDecision::Always,
                                                            ApprovalDecision::Deny};
                    if (can_try) decisions.push_back(ApprovalDecision::Trial);
                    const std::string id = app.approvals->open(decisions);
                    const std::vector<PermissionRule> choices = narrow_rule_choices(*call, ctx.working_directory);
                    json offered = json::array();
                    for (const auto& rule : choices) offered.push_back(json{{"rule", rule}, {"label", describe_rule(rule)}});
                    emit("approval_request", json{{"id", id},
                                                  {"name", call->name},
                                                  {"args", params_json(*call)},
                                                  {"rememberAs", key},
                                                  {"ruleChoices", std::move(offered)},
                                                  {"canTry", can_try}});
                    const auto answer = app.approvals->wait(id, stop);
                    if (!answer) break;  // stopped while asking
                    if (answer->decision == ApprovalDecision::Trial) {
                        // The trial ran the command already: its result, once the user chose,
                        // stands in for running it.
                        refusal = run_command_trial(app, ctx, *call, id, emit, stop);
                        if (!refusal) break;  // stopped while choosing
                    } else if (answer->decision == ApprovalDecision::Deny) {
                        refusal = err("The user declined this action.");
                    } else if (answer->decision == ApprovalDecision::Always) {
                        // Remembered first, so a second call of the same kind in this very
                        // answer does not ask again. A narrow rule goes above the others, so it
                        // wins over an older "ask" that met this call.
                        // A choice the request did not offer remembers nothing: never the wider
                        // whole tool in its place.
                        if (!answer->rule_choice)
                            (void)remember_approved_tool(*app.settings, key);
                        else if (*answer->rule_choice < choices.size())
                            (void)remember_permission_rule(*app.settings, choices[*answer->rule_choice]);
                        ctx = context();
                    }
                }
            }
            emit("tool_call", json{{"name", call->name}, {"args", params_json(*call)}, {"status", "running"}});
            run_call(ctx, *call, std::move(refusal));
        }

        if (!results.empty()) {
            std::string joined;
            for (size_t i = 0; i < results.size(); ++i) {
                if (i) joined += "\n\n";
                joined += results[i];
            }
            history.push_back(ChatMessage{"user", joined});
        }
        emit_emotion(emit, "thinking");
    }
}

void run_and_emit(std::shared_ptr<const App> app, AgentOptions options, RunTicket ticket) {
    auto shared_ticket = std::make_shared<RunTicket>(std::move(ticket));
    app->tasks->spawn("agent run", [app, options = std::move(options), shared_ticket] {
        auto send = [&](const std::string& type, const json& payload) {
            app->emit("agent:event", json{{"type", type}, {"payload", payload}});
        };
        std::optional<RunRecorder> recorder;
        if (app->history && app->settings->snapshot().historyEnabled) {
            if (options.answering)
                recorder.emplace(app->history, options.conversation_id, options.answering);
            else
                recorder.emplace(app->history, options.conversation_id, options.message, options.attachment_records);
            recorder->set_author(options.provider,
                                 ZarnClient::for_app(*app).answering_model(options.provider, options.model));
            // The page learns which conversation this run continues, to resume it later. It is
            // an event of its own, so the run's events stay exactly what they always were.
            if (!recorder->conversation_id().empty())
                app->emit("history:conversation", json{{"id", recorder->conversation_id()}});
        }
        run_loop(options, *app, shared_ticket->token(), [&](const std::string& type, const json& payload) {
            if (recorder) recorder->on_event(type, payload);
            send(type, payload);
        });
    });
}

Result<std::string> run_prompt_to_completion(const App& app, const std::string& prompt,
                                             const std::string& mode, const std::string& owner) {
    const DeskConfig settings = app.settings->snapshot();
    AgentOptions options;
    options.message = prompt;
    options.mode = mode;
    options.provider = settings.defaultProvider;
    options.model = settings.defaultModel;
    options.unattended = true;
    // A background run: agent_stop never reaches it, quitting the application does.
    RunTicket ticket = app.runs->begin(AgentRuns::Kind::Background, owner);
    std::string output;
    std::optional<std::string> error;
    run_loop(options, app, ticket.token(), [&](const std::string& type, const json& payload) {
        if (type == "stream_chunk") output += payload.value("text", "");
        if (type == "error") error = payload.value("message", "");
    });
    if (error) return make_error(*error);
    if (ticket.token().stop_requested()) return make_error("Stopped");
    return std::string(trim_unicode_space(output));
}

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
        auto sibling = app.history->edit_message(conversation, *id, text, now_ms());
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
