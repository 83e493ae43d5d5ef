// zarn-oauth-server: the test authorization server and the MCP server it guards
// (oauth_server.h) as a process of their own, for the browser tests. Prints one JSON line,
// {"issuer": ..., "mcp": ...}, then serves until SIGINT or SIGTERM. GET /__seen and
// POST /__revoke on the issuer read and change what it holds.
//
// Options: --first-lifetime N (seconds the first access token lives; 0: expired when given).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>

#include "support/oauth_server.h"

int main(int argc, char** argv) {
    zarn::test::OAuthServerOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--first-lifetime") == 0 && i + 1 < argc) {
            options.first_lifetime_seconds = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: zarn-oauth-server [--first-lifetime SECONDS]\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    zarn::test::OAuthServer server(options);
    std::cout << nlohmann::json{{"issuer", server.issuer()}, {"mcp", server.mcp_url()}}.dump() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
