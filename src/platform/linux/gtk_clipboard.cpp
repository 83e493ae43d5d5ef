// The plain-text clipboard through GTK. GTK may only be used on the thread that runs the main
// loop, so calls from other threads are posted there and waited for.
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/clipboard.h"

namespace zarn {
namespace {

// A clipboard owner that never answers must not stall a background task forever; GTK gives up
// on its own well before this.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

std::string read_here() {
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void write_here(const std::string& text) {
    gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
}

using TextPromise = std::promise<std::optional<std::string>>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    auto* promise = static_cast<std::shared_ptr<TextPromise>*>(data);
    (*promise)->set_value(std::string(text ? text : ""));
    delete promise;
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
            gtk_clipboard_request_text(clipboard(), on_text, new std::shared_ptr<TextPromise>(promise));
        });
        if (answer.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
        return answer.get();
    };

    shell.clipboard_write = [main_thread, post](const std::string& text) -> bool {
        if (std::this_thread::get_id() == main_thread) {
            write_here(text);
            return true;
        }
        if (!post) return false;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        post([done, text]() {
            write_here(text);
            done->set_value();
        });
        return finished.wait_for(kMainThreadWait) == std::future_status::ready;
    };
}

}  // namespace zarn
