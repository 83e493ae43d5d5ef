// The plain-text clipboard through GTK. GTK may only be used on the thread that runs the main
// loop, so calls from other threads are posted there and waited for.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_clipboard.h"

namespace zarn {
namespace {

// A clipboard owner that never answers must not hold a background reader for long; GTK itself
// gives up on such an owner only after half a minute. The reader simply tries again next time.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

GtkClipboard* clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// One clipboard read in progress on the main thread, shared by everyone who asks meanwhile. GTK
// refuses a second retrieval of the same selection while one is under way (the second reader
// would get nothing), so readers join the running one instead of starting their own.
struct PendingRead {
    bool done = false;
    std::string text;
    std::vector<std::function<void(const std::string&)>> waiters;
};

std::shared_ptr<PendingRead> g_pending;  // main thread only

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingRead>> holder(
        static_cast<std::shared_ptr<PendingRead>*>(data));
    auto read = *holder;
    if (g_pending == read) g_pending.reset();
    read->done = true;
    read->text = text ? text : "";
    for (auto& waiter : read->waiters) waiter(read->text);
    read->waiters.clear();
}

// Joins the read in progress or starts one. GTK may answer at once (when this process owns the
// clipboard), so the read is registered before the request goes out.
std::shared_ptr<PendingRead> join_read(std::function<void(const std::string&)> waiter) {
    if (!g_pending) {
        auto read = std::make_shared<PendingRead>();
        if (waiter) read->waiters.push_back(std::move(waiter));
        g_pending = read;
        gtk_clipboard_request_text(clipboard(), on_text, new std::shared_ptr<PendingRead>(read));
        return read;
    }
    auto read = g_pending;
    if (waiter) read->waiters.push_back(std::move(waiter));
    return read;
}

// A synchronous read for callers on the main thread: the loop runs until the answer is in.
std::string read_here() {
    auto read = join_read(nullptr);
    while (!read->done) g_main_context_iteration(nullptr, TRUE);
    return read->text;
}

void write_here(const std::string& text) {
    gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
}

using TextPromise = std::promise<std::optional<std::string>>;

using ChangeListener = std::function<void()>;

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    (*static_cast<ChangeListener*>(data))();
}

}  // namespace

bool open_desktop_clipboard() {
    // The other desktop facilities talk to the X server, so the clipboard should be the X one
    // too; under Wayland the compositor's X server bridges the two.
    gdk_set_allowed_backends("x11,*");
    // GTK would otherwise switch the whole process to the user's locale, which changes how
    // numbers are formatted and parsed everywhere else.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr);
}

void install_desktop_clipboard(Shell& shell) {
    const auto main_thread = std::this_thread::get_id();
    auto post = shell.post_to_main;

    shell.clipboard_read = [main_thread, post]() -> std::optional<std::string> {
        if (std::this_thread::get_id() == main_thread) return read_here();
        if (!post) return std::nullopt;
        auto promise = std::make_shared<TextPromise>();
        auto answer = promise->get_future();
        // The asynchronous request keeps the main loop from nesting for a background reader.
        post([promise]() {
            join_read([promise](const std::string& text) { promise->set_value(text); });
        });
        if (answer.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
        return answer.get();
    };

    // The display server tells of every new owner of the clipboard (a copy makes its program the
    // owner again, even when it already was). Asked on the main thread only, where GTK lives.
    shell.clipboard_watch = [main_thread](ChangeListener changed) -> bool {
        GdkDisplay* display = gdk_display_get_default();
        if (std::this_thread::get_id() != main_thread || !display ||
            !gdk_display_supports_selection_notification(display))
            return false;
        g_signal_connect_data(clipboard(), "owner-change", G_CALLBACK(on_owner_change),
                              new ChangeListener(std::move(changed)),
                              [](gpointer data, GClosure*) { delete static_cast<ChangeListener*>(data); },
                              GConnectFlags{});
        return true;
    };

    shell.clipboard_write = [main_thread, post](const std::string& text) -> Result<void> {
        if (std::this_thread::get_id() == main_thread) {
            write_here(text);
            return ok_result();
        }
        if (!post) return make_error("The clipboard cannot be reached from here");
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        post([done, text]() {
            write_here(text);
            done->set_value();
        });
        if (finished.wait_for(kMainThreadWait) != std::future_status::ready)
            return make_error("The clipboard did not take the text in time");
        return ok_result();
    };
}

}  // namespace zarn
