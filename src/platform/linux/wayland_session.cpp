/*
 * Keeps one Wayland connection: setup records every global, binds each wl_output and its
 * xdg-output to fill in mode, position, logical size and name, binds the seat and shm, and
 * confirms all of it with roundtrips. Session::get hands out one shared session from a holder that
 * is never freed, replaces a broken one, and starts a dispatch thread that polls without the lock
 * and reads and dispatches under mutex_, waking waiters on changed_. A session from connect() has
 * no thread; roundtrip() pumps its events on the calling thread until a sync callback fires.
 * Destruction wakes the thread through an eventfd, joins it, runs the closers, then disconnects.
 */
#include "platform/linux/wayland_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "xdg-output-unstable-v1-client.h"

namespace zarn::wl {
namespace {

// A listener must fill every event slot in protocol order; these empty ones ignore events nothing
// here uses.
void on_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                 const char*, int32_t) {}

// Matches by proxy pointer; null once the output has been removed.
Output* find_output(std::vector<Output>& outputs, wl_output* output) {
    for (auto& o : outputs)
        if (o.output == output) return &o;
    return nullptr;
}

struct OutputContext {
    std::vector<Output>* outputs;
};

void on_mode(void* data, wl_output* output, uint32_t flags, int32_t width, int32_t height,
             int32_t) {
    // Only the current mode is kept: with 1920x1080 flagged CURRENT and 1280x720 not, the output
    // records 1920x1080.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    // The listener data is the whole outputs_ vector, so reallocation or erasure never leaves a
    // listener holding a stale element pointer.
    if (Output* o = find_output(*static_cast<std::vector<Output>*>(data), output)) {
        o->mode_width = width;
        o->mode_height = height;
    }
}

void on_output_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}

void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {on_geometry, on_mode, on_output_done,
                                            on_scale,    on_name, on_description};

Output* find_xdg(std::vector<Output>& outputs, zxdg_output_v1* xdg) {
    for (auto& o : outputs)
        if (o.xdg == xdg) return &o;
    return nullptr;
}

void on_logical_position(void* data, zxdg_output_v1* xdg, int32_t x, int32_t y) {
    if (Output* o = find_xdg(*static_cast<std::vector<Output>*>(data), xdg)) {
        o->x = x;
        o->y = y;
    }
}

void on_logical_size(void* data, zxdg_output_v1* xdg, int32_t w, int32_t h) {
    if (Output* o = find_xdg(*static_cast<std::vector<Output>*>(data), xdg)) {
        o->logical_width = w;
        o->logical_height = h;
    }
}

void on_xdg_done(void*, zxdg_output_v1*) {}

void on_xdg_name(void* data, zxdg_output_v1* xdg, const char* name) {
    // A null name is stored as "".
    if (Output* o = find_xdg(*static_cast<std::vector<Output>*>(data), xdg))
        o->name = name ? name : "";
}

void on_xdg_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgListener = {on_logical_position, on_logical_size, on_xdg_done,
                                              on_xdg_name, on_xdg_description};

void on_sync_done(void* data, wl_callback* callback, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener kSyncListener = {on_sync_done};

struct Holder {
    std::mutex mutex;
    std::shared_ptr<Session> session;
};

Holder& holder() {
    // Never destroyed: the dispatch thread may still run while the process exits.
    static Holder* h = new Holder();
    return *h;
}

}  // namespace

int anonymous_file(size_t size) {
    // The memfd allows sealing and closes on exec; ftruncate makes it `size` zero bytes long, and
    // the caller owns the descriptor.
    int fd = memfd_create("zarn-wayland", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Session::on_global(void* data, wl_registry*, uint32_t name, const char* interface,
                        uint32_t version) {
    auto* self = static_cast<Session*>(data);
    // Every global is recorded, so bind() and find() can see it later.
    self->globals_.push_back(Global{name, interface ? interface : "", version});
    if (std::strcmp(interface, wl_output_interface.name) == 0 && self->registry_) {
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(self->registry_, name, &wl_output_interface, std::min(version, 3u)));
        Output entry;
        entry.global = name;
        entry.output = output;
        self->outputs_.push_back(std::move(entry));
        wl_output_add_listener(output, &kOutputListener, &self->outputs_);
        // Before setup has bound the xdg manager this is skipped, and setup adds the xdg object
        // afterwards.
        if (self->xdg_manager_) {
            Output& o = self->outputs_.back();
            o.xdg = zxdg_output_manager_v1_get_xdg_output(self->xdg_manager_, output);
            zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &self->outputs_);
        }
    }
}

