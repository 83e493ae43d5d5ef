#pragma once
// One connection to the Wayland compositor for the whole process, with a thread of its own that
// reads and dispatches the compositor's events. It is long-lived on purpose: the clipboard must
// keep answering paste requests for text we put there, and a virtual keyboard that stays
// attached to the seat means the first injected key is never spent on making the seat a keyboard.
//
// Callers on other threads lock the session, send requests, and wait for the compositor to
// answer with `sync_locked`; every listener runs on the dispatch thread with the lock held.
#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace zarn::wl {

struct Global {
    uint32_t name = 0;
    std::string interface;
    uint32_t version = 0;
};

struct Output {
    uint32_t global = 0;  // the registry name, stable while the output exists
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;      // the connector ("HEADLESS-1", "DP-1"); "" until known
    int32_t x = 0, y = 0;  // logical position in the layout
    int32_t logical_width = 0, logical_height = 0;
    int32_t mode_width = 0, mode_height = 0;  // pixels of the current mode
};

// How long the compositor may take to answer one request before the operation fails: long
// enough for a compositor that renders in software on a busy machine, short of a hang.
constexpr auto kAnswerDeadline = std::chrono::seconds(15);

class Session {
  public:
    // The process's session, connected on first use; an error when WAYLAND_DISPLAY names no
    // compositor that answers. A session whose connection broke is replaced on the next call.
    static Result<std::shared_ptr<Session>> get();
    // A fresh connection for a probe, with its globals and outputs read; no thread.
    static Result<std::shared_ptr<Session>> connect();

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Waits (lock held, released while waiting) until the compositor has handled every request
    // sent so far. Fails when the connection broke or the compositor did not answer in time.
    Result<void> sync_locked(std::unique_lock<std::mutex>& held);
    // Waits until `done()` holds or the deadline passes; false on timeout or a broken connection.
    bool wait_locked(std::unique_lock<std::mutex>& held, const std::function<bool()>& done,
                     std::chrono::milliseconds deadline);
    // Wakes waiters after a listener changed state they wait on (dispatch thread, lock held).
    void notify() { changed_.notify_all(); }

    bool broken() const { return broken_; }
    // Distinct for every session of the process: a replacement may reuse the old one's address,
    // so state kept for a session is matched by this, never by pointer.
    uint64_t id() const { return id_; }
    const std::vector<Global>& globals() const { return globals_; }
    const Global* find(const char* interface) const;
    // Binds a global by interface name at min(its version, `version`); nullptr when absent.
    void* bind(const char* interface, const wl_interface* type, uint32_t version);

    // For a session made by connect() (no thread): waits until the compositor has handled every
    // request sent so far, under the usual deadline.
    Result<void> roundtrip();
    // For a session made by connect(): the keyboard layout the compositor gives its clients (XKB
    // text), or why there is none.
    Result<std::string> read_keymap();

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    wl_shm* shm() const { return shm_; }
    std::vector<Output>& outputs() { return outputs_; }

    // Runs `fn` once at the end of the session (destroys objects a facility created).
    void on_close(std::function<void()> fn) { closers_.push_back(std::move(fn)); }

  private:
    Session() = default;
    Result<void> setup();
    void start_thread();
    void run();
    bool dispatch_blocking_once(int timeout_ms);

    static void on_global(void*, wl_registry*, uint32_t, const char*, uint32_t);
    static void on_global_remove(void*, wl_registry*, uint32_t);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    uint32_t seat_caps_ = 0;
    wl_shm* shm_ = nullptr;
    zxdg_output_manager_v1* xdg_manager_ = nullptr;
    std::vector<Global> globals_;
    std::vector<Output> outputs_;
    std::vector<std::function<void()>> closers_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    int wake_fd_ = -1;  // an eventfd that ends the dispatch thread
    bool broken_ = false;
    uint64_t id_ = 0;
};

// A file of `size` bytes in memory (for shared-memory buffers and keymaps); -1 on failure.
int anonymous_file(size_t size);

}  // namespace zarn::wl
