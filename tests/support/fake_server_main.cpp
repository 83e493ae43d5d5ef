// zarn-fake-server: the scripted fake services as a standalone process, for end-to-end tests
// driven from other processes. Prints its port on the first line of standard output, then
// serves until SIGINT, SIGTERM or POST /__shutdown. The control interface is in README.md.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <thread>

#include "support/fake_server.h"

int main(int argc, char** argv) {
    zarn::test::FakeServer::Options options;
    options.control = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: zarn-fake-server [--port N]\n";
            return 2;
        }
    }
    // Signals are taken by one waiting thread, so every other thread runs undisturbed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        zarn::test::FakeServer server(options);
        std::cout << server.port() << std::endl;
        std::thread waiter([&] {
            int received = 0;
            sigwait(&signals, &received);
            server.request_shutdown();
        });
        waiter.detach();
        server.wait_for_shutdown_request();
    } catch (const std::exception& e) {
        std::cerr << "zarn-fake-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
