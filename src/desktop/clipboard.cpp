#include "desktop/clipboard.h"
#include "common/task_runner.h"
#include "platform/desktop_session.h"

#include <chrono>

namespace zarn {

void push_clipboard_entry(std::deque<ClipboardEntry>& history, ClipboardEntry entry) {
    history.push_front(std::move(entry));
    while (history.size() > kClipboardHistoryLimit) history.pop_back();
}

nlohmann::json to_json(const ClipboardEntry& entry) {
    return nlohmann::json{{"text", entry.text}, {"timestamp", entry.timestamp}};
}

uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

namespace {

std::string no_clipboard_reason() {
    std::string reason = desktop_facts().clipboard.reason;
    return reason.empty() ? "There is no clipboard in this session" : reason;
}

}  // namespace

std::string read_text(const App& app) {
    if (!app.shell.clipboard_read) return "";
    return app.shell.clipboard_read().value_or("");
}

std::string clipboard_text_now(const App& app) {
    if (app.clipboard) {
        std::lock_guard<std::mutex> lock(app.clipboard->last_text_mutex);
        if (app.clipboard->watched_text) return *app.clipboard->watched_text;
    }
    return read_text(app);
}

Result<std::string> read_clipboard(const App& app) {
    if (!app.shell.clipboard_read) return make_error(no_clipboard_reason());
    auto text = app.shell.clipboard_read();
    if (!text) return make_error("The clipboard could not be read");
    return *text;
}

Result<void> write_text(const App& app, ClipboardState& state, const std::string& text) {
    if (!app.shell.clipboard_write) return make_error(no_clipboard_reason());
    // A poller step that overlaps the write in any way stands aside: it could otherwise read
    // the new text before it is remembered below and record the application's own write as a
    // copy.
    ++state.writes.started;
    Result<void> written = app.shell.clipboard_write(text);
    if (written) {
        std::lock_guard<std::mutex> lock(state.last_text_mutex);
        state.last_text = text;
        if (state.watched_text) state.watched_text = text;
    }
    ++state.writes.finished;
    return written;
}

namespace {

// One step of the history; a step that follows a change notice also keeps the text as the
// clipboard's current one, empty or not.
void read_and_record(const App& app, bool watched) {
    ClipboardState& state = *app.clipboard;
    // Finished is read first: a write that ends in between still shows as under way.
    const uint64_t finished = state.writes.finished.load();
    const uint64_t started = state.writes.started.load();
    if (started != finished) return;
    std::string text = read_text(app);
    {
        std::lock_guard<std::mutex> lock(state.last_text_mutex);
        // A write that was under way or began while this step read the clipboard settles the
        // text itself; the next step sees the clipboard as it is then.
        if (state.writes.started.load() != started) return;
        if (watched) state.watched_text = text;
        if (text.empty()) return;
        if (text == state.last_text) return;
        state.last_text = text;
    }
    std::lock_guard<std::mutex> lock(state.history_mutex);
    push_clipboard_entry(state.history, ClipboardEntry{std::move(text), wall_clock_ms()});
}

}  // namespace

void poll_clipboard_once(const App& app) { read_and_record(app, false); }

void start_polling(const App& app) {
    if (!app.tasks) return;
    // The tick holds the handle weakly: the application owns the runner, not the reverse.
    std::weak_ptr<const App> weak = app.shared_from_this();
    // Told of every change, the history reads the clipboard only then: asking a desktop's
    // clipboard is a dozen round trips to the display server, which a poll would make every
    // second of the day, and a poll also missed copies made within the same second.
    auto read_now = [weak] {
        auto handle = weak.lock();
        if (!handle) return;
        handle->tasks->spawn("clipboard read", [weak] {
            auto shared = weak.lock();
            if (!shared) return;
            // One read at a time: a read that began before the latest change may not see it, so
            // the read this change asks for starts only after it.
            std::lock_guard<std::mutex> one_at_a_time(shared->clipboard->watch_read_mutex);
            read_and_record(*shared, true);
        });
    };
    if (app.shell.clipboard_watch && app.shell.clipboard_watch(read_now)) {
        read_now();
        return;
    }
    app.tasks->every("clipboard poller", std::chrono::seconds(1), [weak] {
        if (auto handle = weak.lock()) poll_clipboard_once(*handle);
    });
}

}  // namespace zarn
