/*
 * Runs the process's GLib main loop on the default context and lets any thread queue work onto it.
 * run_main_loop records its thread, installs the SIGINT and SIGTERM handlers, and returns the code
 * last given to quit_main_loop. Because the quit itself is posted, a quit requested before the
 * loop starts takes effect once it runs.
 */
#include <mutex>
#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/main_loop.h"

namespace zarn {
namespace {

GMainLoop* g_loop = nullptr;
std::atomic<int> g_exit_code{0};
std::atomic<std::thread::id> g_loop_thread{};

// Returning REMOVE runs each posted function once; free_posted then deletes it.
gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Returning CONTINUE keeps the source, so a later signal still quits a new loop.
gboolean on_signal(gpointer) {
    quit_main_loop(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    // An idle source always waits for the loop. (g_main_context_invoke would run the function
    // right here whenever no thread owns the context: before the loop starts and after it ends.)
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                          free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool on_main_thread() {
    return g_loop_thread.load() == std::this_thread::get_id();
}

void handle_quit_signals() {
    // call_once stops repeated runs from adding a second pair of signal sources.
    static std::once_flag once;
    std::call_once(once, [] {
        g_unix_signal_add(SIGINT, on_signal, nullptr);
        g_unix_signal_add(SIGTERM, on_signal, nullptr);
    });
}

int run_main_loop() {
    g_loop = g_main_loop_new(nullptr, FALSE);
    handle_quit_signals();
    g_loop_thread = std::this_thread::get_id();
    g_main_loop_run(g_loop);
    // Cleared so that on_main_thread is false once the loop has returned.
    g_loop_thread = std::thread::id{};
    g_main_loop_unref(g_loop);
    g_loop = nullptr;
    return g_exit_code;
}

void quit_main_loop(int exit_code) {
    g_exit_code = exit_code;
    post_to_main([] {
        if (g_loop) g_main_loop_quit(g_loop);
    });
}

}  // namespace zarn
