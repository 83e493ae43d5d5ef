#include "agent/agent_loop.h"

#include <chrono>
#include <future>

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
#include "agent/plan.h"
#include "agent/prompt_texts.h"
#include "agent/sub_agents.h"
#include "common/random.h"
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
    if (!cut_utf8(output, budget)) {
        budget -= output.size();
        return;
    }
    output += "\n[output truncated: this turn's tool results reached " + std::to_string(kMaxTurnToolOutput) + " bytes]";
    budget = 0;
}

json user_content(const AgentOptions& options) {
    if (options.content) return *options.content;
    if (!options.image_base64) return options.message;
    return json::array({image_part("image/png", *options.image_base64), {{"type", "text"}, {"text", options.message}}});
}



// update_plan: the plan goes to the page (and a recorded run keeps the call), and the model reads
// it back as the program understood it.
ToolResult apply_plan(const ToolCall& call, const AgentEmitter& emit) {
    auto body = call.params.find("_body");
    auto steps = parse_plan(body == call.params.end() ? std::string_view() : std::string_view(body->second));
    if (!steps) return err(steps.error());
    emit("plan", json{{"steps", plan_json(*steps)}});
    return ok(plan_text(*steps));
}

// The helper's part of its system prompt: its name and the tools it was given.
std::string sub_agent_prompt(const SubAgentScope& scope) {
    std::string tools;
    for (const auto& tool : scope.tools) tools += (tools.empty() ? "" : ", ") + tool;
    std::string out = kSubAgentPrompt;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{name}", scope.name},
                                      {"{tools}", tools.empty() ? "none" : tools}}) {
        const size_t at = out.find(name);
        if (at != std::string::npos) out.replace(at, name.size(), value);
    }
    return out;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

namespace {

// The run itself; `emit` already tags every event with the agent's identity, and `emit_untagged`
// is what helpers of this run tag with theirs.
RunOutcome run_turns(const AgentOptions& options, const App& app, const std::stop_token& stop, const std::string& agent_id,
                     const AgentEmitter& emit, const AgentEmitter& emit_untagged) {
    const DeskConfig settings = app.settings->snapshot();
    const uint32_t limit = settings.maxIterations == 0 ? 1 : settings.maxIterations;
    const ZarnClient client = ZarnClient::for_app(app, settings);

    // The core service's readiness (its health and the login, each a round trip) is asked while
    // the run gathers what the prompt tells the model, which is as slow; nothing is said before
    // the answer is in.
    std::future<Result<void>> readiness;
    if (options.provider == "zarn-auto")
        readiness = std::async(std::launch::async, [&client] { return client.check_zarn_auto_readiness(); });

    const Mode& mode = get_mode(options.mode);
    // The MCP tools as they are when the run starts: the prompt lists them and the parser knows
    // exactly these names. They all act, so a mode without tools gets none.
    const std::vector<mcp::ToolInfo> mcp_tools =
        mode.allowTools && app.mcp ? app.mcp->tools() : std::vector<mcp::ToolInfo>{};
    std::vector<std::string> mcp_names;
    for (const auto& tool : mcp_tools) mcp_names.push_back(tool.exposed_name);
    // A helper may call only the tools it was given; the prompt lists no others, but the parser
    // still knows every name, so a call of another one is answered "not allowed", not ignored.
    const SubAgentScope* scope = options.sub_agent ? &*options.sub_agent : nullptr;
    auto given = [&](const std::string& name) { return !scope || listed(scope->tools, name); };
    std::vector<mcp::ToolInfo> prompt_tools;
    for (const auto& tool : mcp_tools)
        if (given(tool.exposed_name)) prompt_tools.push_back(tool);
    DeskContext desk_context = build(app, settings.userFacts);
    desk_context.extra_tools = mcp::prompt_section(prompt_tools);
    if (readiness.valid()) {
        if (auto ready = readiness.get(); !ready) {
            emit_emotion(emit, "error");
            emit("error", json{{"message", ready.error()}});
            return {RunOutcome::End::Error, "", ready.error()};
        }
    }
    std::string system_prompt = build_system_prompt(desk_context, mode.systemPrompt);
    if (scope) system_prompt += sub_agent_prompt(*scope);
    emit_emotion(emit, "thinking");
    const ToolRefusal refuse_tool = helper_tool_refusal(mode.allowTools, mode.allowFileWrites, mcp_names);
    uint32_t helpers_started = 0;
    std::string last_answer;

    std::vector<ChatMessage> history = options.existing_messages;
    history.push_back(ChatMessage{"user", user_content(options)});
    // The tokens of every request of the run together, as far as the provider reported them.
    ChatUsage run_usage;

    for (uint32_t iteration = 1; iteration <= limit; ++iteration) {
        if (stopped(stop)) return {RunOutcome::End::Stopped, last_answer, ""};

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
            return {RunOutcome::End::Error, last_answer, streamed.error()};
        }

        if (auto rest = thinking.finish(accumulated)) emit("thinking", json{{"text", *rest}});
        if (std::string rest = extractor.finalize(); !rest.empty()) emit("stream_chunk", json{{"text", rest}});

        const std::string clean = strip_xml(accumulated, mcp_names);
        last_answer = std::string(trim_unicode_space(clean));
        history.push_back(ChatMessage{"assistant", clean.empty() ? accumulated : clean});
        // A helper's answer is for its parent to read, never to be spoken.
        if (options.mode == "voice" && !scope && !clean.empty()) emit("voice_speak", json{{"text", clean}});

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
            return {stopped(stop) ? RunOutcome::End::Stopped : RunOutcome::End::Done, last_answer, ""};
        }

