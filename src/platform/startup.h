#pragma once

namespace zarn {

// Prepares the platform's libraries for a program with several threads. Call first thing in
// main, before any other thread or library call (Xlib must be told before its first use).
void prepare_platform();

}  // namespace zarn
