#pragma once
// The sign-in of one HTTP tool server. Its tokens live in the keyring and, while the program
// runs, in memory; never in a file and never in a log. A token about to expire is refreshed
// before it is sent, and a 401 gets one refresh and one more try; only when refreshing fails
// does the server need a new sign-in, which runs in the user's browser:
//
//   the server's 401 challenge → its resource metadata → the authorization server's metadata
//   → a client registration (unless mcp.json names "clientId") → the browser on the
//   authorization URL, with PKCE (S256), the `resource` and a single-use `state` → the answer
//   on a loopback listener → the code exchanged for tokens → the keyring.
//
// Nothing here opens a browser by itself: only start_sign_in does, and only the page's "Sign in"
// and a tool call in a run someone watches call it.
//
// Thread-safety: every member may be called from any thread. One lock guards the tokens and the
// state; it is never held across the keyring or the network. Refreshes go one at a time, so two
// requests that find the token expired refresh it once. A sign-in runs on a thread of its own,
// ended and joined by a new sign-in, sign_out() and the destructor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/result.h"
#include "mcp/mcp_config.h"
#include "mcp/oauth.h"

namespace zarn::http {
class HttpClient;
}

namespace zarn::mcp {

// None: the server never asked for a sign-in and none is stored.
enum class SignIn { None, Required, Pending, SignedIn };

// "required", "pending", "signedIn"; "" for None.
const char* sign_in_name(SignIn state);

// The keyring, as far as the sign-in uses it: one text per server name.
struct TokenStore {
    std::function<Result<std::optional<std::string>>(const std::string& server)> load;
    std::function<Result<void>(const std::string& server, const std::string& text)> store;
    std::function<Result<void>(const std::string& server)> clear;
};

struct AuthOptions {
    std::shared_ptr<http::HttpClient> http;
    TokenStore tokens;
    // Milliseconds since the epoch; a test moves it to see tokens expire.
    std::function<int64_t()> now_ms;
    std::function<Result<void>(const std::string& url)> open_browser;
    // How long a sign-in waits for the browser's answer.
    std::chrono::milliseconds sign_in_limit{std::chrono::minutes(5)};
    // Called after the state or its error changed; never under a lock.
    std::function<void(SignIn state, const std::string& error)> on_change;
};

enum class Refresh { Allowed, No };
enum class Retry { Allowed, Done };

class ServerAuth {
  public:
    ServerAuth(ServerConfig config, AuthOptions options);
    ~ServerAuth();
    ServerAuth(const ServerAuth&) = delete;
    ServerAuth& operator=(const ServerAuth&) = delete;

    // The access token for the next request (read from the keyring the first time), refreshed
    // first when it is about to expire and `refresh` allows; nullopt when there is none.
    std::optional<std::string> bearer(Refresh refresh, const std::stop_token& stop);

    // The server answered 401 to a request that carried `sent`, with `challenge` (its
    // WWW-Authenticate). Answers whether to send the request again: another request got a new
    // token meanwhile, or one refresh got one now (with Retry::Allowed). Otherwise the server
    // needs a sign-in, and the tokens it refused are forgotten.
    bool unauthorized(const std::string& challenge, const std::optional<std::string>& sent, Retry retry,
                      const std::stop_token& stop);

    // Starts a sign-in in the browser and answers the authorization URL once the browser was
    // asked to open it. Start::Anew ends a sign-in in progress (the page's "Sign in" again);
    // Start::UnlessRunning leaves one in progress alone and answers "" (a second call waiting for
    // the same server opens no second tab). What can go wrong before the browser opens (the
    // metadata, a refusal, the registration) is this call's error; the rest ends in SignedIn or
    // in Required with its error.
    enum class Start { Anew, UnlessRunning };
    Result<std::string> start_sign_in(const std::stop_token& stop, Start start = Start::Anew);

    // Waits until no sign-in is in progress: ok when signed in, else why not.
    Result<void> wait_sign_in(const std::stop_token& stop);

    // Forgets the tokens, in the keyring and in memory, and ends a sign-in in progress.
    Result<void> sign_out();

    SignIn state() const;

  private:
    struct Flow;
    void ensure_loaded();
    // Refreshes `seen` (the access token a caller holds) unless another caller already did.
    // Answers whether a newer token than `seen` is now at hand.
    bool refresh_from(const std::string& seen, const std::stop_token& stop);
    void set_state(SignIn state, std::string error);
    void forget_tokens();
    void end_flow();
    // Ends the sign-in in progress: signed in when `outcome` is ok, else back to what the
    // tokens say, with its error. Answers whether it is signed in.
    bool settle(const Result<void>& outcome);
    void run_flow(const std::shared_ptr<Flow>& flow, const std::stop_token& stop);
    void finish_flow(const std::shared_ptr<Flow>& flow, Result<void> outcome);

    ServerConfig config_;
    AuthOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool loaded_ = false;
    std::optional<StoredTokens> tokens_;
    SignIn state_ = SignIn::None;
    std::string error_;
    std::string challenge_;
    bool flow_running_ = false;

    std::mutex refreshing_;  // one refresh at a time
    std::mutex flows_;       // one start or end of a sign-in at a time
    std::jthread flow_thread_;
};

}  // namespace zarn::mcp
