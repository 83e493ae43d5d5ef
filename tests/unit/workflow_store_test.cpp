/*
 * Unit tests for WorkflowStore and the run helpers. Each test builds a Fixture, which gives it its
 * own temporary folder, a store on a JSON file in that folder and a clock the test sets by hand.
 * The tests drive the store through create, update, toggle, remove, start_run, set_result, load
 * and persist. They then compare list() with what a second store reads back from the file, so each
 * change is checked both in memory and on disk. File tests first write raw text, then check which
 * records load and whether the file is kept aside under an ".unreadable-" name. Run tests pass a
 * prompt runner and an update callback to run_workflow or run_due_workflows, then check the
 * recorded status, output and next run.
 */
#include "workflow/workflow_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "workflow/workflow_runs.h"

using nlohmann::json;
using namespace zarn;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory made by mkdtemp and removes it, with everything in it, when destroyed.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "workflow-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why the writable
        // data() of the string is passed and the string is read back afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Local wall-clock time in Europe/Berlin, which the store tests use throughout.
int64_t berlin_ms(int year, int month, int day, int hour, int minute) {
    // Setting TZ and calling tzset makes mktime read the fields as Berlin local time; this changes
    // the zone for the whole process, not just this call.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // -1 lets mktime decide whether summer time applies on that date, so the date's own offset is
    // used rather than a fixed one.
    t.tm_isdst = -1;
    // mktime gives whole seconds; multiplying by 1000 matches the store's millisecond times.
    return static_cast<int64_t>(mktime(&t)) * 1000;
}

// 2026-01-14 (a Wednesday) 10:00 in Berlin.
const int64_t kStart = berlin_ms(2026, 1, 14, 10, 0);

// A folder of its own per test, a store on a file in a not yet existing sub-folder, and a
// clock the test moves by hand.
struct Fixture {
    // Declared first so the folder exists before the members below are built; members are
    // destroyed in reverse, so it goes last.
    TempDir dir;
    fs::path file = dir.path() / "zarn" / "desk-workflows.json";
    // Must come before store, because members are built in declaration order and the store's clock
    // reads this value.
    std::atomic<int64_t> now{kStart};
    // The clock reads now on each call, so assigning f.now moves time for every later store
    // operation.
    WorkflowStore store{file, [this] { return now.load(); }};

    Fixture() { berlin_ms(2026, 1, 1, 0, 0); }  // sets TZ for everything below

    std::string file_text() const {
        Result<std::string> text = read_text_file(file);
        // Returns a marker holding the read error instead of failing, so a missing file shows up
        // plainly in an EXPECT_EQ message.
        return text ? *text : "<no file: " + text.error() + ">";
    }
    void write_file(const std::string& text) const {
        // Creates the sub-folder first, since the store may not have written anything yet.
        fs::create_directories(file.parent_path());
        // ASSERT_TRUE here returns only from write_file; the calling test goes on.
        ASSERT_TRUE(write_file_atomically(file, text));
    }
    std::vector<fs::path> kept_copies() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            // Copies kept aside by the store carry ".unreadable-" in their name; any other file in
            // the folder is ignored.
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    // What a fresh store reads back from the file.
    std::vector<Workflow> reloaded() const {
        // Built without a clock argument and only loaded and listed, so it reflects just what is
        // on disk.
        WorkflowStore other(file);
        other.load();
        return other.list();
    }
    Workflow created(const json& args) {
        Result<Workflow> w = store.create(args);
        EXPECT_TRUE(w.ok()) << w.error();
        // On failure the error is reported and an empty Workflow returned, so the test goes on and
        // fails at its later checks.
        return w.ok() ? *w : Workflow{};
    }
};

// "wf_<ms>_<hex>": the hex is a 32-bit number in lower case without leading zeros.
// (Checked by hand: GCC 12's <regex> trips -Werror under the sanitizers.)
bool is_workflow_id(const std::string& id, int64_t ms) {
    const std::string head = "wf_" + std::to_string(ms) + "_";
    // rfind starting at position 0 can only match at the start, which makes this a prefix test.
    if (id.rfind(head, 0) != 0) return false;
    const std::string hex = id.substr(head.size());
    // Example: a tail of "1a2b" passes; "01a2" fails for its leading zero, an empty tail fails,
    // and nine hex digits exceed 32 bits; "0" alone is allowed.
    if (hex.empty() || hex.size() > 8 || (hex[0] == '0' && hex != "0")) return false;
    return hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One complete record with every required key; tests copy it, change its id or extend it.
const char* kRecord =
    R"({"id":"wf_1_a","name":"Mail","prompt":"Sum up my mail","schedule":{"type":"daily"},)"
    R"("enabled":true,"createdAt":1})";

std::string record_with(const std::string& key_and_value) {
    std::string r = kRecord;
    // Drops the final brace and appends the pair inside the same object, so a key such as colour
    // ends up after createdAt in one record.
    return r.substr(0, r.size() - 1) + "," + key_and_value + "}";
}

}  // namespace

