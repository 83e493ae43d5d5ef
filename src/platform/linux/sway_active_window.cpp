// The focused window and the windows on screen from sway's own IPC socket ($SWAYSOCK): one
// GET_TREE request, whose answer is the layout tree as JSON.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/linux/desktop_providers.h"

namespace zarn {
namespace {

// Six bytes that open the header of every IPC message, request and reply alike.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// IPC message type that runs a command string.
constexpr uint32_t kRunCommand = 0;
// IPC message type that asks for the layout tree.
constexpr uint32_t kGetTree = 4;
// 64 MiB, the largest reply body accepted before any memory is allocated for it.
constexpr uint32_t kMaxReply = 64u << 20;

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool send_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        // A send timeout from SO_SNDTIMEO also returns -1 and ends here as a failure.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        // Zero means the peer closed early, so a partial message counts as a failure, as does a
        // receive timeout.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string text_of(const nlohmann::json& node, const char* key) {
    auto it = node.find(key);
    // Empty when the key is missing or holds something other than a string.
    return it != node.end() && it->is_string() ? it->get<std::string>() : "";
}

// Windows are the tree's leaves that carry a pid; the walk goes into tiled and floating nodes.
void collect(const nlohmann::json& node, std::vector<const nlohmann::json*>& out, int depth) {
    // The depth cap of 64 bounds the recursion on a malformed tree. A node that has an integer pid
    // is collected, and its children are still walked.
    if (!node.is_object() || depth > 64) return;
    if (node.contains("pid") && node["pid"].is_number_integer()) out.push_back(&node);
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto it = node.find(children);
        if (it == node.end() || !it->is_array()) continue;
        for (const auto& child : *it) collect(child, out, depth + 1);
    }
}

// One request on sway's IPC socket ($SWAYSOCK) and its answer, parsed.
Result<nlohmann::json> sway_request(uint32_t type, const std::string& payload) {
    const char* path = std::getenv("SWAYSOCK");
    // An unset or empty variable both fail here.
    if (!path || !*path) return make_error("SWAYSOCK is not set");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which is why equal length is refused before
    // strcpy.
    if (std::strlen(path) >= sizeof address.sun_path) return make_error("SWAYSOCK is too long");
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error("Cannot open a socket to the compositor");
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // A compositor that stops answering must not hold the caller for long.
    timeval timeout{5, 0};
    // Once these timeouts pass, send and recv return -1, which send_all and read_all report as
    // failures.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return make_error(std::string("Cannot reach sway's IPC socket: ") + std::strerror(errno));

    // Header layout: 6 magic bytes, 4-byte payload length, 4-byte message type, both integers in
    // host byte order.
    char header[14];
    std::memcpy(header, kMagic, 6);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    if (!send_all(fd, header, sizeof header) || !send_all(fd, payload.data(), payload.size()) ||
        !read_all(fd, header, sizeof header) || std::memcmp(header, kMagic, 6) != 0) {
        return make_error("sway's IPC socket did not answer");
    }
    uint32_t reply_length = 0;
    std::memcpy(&reply_length, header + 6, 4);
    if (reply_length > kMaxReply) return make_error("sway's answer is too large to read");
    std::string body(reply_length, '\0');
    if (!read_all(fd, body.data(), body.size())) return make_error("sway's IPC socket did not answer");
    // With exceptions off, bad JSON gives a discarded value rather than throwing.
    auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded()) return make_error("sway's answer is not valid JSON");
    return answer;
}

}  // namespace

Result<void> sway_set_own_window_floating(bool floating, int width, int height) {
    // Criteria name this process's windows only; sway answers one result per command.
    const std::string criteria = "[pid=" + std::to_string(getpid()) + "] ";
    const std::string command =
        floating ? criteria + "floating enable, resize set " + std::to_string(width) + " " +
                       std::to_string(height) + ", move position center"
                 : criteria + "floating disable";
    auto answer = sway_request(kRunCommand, command);
    if (!answer) return make_error(answer.error());
    if (!answer->is_array() || answer->empty()) return make_error("sway did not run the command");
    // Any result without success true fails the whole call, carrying sway's error text when the
    // result is an object.
    for (const auto& result : *answer)
        if (!result.is_object() || !result.value("success", false))
            return make_error("sway refused: " + (result.is_object() ? result.value("error", std::string()) : std::string()));
    return ok_result();
}

// The focused window comes first, then the other visible windows in tree order; hidden unfocused
// windows are left out.
Result<WindowListing> sway_read_on_screen_windows() {
    auto got = sway_request(kGetTree, "");
    if (!got) return make_error(got.error());
    const nlohmann::json& tree = *got;

    std::vector<const nlohmann::json*> views;
    collect(tree, views, 0);
    WindowListing listing;
    std::vector<OnScreenWindow> rest;
    for (const auto* view : views) {
        const auto& v = *view;
        OnScreenWindow window;
        const int64_t pid = v["pid"].get<int64_t>();
        // A pid outside 1..UINT32_MAX leaves owner_pid empty.
        if (pid > 0 && pid <= UINT32_MAX) window.owner_pid = static_cast<uint32_t>(pid);
        if (auto rect = v.find("rect"); rect != v.end() && rect->is_object()) {
            // A missing, non-integer or negative size gives nullopt; anything larger than
            // UINT32_MAX is clamped to it.
            const auto size = [&](const char* key) -> std::optional<uint32_t> {
                auto it = rect->find(key);
                if (it == rect->end() || !it->is_number_integer() || it->get<int64_t>() < 0)
                    return std::nullopt;
                return static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), UINT32_MAX));
            };
            window.width = size("width");
            window.height = size("height");
        }
        window.title = text_of(v, "name");
        window.app = text_of(v, "app_id");
        // The app name falls back from app_id to the class in window_properties, then to the
        // owning process's name.
        if (window.app.empty() && v.contains("window_properties") &&
            v["window_properties"].is_object())
            window.app = text_of(v["window_properties"], "class");
        if (window.app.empty() && window.owner_pid) window.app = process_name(*window.owner_pid);
        // A missing "focused" counts as not focused and a missing "visible" as visible.
        const bool focused = v.value("focused", false);
        const bool visible = v.value("visible", true);
        if (focused) {
            listing.frontmost_pid = window.owner_pid;
            // Inserted at the front, so with several focused nodes the last one walked leads the
            // list and sets frontmost_pid.
            listing.windows.insert(listing.windows.begin(), std::move(window));
        } else if (visible) {
            rest.push_back(std::move(window));
        }
    }
    for (auto& w : rest) listing.windows.push_back(std::move(w));
    return listing;
}

}  // namespace zarn
