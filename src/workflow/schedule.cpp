#include "workflow/schedule.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zarn {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

std::optional<int64_t> interval_ms(const std::string& type) {
    if (type == "interval_15m") return 15 * 60 * 1000;
    if (type == "interval_30m") return 30 * 60 * 1000;
    if (type == "interval_1h") return 60 * 60 * 1000;
    if (type == "interval_3h") return 3 * 60 * 60 * 1000;
    if (type == "interval_6h") return 6 * 60 * 60 * 1000;
    if (type == "interval_12h") return 12 * 60 * 60 * 1000;
    return std::nullopt;
}

}  // namespace

bool is_known_schedule_type(const std::string& type) {
    return type == "manual" || interval_ms(type) || type == "daily" || type == "weekdays" || type == "weekly";
}

namespace {

// Division that rounds towards minus infinity, so instants before 1970 land on the right second.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// The local calendar date of an instant, or nothing when the C library cannot represent it.
std::optional<sys_days> local_date_of(int64_t ms) {
    const time_t seconds = static_cast<time_t>(floor_div(ms, 1000));
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    const year_month_day date{std::chrono::year{local.tm_year + 1900},
                              std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                              std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date};
}

bool is_weekend(sys_days date) {
    const unsigned w = std::chrono::weekday{date}.c_encoding();
    return w == 0 || w == 6;
}

// True when the instant `t` reads as exactly the wall-clock time in `want`.
bool reads_as(time_t t, const struct tm& want) {
    struct tm back {};
    if (!localtime_r(&t, &back)) return false;
    return back.tm_year == want.tm_year && back.tm_mon == want.tm_mon &&
           back.tm_mday == want.tm_mday && back.tm_hour == want.tm_hour &&
           back.tm_min == want.tm_min && back.tm_sec == want.tm_sec;
}

enum class WallTime { exists_once, missing, repeated };

struct Resolved {
    WallTime kind = WallTime::missing;
    time_t seconds = 0;
};

// Finds the instant(s) showing `hour:minute:00` on `date`. mktime alone cannot tell us whether a
// time falls into a clock-change gap or overlap: it quietly picks some nearby instant. So we ask
// it three ways (letting it guess daylight saving, and forcing it off and on) and keep only the
// answers that read back as the very time asked for; zero such instants means the time is
// skipped that day, two means it happens twice.
Resolved resolve_wall_time(sys_days date, int hour, int minute) {
    const year_month_day ymd{date};
    struct tm want {};
    want.tm_year = static_cast<int>(ymd.year()) - 1900;
    want.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    want.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = 0;

    time_t found[3];
    int count = 0;
    time_t latest_probe = std::numeric_limits<time_t>::min();
    for (int isdst : {-1, 0, 1}) {
        struct tm probe = want;
        probe.tm_isdst = isdst;
        const time_t t = mktime(&probe);
        if (t != static_cast<time_t>(-1)) latest_probe = std::max(latest_probe, t);
        if (!reads_as(t, want)) continue;
        if (std::find(found, found + count, t) == found + count) found[count++] = t;
    }
    // A time skipped by the clock change stands for the same moment read on the far side of
    // the gap (02:30 becomes 03:30): of the two readings, standard and daylight time, the later
    // one. A time that happens twice runs at its first occurrence.
    if (count == 0) return {WallTime::missing, latest_probe};
    if (count > 1) return {WallTime::repeated, *std::min_element(found, found + count)};
    return {WallTime::exists_once, found[0]};
}

}  // namespace

std::optional<int64_t> next_run(const WorkflowSchedule& schedule, int64_t now_ms) {
    if (const auto step = interval_ms(schedule.type)) {
        if (now_ms > std::numeric_limits<int64_t>::max() - *step) return std::nullopt;
        return now_ms + *step;
    }
    const bool daily = schedule.type == "daily";
    const bool weekdays = schedule.type == "weekdays";
    const bool weekly = schedule.type == "weekly";
    if (!daily && !weekdays && !weekly) return std::nullopt;

    // The time zone may have changed since the last call (tests switch it per case).
    tzset();
    const std::optional<sys_days> today = local_date_of(now_ms);
    if (!today) return std::nullopt;

    // Stored schedules are already in range; clamping again keeps a hand-built one harmless.
    const int hour = static_cast<int>(std::clamp<int64_t>(schedule.hour.value_or(9), 0, 23));
    const int minute = static_cast<int>(std::clamp<int64_t>(schedule.minute.value_or(0), 0, 59));

    // The instant of hour:minute on a calendar date. Days are always added to the date and the
    // time built afresh, because a day with a clock change is 23 or 25 hours long.
    auto at = [&](sys_days date) -> std::optional<int64_t> {
        const Resolved r = resolve_wall_time(date, hour, minute);
        if (r.kind == WallTime::missing && r.seconds == std::numeric_limits<time_t>::min())
            return std::nullopt;
        int64_t ms = 0;
        if (__builtin_mul_overflow(static_cast<int64_t>(r.seconds), int64_t{1000}, &ms)) {
            return std::nullopt;
        }
        return ms;
    };
    auto after_now = [&](const std::optional<int64_t>& t) { return t && *t > now_ms; };

    if (daily) {
        if (auto first = at(*today); after_now(first)) return first;
        return at(*today + days{1});
    }
    if (weekdays) {
        sys_days date = *today;
        if (!after_now(at(date))) date += days{1};
        while (is_weekend(date)) date += days{1};
        return at(date);
    }
    const int64_t wanted = schedule.dayOfWeek.value_or(1);
    const int64_t wanted_day = ((wanted % 7) + 7) % 7;  // also right for negative values
    const int64_t today_day = std::chrono::weekday{*today}.c_encoding();
    const sys_days date = *today + days{(wanted_day + 7 - today_day) % 7};
    if (auto first = at(date); after_now(first)) return first;
    return at(date + days{7});
}

}  // namespace zarn
