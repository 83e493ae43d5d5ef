#pragma once
// The record of what the user copied, kept newest first.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

namespace zarn {

struct ClipboardEntry {
    std::string text;
    uint64_t timestamp = 0;  // wall-clock milliseconds since the Unix epoch
};

constexpr size_t kClipboardHistoryLimit = 50;

// Counts of the application's clipboard writes, so the poller can tell when one overlapped its
// read (writes are under way while the counts differ).
struct ClipboardWrites {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> finished{0};
};

// The clipboard state the application keeps: the history of what the user copied (newest
// first, at most 50 entries) and the last text the poller saw or the application wrote, each
// behind its own lock.
struct ClipboardState {
    std::mutex history_mutex;
    std::deque<ClipboardEntry> history;
    std::mutex last_text_mutex;
    std::string last_text;
    // Where the shell tells of every change: what the clipboard held after the latest one ("" for
    // no text), once the first read is in. Under last_text_mutex.
    std::optional<std::string> watched_text;
    ClipboardWrites writes;
    // Held by each read the shell's change notices ask for.
    std::mutex watch_read_mutex;
};

// Puts `entry` in front and drops the oldest entries beyond the limit.
void push_clipboard_entry(std::deque<ClipboardEntry>& history, ClipboardEntry entry);

nlohmann::json to_json(const ClipboardEntry& entry);

}  // namespace zarn
