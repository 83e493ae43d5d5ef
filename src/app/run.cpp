#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/setup.h"
#include "auth/login.h"
#include "bus/command_table.h"
#include "bus/event_hub.h"
#include "common/log.h"
#include "platform/clipboard.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/gtk_shell.h"
#include "platform/instance.h"
#include "platform/main_loop.h"
#include "platform/web/web_shell.h"

namespace zarn {
namespace {

struct Options {
    bool web = false;
    bool with_web = false;  // the desktop window and the loopback web shell together
    int port = 0;
    bool help = false;
    std::string error;
    std::vector<std::string> urls;  // deep links the desktop asked us to open
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--web") {
            o.web = true;
        } else if (a == "--with-web") {
            o.with_web = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (!end || *end || p < 0 || p > 65535) {
                o.error = std::string("invalid port: ") + argv[i];
            } else {
                o.port = static_cast<int>(p);
            }
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a.rfind("zarn-desk://", 0) == 0) {
            o.urls.push_back(a);
        } else {
            o.error = "unknown option: " + a;
        }
    }
    return o;
}

int run_web(App& app, const CommandTable& table, EventHub& hub, int port) {
    WebShell web(app, table, hub, WebShellOptions{port, web_token_from_environment()});
    auto bound = web.start();
    if (!bound) {
        std::fprintf(stderr, "running the application failed: %s\n", bound.error().c_str());
        return 1;
    }
    std::cout << web.url() << std::endl;
    run_setup_step(app);
    int code = run_main_loop();
    app.tasks->stop();
    web.stop();
    return code;
}

}  // namespace

int run(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    if (options.help || !options.error.empty()) {
        if (!options.error.empty()) std::fprintf(stderr, "%s\n", options.error.c_str());
        std::fprintf(stderr, "usage: zarn-desk [--web | --with-web] [--port N] [zarn-desk://...]\n");
        return options.help ? 0 : 2;
    }

    // The settings are loaded once for the start-up decisions. Crash reporting is opt-in through
    // `telemetryEnabled`; this build ships no crash reporter, so nothing is sent either way.
    (void)load_config(default_config_context());

    // A second launch (a deep link from the browser, or the user starting it again) hands over
    // to the running instance and ends here.
    auto app_ptr = std::make_shared<App>();
    App& app = *app_ptr;
    const char* app_id = std::getenv("ZARN_APP_ID");
    InstanceCallbacks callbacks;
    callbacks.on_open = [app_ptr](const std::vector<std::string>& urls) {
        if (app_ptr->state) handle_deep_links(*app_ptr, urls);
    };
    callbacks.on_activate = [app_ptr] {
        if (app_ptr->shell.window.show_and_focus) app_ptr->shell.window.show_and_focus();
    };
    const InstanceRole role =
        claim_single_instance(app_id && *app_id ? app_id : "dev.zarn.desk", options.urls, callbacks);
    if (role == InstanceRole::Remote) {
        if (options.urls.empty()) std::fprintf(stderr, "Zarn Vezu is already running.\n");
        return 0;
    }

    auto hub = std::make_shared<EventHub>();
    app.tasks = std::make_shared<TaskRunner>();
    app.shell.emit = [hub](const std::string& name, const nlohmann::json& payload) {
        hub->emit(name, payload);
    };
    app.shell.post_to_main = [](std::function<void()> fn) { post_to_glib_main(std::move(fn)); };
    app.shell.exit = [](int code) { quit_main_loop(code); };
    app.shell.notify = send_desktop_notification;
    app.shell.open_url = open_url_in_browser;
    app.state = std::make_shared<AppState>(default_config_context());
    // The clipboard lives in the desktop toolkit, on this (the main loop's) thread; without a
    // display the shell has no clipboard.
    if (open_desktop_clipboard()) install_desktop_clipboard(app.shell);

    static CommandTable table;
    register_all_commands(table);
    // Links given to the first launch itself (the desktop started us for a callback) find no
    // sign-in pending; they still go through the handler, which consumes and ignores them.
    if (!options.urls.empty()) handle_deep_links(app, options.urls);

    if (!options.web && desktop_shell_available()) {
        // The window, and on request the loopback web shell beside it (remote use of a running
        // desktop over an SSH tunnel, and the desktop tests).
        std::unique_ptr<WebShell> web;
        if (options.with_web) {
            web = std::make_unique<WebShell>(app, table, *hub, WebShellOptions{options.port, web_token_from_environment()});
            auto bound = web->start();
            if (!bound) {
                std::fprintf(stderr, "running the application failed: %s\n", bound.error().c_str());
                return 1;
            }
            std::cout << web->url() << std::endl;
        }
        int code = run_desktop_shell(app, table, *hub);
        app.tasks->stop();
        if (web) web->stop();
        return code;
    }
    return run_web(app, table, *hub, options.port);
}

}  // namespace zarn
