// The bodies of update_plan and spawn_agents on arbitrary text: no crash, and whatever is taken
// keeps the promises the agent loop and the page rely on; an error is readable text.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/plan.h"
#include "agent/sub_agents.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"

using namespace zarn;

// Parses the same bytes twice, first as an update_plan body and then as a spawn_agents body, and
// checks each result on its own. An accepted plan is also rendered back with plan_text. When
// either reader fails, only its error text is checked. Neither result feeds the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The error checks below apply only when the input is valid UTF-8. On other input, any error
    // text passes.
    const bool valid = utf8_valid(text);

    auto plan = parse_plan(text);
    if (plan) {
        fuzz::check(!plan->empty() && plan->size() <= kMaxPlanSteps, "one to fifty steps");
        for (const auto& step : *plan) {
            fuzz::check(step.status == "pending" || step.status == "in_progress" || step.status == "done" ||
                            step.status == "skipped",
                        "a known status");
            fuzz::check(!step.text.empty() && step.text.find('\n') == std::string::npos, "one line of text per step");
        }
        // The rendering must hold exactly one newline per step: three steps give three '\n'.
        // Together with the rule that step text has no newline, this means one line per step.
        const std::string back = plan_text(*plan);
        fuzz::check(static_cast<size_t>(std::count(back.begin(), back.end(), '\n')) == plan->size(), "a line per step");
    } else {
        fuzz::check(!valid || utf8_valid(plan.error()), "the error is valid UTF-8");
    }

    // The plan result above has no bearing here. The same text is read afresh.
    auto helpers = parse_spawn_agents(text, helper_tool_refusal(true, true, {}));
    if (helpers) {
        fuzz::check(!helpers->empty() && helpers->size() <= kMaxSubAgents, "one to four helpers");
        std::set<std::string> names;
        for (const auto& h : *helpers) {
            fuzz::check(!h.name.empty() && !h.task.empty(), "a name and a task");
            fuzz::check(names.insert(h.name).second, "names are unique");
            fuzz::check(h.name.find_first_of("\"'<>\n") == std::string::npos, "a name cannot change the markup");
            // This is checked on the kept tool lists themselves, so no accepted helper may list
            // spawn_agents, whatever the refusal passed in would allow.
            for (const auto& tool : h.tools) fuzz::check(tool != "spawn_agents", "helpers never start helpers");
        }
    } else {
        fuzz::check(!valid || utf8_valid(helpers.error()), "the error is valid UTF-8");
    }
    return 0;
}
