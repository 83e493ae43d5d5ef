#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "bus/command_table.h"
#include "desktop/clipboard.h"
#include "desktop/desktop_commands.h"
#include "platform/credentials.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "common/task_runner.h"
#include "desktop/clipboard_history.h"

using nlohmann::json;
using namespace zarn;

namespace {

// An application whose shell clipboard is a plain string, so the poller's rules can be driven
// step by step.
struct ClipboardFixture {
    test::TempDir home;
    std::shared_ptr<App> app = test::make_test_app(home.path());
    std::shared_ptr<std::string> clipboard = std::make_shared<std::string>();
    std::vector<std::string> writes;

    ClipboardFixture() {
        auto board = clipboard;
        app->shell.clipboard_read = [board]() -> std::optional<std::string> { return *board; };
        app->shell.clipboard_write = [this, board](const std::string& text) {
            writes.push_back(text);
            *board = text;
            return ok_result();
        };
    }

    void user_copies(const std::string& text) {
        *clipboard = text;
        poll_clipboard_once(*app);
    }

    std::vector<std::string> history() {
        std::lock_guard<std::mutex> lock(app->clipboard->history_mutex);
        std::vector<std::string> out;
        for (const auto& e : app->clipboard->history) out.push_back(e.text);
        return out;
    }

    std::string last() {
        std::lock_guard<std::mutex> lock(app->clipboard->last_text_mutex);
        return app->clipboard->last_text;
    }

    CommandAnswer call(CommandTable& table, const std::string& name, const json& payload) {
        return test::invoke(test::inline_bus(table, app), name, payload);
    }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST(Clipboard, HistoryKeepsTheFiftyNewestNewestFirst) {
    ClipboardFixture f;
    for (int i = 0; i < 60; ++i) f.user_copies("copy " + std::to_string(i));
    auto h = f.history();
    ASSERT_EQ(h.size(), 50u);
    EXPECT_EQ(h.front(), "copy 59");
    EXPECT_EQ(h.back(), "copy 10");
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i], "copy " + std::to_string(59 - i));
}

TEST(Clipboard, PushBoundDirectly) {
    std::deque<ClipboardEntry> history;
    for (uint64_t i = 0; i < 51; ++i) push_clipboard_entry(history, {std::to_string(i), i});
    ASSERT_EQ(history.size(), kClipboardHistoryLimit);
    EXPECT_EQ(history.front().text, "50");
    EXPECT_EQ(history.back().text, "1");
}

TEST(Clipboard, OneEntryPerChange) {
    struct Case {
        Texts copies;
        Texts expected;  // newest first
    };
    const Case cases[] = {
        {{"a", "a"}, {"a"}},     {{"a", "b", "a"}, {"a", "b", "a"}},
        {{"a", "", "a"}, {"a"}},  // an empty clipboard (an image) is skipped
        {{"", ""}, {}},          {{"x", "x", "y", "y", "x"}, {"x", "y", "x"}},
    };
    for (const auto& c : cases) {
        ClipboardFixture f;
        for (const auto& text : c.copies) f.user_copies(text);
        EXPECT_EQ(f.history(), c.expected) << ::testing::PrintToString(c.copies);
    }
}

TEST(Clipboard, EmptyClipboardLeavesLastTextAlone) {
    ClipboardFixture f;
    f.user_copies("kept");
    f.user_copies("");
    EXPECT_EQ(f.last(), "kept");
}

TEST(Clipboard, EntriesCarryTheWallClockTime) {
    ClipboardFixture f;
    const uint64_t before = wall_clock_ms();
    f.user_copies("timed");
    const uint64_t after = wall_clock_ms();
    std::lock_guard<std::mutex> lock(f.app->clipboard->history_mutex);
    ASSERT_EQ(f.app->clipboard->history.size(), 1u);
    EXPECT_GE(f.app->clipboard->history.front().timestamp, before);
    EXPECT_LE(f.app->clipboard->history.front().timestamp, after);
}

TEST(Clipboard, OwnWritesAreNotRecorded) {
    ClipboardFixture f;
    ASSERT_TRUE(write_text(*f.app, *f.app->clipboard, "mine"));
    EXPECT_EQ(*f.clipboard, "mine");
    EXPECT_EQ(f.last(), "mine");
    poll_clipboard_once(*f.app);
    EXPECT_EQ(f.history(), Texts{});
    // Copied again by the user after something else, the same text is a copy like any other.
    f.user_copies("theirs");
    f.user_copies("mine");
    EXPECT_EQ(f.history(), (Texts{"mine", "theirs"}));
}

TEST(Clipboard, APollDuringAWriteDoesNotRecordIt) {
    ClipboardFixture f;
    // The poller runs at the worst moment: the text is on the clipboard but not yet remembered.
    f.app->shell.clipboard_write = [&f](const std::string& text) {
        *f.clipboard = text;
        poll_clipboard_once(*f.app);
        return ok_result();
    };
    ASSERT_TRUE(write_text(*f.app, *f.app->clipboard, "mine"));
    poll_clipboard_once(*f.app);
    EXPECT_EQ(f.history(), Texts{});
}

TEST(Clipboard, AWriteDuringAPollDoesNotRecordIt) {
    ClipboardFixture f;
    f.user_copies("first");
    // The application writes while the poller is reading what it wrote.
    bool wrote = false;
    f.app->shell.clipboard_read = [&f, &wrote]() -> std::optional<std::string> {
        if (!wrote) {
            wrote = true;
            ++f.app->clipboard->writes.started;
            *f.clipboard = "mine";
            std::string seen = *f.clipboard;
            {
                std::lock_guard<std::mutex> lock(f.app->clipboard->last_text_mutex);
                f.app->clipboard->last_text = "mine";
            }
            ++f.app->clipboard->writes.finished;
            return seen;
        }
        return *f.clipboard;
    };
    poll_clipboard_once(*f.app);
    poll_clipboard_once(*f.app);
    EXPECT_EQ(f.history(), Texts{"first"});
}

