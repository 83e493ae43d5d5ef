/*
 * Turns a spawn_agents call into helper runs and their outcomes into one tool result.
 * parse_spawn_agents checks every helper before any starts, and the refusal function from
 * helper_tool_refusal decides which tools each helper may get. spawn_agents starts each helper as
 * its own run_loop on the application's task runner and shares two things with those threads: a
 * Joined record that each helper fills at its own index, and an emitter that lets only one thread
 * write at a time. The calling thread blocks until every helper has reported, because the helpers
 * hold references into its frame. join_sub_agent_reports then lays out the blocks in the order the
 * helpers were asked for.
 */
#include "agent/sub_agents.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>

#include "agent/markup_elements.h"
#include "common/task_runner.h"
#include "common/unicode_text.h"
#include "common/utf8.h"

namespace zarn {

namespace {

// Counted in characters through utf8_length, not in bytes.
constexpr size_t kMaxNameChars = 40;

// Trims each comma-separated item and drops empty items and repeats, keeping the first-seen order:
// " read_file, ,read_file,git_diff" gives {read_file, git_diff}. An empty list gives no tools.
std::vector<std::string> split_tools(std::string_view list) {
    std::vector<std::string> tools;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trim_unicode_space(list.substr(0, comma));
        if (!item.empty() && std::find(tools.begin(), tools.end(), item) == tools.end()) tools.emplace_back(item);
        // The last item has no comma after it. Without this break, npos + 1 wraps to 0 and the
        // loop would never advance.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return tools;
}

// A missing attribute and one of only white space both come back empty, and callers read empty as
// "not given".
std::string attribute(const MarkupElement& e, const std::string& name) {
    auto it = e.attributes.find(name);
    return it == e.attributes.end() ? std::string() : std::string(trim_unicode_space(it->second));
}

// A name is one line, and holds nothing that would change the markup it is written back into.
bool plain_name(std::string_view text) {
    // Checked byte by byte, so bytes of 0x80 and above (every byte of a multi-byte UTF-8
    // character) pass, while tabs, line feeds and other control bytes fail.
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>';
    });
}

}  // namespace

// Captures by value, so the returned function keeps its own copy of the flags and of mcp_names.
// spawn_agents is refused before anything else. MCP names are accepted before the built-in name
// check and never meet the mode check.
ToolRefusal helper_tool_refusal(bool allow_tools, bool allow_file_writes, std::vector<std::string> mcp_names) {
    return [=](const std::string& name) -> std::optional<std::string> {
        if (name == "spawn_agents") return "spawn_agents cannot be given: helpers never start helpers of their own";
        if (std::find(mcp_names.begin(), mcp_names.end(), name) != mcp_names.end()) return std::nullopt;
        if (!is_tool_name(name)) return "there is no tool named " + name;
        if (!mode_allows_tool(name, allow_tools, allow_file_writes)) return name + " is not allowed in this mode";
        return std::nullopt;
    };
}

