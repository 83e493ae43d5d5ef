#pragma once
// Waiting for something another process or thread does, with a generous deadline instead of a
// sleep: the window manager, the web process and sound servers start at their own pace.
#include <chrono>
#include <functional>

namespace zarn::test {

// Polls `probe` until it answers true or `deadline` has passed; answers whether it did.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace zarn::test