TEST(Clipboard, NoClipboardOrAFailingOneIsAnErrorNotSuccess) {
    ClipboardFixture f;
    f.app->shell.clipboard_read = nullptr;
    f.app->shell.clipboard_write = nullptr;
    EXPECT_EQ(read_text(*f.app), "");
    EXPECT_FALSE(read_clipboard(*f.app));
    EXPECT_FALSE(write_text(*f.app, *f.app->clipboard, "ignored"));
    EXPECT_EQ(f.last(), "");
    poll_clipboard_once(*f.app);
    EXPECT_EQ(f.history(), Texts{});
    // A reader that cannot read: empty for the history poller, an error for a user or the model.
    f.app->shell.clipboard_read = []() -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(read_text(*f.app), "");
    EXPECT_EQ(read_clipboard(*f.app).error(), "The clipboard could not be read");
    // A writer that fails: the command says so, and the text is not taken for the clipboard's.
    f.app->shell.clipboard_write = [](const std::string&) -> Result<void> {
        return make_error("The compositor did not take the text onto the clipboard");
    };
    CommandTable table;
    register_desktop_commands(table);
    auto written = f.call(table, "system_clipboard_write", {{"args", {{"text", "lost"}}}});
    EXPECT_EQ(written.status, CommandAnswer::Status::Error);
    EXPECT_EQ(written.value, "The compositor did not take the text onto the clipboard");
    EXPECT_EQ(f.last(), "");
}

namespace {

// Waits (20 s at most) until the history holds `count` entries.
bool wait_for_history(ClipboardFixture& f, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.history().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f.history().size() >= count;
}

}  // namespace

TEST(Clipboard, PollerRunsOnTheTaskRunner) {
    // Also where the shell could say when the clipboard changes but this desktop does not.
    for (bool shell_declines_to_watch : {false, true}) {
        ClipboardFixture f;
        f.app->tasks = std::make_shared<TaskRunner>();
        if (shell_declines_to_watch) f.app->shell.clipboard_watch = [](std::function<void()>) { return false; };
        *f.clipboard = "background copy";
        start_polling(*f.app);
        EXPECT_TRUE(wait_for_history(f, 1));
        f.app->tasks->stop();
        EXPECT_EQ(f.history(), Texts{"background copy"});
    }
}

TEST(Clipboard, WhereTheShellTellsOfChangesTheHistoryReadsThenOnly) {
    ClipboardFixture f;
    f.app->tasks = std::make_shared<TaskRunner>();
    std::atomic<int> reads{0};
    auto board = f.clipboard;
    f.app->shell.clipboard_read = [board, &reads]() -> std::optional<std::string> {
        ++reads;
        return *board;
    };
    std::function<void()> changed;
    f.app->shell.clipboard_watch = [&changed](std::function<void()> listener) {
        changed = std::move(listener);
        return true;
    };
    *f.clipboard = "there at the start";
    start_polling(*f.app);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(wait_for_history(f, 1));
    *f.clipboard = "copied";
    changed();
    ASSERT_TRUE(wait_for_history(f, 2));
    // What the clipboard holds is then known without asking again.
    EXPECT_EQ(clipboard_text_now(*f.app), "copied");
    EXPECT_EQ(reads.load(), 2);
    // An image copied over it: no entry, and no text on the clipboard any more.
    *f.clipboard = "";
    changed();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clipboard_text_now(*f.app) != "" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clipboard_text_now(*f.app), "");
    ASSERT_TRUE(write_text(*f.app, *f.app->clipboard, "mine"));
    EXPECT_EQ(clipboard_text_now(*f.app), "mine");
    f.app->tasks->stop();
    EXPECT_EQ(f.history(), (Texts{"copied", "there at the start"}));
    EXPECT_EQ(reads.load(), 3);
}

TEST(Clipboard, Commands) {
    ClipboardFixture f;
    CommandTable table;
    register_desktop_commands(table);
    using S = CommandAnswer::Status;

    auto written = f.call(table, "system_clipboard_write", {{"args", nullptr}});
    EXPECT_EQ(written.status, S::Result);
    EXPECT_EQ(written.value, (json{{"success", true}}));
    EXPECT_EQ(f.writes, Texts{""});

    written = f.call(table, "system_clipboard_write", {{"args", {{"text", 42}}}});
    EXPECT_EQ(written.value, (json{{"success", true}}));
    EXPECT_EQ(f.writes, (Texts{"", ""}));

    written = f.call(table, "system_clipboard_write", {{"args", {{"text", "héllo ✓"}}}});
    EXPECT_EQ(f.writes.back(), "héllo ✓");
    auto read = f.call(table, "system_clipboard_read", json::object());
    EXPECT_EQ(read.value, (json{{"text", "héllo ✓"}}));

    f.user_copies("copied");
    auto history = f.call(table, "system_clipboard_history", {{"args", nullptr}});
    ASSERT_EQ(history.status, S::Result);
    ASSERT_EQ(history.value["entries"].size(), 1u);
    EXPECT_EQ(history.value["entries"][0]["text"], "copied");
    EXPECT_TRUE(history.value["entries"][0]["timestamp"].is_number_unsigned());
}
