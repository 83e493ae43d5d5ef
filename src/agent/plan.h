#pragma once
// The run's plan: the steps the model means to take and how far each has come, written with the
// update_plan tool, shown to the user as it changes and kept in the conversation's record.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn {

struct PlanStep {
    std::string status;  // "pending", "in_progress", "done" or "skipped"
    std::string text;    // one line: white space runs become single spaces
};

// At most this many steps, each of at most this many characters: a plan is an overview.
inline constexpr size_t kMaxPlanSteps = 50;
inline constexpr size_t kMaxPlanStepChars = 500;

// Reads update_plan's body: `<step status="done">Find the config files</step>` per step, the
// status "pending" when it is left out. A plan has at least one step. Every fault is an error
// the model can act on (an unknown status, an empty or overlong step, an unknown attribute,
// anything the element reader refuses); nothing is guessed.
Result<std::vector<PlanStep>> parse_plan(std::string_view body);

// What the model reads back, one line per step ("[done] Find the config files") under a
// heading. The page reads the same lines from a recorded call, so their form stays fixed.
std::string plan_text(const std::vector<PlanStep>& steps);

// [{"status": ..., "text": ...}, ...]
nlohmann::json plan_json(const std::vector<PlanStep>& steps);

}  // namespace zarn