// Only name and prompt are given, so everything else must take its default, with createdAt and the
// id's time part both read from the clock at kStart.
TEST(WorkflowStore, CreateFillsInDefaults) {
    Fixture f;
    const Workflow w = f.created({{"name", "Mail"}, {"prompt", "Sum up my mail"}});
    EXPECT_EQ(w.name, "Mail");
    EXPECT_EQ(w.prompt, "Sum up my mail");
    EXPECT_EQ(w.schedule, (WorkflowSchedule{"manual", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.createdAt, kStart);
    EXPECT_EQ(w.lastRun, std::nullopt);
    EXPECT_EQ(w.nextRun, std::nullopt);
    EXPECT_EQ(w.lastStatus, "idle");
    EXPECT_EQ(w.lastOutput, std::nullopt);
    EXPECT_TRUE(is_workflow_id(w.id, kStart)) << w.id;
    // Matching both list() and a fresh load shows that create writes the file at once, without a
    // persist call.
    EXPECT_EQ(f.store.list(), std::vector<Workflow>{w});
    EXPECT_EQ(f.reloaded(), std::vector<Workflow>{w});
}

TEST(WorkflowStore, CreateArgumentsTable) {
    struct Case {
        const char* what;
        json args;
        WorkflowSchedule schedule;
        bool enabled;
        std::optional<int64_t> next_run;
    };
    const WorkflowSchedule manual{"manual", std::nullopt, std::nullopt, std::nullopt};
    // kStart is 10:00, past the default daily time of 9:00, so the first daily run falls on the
    // next day.
    const int64_t tomorrow_nine = berlin_ms(2026, 1, 15, 9, 0);
    // Unlike update, create does not refuse a value of the wrong kind: it falls back to that
    // field's default, and a bad hour throws away the whole schedule, leaving it manual.
    const Case cases[] = {
        {"not an object", json::array({1}), manual, true, std::nullopt},
        {"name and prompt not strings",
         {{"name", 5}, {"prompt", nullptr}},
         manual,
         true,
         std::nullopt},
        {"enabled missing",
         {{"schedule", {{"type", "interval_1h"}}}},
         {"interval_1h", std::nullopt, std::nullopt, std::nullopt},
         true,
         kStart + 3600000},
        {"enabled not a bool", {{"enabled", "no"}}, manual, true, std::nullopt},
        {"disabled",
         {{"enabled", false}, {"schedule", {{"type", "daily"}}}},
         {"daily", std::nullopt, std::nullopt, std::nullopt},
         false,
         std::nullopt},
        {"daily",
         {{"schedule", {{"type", "daily"}}}},
         {"daily", std::nullopt, std::nullopt, std::nullopt},
         true,
         tomorrow_nine},
        {"schedule not an object", {{"schedule", "daily"}}, manual, true, std::nullopt},
        {"schedule without type", {{"schedule", {{"hour", 9}}}}, manual, true, std::nullopt},
        {"hour as text",
         {{"schedule", {{"type", "daily"}, {"hour", "9"}}}},
         manual,
         true,
         std::nullopt},
        {"whole hour written as 9.0",
         {{"schedule", {{"type", "daily"}, {"hour", 9.0}}}},
         {"daily", 9, std::nullopt, std::nullopt},
         true,
         tomorrow_nine},
        {"any whole day of week",
         {{"schedule", {{"type", "weekly"}, {"dayOfWeek", 12}}}},
         {"weekly", std::nullopt, std::nullopt, 12},
         true,
         berlin_ms(2026, 1, 16, 9, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const Workflow w = f.created(c.args);
        EXPECT_EQ(w.schedule, c.schedule);
        EXPECT_EQ(w.enabled, c.enabled);
        // Worked values: interval_1h gives kStart + 3600000, one hour after creation; the disabled
        // daily gets no next run; weekly with day 12 expects Friday the 16th at 9:00, two days
        // after the Wednesday start, which agrees with 12 mod 7 = 5 counting Sunday as 0.
        EXPECT_EQ(w.nextRun, c.next_run);
    }
    // A kind this version does not know may stand in a file, but a command cannot create one.
    Fixture f;
    EXPECT_EQ(f.store.create({{"schedule", {{"type", "hourly"}}}}).error(), "Invalid schedule: unknown type \"hourly\"");
    // The refusal comes back as an error and list() stays empty, so nothing was stored.
    EXPECT_EQ(f.store.list(), std::vector<Workflow>{});
}

TEST(WorkflowStore, OutOfRangeScheduleIsRefusedAndChangesNothing) {
    struct Case {
        json schedule;
        const char* error;
    };
    const char* hour_error = "Invalid schedule: hour must be a whole number from 0 to 23";
    const char* minute_error = "Invalid schedule: minute must be a whole number from 0 to 59";
    // Each value is just outside its range or not whole, and both create and update refuse it with
    // the same message.
    const Case cases[] = {
        {{{"type", "daily"}, {"hour", 24}}, hour_error},
        {{{"type", "daily"}, {"hour", -1}}, hour_error},
        {{{"type", "daily"}, {"hour", 9.5}}, hour_error},
        {{{"type", "daily"}, {"minute", 60}}, minute_error},
        {{{"type", "daily"}, {"minute", 18446744073709551615u}}, minute_error},
        {{{"type", "weekly"}, {"dayOfWeek", 2.5}},
         "Invalid schedule: dayOfWeek must be a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule.dump());
        Fixture f;
        const Workflow existing = f.created({{"name", "Mail"}});
        // Taken before the two calls, so the byte-for-byte compare at the end shows that neither
        // one wrote the file.
        const std::string file_before = f.file_text();

        Result<Workflow> created = f.store.create({{"name", "New"}, {"schedule", c.schedule}});
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error(), c.error);

        Result<std::optional<Workflow>> updated =
            f.store.update(existing.id, {{"name", "Renamed"}, {"schedule", c.schedule}});
        ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error(), c.error);

        EXPECT_EQ(f.store.list(), std::vector<Workflow>{existing});
        EXPECT_EQ(f.file_text(), file_before);
    }
}

TEST(WorkflowStore, UpdateReplacesTheWholeScheduleAndRecomputesNextRun) {
    Fixture f;
    const Workflow w = f.created(
        {{"schedule", {{"type", "weekly"}, {"hour", 18}, {"minute", 30}, {"dayOfWeek", 3}}}});
    // Weekly on day 3 at 18:30: the start, 10:00 on that same Wednesday, is earlier, so the first
    // run is today at 18:30.
    EXPECT_EQ(w.nextRun, berlin_ms(2026, 1, 14, 18, 30));

    // The new schedule replaces the old one whole: hour 18 and minute 30 are not carried over, so
    // the next run falls back to 9:00 on the 15th.
    Result<std::optional<Workflow>> updated = f.store.update(w.id, {{"schedule", {{"type", "daily"}}}});
    ASSERT_TRUE(updated.ok() && updated->has_value());
    const Workflow& u = **updated;
    EXPECT_EQ(u.schedule, (WorkflowSchedule{"daily", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(u.nextRun, berlin_ms(2026, 1, 15, 9, 0));
    EXPECT_EQ(f.store.list(), std::vector<Workflow>{u});
    EXPECT_EQ(f.reloaded(), std::vector<Workflow>{u});

    updated = f.store.update(w.id, {{"name", "Renamed"}, {"prompt", "p"}, {"enabled", false}});
    ASSERT_TRUE(updated.ok() && updated->has_value());
    EXPECT_EQ(f.reloaded().at(0).name, "Renamed");
}

// Only the name, the prompt, the schedule and the switch can be changed, each with a value of its
// kind: anything else is refused with the field's name, and nothing changes. The id, the times
// and a run's outcome belong to the store (a changed id could make two workflows share one).
TEST(WorkflowStore, UpdateRefusesOtherFieldsAndWrongKinds) {
    // Each entry pairs one change with its exact message, covering fields the store owns, wrong
    // kinds inside a schedule and an update that is not an object.
    const std::pair<json, std::string> changes[] = {
        {{{"enabled", "yes"}}, "Field \"enabled\" must be true or false"},
        {{{"id", 5}}, "Field \"id\" cannot be changed"},
        {{{"id", "wf_other"}}, "Field \"id\" cannot be changed"},
        {{{"name", nullptr}}, "Field \"name\" must be text"},
        {{{"prompt", 7}}, "Field \"prompt\" must be text"},
        {{{"schedule", {{"type", 3}}}}, "Field \"schedule.type\" must be text"},
        {{{"schedule", {{"type", "daily"}, {"hour", "9"}}}}, "Field \"schedule.hour\" must be a number"},
        {{{"schedule", {{"hour", 9}}}}, "Field \"schedule.type\" is missing"},
        {{{"schedule", {{"type", "daily"}, {"at", 9}}}}, "Field \"schedule.at\" is not part of a schedule"},
        {{{"schedule", {{"type", "bogus"}}}}, "Invalid schedule: unknown type \"bogus\""},
        {{{"schedule", "daily"}}, "Field \"schedule\" must be an object"},
        {{{"lastRun", "yesterday"}}, "Field \"lastRun\" cannot be changed"},
        {{{"createdAt", 2}}, "Field \"createdAt\" cannot be changed"},
        {{{"lastStatus", "success"}}, "Field \"lastStatus\" cannot be changed"},
        {{{"lastOutput", "forged"}}, "Field \"lastOutput\" cannot be changed"},
        {{{"nextRun", 5}}, "Field \"nextRun\" cannot be changed"},
        {json::array(), "updates must be an object"},
    };
    for (const auto& [change, error] : changes) {
        SCOPED_TRACE(change.dump());
        Fixture f;
        const Workflow w = f.created({{"name", "Mail"}});
        const std::string file_before = f.file_text();
        Result<std::optional<Workflow>> updated = f.store.update(w.id, change);
        ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error(), error);
        EXPECT_EQ(f.store.list(), std::vector<Workflow>{w});
        EXPECT_EQ(f.file_text(), file_before);
    }
}

TEST(WorkflowStore, ToggleFlipsEnabledAndNextRun) {
    Fixture f;
    const Workflow w = f.created({{"schedule", {{"type", "daily"}}}});
    ASSERT_TRUE(w.nextRun.has_value());

    Result<std::optional<Workflow>> off = f.store.toggle(w.id);
    ASSERT_TRUE(off.ok() && off->has_value());
    EXPECT_FALSE((*off)->enabled);
    // Switching off clears nextRun; switching back on at the same clock time computes the very
    // same next run as at creation.
    EXPECT_EQ((*off)->nextRun, std::nullopt);
    EXPECT_FALSE(f.reloaded().at(0).enabled);

    Result<std::optional<Workflow>> on = f.store.toggle(w.id);
    ASSERT_TRUE(on.ok() && on->has_value());
    EXPECT_TRUE((*on)->enabled);
    EXPECT_EQ((*on)->nextRun, w.nextRun);
}

TEST(WorkflowStore, UnknownIdsChangeNothing) {
    Fixture f;
    const Workflow w = f.created({{"name", "Mail"}});
    Result<std::optional<Workflow>> updated = f.store.update("wf_nope", {{"name", "x"}});
    // An unknown id is not an error for update or toggle: the call succeeds and returns no
    // workflow.
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, std::nullopt);
    Result<std::optional<Workflow>> toggled = f.store.toggle("wf_nope");
    ASSERT_TRUE(toggled.ok());
    EXPECT_EQ(*toggled, std::nullopt);
    EXPECT_EQ(f.store.start_run("wf_nope"), std::nullopt);
    // set_result and remove return nothing to check; the lists below show they changed nothing.
    f.store.set_result("wf_nope", true, "x");
    f.store.remove("wf_nope");
    EXPECT_EQ(f.store.list(), std::vector<Workflow>{w});
    EXPECT_EQ(f.reloaded(), std::vector<Workflow>{w});
}

TEST(WorkflowStore, LoadTable) {
    struct Case {
        const char* what;
        std::string text;
        size_t count;     // workflows read
        bool kept_aside;  // the file counts as unreadable and is kept at the first write
    };
    const std::string rec = kRecord;
    // 100000 opening brackets then 100000 closing ones are well formed but very deeply nested; the
    // table expects no records and the file kept aside, like any other unreadable file.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"one record", "[" + rec + "]", 1, false},
        {"two records", "[" + rec + "," + rec + "]", 2, false},
        {"empty list", "[]", 0, false},
        {"white space around", " \n\t[" + rec + "]\r\n ", 1, false},
        {"unknown key", "[" + record_with(R"("colour":"red")") + "]", 1, false},
        {"optional keys null", "[" + record_with(R"("lastRun":null,"lastOutput":null)") + "]", 1,
         false},
        {"trailing garbage", "[" + rec + "] x", 0, true},
        {"second value", "[" + rec + "][]", 0, true},
        {"object, not a list", rec, 0, true},
        {"empty file", "", 0, true},
        {"cut short", "[" + rec.substr(0, 30), 0, true},
        {"ill-formed UTF-8", "[\"\xff\"]", 0, true},
        {"deeply nested", deep, 0, true},
        {"createdAt missing",
         R"([{"id":"a","name":"","prompt":"","schedule":{"type":"manual"},)"
         R"("enabled":true}])",
         0, true},
        {"enabled as text",
         R"([{"id":"a","name":"","prompt":"","schedule":{"type":"manual"},)"
         R"("enabled":"true","createdAt":1}])",
         0, true},
        {"hour as text",
         R"([{"id":"a","name":"","prompt":"","schedule":{"type":"daily",)"
         R"("hour":"9"},"enabled":true,"createdAt":1}])",
         0, true},
        {"fractional hour",
         R"([{"id":"a","name":"","prompt":"","schedule":{"type":"daily",)"
         R"("hour":9.5},"enabled":true,"createdAt":1}])",
         0, true},
        {"fractional day of week",
         R"([{"id":"a","name":"","prompt":"","schedule":{"type":)"
         R"("weekly","dayOfWeek":2.5},"enabled":true,"createdAt":1}])",
         0, true},
        {"lastRun as text", "[" + record_with(R"("lastRun":"x")") + "]", 0, true},
        {"one bad record of two", "[" + rec + ",{}]", 0, true},
    };
    // Records load all or nothing: one bad record among two leaves zero and keeps the file aside,
    // while an unknown key or null optional keys are accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.write_file(c.text);
        f.store.load();
        EXPECT_EQ(f.store.list().size(), c.count);
        // Copies are kept aside only when something is written, so persist is called even for the
        // good files.
        f.store.persist();
        const std::vector<fs::path> kept = f.kept_copies();
        ASSERT_EQ(kept.size(), c.kept_aside ? 1u : 0u);
        if (c.kept_aside) {
            Result<std::string> kept_text = read_text_file(kept[0]);
            ASSERT_TRUE(kept_text.ok());
            // The kept copy holds exactly the text that was written, so nothing of the bad file is
            // lost.
            EXPECT_EQ(*kept_text, c.text);
        }
    }
}

TEST(WorkflowStore, FileValuesOutOfRangeAreClamped) {
    Fixture f;
    f.write_file(R"([{"id":"a","name":"","prompt":"","schedule":{"type":"daily","hour":30,)"
                 R"("minute":-5,"dayOfWeek":7},"enabled":true,"createdAt":1}])");
    f.store.load();
    ASSERT_EQ(f.store.list().size(), 1u);
    // Out-of-range numbers read from the file are pulled into range, hour 30 to 23 and minute -5
    // to 0, while dayOfWeek 7 stays as it is; create and update refuse such values instead.
    EXPECT_EQ(f.store.list()[0].schedule, (WorkflowSchedule{"daily", 23, 0, 7}));
}

TEST(WorkflowStore, FileFormatIsFixed) {
    Fixture f;
    // Keys out of order, optional ones missing and an unknown one: all straightened out.
    f.write_file(
        R"([{"prompt":"Sum up my mail","extra":1,"id":"wf_1700000000000_1a2b","name":"Café",)"
        R"("enabled":true,"schedule":{"minute":5,"type":"daily"},"createdAt":1700000000000,)"
        R"("nextRun":1700003600000,"lastStatus":"success","lastOutput":"Done."}])");
    f.store.load();
    f.store.persist();
    // After one load and persist, the file has its keys in a fixed order, missing optional keys
    // written as null, the extra key dropped, two-space indents and no trailing newline.
    EXPECT_EQ(f.file_text(), R"([
  {
    "id": "wf_1700000000000_1a2b",
    "name": "Café",
    "prompt": "Sum up my mail",
    "schedule": {
      "type": "daily",
      "hour": null,
      "minute": 5,
      "dayOfWeek": null
    },
    "enabled": true,
    "createdAt": 1700000000000,
    "lastRun": null,
    "nextRun": 1700003600000,
    "lastStatus": "success",
    "lastOutput": "Done."
  }
])");
    // ordered_json keeps key order, so this compare also checks that list_json gives the keys in
    // the same order as the file.
    EXPECT_EQ(f.store.list_json(), nlohmann::ordered_json::parse(f.file_text()));
}

TEST(WorkflowStore, UnreadableFileIsKeptAsideOnceAndLogged) {
    Fixture f;
    f.write_file("{ not json");
    f.store.load();
    EXPECT_TRUE(f.store.list().empty());
    EXPECT_TRUE(f.kept_copies().empty());  // nothing is moved until something is written

    // The clock reading at the first write, kStart + 7, becomes the suffix of the kept copy's
    // name.
    f.now = kStart + 7;
    testing::internal::CaptureStderr();
    const Workflow w = f.created({{"name", "Mail"}});
    // A second write after the create; the copy is still kept only once and the log holds a single
    // line.
    f.store.persist();
    const std::string log = testing::internal::GetCapturedStderr();

    const std::string kept_name = f.file.string() + ".unreadable-" + std::to_string(kStart + 7);
    EXPECT_EQ(f.kept_copies(), std::vector<fs::path>{kept_name});
    EXPECT_EQ(*read_text_file(kept_name), "{ not json");
    EXPECT_EQ(log, "[zarn_desk] workflow file could not be read; kept it as " + kept_name + "\n");
    // The new file holds only the new workflow; nothing from the bad text is merged in.
    EXPECT_EQ(f.reloaded(), std::vector<Workflow>{w});
}

TEST(WorkflowStore, MissingFileIsNotKeptAsideNorLogged) {
    Fixture f;
    testing::internal::CaptureStderr();
    f.store.load();
    f.created({{"name", "Mail"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A file that does not exist yet counts as an empty list, not an unreadable one: no log line
    // and no copy.
    EXPECT_TRUE(f.kept_copies().empty());
    EXPECT_EQ(f.reloaded().size(), 1u);
}

TEST(WorkflowStore, WriteFailureIsLoggedAndTheListKept) {
    Fixture f;
    const Workflow first = f.created({{"name", "First"}});
    const std::string file_before = f.file_text();
    // The test hook in the atomic file code is armed around the create only, and it is reset
    // before any ASSERT can return early.
    set_atomic_write_failure_after_for_tests(3);
    testing::internal::CaptureStderr();
    Result<Workflow> second = f.store.create({{"name", "Second"}});
    const std::string log = testing::internal::GetCapturedStderr();
    set_atomic_write_failure_after_for_tests(-1);
    ASSERT_TRUE(second.ok());
    // The create still succeeds and keeps both workflows in memory, while the file keeps its old
    // text and the failure is logged on exactly one line.
    EXPECT_EQ(f.store.list(), (std::vector<Workflow>{first, *second}));
    EXPECT_EQ(f.file_text(), file_before);
    EXPECT_EQ(log.rfind("[zarn_desk] could not save the workflows: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(WorkflowStore, RemoveTakesEveryRecordWithTheId) {
    Fixture f;
    std::string other = kRecord;
    other.replace(other.find("wf_1_a"), 6, "wf_9_b");
    // Two records share the id wf_1_a; one remove call must drop both and keep the third.
    f.write_file("[" + std::string(kRecord) + "," + other + "," + kRecord + "]");
    f.store.load();
    ASSERT_EQ(f.store.list().size(), 3u);
    f.store.remove("wf_1_a");
    ASSERT_EQ(f.store.list().size(), 1u);
    EXPECT_EQ(f.store.list()[0].id, "wf_9_b");
    EXPECT_EQ(f.reloaded(), f.store.list());
}

TEST(WorkflowStore, SetResultKeepsFiveHundredCharacters) {
    struct Case {
        const char* what;
        std::string output;
        std::string kept;
    };
    std::string e_acute, kanji, mixed;
    for (int i = 0; i < 600; ++i) e_acute += "é";
    for (int i = 0; i < 600; ++i) kanji += "日";
    for (int i = 0; i < 300; ++i) mixed += "a\xF0\x9F\x98\x80";  // 'a' and an emoji
    // Five hundred characters in bytes: 500 two-byte é make 1000 bytes, 500 three-byte 日 make
    // 1500, and 250 pairs of 'a' plus a four-byte emoji make 500 characters in 1250 bytes.
    const Case cases[] = {
        {"two-byte characters", e_acute, e_acute.substr(0, 1000)},
        {"three-byte characters", kanji, kanji.substr(0, 1500)},
        {"four-byte characters", mixed, mixed.substr(0, 250 * 5)},
        {"short", "done", "done"},
        {"ill-formed bytes", "ok\xff\xc3", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const Workflow w = f.created({{"schedule", {{"type", "interval_1h"}}}});
        ASSERT_TRUE(f.store.start_run(w.id).has_value());
        // The run starts at kStart and ends at kStart + 1000: lastRun takes the start, while the
        // hourly nextRun counts from the end, giving kStart + 1000 + 3600000.
        f.now = kStart + 1000;
        f.store.set_result(w.id, false, c.output);
        const Workflow after = f.store.list().at(0);
        EXPECT_EQ(after.lastOutput, c.kept);
        EXPECT_TRUE(utf8_valid(*after.lastOutput));
        EXPECT_LE(utf8_length(*after.lastOutput), 500u);
        EXPECT_EQ(after.lastStatus, "error");
        EXPECT_EQ(after.lastRun, kStart);
        EXPECT_EQ(after.nextRun, kStart + 1000 + 3600000);
    }
}

TEST(WorkflowRuns, SuccessIsRecordedTrimmedAndPushedTwice) {
    Fixture f;
    const Workflow w =
        f.created({{"prompt", "Sum up my mail"}, {"schedule", {{"type", "interval_15m"}}}});
    std::vector<std::string> prompts;
    // The update callback reads the status each time it fires, which records the order of the two
    // pushes.
    std::vector<std::string> seen;  // lastStatus at each update
    f.now = kStart + 60000;
    run_workflow(
        f.store, w.id,
        [&](const std::string&, const std::string& prompt) -> Result<std::string> {
            prompts.push_back(prompt);
            // Moving the clock inside the runner separates the start (kStart + 60000, kept as
            // lastRun) from the end (kStart + 120000, from which the 15-minute next run is
            // counted).
            f.now = kStart + 120000;
            return std::string("\xE3\x80\x80 Three new mails.\n");  // U+3000 in front
        },
        [&] { seen.push_back(f.store.list().at(0).lastStatus.value_or("null")); });
    EXPECT_EQ(prompts, std::vector<std::string>{"Sum up my mail"});
    EXPECT_EQ(seen, (std::vector<std::string>{"running", "success"}));
    const std::vector<Workflow> saved = f.reloaded();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].lastStatus, "success");
    // The leading U+3000 and the space after it, and the trailing newline, are trimmed from the
    // output.
    EXPECT_EQ(saved[0].lastOutput, "Three new mails.");
    EXPECT_EQ(saved[0].lastRun, kStart + 60000);
    EXPECT_EQ(saved[0].nextRun, kStart + 120000 + 900000);
}

TEST(WorkflowRuns, FailuresAreRecordedAsErrors) {
    struct Case {
        const char* what;
        WorkflowPromptRunner run;
        std::string output;
    };
    const Case cases[] = {
        {"error result",
         [](const std::string&, const std::string&) -> Result<std::string> {
             return make_error("The model is not reachable.");
         },
         "The model is not reachable."},
        {"exception",
         [](const std::string&, const std::string&) -> Result<std::string> {
             // A thrown exception ends up recorded like an error result, with its message as the
             // output, and the callback still fires twice.
             throw std::runtime_error("agent crashed");
         },
         "agent crashed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const Workflow w = f.created({{"name", "Mail"}});
        int updates = 0;
        run_workflow(f.store, w.id, c.run, [&] { ++updates; });
        EXPECT_EQ(updates, 2);
        const std::vector<Workflow> saved = f.reloaded();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].lastStatus, "error");
        EXPECT_EQ(saved[0].lastOutput, c.output);
    }
}

TEST(WorkflowRuns, WorkflowRemovedDuringTheRunIsNotRecorded) {
    Fixture f;
    const Workflow w = f.created({{"name", "Mail"}});
    int updates = 0;
    run_workflow(
        f.store, w.id,
        [&](const std::string&, const std::string&) -> Result<std::string> {
            // Removing inside the runner means the result arrives for a workflow that is already
            // gone.
            f.store.remove(w.id);
            fs::remove(f.file);  // so the file seen afterwards must come from the run
            return std::string("done");
        },
        [&] { ++updates; });
    EXPECT_TRUE(f.store.list().empty());
    // "[]" shows that the run wrote the file again after the removal but did not add the workflow
    // back.
    EXPECT_EQ(f.file_text(), "[]");
    // The callback still fires twice, as for a run whose workflow stays.
    EXPECT_EQ(updates, 2);
}

TEST(WorkflowRuns, UnknownIdDoesNothing) {
    Fixture f;
    bool ran = false;
    int updates = 0;
    run_workflow(
        f.store, "wf_nope",
        [&](const std::string&, const std::string&) -> Result<std::string> {
            ran = true;
            return std::string();
        },
        [&] { ++updates; });
    // An unknown id stops before the runner: no call, no update and no file created.
    EXPECT_FALSE(ran);
    EXPECT_EQ(updates, 0);
    EXPECT_FALSE(fs::exists(f.file));
}

TEST(WorkflowRuns, TwoRunsOfOneWorkflowAtOnce) {
    Fixture f;
    const Workflow w = f.created({{"name", "Mail"}, {"prompt", "p"}});
    // Each run waits inside the prompt until the other has arrived too, so both are in flight
    // at the same moment. The wait has a bound only so that a store that held its lock during
    // the run fails the test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    std::atomic<int> met{0};
    auto run = [&](const std::string&, const std::string&) -> Result<std::string> {
        std::unique_lock<std::mutex> lock(m);
        ++inside;
        cv.notify_all();
        // met counts runs that saw the other one inside; it reaches 2 only if neither run blocks
        // the other while its runner is in progress.
        if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; })) ++met;
        return std::string("done");
    };
    std::thread a([&] { run_workflow(f.store, w.id, run, [] {}); });
    std::thread b([&] { run_workflow(f.store, w.id, run, [] {}); });
    a.join();
    b.join();
    EXPECT_EQ(met, 2);
    const std::vector<Workflow> now = f.store.list();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].lastStatus, "success");
    EXPECT_EQ(now[0].lastOutput, "done");
    // Both runs end with the same result, and memory and file agree on the one record.
    EXPECT_EQ(f.reloaded(), now);
}

