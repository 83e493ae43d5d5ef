#pragma once
// When a workflow runs next. Times are milliseconds since the epoch; times of day are the local
// wall clock of the process's time zone (TZ is honoured). The functions keep no state; they are
// safe to call from any thread as long as nobody changes TZ at the same moment.
#include <cstdint>
#include <optional>
#include <string>

namespace zarn {

struct WorkflowSchedule {
    // "manual", "interval_15m", "interval_30m", "interval_1h", "interval_3h", "interval_6h",
    // "interval_12h", "daily", "weekdays" or "weekly". Any other text is kept as written and
    // simply never schedules a run.
    std::string type = "manual";
    std::optional<int64_t> hour;       // 0-23; none means 9
    std::optional<int64_t> minute;     // 0-59; none means 0
    std::optional<int64_t> dayOfWeek;  // 0 Sunday ... 6 Saturday, taken modulo 7; none means 1

    bool operator==(const WorkflowSchedule&) const = default;
};

// Whether `type` is one of the kinds listed on WorkflowSchedule::type.
bool is_known_schedule_type(const std::string& type);

// The first instant strictly after `now_ms` at which the schedule is due, or nothing for manual
// and unknown kinds. A time of day that is skipped or repeated by a clock change on the chosen
// date answers `now_ms` itself: the run is due straight away rather than at a guessed time.
std::optional<int64_t> next_run(const WorkflowSchedule& schedule, int64_t now_ms);

}  // namespace zarn
