#pragma once
// The workflow record and its JSON form, shared by the workflow file and the commands that
// create and change workflows. Plain functions on values; safe from any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "workflow/schedule.h"

namespace zarn {

// lastOutput keeps at most this many characters (code points) of a run's answer.
inline constexpr size_t kWorkflowOutputMaxChars = 500;

struct Workflow {
    std::string id;
    std::string name;
    std::string prompt;
    WorkflowSchedule schedule;
    bool enabled = true;
    int64_t createdAt = 0;
    std::optional<int64_t> lastRun;
    std::optional<int64_t> nextRun;
    std::optional<std::string> lastStatus;  // "idle", "running", "success" or "error"
    std::optional<std::string> lastOutput;

    bool operator==(const Workflow&) const = default;
};

// Where a schedule comes from decides what happens to values out of range; see
// settle_schedule_numbers.
enum class ScheduleSource { command, file };

// The JSON forms, with every key present (absent values as null) and in a fixed order:
// type, hour, minute, dayOfWeek; and id, name, prompt, schedule, enabled, createdAt, lastRun,
// nextRun, lastStatus, lastOutput.
nlohmann::ordered_json schedule_to_json(const WorkflowSchedule& schedule);
nlohmann::ordered_json workflow_to_json(const Workflow& workflow);

// Reading answers nothing when the JSON does not have the record's shape (not an object, a
// required key missing or of the wrong type, an optional key of the wrong type), and an error
// when a command's schedule holds values out of range. Unknown keys are ignored.
std::optional<Result<WorkflowSchedule>> read_schedule(const nlohmann::json& value,
                                                      ScheduleSource source);
std::optional<Result<Workflow>> read_workflow(const nlohmann::json& value, ScheduleSource source);

// The changes a command may make to a workflow: only "name" and "prompt" (text), "schedule" (an
// object with "type" and optional numbers "hour", "minute", "dayOfWeek") and "enabled" (a
// boolean). Anything else, or a value of the wrong kind, is an error naming the field.
Result<void> check_workflow_changes(const nlohmann::json& changes);

// The text kept as lastOutput: at most kWorkflowOutputMaxChars characters, never cut inside a
// character, with ill-formed bytes replaced by U+FFFD so the result is always valid UTF-8.
std::string clip_workflow_output(const std::string& output);

}  // namespace zarn
