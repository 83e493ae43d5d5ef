// A server on pipes: one JSON message per line on its input and output, its error output kept
// as the tail the status shows.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "mcp/connection_impl.h"

namespace zarn::mcp {

// The method waits until no other writer holds `writing` (or the session closed), then claims it.
// It then writes the line in pieces, polling when the pipe is full.
Result<void> Connection::Impl::write_line(std::string text, Clock::time_point deadline, const std::stop_token& stop) {
    text += '\n';
    auto not_reading = [&] {
        return "The MCP server is not reading its input: the message could not be sent in time";
    };
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait fails when the deadline passes or `stop` is set first. A closed session lets
        // the wait through, and the check inside the loop then returns the reason.
        if (!changed.wait_until(lock, stop, deadline, [&] { return !writing || closed; }))
            return make_error(stop.stop_requested() ? "Stopped" : not_reading());
        writing = true;
    }
    // This clears `writing` and wakes queued writers on every way out of the method, including the
    // early returns inside the loop.
    struct Release {
        Impl& s;
        ~Release() {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.writing = false;
            s.changed.notify_all();
        }
    } release{*this};
    size_t done = 0;
    std::string why;
    while (done < text.size()) {
        // Checked before each piece, so a session that the reader ended stops a write part-way.
        if (closed_now()) return make_error(closed_text());
        const ssize_t n = write(child.in, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The reader sets `closed` with the exit status. Waiting up to 2 s for it gives a better
        // message than the broken pipe.
        if (n < 0 && errno == EPIPE) {
            // The server closed its input, usually on its way out: its exit status and last
            // error output, which the reader collects, say more than the broken pipe.
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, std::chrono::seconds(2), [&] { return closed; }))
                return make_error(reason.empty() ? "The MCP server's session has ended" : reason);
            return make_error("Writing to the MCP server failed: it closed its input");
        }
        // The input pipe is non-blocking. When it is full, poll waits for room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.stop_requested()) {
                why = "Stopped";
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                why = not_reading();
                break;
            }
            pollfd p{child.in, POLLOUT, 0};
            // Each poll lasts at most 100 ms, so `stop` is checked often. Example: with 350 ms
            // left, the polls last up to 100, 100, 100 and 50 ms.
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            continue;
        }
        return make_error(std::string("Writing to the MCP server failed: ") + std::strerror(errno));
    }
    if (why.empty()) return ok_result();
    // If nothing was written yet, the session stays usable and only this message fails.
    if (done > 0) end_session("The MCP server stopped reading its input in the middle of a message");
    return make_error(why);
}

// Every 100 ms the loop drains the error output and then the output. It handles each complete
// line, and ends the session on an oversized message, a closed output or an exited server. It
// returns without ending the session if close() set `closing`.
void Connection::Impl::read_loop() {
    std::string buffer;
    size_t search_from = 0;
    bool out_open = true, err_open = true;
    std::string why;
    char chunk[65536];
    while (why.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closing) return;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {child.out, POLLIN, 0};
        if (err_open) fds[n++] = {child.err, POLLIN, 0};
        // The poll result is ignored: both reads below run anyway. The 100 ms timeout bounds how
        // late `closing` or an exit is noticed.
        poll(fds, n, 100);
        while (err_open) {
            const ssize_t r = read(child.err, chunk, sizeof chunk);
            if (r > 0) append_stderr(std::string_view(chunk, static_cast<size_t>(r)));
            else if (r == 0) err_open = false;
            else if (errno != EINTR) break;
        }
        while (out_open) {
            const ssize_t r = read(child.out, chunk, sizeof chunk);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (r == 0) {
                out_open = false;
                break;
            }
            buffer.append(chunk, static_cast<size_t>(r));
            size_t start = 0;
            // `search_from` skips bytes already searched. Example: the buffer holds "abc" with
            // `search_from` 3, and the chunk "d\nx" arrives. The search starts at 3 and finds the
            // newline at 4, giving the line "abcd". The buffer is left as "x" with `search_from`
            // 1.
            for (size_t lf; (lf = buffer.find('\n', search_from)) != std::string::npos;) {
                std::string_view line(buffer.data() + start, lf - start);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
                if (!line.empty()) handle_text(line);
                start = search_from = lf + 1;
            }
            buffer.erase(0, start);
            search_from = buffer.size();
            // Only the unfinished remainder counts against the limit. The message shows the limit
            // in MB.
            if (buffer.size() > kMaxMessageBytes) {
                why = "The MCP server wrote a message longer than " + std::to_string(kMaxMessageBytes >> 20) + " MB";
                break;
            }
        }
        if (!why.empty()) break;
        if (!out_open) {
            // A server that closes its output is usually on its way out; its exit status
            // (and last error output) say more than the closed pipe, so wait a moment for it.
            why = "The MCP server closed its output";
            // 50 rounds of 10 ms give the server up to about half a second to report its exit
            // status.
            for (int i = 0; i < 50; ++i) {
                if (auto how = piped_child_ended(child.pid)) {
                    why = "The MCP server exited (" + *how + ")";
                    break;
                }
                poll(nullptr, 0, 10);
            }
            break;
        }
        if (auto how = piped_child_ended(child.pid)) why = "The MCP server exited (" + *how + ")";
    }
    // This drains what the server wrote to its error output last, before the reason is built.
    while (err_open) {
        const ssize_t r = read(child.err, chunk, sizeof chunk);
        if (r > 0) append_stderr(std::string_view(chunk, static_cast<size_t>(r)));
        else if (r < 0 && errno == EINTR) continue;
        else break;
    }
    std::string tail = stderr_tail();
    if (!tail.empty()) why += "; its last error output: " + tail;
    end_session(why);
}

}  // namespace zarn::mcp
