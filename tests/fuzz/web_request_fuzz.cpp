// The web shell's judgement of a request from its head, and the body reader, on arbitrary input
// read as "METHOD\nName: value\n...\n\nbody": never a crash, never a command let through without
// the token or from a foreign host.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "shell/web/web_shell.h"

using namespace zarn;

// Turns the fuzz input into a request head and a body, then asks judge_request to accept or refuse
// the request against a fixed token. An accepted request must name a loopback Host. An accepted
// POST must also carry the exact bearer token and a Content-Length, and its body then goes to
// read_json. A refusal must carry a 4xx status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The split is at the first blank line. With none, the whole input is head and the body is
    // empty. For example, "GET\nHost: x\n\n{}" gives head "GET\nHost: x" and body "{}".
    const size_t split = input.find("\n\n");
    const std::string_view head_text = input.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
    RequestHead head;
    size_t start = 0;
    bool first = true;
    // The <= lets an empty head, or one ending in '\n', still yield a final empty line. The break
    // below ends the loop after the last line.
    while (start <= head_text.size()) {
        const size_t end = head_text.find('\n', start);
        const std::string_view line = head_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The first line is taken whole as the method, even when it holds a colon.
        if (first) {
            head.method = std::string(line);
            first = false;
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Only leading spaces are dropped. Tabs and trailing spaces stay, and lines without a
            // colon are skipped.
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // With this token, a POST passes only when its Authorization header is exactly "Bearer t0ken".
    const std::string token = "t0ken";
    const auto refusal = judge_request(head, token);
    if (!refusal) {
        fuzz::check(head.header("Host") && is_loopback_host(*head.header("Host")), "only loopback hosts pass");
        if (head.method == "POST") {
            fuzz::check(head.header("Authorization") == "Bearer " + token, "commands need the token");
            fuzz::check(head.header("Content-Length").has_value(), "and a length");
            (void)read_json(body);
        }
    } else {
        fuzz::check(refusal->first >= 400 && refusal->first < 500, "refusals are client errors");
    }
    return 0;
}