        emit_emotion(emit, "working");
        // Read-only calls run together first, unless a rule asks about or blocks them: those go
        // with the others, one by one.
        std::vector<const ToolCall*> read_only, others;
        {
            const DeskConfig rules_now = app.settings->snapshot();
            const std::string cwd = current_working_directory();
            for (const auto& call : calls) {
                const bool runs_freely = given(call.name) && is_read_only_tool(call.name) &&
                                         decide_permission(rules_now, call, approval_key(call), cwd).permission ==
                                             Permission::Run;
                (runs_freely ? read_only : others).push_back(&call);
            }
        }

        std::vector<std::string> results;
        size_t budget = kMaxTurnToolOutput;
        // The two tools that shape the run itself are carried out here; every other goes to the
        // dispatcher.
        auto perform = [&](const ToolContext& ctx, const ToolCall& call) -> ToolResult {
            if (call.name == "update_plan" || call.name == "spawn_agents") {
                if (ctx.stop.stop_requested()) return err("Stopped before it ran");
                if (call.name == "update_plan") return apply_plan(call, emit);
                return spawn_agents(
                    SpawnContext{app, options, agent_id, refuse_tool, stop, emit_untagged, &helpers_started}, call);
            }
            return execute(ctx, call);
        };
        // Runs a call, or reports `decided` (a refusal) in its place without running it.
        auto run_call = [&](const ToolContext& ctx, const ToolCall& call, std::optional<ToolResult> decided = {}) {
            const auto started = std::chrono::steady_clock::now();
            ToolResult result = decided ? std::move(*decided) : perform(ctx, call);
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
            // A tool a helper was not given is refused before any rule or the user is asked.
            if (!given(call->name))
                refusal = err(call->name + " is not allowed: it is not among the tools this agent was given");
            // An MCP tool is remembered with a fingerprint of its description and schema, so a
            // tool that changed after it was always allowed asks again.
            std::string key = approval_key(*call);
            if (mcp::is_mcp_tool_name(call->name) && app.mcp)
                key = app.mcp->approval_key(call->name).value_or(call->name);
            const PermissionVerdict verdict = refusal ? PermissionVerdict{Permission::Run, std::nullopt}
                                                      : decide_permission(ctx.settings, *call, key, ctx.working_directory);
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
    if (stopped(stop)) return {RunOutcome::End::Stopped, last_answer, ""};
    return {RunOutcome::End::Limit, last_answer,
            "Reached maxIterations (" + std::to_string(limit) + ") before a final answer"};
}

}  // namespace

