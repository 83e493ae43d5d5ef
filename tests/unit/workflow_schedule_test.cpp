/*
 * Tests next_run against a table of cases, each asked in a real time zone. For every case the test
 * sets TZ, turns the asked local wall-clock time into epoch milliseconds with mktime, and compares
 * next_run's answer with the expected value. The expected value may be a local time, a UTC instant
 * from timegm, an offset from now, or no run at all. Expected instants are therefore worked out by
 * the C library, independently of the schedule code.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "workflow/schedule.h"

using namespace zarn;

namespace {

// tzset makes mktime and localtime_r reread TZ; without it, the zone of the last case could stay
// in force.
void use_zone(const char* zone) {
    // Without the zone file TZ silently falls back to UTC and the cases test much less.
    EXPECT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) << zone;
    setenv("TZ", zone, 1);
    tzset();
}

struct Local {
    int year, month, day, hour, minute, second = 0, millis = 0;
};

// The instant of a local wall-clock time in the current zone. The time must exist exactly once
// (checked by reading it back), so a badly chosen test time cannot pass by accident.
int64_t local_ms(const Local& t) {
    struct tm want {};
    want.tm_year = t.year - 1900;
    want.tm_mon = t.month - 1;
    want.tm_mday = t.day;
    want.tm_hour = t.hour;
    want.tm_min = t.minute;
    want.tm_sec = t.second;
    // -1 lets mktime decide from the zone whether daylight saving applies at that time.
    want.tm_isdst = -1;
    const time_t seconds = mktime(&want);
    struct tm back {};
    localtime_r(&seconds, &back);
    // A time the clock change skips is moved by mktime to a different hour, so reading it back
    // catches it.
    EXPECT_TRUE(back.tm_mday == t.day && back.tm_hour == t.hour && back.tm_min == t.minute)
        << "test time " << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":"
        << t.minute << " does not exist in this zone";
    // mktime works in whole seconds, so the milliseconds are added afterwards.
    return static_cast<int64_t>(seconds) * 1000 + t.millis;
}

// An instant given in UTC, worked out without the local time zone at all.
int64_t utc_ms(int year, int month, int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC, so the result does not depend on TZ.
    return static_cast<int64_t>(timegm(&t)) * 1000;
}

// Fields left out stay nullopt, which the cases for a missing hour, minute or day rely on.
WorkflowSchedule sched(const char* type, std::optional<int64_t> hour = std::nullopt,
                       std::optional<int64_t> minute = std::nullopt,
                       std::optional<int64_t> day_of_week = std::nullopt) {
    return WorkflowSchedule{type, hour, minute, day_of_week};
}

// How a case's expected value is read: a local time, a UTC time, now plus plus_ms, or no run.
enum class Want { at_local, at_utc, now_plus, none };

struct Case {
    const char* what;
    const char* zone;
    WorkflowSchedule schedule;
    Local asked;
    Want want;
    Local expected{};     // for at_local, and for at_utc (read as UTC)
    int64_t plus_ms = 0;  // for now_plus; 0 is "due right now"
};

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kNewYork = "America/New_York";

const std::vector<Case>& cases() {
    // A time equal to now is not due, so the next run is the following day. Missing fields default
    // to 09:00 and, for weekly, Monday. The weekday numbers give 0 and 7 as Sunday, −1 as
    // Saturday, 1 as Monday and 3 as Wednesday. Interval kinds are now plus their period, and
    // manual and unknown kinds never run. In the skipped cases, 03:30 EDT is 07:30 UTC and 03:30
    // CEST is 01:30 UTC. The repeated hour's first occurrence is still in summer time: 01:30 EDT
    // is 05:30 UTC, and 02:30 CEST is 00:30 UTC.
    static const std::vector<Case> all = {
        // 2026-01-09 is a Friday, 2026-01-14 a Wednesday.
        {"daily just before",
         kBerlin,
         sched("daily", 9, 0),
         {2026, 1, 14, 8, 59},
         Want::at_local,
         {2026, 1, 14, 9, 0}},
        {"daily a millisecond before",
         kBerlin,
         sched("daily", 9, 0),
         {2026, 1, 14, 8, 59, 59, 999},
         Want::at_local,
         {2026, 1, 14, 9, 0}},
        {"daily at the very time",
         kBerlin,
         sched("daily", 9, 0),
         {2026, 1, 14, 9, 0, 0, 0},
         Want::at_local,
         {2026, 1, 15, 9, 0}},
        {"daily without hour and minute",
         kBerlin,
         sched("daily"),
         {2026, 1, 14, 7, 0},
         Want::at_local,
         {2026, 1, 14, 9, 0}},
        {"daily over a month end",
         kBerlin,
         sched("daily", 6, 45),
         {2026, 1, 31, 7, 0},
         Want::at_local,
         {2026, 2, 1, 6, 45}},
        {"weekdays from Friday",
         kBerlin,
         sched("weekdays", 9, 0),
         {2026, 1, 9, 10, 0},
         Want::at_local,
         {2026, 1, 12, 9, 0}},
        {"weekdays from Saturday",
         kBerlin,
         sched("weekdays", 9, 0),
         {2026, 1, 10, 8, 0},
         Want::at_local,
         {2026, 1, 12, 9, 0}},
        {"weekdays same day",
         kBerlin,
         sched("weekdays", 9, 0),
         {2026, 1, 14, 8, 0},
         Want::at_local,
         {2026, 1, 14, 9, 0}},
        {"weekly later today",
         kBerlin,
         sched("weekly", 18, 30, 3),
         {2026, 1, 14, 18, 0},
         Want::at_local,
         {2026, 1, 14, 18, 30}},
        {"weekly earlier today",
         kBerlin,
         sched("weekly", 18, 30, 3),
         {2026, 1, 14, 19, 0},
         Want::at_local,
         {2026, 1, 21, 18, 30}},
        {"weekly day 7 is Sunday",
         kBerlin,
         sched("weekly", 9, 0, 7),
         {2026, 1, 14, 12, 0},
         Want::at_local,
         {2026, 1, 18, 9, 0}},
        {"weekly day -1 is Saturday",
         kBerlin,
         sched("weekly", 9, 0, -1),
         {2026, 1, 14, 12, 0},
         Want::at_local,
         {2026, 1, 17, 9, 0}},
        {"weekly without a day is Monday",
         kBerlin,
         sched("weekly"),
         {2026, 1, 14, 12, 0},
         Want::at_local,
         {2026, 1, 19, 9, 0}},
        {"15 minutes",
         kBerlin,
         sched("interval_15m"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         900000},
        {"30 minutes",
         kBerlin,
         sched("interval_30m"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         1800000},
        {"1 hour",
         kBerlin,
         sched("interval_1h"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         3600000},
        {"3 hours",
         kBerlin,
         sched("interval_3h"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         10800000},
        {"6 hours",
         kBerlin,
         sched("interval_6h"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         21600000},
        {"12 hours",
         kBerlin,
         sched("interval_12h"),
         {2026, 1, 14, 12, 0},
         Want::now_plus,
         {},
         43200000},
        {"manual", kBerlin, sched("manual", 9, 0), {2026, 1, 14, 12, 0}, Want::none},
        {"unknown kind", kBerlin, sched("interval_2h"), {2026, 1, 14, 12, 0}, Want::none},

        // A time of day the clock change skips runs at the same moment read after the gap
        // (02:30 becomes 03:30); one it repeats runs at its first occurrence. Never "now": a
        // workflow due now would run again at every check until the date changed. Given in UTC.
        {"New York skipped 02:30", kNewYork, sched("daily", 2, 30), {2026, 3, 7, 3, 0}, Want::at_utc,
         {2026, 3, 8, 7, 30}},
        {"New York repeated 01:30", kNewYork, sched("daily", 1, 30), {2026, 10, 31, 2, 0}, Want::at_utc,
         {2026, 11, 1, 5, 30}},
        {"Berlin skipped 02:30", kBerlin, sched("daily", 2, 30), {2026, 3, 28, 3, 0}, Want::at_utc,
         {2026, 3, 29, 1, 30}},
        {"Berlin repeated 02:30", kBerlin, sched("daily", 2, 30), {2026, 10, 24, 3, 0}, Want::at_utc,
         {2026, 10, 25, 0, 30}},
        {"New York skipped 02:30 asked that day", kNewYork, sched("daily", 2, 30), {2026, 3, 8, 0, 30},
         Want::at_utc, {2026, 3, 8, 7, 30}},
        {"weekly on a skipped time", kNewYork, sched("weekly", 2, 30, 0), {2026, 3, 7, 12, 0}, Want::at_utc,
         {2026, 3, 8, 7, 30}},
        // Asked just after the repeated time's first occurrence, the answer is the next day.
        {"Berlin repeated 02:30 asked after it", kBerlin, sched("daily", 2, 30), {2026, 10, 25, 4, 0},
         Want::at_local, {2026, 10, 26, 2, 30}},

        // 09:00 across a clock change stays 09:00 local time, given here in UTC.
        {"New York spring",
         kNewYork,
         sched("daily", 9, 0),
         {2026, 3, 7, 10, 0},
         Want::at_utc,
         {2026, 3, 8, 13, 0}},
        {"New York autumn",
         kNewYork,
         sched("daily", 9, 0),
         {2026, 10, 31, 10, 0},
         Want::at_utc,
         {2026, 11, 1, 14, 0}},
        {"Berlin spring",
         kBerlin,
         sched("daily", 9, 0),
         {2026, 3, 28, 10, 0},
         Want::at_utc,
         {2026, 3, 29, 7, 0}},
        {"Berlin autumn",
         kBerlin,
         sched("daily", 9, 0),
         {2026, 10, 24, 10, 0},
         Want::at_utc,
         {2026, 10, 25, 8, 0}},
        {"New York weekly over spring",
         kNewYork,
         sched("weekly", 9, 0, 1),
         {2026, 3, 2, 10, 0},
         Want::at_utc,
         {2026, 3, 9, 13, 0}},
        {"weekdays over Berlin autumn",
         kBerlin,
         sched("weekdays", 9, 0),
         {2026, 10, 23, 10, 0},
         Want::at_utc,
         {2026, 10, 26, 8, 0}},
    };
    // Built once on first use and returned by reference.
    return all;
}

}  // namespace

TEST(WorkflowSchedule, NextRunTable) {
    for (const Case& c : cases()) {
        // Names the case in any failure message from this iteration.
        SCOPED_TRACE(c.what);
        use_zone(c.zone);
        // Must follow use_zone, since now and the expected local time are both read in the case's
        // zone.
        const int64_t now = local_ms(c.asked);
        const std::optional<int64_t> got = next_run(c.schedule, now);
        switch (c.want) {
            case Want::none:
                EXPECT_EQ(got, std::nullopt);
                break;
            case Want::now_plus:
                EXPECT_EQ(got, now + c.plus_ms);
                break;
            case Want::at_local:
                EXPECT_EQ(got, local_ms(c.expected));
                break;
            case Want::at_utc:
                // Only the date, hour and minute of expected are used here; its seconds and
                // milliseconds are ignored.
                EXPECT_EQ(got, utc_ms(c.expected.year, c.expected.month, c.expected.day,
                                      c.expected.hour, c.expected.minute));
                break;
        }
    }
}