TEST(WorkflowRuns, DueWorkflowsFollowTheClock) {
    Fixture f;
    const Workflow quarter = f.created({{"prompt", "q"}, {"schedule", {{"type", "interval_15m"}}}});
    const Workflow hourly = f.created({{"prompt", "h"}, {"schedule", {{"type", "interval_1h"}}}});
    f.created({{"prompt", "off"}, {"enabled", false}, {"schedule", {{"type", "interval_15m"}}}});
    // Four workflows: two on intervals, one on an interval but disabled, and one manual; only the
    // first two can ever be due.
    f.created({{"prompt", "manual"}});

    struct Step {
        int64_t at;
        std::vector<std::string> due;
    };
    // One millisecond before the 15-minute mark nothing is due; at the mark only the quarter-hour
    // one is; at one hour both are, in creation order.
    const Step steps[] = {
        {kStart, {}},
        {kStart + 900000 - 1, {}},
        {kStart + 900000, {quarter.id}},
        {kStart + 3600000, {quarter.id, hourly.id}},
    };
    for (const Step& s : steps) {
        f.now = s.at;
        EXPECT_EQ(f.store.due_ids(), s.due) << s.at - kStart;
    }

    std::vector<std::string> prompts;
    run_due_workflows(
        f.store,
        [&](const std::string&, const std::string& prompt) -> Result<std::string> {
            prompts.push_back(prompt);
            return std::string("ok");
        },
        [] {});
    // run_due_workflows runs the due ones in that same order, and each run moves its nextRun on,
    // so none is due afterwards.
    EXPECT_EQ(prompts, (std::vector<std::string>{"q", "h"}));
    EXPECT_TRUE(f.store.due_ids().empty());
}