RunOutcome run_loop(const AgentOptions& options, const App& app, const std::stop_token& stop,
                    const AgentEmitter& emit) {
    const std::string agent_id = options.agent_id.empty() ? "agent-" + secure_random_hex(6) : options.agent_id;
    const SubAgentScope* scope = options.sub_agent ? &*options.sub_agent : nullptr;
    // Every event says which agent it comes from, so the page can place each tool card.
    const AgentEmitter tagged = [&](const std::string& type, const json& payload) {
        json p = payload;
        p["agentId"] = agent_id;
        if (scope) {
            p["parentAgentId"] = scope->parent_id;
            p["agentName"] = scope->name;
        }
        emit(type, p);
    };
    if (!scope) return run_turns(options, app, stop, agent_id, tagged, emit);

    const auto started = std::chrono::steady_clock::now();
    tagged("subagent_start", json{{"task", options.message},
                                  {"tools", scope->tools},
                                  {"provider", options.provider},
                                  {"model", options.model}});
    const RunOutcome outcome = run_turns(options, app, stop, agent_id, tagged, emit);
    const SubAgentReport report = sub_agent_report(scope->name, outcome);
    json end{{"state", sub_agent_state_name(report.state)},
             {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                                .count()}};
    if (report.state != SubAgentReport::State::Done) end["error"] = report.text;
    tagged("subagent_end", end);
    return outcome;
}

void run_and_emit(std::shared_ptr<const App> app, AgentOptions options, RunTicket ticket) {
    auto shared_ticket = std::make_shared<RunTicket>(std::move(ticket));
    app->tasks->spawn("agent run", [app, options = std::move(options), shared_ticket] {
        auto send = [&](const std::string& type, const json& payload) {
            if (type == "plan")
                app->emit("agent:plan", payload);
            else
                app->emit("agent:event", json{{"type", type}, {"payload", payload}});
        };
        std::optional<RunRecorder> recorder;
        // The user's message is written while the run gathers its context and asks the service
        // whether it is ready, which is as slow. Every event of the run waits for it, so the page
        // still learns the conversation first and the answer still goes under the message.
        std::shared_future<void> recorded;
        if (app->history && app->settings->snapshot().historyEnabled) recorded = std::async(std::launch::async, [&] {
            if (options.answering)
                recorder.emplace(app->history, options.conversation_id, options.answering);
            else
                recorder.emplace(app->history, options.conversation_id, options.message,
                                 options.attachment_records, options.prior_turns);
            recorder->set_author(options.provider,
                                 ZarnClient::for_app(*app).answering_model(options.provider, options.model));
            // The page learns which conversation this run continues, to resume it later. It is
            // an event of its own, so the run's events stay exactly what they always were.
            if (!recorder->conversation_id().empty())
                app->emit("history:conversation", json{{"id", recorder->conversation_id()}});
        }).share();
        run_loop(options, *app, shared_ticket->token(), [&](const std::string& type, const json& payload) {
            if (recorded.valid()) recorded.wait();
            // A helper's turns are its own; the conversation records what its parent made of them.
            if (recorder && !payload.contains("parentAgentId")) recorder->on_event(type, payload);
            send(type, payload);
        });
        if (recorded.valid()) recorded.get();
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
    (void)run_loop(options, app, ticket.token(), [&](const std::string& type, const json& payload) {
        // The answer is the run's own; its helpers' words reached it as their tool's result.
        if (payload.contains("parentAgentId")) return;
        if (type == "stream_chunk") output += payload.value("text", "");
        if (type == "error") error = payload.value("message", "");
    });
    if (error) return make_error(*error);
    if (ticket.token().stop_requested()) return make_error("Stopped");
    return std::string(trim_unicode_space(output));
}

}  // namespace zarn