// The first fault returns an error with no partial list, and spawn_agents starts nothing until
// this has succeeded.
Result<std::vector<SubAgentTask>> parse_spawn_agents(std::string_view body, const ToolRefusal& refuse) {
    auto elements = read_markup_list(body, {"spawn_agents", "agent", kMaxSubAgents, {"name", "tools", "provider", "model"},
                                            "<agent name=\"...\" tools=\"...\">task</agent>"});
    if (!elements) return make_error(elements.error());
    std::vector<SubAgentTask> tasks;
    for (size_t i = 0; i < elements->size(); ++i) {
        const MarkupElement& e = (*elements)[i];
        // Helpers are numbered from 1 in messages, for example "spawn_agents: agent 2".
        const std::string which = "spawn_agents: agent " + std::to_string(i + 1);
        SubAgentTask task;
        task.name = attribute(e, "name");
        if (task.name.empty()) return make_error(which + " needs a name: <agent name=\"...\">");
        if (utf8_length(task.name) > kMaxNameChars || !plain_name(task.name))
            return make_error(which + ": a name is one line of at most " + std::to_string(kMaxNameChars) +
                              " characters, without quotes or angle brackets");
        for (const auto& earlier : tasks)
            if (earlier.name == task.name) return make_error("spawn_agents: two agents are named \"" + task.name + "\"");
        // The raw attribute is passed on, because split_tools trims every item itself. A missing
        // attribute becomes "", which means no tools.
        task.tools = split_tools(e.attributes.count("tools") ? e.attributes.at("tools") : std::string());
        for (const auto& tool : task.tools)
            if (auto why = refuse(tool)) return make_error(which + " (" + task.name + "): " + *why);
        task.provider = attribute(e, "provider");
        task.model = attribute(e, "model");
        task.task = e.text;
        if (task.task.empty()) return make_error(which + " (" + task.name + ") has no task: write it between the tags");
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// A finished run with an empty answer gets a placeholder text. Limit is reported like Error,
// carrying outcome.error.
SubAgentReport sub_agent_report(const std::string& name, const RunOutcome& outcome) {
    switch (outcome.end) {
        case RunOutcome::End::Done:
            return {name, SubAgentReport::State::Done,
                    outcome.answer.empty() ? "(It finished without writing an answer.)" : outcome.answer};
        case RunOutcome::End::Stopped:
            return {name, SubAgentReport::State::Stopped, "Stopped before it finished"};
        case RunOutcome::End::Error:
        case RunOutcome::End::Limit:
            break;
    }
    return {name, SubAgentReport::State::Error, outcome.error};
}

// The return after the switch also answers "error" for any value that none of the cases matches.
const char* sub_agent_state_name(SubAgentReport::State state) {
    switch (state) {
        case SubAgentReport::State::Done: return "done";
        case SubAgentReport::State::Stopped: return "stopped";
        case SubAgentReport::State::Error: break;
    }
    return "error";
}

// Worked example: with fixed = 300 the budget is 65236. Texts of 1000, 40000 and 50000 bytes are
// taken shortest first. The first keeps its 1000, since 65236/3 = 21745 is more than that. The
// second gets min(40000, 64236/2 = 32118) = 32118, and the third gets the remaining 32118.
ToolResult join_sub_agent_reports(const std::vector<SubAgentReport>& reports) {
    const std::string note = "\n[cut to fit the output budget]";
    std::vector<std::string> heads, texts;
    size_t fixed = 0;
    for (const auto& r : reports) {
        heads.push_back("<agent name=\"" + r.name + "\" status=\"" + sub_agent_state_name(r.state) + "\">\n");
        // Stopped helpers also get the prefix, for example "Error: Stopped before it finished".
        texts.push_back(r.state == SubAgentReport::State::Done ? r.text : "Error: " + r.text);
        // The note's size is reserved for every block, whether it is cut or not, so the total
        // stays within kMaxSpawnResult whichever texts end up cut.
        fixed += heads.back().size() + note.size() + std::string_view("\n</agent>\n\n").size();
    }
    // The joined budget is shared fairly: the shortest texts are taken whole, and what is left is
    // split evenly among the longer ones, so no helper's answer crowds out another's.
    std::vector<size_t> order(reports.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a].size() < texts[b].size(); });
    // When the fixed parts alone exceed the cap, every text is allowed 0 bytes.
    size_t budget = kMaxSpawnResult > fixed ? kMaxSpawnResult - fixed : 0;
    std::vector<size_t> allowed(reports.size());
    for (size_t k = 0; k < order.size(); ++k) {
        // order.size() - k is at least 1 here. Because each allowance is at most the current
        // share, the budget never goes below zero.
        const size_t share = budget / (order.size() - k);
        allowed[order[k]] = std::min({texts[order[k]].size(), share, kMaxSubAgentAnswer});
        budget -= allowed[order[k]];
    }

    std::string out;
    size_t finished = 0;
    std::string failed;
    for (size_t i = 0; i < reports.size(); ++i) {
        std::string text = texts[i];
        // When cut_utf8 reports that it shortened the text, the note whose size was reserved above
        // is appended.
        if (cut_utf8(text, allowed[i])) text += note;
        if (i) out += "\n\n";
        out += heads[i] + text + "\n</agent>";
        if (reports[i].state == SubAgentReport::State::Done) {
            ++finished;
        } else {
            failed += (failed.empty() ? "" : ", ") + reports[i].name;
        }
    }
    // Otherwise the blocks are still returned, together with a summary such as "1 of 3 agents did
    // not finish: tests" and false.
    if (finished == reports.size()) return ok(std::move(out));
    ToolResult result{std::move(out), std::to_string(reports.size() - finished) + " of " +
                                          std::to_string(reports.size()) + " agents did not finish: " + failed,
                      false};
    return result;
}

