#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_areas.h"
#include "app/make_app.h"
#include "app/setup.h"
#include "auth/login.h"
#include "bus/command_table.h"
#include "bus/event_hub.h"
#include "common/log.h"
#include "common/task_runner.h"
#include "platform/desktop_session.h"
#include "platform/instance.h"
#include "platform/main_loop.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/startup.h"
#include "shell/gtk/desktop_hotkey.h"
#include "shell/gtk/gtk_clipboard.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/web/web_shell.h"

#include "zarn_version.h"

namespace zarn {
namespace {

constexpr const char* kUsage =
    "usage: zarn-desk [--web | --with-web] [--port N] [--hidden] [--action toggle|mini] [zarn-desk://...]\n";

// The text of --help, which is also the manual page.
constexpr const char* kHelp =
    "Usage: zarn-desk [OPTION]... [zarn-desk://LINK]...\n"
    "Zarn Vezu, a desktop AI assistant: a window whose page talks with model providers, runs\n"
    "tools on this computer when you allow it, and keeps its settings, secrets and history here.\n"
    "\n"
    "Options:\n"
    "  --web            serve the page on a loopback address only (no window); the address,\n"
    "                   with its access token, is printed on standard output\n"
    "  --with-web       the window and the loopback page together\n"
    "  --port N         the loopback port for --web and --with-web (0, the default, picks one)\n"
    "  --hidden         start in the tray with the window hidden (used when starting at login)\n"
    "  --action NAME    ask the running instance to run NAME: toggle (show or hide the window)\n"
    "                   or mini (the mini bar); for desktops where a key is bound to a command\n"
    "  --version        print the version and exit\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "A zarn-desk:// link (the sign-in callback) is handed to the running instance.\n"
    "\n"
    "Files:\n"
    "  ~/.zarn/desk-config.json   settings\n"
    "  ~/.zarn/history.db         conversation history\n"
    "  ~/.zarn/mcp.json           tool servers\n"
    "Keys and tokens are kept in the desktop's keyring, never in these files.\n";

struct Options {
    bool web = false;
    bool with_web = false;  // the desktop window and the loopback web shell together
    int port = 0;
    bool help = false;
    bool version = false;
    bool hidden = false;  // start in the tray, with the window hidden (start at login)
    std::string error;
    std::vector<std::string> urls;  // deep links the desktop asked us to open
    std::string action;             // the running instance's action to run (--action)
};

// What `--action NAME` runs in the running instance: the tray's entries, for desktops where the
// user binds our command to a key because no program may grab one for itself.
const std::pair<const char*, const char*> kActions[] = {{"toggle", "show-hide"},
                                                        {"mini", "mini-mode"}};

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
        } else if (a == "--action" && i + 1 < argc) {
            const std::string name = argv[++i];
            for (const auto& [given, action] : kActions)
                if (name == given) o.action = action;
            if (o.action.empty()) o.error = "unknown action: " + name + " (toggle or mini)";
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--hidden") {
            o.hidden = true;
        } else if (a.rfind("zarn-desk://", 0) == 0) {
            o.urls.push_back(a);
        } else {
            o.error = "unknown option: " + a;
        }
    }
    return o;
}

}  // namespace