TEST(WorkflowRuns, HandEditedNextRunDueOnlyWhenEnabledAndTimed) {
    Fixture f;
    f.write_file(R"([)"
                 R"({"id":"off","name":"","prompt":"","schedule":{"type":"daily"},)"
                 R"("enabled":false,"createdAt":1,"nextRun":1},)"
                 R"({"id":"manual","name":"","prompt":"","schedule":{"type":"manual"},)"
                 R"("enabled":true,"createdAt":1,"nextRun":1},)"
                 R"({"id":"unplanned","name":"","prompt":"","schedule":{"type":"daily"},)"
                 R"("enabled":true,"createdAt":1,"nextRun":null},)"
                 R"({"id":"late","name":"","prompt":"","schedule":{"type":"daily"},)"
                 R"("enabled":true,"createdAt":1,"nextRun":1}])");
    f.store.load();
    ASSERT_EQ(f.store.list().size(), 4u);
    // A nextRun of 1 read from the file is long past, yet only the enabled daily record is due:
    // the disabled and manual ones are skipped, and a null nextRun is never due.
    EXPECT_EQ(f.store.due_ids(), std::vector<std::string>{"late"});
}

// The file may be edited by hand while the app runs: each change through the store lands on the
// file as it is now, a touch without a change reloads nothing, and an edit that broke the file is
// kept aside before anything replaces it.
TEST(WorkflowStore, HandEditsAreReloadedBeforeAChange) {
    Fixture f;
    f.store.load();
    const Workflow first = f.created({{"name", "first"}});
    json edited = json::parse(f.file_text());
    edited[0]["prompt"] = "edited by hand";
    edited.push_back(json::parse(kRecord));
    f.write_file(edited.dump());

    // list() already shows the hand-added record, so reading picks up the edit too, not only
    // changes.
    EXPECT_EQ(f.store.list().size(), 2u);
    // The create lands on the edited file: the hand-edited prompt and the added record stay, and
    // the new workflow is appended last.
    const Workflow second = f.created({{"name", "second"}});
    const std::vector<Workflow> saved = f.reloaded();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].prompt, "edited by hand");
    EXPECT_EQ(saved[1].id, "wf_1_a");
    EXPECT_EQ(saved[2].id, second.id);
    // start_run hands back the prompt to run, here the one edited by hand, and marks the workflow
    // running.
    EXPECT_EQ(f.store.start_run(first.id), "edited by hand");

    // Rewritten with the same content: nothing to reload, the run in memory stays marked.
    f.write_file(f.file_text());
    EXPECT_EQ(f.store.list().at(0).lastStatus, "running");

    // A broken edit is kept aside; the list in memory goes on and is saved again.
    f.write_file("[{\"id\": ");
    // The remove keeps the broken text aside, then writes the list in memory, now first and
    // wf_1_a.
    f.store.remove(second.id);
    ASSERT_EQ(f.kept_copies().size(), 1u);
    EXPECT_EQ(f.reloaded().size(), 2u);
}
