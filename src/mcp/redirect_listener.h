#pragma once
// Where the browser brings a sign-in's answer back: a listener on 127.0.0.1 on a port the
// system picks (RFC 8252 §7.3), serving one path, "/callback", once. The first request to that
// path is the answer, whatever it carries; every later one is turned away, so a code or a state
// can never be tried twice. Requests with another Host than the listener's own address (a page
// elsewhere reaching it through a rebound name) are turned away without counting.
//
// The browser's request is held until the sign-in has finished with it (finish()), so the page
// the user sees says how the sign-in ended.
//
// Threads: the listener serves on a thread of its own, joined by the destructor.
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace zarn::mcp {

class RedirectListener {
  public:
    static Result<std::unique_ptr<RedirectListener>> start();
    ~RedirectListener();
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    // "http://127.0.0.1:PORT/callback".
    std::string redirect_uri() const;

    // Waits for the answer: its query parameters. Errors: "Stopped", or that nothing came
    // within `limit`.
    Result<std::map<std::string, std::string>> wait(std::chrono::milliseconds limit, const std::stop_token& stop);

    // The page the waiting browser gets: a title and a sentence, shown as text.
    void finish(const std::string& title, const std::string& text);

    struct Impl;

  private:
    explicit RedirectListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::mcp