void Session::on_global_remove(void* data, wl_registry*, uint32_t name) {
    auto* self = static_cast<Session*>(data);
    // Drops the global, then the matching output's proxies; only the first output with that name
    // is removed.
    std::erase_if(self->globals_, [name](const Global& g) { return g.name == name; });
    for (auto it = self->outputs_.begin(); it != self->outputs_.end(); ++it) {
        if (it->global != name) continue;
        if (it->xdg) zxdg_output_v1_destroy(it->xdg);
        wl_output_destroy(it->output);
        self->outputs_.erase(it);
        break;
    }
}

const Global* Session::find(const char* interface) const {
    for (const auto& g : globals_)
        if (g.interface == interface) return &g;
    return nullptr;
}

void* Session::bind(const char* interface, const wl_interface* type, uint32_t version) {
    const Global* g = find(interface);
    if (!g) return nullptr;
    // The version is capped at the compositor's: asking 3 of a global offered at 2 binds 2.
    return wl_registry_bind(registry_, g->name, type, std::min(version, g->version));
}

// One blocking read-and-dispatch step without the thread, for the set-up roundtrips.
bool Session::dispatch_blocking_once(int timeout_ms) {
    // libwayland lets a read be prepared only once the queue is empty, so pending events are
    // dispatched first.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    // EAGAIN means the socket buffer is full; the rest goes out on a later flush.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return false;
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    // A prepared read must be cancelled; a timeout returns true so roundtrip's own deadline
    // decides, a poll error returns false.
    if (ready <= 0) {
        wl_display_cancel_read(display_);
        return ready == 0;
    }
    if (wl_display_read_events(display_) < 0) return false;
    return wl_display_dispatch_pending(display_) >= 0;
}

Result<void> Session::setup() {
    display_ = wl_display_connect(nullptr);
    if (!display_) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        return make_error(std::string("Cannot connect to the Wayland compositor") +
                          (name && *name ? std::string(" at \"") + name + "\"" : std::string()) +
                          ": " + std::strerror(errno));
    }
    // Static because libwayland keeps the pointer for the registry's lifetime.
    static const wl_registry_listener kRegistry = {on_global, on_global_remove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    // This first roundtrip delivers every global the compositor announces.
    ZARN_TRY(roundtrip());
    // The output names and layout come from xdg-output; outputs announced before the manager
    // was bound get their xdg objects now.
    xdg_manager_ = static_cast<zxdg_output_manager_v1*>(
        bind(zxdg_output_manager_v1_interface.name, &zxdg_output_manager_v1_interface, 3));
    if (xdg_manager_) {
        for (auto& o : outputs_) {
            o.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, o.output);
            zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &outputs_);
        }
    }
    seat_ = static_cast<wl_seat*>(bind(wl_seat_interface.name, &wl_seat_interface, 1));
    if (seat_) {
        static const wl_seat_listener kSeat = {
            [](void* data, wl_seat*, uint32_t caps) { static_cast<Session*>(data)->seat_caps_ = caps; }, nullptr};
        wl_seat_add_listener(seat_, &kSeat, this);
    }
    shm_ = static_cast<wl_shm*>(bind(wl_shm_interface.name, &wl_shm_interface, 1));
    // The second roundtrip brings output modes, xdg-output data and the seat's capabilities.
    return roundtrip();
}

Result<void> Session::roundtrip() {
    bool done = false;
    wl_callback_add_listener(wl_display_sync(display_), &kSyncListener, &done);
    const auto end = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (!done) {
        // The deadline covers all iterations: 14.9 s in, the next poll waits at most 100 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return make_error("The Wayland compositor did not answer in time");
        if (!dispatch_blocking_once(static_cast<int>(left.count())))
            return make_error("The connection to the Wayland compositor broke");
    }
    return ok_result();
}

Result<std::string> Session::read_keymap() {
    if (!seat_ || !(seat_caps_ & WL_SEAT_CAPABILITY_KEYBOARD))
        return make_error("The compositor's seat has no keyboard");
    std::string text;
    wl_keyboard* keyboard = wl_seat_get_keyboard(seat_);
    static const wl_keyboard_listener kKeyboard = {
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
            auto* out = static_cast<std::string*>(data);
            // Only XKB text under 16 MiB is taken; any other format leaves the text empty, and the
            // fd is closed either way.
            if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (16u << 20)) {
                out->resize(size);
                // A short read clears the text, which ends as "sent no keyboard layout".
                if (pread(fd, out->data(), size, 0) != static_cast<ssize_t>(size)) out->clear();
                // The text ends with a NUL the keymap compiler does not want.
                while (!out->empty() && out->back() == '\0') out->pop_back();
            }
            close(fd);
        },
        [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, int32_t, int32_t) {}};
    wl_keyboard_add_listener(keyboard, &kKeyboard, &text);
    auto answered = roundtrip();
    // Destroyed whatever the roundtrip's outcome, before the string the listener writes into goes
    // out of scope.
    wl_keyboard_destroy(keyboard);
    if (!answered) return make_error(answered.error());
    if (text.empty()) return make_error("The compositor sent no keyboard layout");
    return text;
}

