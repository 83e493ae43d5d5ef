// The clipboard on compositors that offer data control (wlroots, KDE): read and set the
// selection without a focused window, which is what the clipboard history needs. Text we put on
// the clipboard is served from here for as long as it stays the selection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "common/utf8.h"
#include "data_control-client.h"
#include "platform/linux/desktop_providers.h"
#include "platform/linux/wayland_session.h"

namespace zarn {
namespace {

// Text types in the order we prefer them; X clients through the compositor's X server offer
// the last three.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                  "TEXT"};
constexpr size_t kMaxClipboardBytes = 16u << 20;
constexpr auto kReadDeadline = std::chrono::seconds(5);

struct Clipboard {
    uint64_t owner = 0;  // the session's id
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;
    bool have_selection_event = false;
    // The source we set, and the text it serves.
    zwlr_data_control_source_v1* source = nullptr;
    std::shared_ptr<const std::string> text;
};

std::mutex g_mutex;
Clipboard g_clipboard;  // guarded by the owning session's lock once set up

void on_offer_type(void*, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto it = g_clipboard.offers.find(offer);
    if (it != g_clipboard.offers.end() && mime) it->second.emplace_back(mime);
}
const zwlr_data_control_offer_v1_listener kOfferListener = {on_offer_type};

void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    g_clipboard.offers[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, nullptr);
}

void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    Clipboard& c = g_clipboard;
    if (c.selection && c.selection != offer) {
        c.offers.erase(c.selection);
        zwlr_data_control_offer_v1_destroy(c.selection);
    }
    c.selection = offer;
    c.have_selection_event = true;
    static_cast<wl::Session*>(data)->notify();
}

void on_finished(void* data, zwlr_data_control_device_v1* device) {
    Clipboard& c = g_clipboard;
    zwlr_data_control_device_v1_destroy(device);
    if (c.device == device) c.device = nullptr;
    static_cast<wl::Session*>(data)->notify();
}
const zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection,
                                                              on_finished};

void on_send(void*, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    // The text is written on a thread of its own: a reader that takes its time must not stall
    // every other clipboard and input operation.
    std::shared_ptr<const std::string> text =
        source == g_clipboard.source ? g_clipboard.text : nullptr;
    if (!text) {
        close(fd);
        return;
    }
    std::thread([fd, text] {
        size_t written = 0;
        while (written < text->size()) {
            const ssize_t n = write(fd, text->data() + written, text->size() - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        close(fd);
    }).detach();
}

void on_cancelled(void*, zwlr_data_control_source_v1* source) {
    if (g_clipboard.source == source) {
        g_clipboard.source = nullptr;
        g_clipboard.text.reset();
    }
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

zwlr_data_control_manager_v1* manager_of(wl::Session& session) {
    return static_cast<zwlr_data_control_manager_v1*>(session.bind(
        zwlr_data_control_manager_v1_interface.name, &zwlr_data_control_manager_v1_interface, 1));
}

// The clipboard of `session` (lock held), with its first selection event seen.
Result<Clipboard*> clipboard_for(wl::Session& session, std::unique_lock<std::mutex>& held) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (g_clipboard.owner != session.id() || !g_clipboard.device) {
            if (!session.seat()) return make_error("The Wayland compositor offers no seat");
            auto* manager = g_clipboard.owner == session.id() && g_clipboard.manager
                                ? g_clipboard.manager
                                : manager_of(session);
            if (!manager) return make_error("The compositor does not offer clipboard control");
            // Writers on the old connection are gone with it; pipes closed by readers must not
            // end the process.
            signal(SIGPIPE, SIG_IGN);
            g_clipboard = Clipboard{};
            g_clipboard.owner = session.id();
            g_clipboard.manager = manager;
            g_clipboard.device =
                zwlr_data_control_manager_v1_get_data_device(manager, session.seat());
            zwlr_data_control_device_v1_add_listener(g_clipboard.device, &kDeviceListener,
                                                     &session);
        }
    }
    if (!session.wait_locked(
            held, [] { return g_clipboard.have_selection_event; }, wl::kAnswerDeadline))
        return make_error("The compositor did not report the clipboard in time");
    return &g_clipboard;
}

// The process's session, locked, with its clipboard ready.
Result<std::tuple<std::shared_ptr<wl::Session>, std::unique_lock<std::mutex>, Clipboard*>>
open_clipboard() {
    auto got = wl::Session::get();
    if (!got) return make_error(got.error());
    auto held = (*got)->lock();
    auto clip = clipboard_for(**got, held);
    if (!clip) return make_error(clip.error());
    return std::make_tuple(*got, std::move(held), *clip);
}

}  // namespace

Result<std::optional<std::string>> wlr_clipboard_read() {
    auto opened = open_clipboard();
    if (!opened) return make_error(opened.error());
    auto& [got, held, clip] = *opened;
    wl::Session& session = *got;
    Clipboard& c = *clip;
    if (!c.selection) return std::optional<std::string>();
    const auto& types = c.offers[c.selection];
    const char* chosen = nullptr;
    for (const char* wanted : kTextTypes) {
        if (std::find(types.begin(), types.end(), wanted) != types.end()) {
            chosen = wanted;
            break;
        }
    }
    // KWin 5.27 announces a data-control offer with one garbled type name (bytes of freed memory)
    // instead of the owner's types, and hands over whatever type is asked for. A list holding a
    // name that is no type at all is such a list: the text is asked for, and kept only if it is
    // text.
    const bool garbled = std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return std::any_of(type.begin(), type.end(), [](char ch) { return ch < 0x21 || ch > 0x7e; });
    });
    if (!chosen && garbled) chosen = kTextTypes[0];
    if (!chosen) return std::optional<std::string>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return make_error("Cannot open a pipe to read the clipboard");
    zwlr_data_control_offer_v1_receive(c.selection, chosen, fds[1]);
    close(fds[1]);
    if (wl_display_flush(session.display()) < 0 && errno != EAGAIN) {
        close(fds[0]);
        return make_error("The connection to the Wayland compositor broke");
    }
    // The owner may be this very process, whose answer goes out from the dispatch thread: the
    // lock is let go while the text arrives.
    held.unlock();
    std::string text;
    const auto end = std::chrono::steady_clock::now() + kReadDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            close(fds[0]);
            return make_error(
                "The program that owns the clipboard did not hand over its text in time");
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxClipboardBytes) {
            close(fds[0]);
            return make_error("The clipboard holds more text than can be read (over 16 MiB)");
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (garbled && !utf8_valid(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

Result<void> wlr_clipboard_write(const std::string& text) {
    auto opened = open_clipboard();
    if (!opened) return make_error(opened.error());
    auto& [got, held, clip] = *opened;
    wl::Session& session = *got;
    Clipboard& c = *clip;
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(c.manager);
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, nullptr);
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
    c.source = source;
    c.text = std::make_shared<const std::string>(text);
    c.have_selection_event = false;
    zwlr_data_control_device_v1_set_selection(c.device, source);
    // The compositor answers a new selection with a selection event to every data device, ours
    // included: that event is the confirmation that the text is on the clipboard now.
    if (!session.wait_locked(
            held, [&] { return c.have_selection_event; }, wl::kAnswerDeadline))
        return make_error("The compositor did not take the text onto the clipboard");
    if (c.source != source) return make_error("Another program replaced the clipboard at once");
    return ok_result();
}

}  // namespace zarn