int run(int argc, char** argv) {
    prepare_platform();
    Options options = parse_options(argc, argv);
    if (options.version) {
        std::printf("zarn-desk %s\n", ZARN_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s\n%s", options.error.c_str(), kUsage);
        return 2;
    }

    // A second launch (a deep link from the browser, or the user starting it again) hands over
    // to the running instance and ends here. The callbacks run on the main loop, which starts
    // only once the application below is complete.
    auto holder = std::make_shared<std::shared_ptr<const App>>();
    const char* app_id = std::getenv("ZARN_APP_ID");
    InstanceCallbacks callbacks;
    callbacks.on_open = [holder](const std::vector<std::string>& urls) {
        if (*holder) handle_deep_links(**holder, urls);
    };
    callbacks.on_activate = [holder] {
        if (*holder && (*holder)->shell.window.show_and_focus)
            (*holder)->shell.window.show_and_focus();
    };
    const InstanceRole role = claim_single_instance(app_id && *app_id ? app_id : "dev.zarn.desk",
                                                    options.urls, callbacks, options.action);
    if (role == InstanceRole::Remote) {
        if (options.urls.empty() && options.action.empty())
            std::fprintf(stderr, "Zarn Vezu is already running.\n");
        return 0;
    }

    // The settings are loaded once. Crash reporting is opt-in through `telemetryEnabled`; this
    // build ships no crash reporter, so nothing is sent either way.
    ConfigContext ctx = default_config_context();
    DeskConfig settings = load_config(ctx);

    // The whole shell is built before the application, and the application before any server
    // or task starts: after this block nothing in it changes.
    auto hub = std::make_shared<EventHub>();
    const bool desktop = !options.web && desktop_shell_available();
    Shell shell;
    shell.post_to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
    if (desktop) {
        Shell window_shell = build_desktop_shell(*hub, options.hidden);
        window_shell.post_to_main = shell.post_to_main;
        shell = std::move(window_shell);
    } else {
        shell.emit = [hub](const std::string& name, const nlohmann::json& payload) {
            hub->emit(name, payload);
        };
        // The clipboard lives in the desktop toolkit, on the main loop's thread; without a
        // display the shell has no clipboard.
        // Without a window, a Wayland desktop gives a toolkit clipboard nothing (only the focused
        // window may use it); the compositor's own clipboard control below may still apply.
        set_desktop_window_present(false);
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (!(wayland && *wayland) && open_desktop_clipboard()) install_desktop_clipboard(shell);
    }
    if (desktop) install_desktop_clipboard(shell);
    // Where the compositor offers its own clipboard control, that is used instead of the
    // toolkit's: it works while our window is in the background, which the history needs.
    if (SessionClipboard own = session_clipboard(); own.read && own.write) {
        shell.clipboard_read = [read = own.read]() -> std::optional<std::string> {
            auto text = read();
            if (!text) return std::nullopt;
            return text->value_or("");
        };
        shell.clipboard_write = own.write;
        shell.clipboard_watch = nullptr;
    }
    shell.exit = [](int code) { quit_main_loop(code); };
    shell.notify = send_desktop_notification;
    shell.open_url = open_url_in_browser;
    std::shared_ptr<App> built = make_app(std::move(ctx), std::move(settings), std::move(shell));
    if (desktop) {
        App* raw = built.get();
        built->shell.create_tray = [raw] { return create_tray(*raw); };
        built->shell.register_hotkey = [raw](const std::string& text) {
            return register_desktop_hotkey(*raw, text);
        };
    }
    const std::shared_ptr<const App> app = built;
    built.reset();
    *holder = app;

    CommandTable table;
    register_command_areas(table);
    const Bus bus{&table, app, app->tasks.get(), MainThread{post_to_main, on_main_thread}};
    if (desktop) connect_desktop_shell(bus);

    // Before the address is out: a SIGTERM from whoever started us is a clean quit from now on.
    handle_quit_signals();
    std::unique_ptr<WebShell> web;
    if (!desktop || options.with_web) {
        web = std::make_unique<WebShell>(
            bus, *hub, WebShellOptions{options.port, web_token_from_environment()});
        auto bound = web->start();
        if (!bound) {
            std::fprintf(stderr, "running the application failed: %s\n", bound.error().c_str());
            return 1;
        }
        std::cout << web->url() << std::endl;
    }

    // Links given to the first launch itself (the desktop started us for a callback) find no
    // sign-in pending; they still go through the handler, which consumes and ignores them.
    if (!options.urls.empty()) handle_deep_links(*app, options.urls);
    run_setup_step(*app);
    const int code = run_main_loop();

    const size_t left = shut_down(*app);
    if (web) web->stop();
    if (left > 0) {
        // A task that ignores its stop must not keep the process alive or crash it on the way
        // out; everything that matters (runs, child processes, files) is already ended.
        log_line(std::to_string(left) + " background task(s) did not end in time; exiting anyway");
        std::fflush(stdout);
        std::_Exit(code);
    }
    return code;
}

}  // namespace zarn