ToolResult spawn_agents(const SpawnContext& ctx, const ToolCall& call) {
    // A call without a body is parsed as empty text.
    auto body = call.params.find("_body");
    auto tasks = parse_spawn_agents(body == call.params.end() ? std::string_view() : std::string_view(body->second),
                                    ctx.refuse);
    if (!tasks) return err(tasks.error());

    // What the helpers report back, and how many are still at work. The helpers hold references
    // into this frame (the emitter, the context), so it is left only once every one has ended.
    struct Joined {
        std::mutex mutex;
        std::condition_variable ended;
        size_t working = 0;
        std::vector<SubAgentReport> reports;
    } joined;
    // The report slots are sized before any thread starts, so each helper writes its own index in
    // place while the others run.
    joined.working = tasks->size();
    joined.reports.resize(tasks->size());
    // This runs exactly once per index, either from the helper's thread or from the not-started
    // path below, so working reaches zero.
    auto finish = [&joined](size_t i, SubAgentReport report) {
        std::lock_guard<std::mutex> lock(joined.mutex);
        joined.reports[i] = std::move(report);
        --joined.working;
        joined.ended.notify_all();
    };
    // The run's emitter (the page, the history recorder, a workflow's collector) is written for
    // one thread: the helpers take turns.
    std::mutex emit_mutex;
    // Serialises the helpers' events, so two threads never call ctx.emit at the same time.
    const AgentEmitter emit_one = [&](const std::string& type, const nlohmann::json& payload) {
        std::lock_guard<std::mutex> lock(emit_mutex);
        ctx.emit(type, payload);
    };

    for (size_t i = 0; i < tasks->size(); ++i) {
        const SubAgentTask& task = (*tasks)[i];
        AgentOptions options;
        options.message = task.task;
        options.mode = ctx.parent.mode;
        options.provider = task.provider.empty() ? ctx.parent.provider : task.provider;
        // No provider and no model means the parent's model is used. A provider without a model
        // leaves the model empty.
        options.model = task.model.empty() && task.provider.empty() ? ctx.parent.model : task.model;
        options.unattended = ctx.parent.unattended;
        // The run-wide counter is incremented before use and is not reset here, so ids go
        // "<parent>.1", "<parent>.2" and so on across calls.
        options.agent_id = ctx.parent_id + "." + std::to_string(++*ctx.started);
        options.sub_agent = SubAgentScope{ctx.parent_id, task.name, task.tools};
        // The options and the name are copied into the task. ctx, finish and emit_one are captured
        // by reference and live in this frame, which is why the wait below must come before the
        // return.
        auto work = [&ctx, &finish, &emit_one, i, options, name = task.name] {
            // The report starts as an error, so an exception that is not a std::exception still
            // leaves this text.
            SubAgentReport report{name, SubAgentReport::State::Error, "The agent failed unexpectedly"};
            try {
                const RunOutcome outcome = run_loop(options, ctx.app, ctx.stop, emit_one);
                report = sub_agent_report(name, outcome);
            } catch (const std::exception& e) {
                report.text = std::string("The agent failed: ") + e.what();
            } catch (...) {
            }
            finish(i, std::move(report));
        };
        // Without a task runner, or when spawn refuses, the helper is recorded as Stopped at once,
        // so the count still reaches zero.
        if (!ctx.app.tasks || !ctx.app.tasks->spawn("agent " + task.name, work))
            finish(i, SubAgentReport{task.name, SubAgentReport::State::Stopped, "Not started: the application is quitting"});
    }
    {
        std::unique_lock<std::mutex> lock(joined.mutex);
        // The predicate guards against spurious wakeups, and the wait returns at once when nothing
        // is left working.
        joined.ended.wait(lock, [&] { return joined.working == 0; });
    }
    return join_sub_agent_reports(joined.reports);
}

}  // namespace zarn