Result<std::shared_ptr<Session>> Session::connect() {
    // Atomic because connect and get may run on several threads; ids start at 1.
    static std::atomic<uint64_t> next_id{1};
    // Plain new because the constructor is private and make_shared cannot call it.
    std::shared_ptr<Session> session(new Session());
    session->id_ = next_id++;
    ZARN_TRY(session->setup());
    return session;
}

Result<std::shared_ptr<Session>> Session::get() {
    Holder& h = holder();
    // The lock is held across connect, so concurrent first callers share one connection.
    std::lock_guard<std::mutex> guard(h.mutex);
    if (h.session && !h.session->broken()) return h.session;
    // The broken session is freed only when its last user drops it.
    h.session.reset();
    auto fresh = connect();
    if (!fresh) return fresh;
    (*fresh)->start_thread();
    h.session = *fresh;
    return h.session;
}

void Session::start_thread() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread uses `this`; the destructor joins it before any member goes away.
    thread_ = std::thread([this] { run(); });
}

void Session::run() {
    const int fd = wl_display_get_fd(display_);
    // Each pass prepares and flushes under the lock, polls without it so other threads can send,
    // then reads and dispatches under it again.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) break;
            }
            wl_display_flush(display_);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        // An interrupted poll cancels the prepared read and starts over.
        if (ready < 0 && errno == EINTR) {
            wl_display_cancel_read(display_);
            continue;
        }
        // A readable eventfd is the destructor asking the thread to stop.
        if (ready < 0 || (fds[1].revents & POLLIN)) {
            wl_display_cancel_read(display_);
            break;
        }
        // POLLHUP or POLLERR goes into read_events, whose failure marks the session broken.
        const int read = (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
                             ? wl_display_read_events(display_)
                             : (wl_display_cancel_read(display_), 0);
        std::lock_guard<std::mutex> guard(mutex_);
        if (read < 0 || wl_display_dispatch_pending(display_) < 0 ||
            wl_display_get_error(display_) != 0) {
            // Waiters are woken so they fail at once instead of sitting out the deadline, and
            // get() replaces the session next time.
            broken_ = true;
            changed_.notify_all();
            return;
        }
        // Woken after every batch, each waiter rechecks its predicate.
        changed_.notify_all();
    }
}

bool Session::wait_locked(std::unique_lock<std::mutex>& held, const std::function<bool()>& done,
                          std::chrono::milliseconds deadline) {
    // Flushing sends the caller's requests before it waits; on EAGAIN the dispatch thread's flush
    // sends the rest.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) broken_ = true;
    // The predicate also stops on broken_, and the result is false then as well as on timeout.
    return changed_.wait_for(held, deadline, [&] { return broken_ || done(); }) && !broken_;
}

Result<void> Session::sync_locked(std::unique_lock<std::mutex>& held) {
    if (broken_) return make_error("The connection to the Wayland compositor broke");
    auto done = std::make_shared<bool>(false);
    // The flag outlives a timed-out wait: the callback may still arrive later.
    static const wl_callback_listener kShared = {[](void* data, wl_callback* cb, uint32_t) {
        auto* flag = static_cast<std::shared_ptr<bool>*>(data);
        **flag = true;
        delete flag;
        wl_callback_destroy(cb);
    }};
    // The heap copy of the shared_ptr belongs to the callback, which deletes it when it fires.
    wl_callback_add_listener(wl_display_sync(display_), &kShared, new std::shared_ptr<bool>(done));
    if (!wait_locked(
            held, [&] { return *done; }, kAnswerDeadline)) {
        return make_error(broken_ ? "The connection to the Wayland compositor broke"
                                  : "The Wayland compositor did not answer in time");
    }
    return ok_result();
}

Session::~Session() {
    // The thread is stopped first so no listener runs while the closers destroy objects or the
    // display disconnects.
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    // Closers run in registration order while the display is still connected.
    for (auto& fn : closers_) fn();
    if (display_) wl_display_disconnect(display_);
}

}  // namespace zarn::wl
