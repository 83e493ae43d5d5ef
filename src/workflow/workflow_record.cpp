#include "workflow/workflow_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/utf8.h"

namespace zarn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A JSON number as the record's integer fields see it. Files written by hand or by other tools
// may hold 9.0 for 9, so whole floating-point values count as whole numbers too.
struct Number {
    bool integral = false;  // a whole number, whether or not it fits in 64 bits
    bool fits = false;      // integral and representable as int64_t; `value` is then exact
    int64_t value = 0;      // otherwise the nearest int64_t of the same sign, for clamping
};

std::optional<Number> as_number(const json& v) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        return Number{true, true, v.get<int64_t>()};
    }
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(kMax)) return Number{true, true, static_cast<int64_t>(u)};
        return Number{true, false, kMax};
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return Number{false, false, 0};
        // 2^63 is exactly representable as a double; everything below it converts exactly.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return Number{true, true, static_cast<int64_t>(d)};
        }
        return Number{true, false, d < 0 ? kMin : kMax};
    }
    return std::nullopt;
}

// Reads an optional number key into `out`: missing and null leave it empty. Answers false when
// the key holds something that is not a number.
bool read_optional_number(const json& object, const char* key, std::optional<Number>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    out = as_number(*it);
    return out.has_value();
}

bool read_string(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_optional_string(const json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_time(const json& object, const char* key, int64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    const std::optional<Number> n = as_number(*it);
    if (!n || !n->fits) return false;
    out = n->value;
    return true;
}

bool read_optional_time(const json& object, const char* key, std::optional<int64_t>& out) {
    std::optional<Number> n;
    if (!read_optional_number(object, key, n)) return false;
    if (!n) return true;
    if (!n->fits) return false;
    out = n->value;
    return true;
}

// What schedule values out of range mean depends on where they come from.
//  - From a command (creating or changing a workflow) they are refused with a message naming
//    the field, so whoever sent them learns of the mistake and nothing half-right is stored.
//  - From the workflow file, hour and minute are clamped into 0-23 and 0-59 instead: a
//    hand-edited file stays usable, and next_run never sees an impossible time.
// dayOfWeek has no range (it counts modulo 7) but must be a whole number from either source; a
// fraction in the file makes the record unreadable, like any other value of the wrong kind.
std::optional<Result<WorkflowSchedule>> settle_schedule_numbers(
    WorkflowSchedule schedule, const std::optional<Number>& hour,
    const std::optional<Number>& minute, const std::optional<Number>& day_of_week,
    ScheduleSource source) {
    if (source == ScheduleSource::command) {
        // A file may hold a kind this version does not know (it then never runs); a command
        // may not introduce one.
        if (!is_known_schedule_type(schedule.type)) {
            return Result<WorkflowSchedule>(
                make_error("Invalid schedule: unknown type \"" + schedule.type + "\""));
        }
        auto in_range = [](const Number& n, int64_t hi) {
            return n.fits && n.value >= 0 && n.value <= hi;
        };
        if (hour && !in_range(*hour, 23)) {
            return Result<WorkflowSchedule>(
                make_error("Invalid schedule: hour must be a whole number from 0 to 23"));
        }
        if (minute && !in_range(*minute, 59)) {
            return Result<WorkflowSchedule>(
                make_error("Invalid schedule: minute must be a whole number from 0 to 59"));
        }
        if (day_of_week && !day_of_week->fits) {
            return Result<WorkflowSchedule>(
                make_error("Invalid schedule: dayOfWeek must be a whole number"));
        }
    } else {
        if ((hour && !hour->integral) || (minute && !minute->integral)) return std::nullopt;
        if (day_of_week && !day_of_week->fits) return std::nullopt;
    }
    if (hour) schedule.hour = std::clamp<int64_t>(hour->value, 0, 23);
    if (minute) schedule.minute = std::clamp<int64_t>(minute->value, 0, 59);
    if (day_of_week) schedule.dayOfWeek = day_of_week->value;
    return Result<WorkflowSchedule>(std::move(schedule));
}

}  // namespace

ordered_json schedule_to_json(const WorkflowSchedule& schedule) {
    ordered_json out = ordered_json::object();
    out["type"] = schedule.type;
    out["hour"] = or_null(schedule.hour);
    out["minute"] = or_null(schedule.minute);
    out["dayOfWeek"] = or_null(schedule.dayOfWeek);
    return out;
}

ordered_json workflow_to_json(const Workflow& workflow) {
    ordered_json out = ordered_json::object();
    out["id"] = workflow.id;
    out["name"] = workflow.name;
    out["prompt"] = workflow.prompt;
    out["schedule"] = schedule_to_json(workflow.schedule);
    out["enabled"] = workflow.enabled;
    out["createdAt"] = workflow.createdAt;
    out["lastRun"] = or_null(workflow.lastRun);
    out["nextRun"] = or_null(workflow.nextRun);
    out["lastStatus"] = or_null(workflow.lastStatus);
    out["lastOutput"] = or_null(workflow.lastOutput);
    return out;
}

std::optional<Result<WorkflowSchedule>> read_schedule(const json& value, ScheduleSource source) {
    if (!value.is_object()) return std::nullopt;
    WorkflowSchedule schedule;
    std::optional<Number> hour, minute, day_of_week;
    if (!read_string(value, "type", schedule.type) || !read_optional_number(value, "hour", hour) ||
        !read_optional_number(value, "minute", minute) ||
        !read_optional_number(value, "dayOfWeek", day_of_week)) {
        return std::nullopt;
    }
    return settle_schedule_numbers(std::move(schedule), hour, minute, day_of_week, source);
}

std::optional<Result<Workflow>> read_workflow(const json& value, ScheduleSource source) {
    if (!value.is_object()) return std::nullopt;
    Workflow w;
    const auto enabled = value.find("enabled");
    const auto schedule = value.find("schedule");
    if (!read_string(value, "id", w.id) || !read_string(value, "name", w.name) ||
        !read_string(value, "prompt", w.prompt) || schedule == value.end() ||
        enabled == value.end() || !enabled->is_boolean() ||
        !read_time(value, "createdAt", w.createdAt) ||
        !read_optional_time(value, "lastRun", w.lastRun) ||
        !read_optional_time(value, "nextRun", w.nextRun) ||
        !read_optional_string(value, "lastStatus", w.lastStatus) ||
        !read_optional_string(value, "lastOutput", w.lastOutput)) {
        return std::nullopt;
    }
    w.enabled = enabled->get<bool>();
    if (w.lastOutput) w.lastOutput = clip_workflow_output(*w.lastOutput);
    // The schedule is read last so that a record of the wrong shape is reported as unreadable
    // even when its schedule is also out of range.
    std::optional<Result<WorkflowSchedule>> read = read_schedule(*schedule, source);
    if (!read) return std::nullopt;
    if (!read->ok()) return Result<Workflow>(make_error(read->error()));
    w.schedule = std::move(read->value());
    return Result<Workflow>(std::move(w));
}

Result<void> check_workflow_changes(const json& changes) {
    if (!changes.is_object()) return make_error("updates must be an object");
    for (const auto& [key, value] : changes.items()) {
        if (key == "name" || key == "prompt") {
            if (!value.is_string()) return make_error("Field \"" + key + "\" must be text");
        } else if (key == "enabled") {
            if (!value.is_boolean()) return make_error("Field \"enabled\" must be true or false");
        } else if (key == "schedule") {
            if (!value.is_object()) return make_error("Field \"schedule\" must be an object");
            for (const auto& [part, part_value] : value.items()) {
                if (part == "type") {
                    if (!part_value.is_string()) return make_error("Field \"schedule.type\" must be text");
                } else if (part == "hour" || part == "minute" || part == "dayOfWeek") {
                    if (!part_value.is_null() && !part_value.is_number())
                        return make_error("Field \"schedule." + part + "\" must be a number");
                } else {
                    return make_error("Field \"schedule." + part + "\" is not part of a schedule");
                }
            }
            if (!value.contains("type")) return make_error("Field \"schedule.type\" is missing");
        } else {
            // The id, the times and the run's outcome belong to the store; changing them from
            // outside could make two workflows share an id or fake a run.
            return make_error("Field \"" + key + "\" cannot be changed");
        }
    }
    return ok_result();
}

std::string clip_workflow_output(const std::string& output) {
    // utf8_prefix counts an ill-formed byte as one character, exactly as utf8_lossy replaces it
    // with one U+FFFD, so cutting first and repairing second keeps the count right.
    return utf8_lossy(utf8_prefix(output, kWorkflowOutputMaxChars));
}

}  // namespace zarn
