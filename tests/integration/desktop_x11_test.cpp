// The desktop services against a real X server: Xvfb with the openbox window manager, a test
// window of our own that records what reaches it, the real zarn-desk binary over its loopback
// protocol, and the xclip and xdotool tools a user's other programs would stand for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "support/png_reader.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/test_home.h"
#include "support/x_server.h"

// Xlib defines macros such as None and Bool, so its headers come after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

// Every child started by spawn gets this process's own environment through posix_spawnp, so the
// tools see the DISPLAY that SetUpTestSuite sets and the WAYLAND_DISPLAY it removes.
extern char** environ;

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {


// Looks in each PATH directory, in order, for an executable file named `name` and returns the
// first such path. When PATH is unset it searches /usr/bin:/bin instead. The suite uses it only to
// check that its tools exist before starting the X server.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The `<=` visits an empty entry after a trailing colon as well. An empty entry gives the bare
    // name, which access resolves against the working folder. For example "/a:" tries "/a/name"
    // and then "name". The loop ends once start passes the string's end.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// A child process with standard input from `input` and standard output collected.
struct Child {
    // A pid of -1 marks a spawn that failed. `out` stays -1 unless the output was captured.
    pid_t pid = -1;
    int out = -1;
};

// Starts args[0], searched on PATH, with stdin fed from `input` through a pipe and stderr sent to
// /dev/null. With `capture`, stdout goes to a pipe whose read end is returned in Child::out;
// otherwise it goes to /dev/null. All of `input` is written and the pipe closed before returning,
// so the child reads end of input after it.
Child spawn(const std::vector<std::string>& args, const std::string& input, bool capture) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the child. The dup2 actions still give it plain
    // descriptors 0 and 1, because a dup2 copy does not inherit close-on-exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    // When the spawn fails the pid becomes -1, but the pipes below are still closed. Callers check
    // the pid before reading `out`.
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends of the pipes. Without this the reader would never see end
    // of file when the child exits, and the child would never see it on stdin.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);
    if (capture) {
        child.out = out_pipe[0];
    } else {
        close(out_pipe[0]);
    }
    return child;
}

// Asks the child to stop with SIGTERM and then reaps it, so no zombie is left. Pids from failed
// spawns (-1) are ignored.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

// The status stays -1 when the tool could not start or did not exit on its own, for example after
// being killed at the deadline.
struct ToolResult {
    int status = -1;
    std::string out;
};

// Runs a tool to completion (killed after the deadline).
ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "",
                    std::chrono::seconds deadline = 30s) {
    // Reads the tool's stdout until end of file or the deadline, then waits for the process. The
    // collected output is kept either way.
    Child child = spawn(args, input, true);
    ToolResult result;
    if (child.pid <= 0) return result;
    // The deadline is fixed in advance, so each poll waits only for the time left. For example,
    // with a 30 s deadline and 29.5 s already gone, the poll waits 500 ms.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // At the deadline the child is killed with SIGKILL. The waitpid below then reports a
        // signal rather than an exit, so the status is -1.
        if (left.count() <= 0) {
            kill(child.pid, SIGKILL);
            break;
        }
        pollfd p{child.out, POLLIN, 0};
        // A poll that timed out or was interrupted goes round again. That pass recomputes the time
        // left and reaches the kill branch once it hits zero.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(child.out, buf, sizeof buf);
        // A read of 0 bytes is end of file, meaning every holder of the write end has closed it,
        // normally because the child exited.
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // WEXITSTATUS is meaningful only after a normal exit, so a death by signal maps to -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Turns a keysym into the UTF-8 text it would type, or "" for keys that type nothing. Keysyms
// 0x20–0x7e and 0xa0–0xff equal their Latin-1 code points. Keysyms with 0x01 in the top byte carry
// a Unicode code point in the low 24 bits. Return becomes a newline.
std::string keysym_text(KeySym sym) {
    uint32_t cp = 0;
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) {
        cp = static_cast<uint32_t>(sym);
    } else if ((sym & 0xff000000) == 0x01000000) {
        cp = static_cast<uint32_t>(sym & 0x00ffffff);
    } else if (sym == XK_Return) {
        cp = '\n';
    } else {
        return "";
    }
    // Standard UTF-8 by code point size. For example, é (U+00E9) gives 0xC0|3 = 0xC3 and 0x80|0x29
    // = 0xA9. ✓ (U+2713) gives the three bytes E2 9C 93.
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

// One key event as the window saw it. Tests compare `base` to learn which physical key moved
// whatever the modifiers, and `sym` to learn what it typed. `state` is the modifier mask at the
// time of the event.
struct KeyRecord {
    bool press;
    KeySym sym;   // as the layout translates it (Shift applied)
    KeySym base;  // the key's first-level symbol
    unsigned state;
};

// Formats records for failure messages: "+" for a press, "-" for a release, then sym/base in hex,
// each followed by a space. A press of the a key gives "+61/61 ".
std::string describe(const std::vector<KeyRecord>& keys) {
    std::string out;
    char buf[64];
    for (const auto& k : keys) {
        std::snprintf(buf, sizeof buf, "%s%lx/%lx ", k.press ? "+" : "-", k.sym, k.base);
        out += buf;
    }
    return out;
}

// The button number and the pointer position relative to the window, as X reports them.
struct ButtonRecord {
    bool press;
    unsigned button;
    int x, y;
};

// A window of this test process on its own connection, with a thread that records the input
// events reaching it, the way any X client would see them.
class TestWindow {
  public:
    // The field order (title, width, height, override_redirect, paint) is what the tests' brace
    // initialisers rely on, e.g. {"pattern", kScreenWidth, kScreenHeight, true, painter}.
    struct Options {
        std::string title = "Zarn Test Window";
        unsigned width = 600, height = 400;
        bool override_redirect = false;
        // Draws the window's contents on every exposure (override-redirect pattern windows).
        std::function<void(Display*, Window, GC)> paint;
    };

    // Opens a connection of its own to $DISPLAY. If that fails, ok() is false and no window or
    // thread exists. WM_NAME holds a different string from _NET_WM_NAME, so the title the
    // application reports is expected to come from the UTF-8 _NET_WM_NAME. The class "ZarnProbe"
    // and this process's pid in _NET_WM_PID are what system_active_window is expected to report.
    explicit TestWindow(Options options) : options_(std::move(options)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes attrs{};
        attrs.background_pixel = WhitePixel(display_, DefaultScreen(display_));
        // Override-redirect windows bypass the window manager, so they stay unframed at 0,0. The
        // full-screen colour pattern relies on this.
        attrs.override_redirect = options_.override_redirect ? True : False;
        // These are exactly the events handle() looks at. StructureNotifyMask is what delivers
        // MapNotify.
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           ExposureMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, options_.width,
                                options_.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
        XStoreName(display_, window_, "legacy name");
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                        XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options_.title.data()),
                        static_cast<int>(options_.title.size()));
        XClassHint hint{const_cast<char*>("zarnprobe"), const_cast<char*>("ZarnProbe")};
        XSetClassHint(display_, window_, &hint);
        // Xlib takes the data of a format-32 property as an array of long, hence `long` here
        // rather than pid_t.
        long pid = getpid();
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                        32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        // With the input hint True, the window manager may give this window keyboard focus.
        XWMHints wm{};
        wm.flags = InputHint;
        wm.input = True;
        XSetWMHints(display_, window_, &wm);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        // The event thread starts only after the window is mapped and flushed. From then on it
        // reads events while the test thread may call remap on the same connection.
        XMapRaised(display_, window_);
        XFlush(display_);
        thread_ = std::thread([this] { loop(); });
    }

    // The stop flag is set and the thread joined before anything is freed, so the loop no longer
    // touches the display when it closes. The loop notices the flag within one 20 ms poll.
    ~TestWindow() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) {
            XFreeGC(display_, gc_);
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }

    bool ok() const { return display_ != nullptr; }
    // Asks for the window to be mapped again (Xlib locks the connection for this thread).
    void remap() {
        XMapRaised(display_, window_);
        XFlush(display_);
    }
    Window id() const { return window_; }
    // mapped_ and painted_ are atomics because the event thread sets them while the test thread
    // reads them.
    bool mapped() const { return mapped_; }
    bool painted() const { return painted_; }

    // Each accessor copies under the mutex, so the test thread gets a consistent snapshot while
    // events keep arriving.
    std::vector<KeyRecord> keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    std::string typed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return typed_;
    }
    std::vector<ButtonRecord> buttons() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return buttons_;
    }
    // Tests clear between steps, so counts such as "at least 4 keys" refer only to the events of
    // the next action.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.clear();
        typed_.clear();
        buttons_.clear();
    }

  private:
    // Waits at most 20 ms on the connection's socket so that stop_ is checked regularly. It then
    // drains every queued event, since XPending also reads whatever has arrived.
    void loop() {
        while (!stop_) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, 20);
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                handle(ev);
            }
        }
    }

    void handle(XEvent& ev) {
        switch (ev.type) {
            case MapNotify:
                mapped_ = true;
                break;
            case Expose:
                // A count of 0 marks the last Expose of a series, so the window is painted once
                // per series. XSync ensures the drawing reached the server before painted_ lets a
                // test take a screenshot.
                if (ev.xexpose.count == 0 && options_.paint) {
                    options_.paint(display_, window_, gc_);
                    XSync(display_, False);
                    painted_ = true;
                }
                break;
            case MappingNotify:
                // Keys typed from codes the synthesiser just mapped need the fresh layout.
                XRefreshKeyboardMapping(&ev.xmapping);
                break;
            case KeyPress:
            case KeyRelease: {
                char buf[32];
                KeySym sym = NoSymbol;
                // XLookupString applies the modifiers in the event state to find `sym`, while
                // XLookupKeysym at index 0 gives the unshifted symbol. For example, Shift+x
                // records sym X and base x.
                XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                KeyRecord r{ev.type == KeyPress, sym, XLookupKeysym(&ev.xkey, 0), ev.xkey.state};
                std::lock_guard<std::mutex> lock(mutex_);
                keys_.push_back(r);
                // Only presses add text, so a press and release of é adds "é" once.
                if (r.press) typed_ += keysym_text(sym);
                break;
            }
            case ButtonPress:
            case ButtonRelease: {
                std::lock_guard<std::mutex> lock(mutex_);
                buttons_.push_back(
                    {ev.type == ButtonPress, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y});
                break;
            }
            default:
                break;
        }
    }

    Options options_;
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> mapped_{false};
    std::atomic<bool> painted_{false};
    mutable std::mutex mutex_;
    std::vector<KeyRecord> keys_;
    std::string typed_;
    std::vector<ButtonRecord> buttons_;
};

// The red, green and blue of one pixel.
std::array<uint8_t, 3> pixel_at(const RgbaImage& img, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * img.width + x) * 4;
    return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// Xvfb and openbox for the whole suite; each test starts the application itself.
class DesktopX11 : public ::testing::Test {
  protected:
    // The virtual screen is 2.25 times the 1280 x 800 screenshot in each direction, so screenshots
    // are scaled down.
    static constexpr unsigned kScreenWidth = 2880;
    static constexpr unsigned kScreenHeight = 1800;

    // Records the first missing tool, or the server's error, in setup_error_ so that each test's
    // SetUp fails with the same message. It sets DISPLAY in this process, so that
    // XOpenDisplay(nullptr) and every spawned tool reach the Xvfb server, and removes
    // WAYLAND_DISPLAY.
    static void SetUpTestSuite() {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xclip"}) {
            if (!find_program(tool)) {
                setup_error_ =
                    std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
                return;
            }
        }
        server_ = std::make_unique<XServer>(kScreenWidth, kScreenHeight);
        if (!server_->error().empty()) {
            setup_error_ = server_->error();
            return;
        }
        display_ = server_->display();
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }

    // Stops the X server once the whole suite has run.
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
    }

    // The application on our X server, in a temporary home.
    std::unique_ptr<DeskProcess> start_desk(
        std::map<std::string, std::optional<std::string>> extra = {}) {
        // HOME is the test's own temporary folder. The session bus address names a path inside
        // that fresh folder which nothing here creates. Entries in `extra` replace or add to
        // these.
        std::map<std::string, std::optional<std::string>> env = {
            {"HOME", home_.path().string()},
            {"DISPLAY", display_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()},
        };
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<DeskProcess>(env);
    }


    // Gives the window the input focus through the window manager.
    static ::testing::AssertionResult activate(const TestWindow& window) {
        // A map request that reached the window manager while it was still starting up can go
        // unanswered; asking again is what a user's program would see as a retry too.
        auto mapped = eventually(
            [&] {
                // The outer wait lasts up to 60 s. Each attempt asks for the window to be mapped
                // again and then waits up to 5 s for MapNotify.
                if (window.mapped()) return true;
                const_cast<TestWindow&>(window).remap();
                return eventually([&] { return window.mapped(); }, 5s);
            },
            60s);
        if (!mapped) {
            return ::testing::AssertionFailure() << "the window was never mapped; windows: "
                                                 << run_tool({"xwininfo", "-root", "-tree"}).out;
        }
        // With --sync, xdotool returns only once the window is active. Any non-zero status,
        // including -1 from a timeout or a failed start, fails the assertion.
        auto r = run_tool({"xdotool", "windowactivate", "--sync", std::to_string(window.id())});
        if (r.status != 0)
            return ::testing::AssertionFailure() << "xdotool windowactivate: " << r.status;
        return ::testing::AssertionSuccess();
    }

    // Uses a separate connection to translate the window's origin into root coordinates, wherever
    // the window manager placed it. Tests add window-relative offsets to this to aim their clicks.
    static std::pair<int, int> root_position(Window w) {
        Display* d = XOpenDisplay(nullptr);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        XCloseDisplay(d);
        return {x, y};
    }

    // home_ is recreated for each test. The static members are shared by the whole suite and set
    // once in SetUpTestSuite.
    TempDir home_;
    static inline std::string setup_error_;
    static inline std::string display_;
    static inline std::unique_ptr<XServer> server_;
};

}  // namespace

// The expected list holds exactly one source: the first XRandR output, with its numeric id written
// in decimal and its name as XRandR gives it.
TEST_F(DesktopX11, ListsTheVirtualScreen) {
    auto desk = start_desk();
    // What XRandR itself says about the screen.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[0]);
    const std::string id = std::to_string(res->outputs[0]);
    const std::string name(info->name, static_cast<size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
    XRRFreeScreenResources(res);
    XCloseDisplay(d);

    auto sources = result_of(desk->invoke("vision_list_sources"));
    EXPECT_EQ(sources, json::array({json{{"id", id}, {"name", name}, {"type", "screen"}}}));
}

TEST_F(DesktopX11, ScreenshotShowsWhatIsOnScreen) {
    // A 4 x 4 grid of distinct colours over the whole screen. Scaled from 2880 x 1800 to
    // 1280 x 800, each block is 320 x 200 and keeps its exact colour away from its edges.
    auto colour = [](int i, int j) {
        // For example, i=1, j=2 gives (90, 160, 135). The largest indices, (3, 3), give (210, 230,
        // 15), so every channel stays within 0–255.
        return std::array<uint8_t, 3>{uint8_t(30 + 60 * i), uint8_t(20 + 70 * j),
                                      uint8_t(255 - 40 * (i + j))};
    };
    // An override-redirect window covering the whole screen and painted on each exposure. Each
    // block is 720 x 450, one quarter of 2880 x 1800 in each direction.
    TestWindow pattern(
        {"pattern", kScreenWidth, kScreenHeight, true, [&](Display* d, Window w, GC gc) {
             for (int i = 0; i < 4; ++i) {
                 for (int j = 0; j < 4; ++j) {
                     auto c = colour(i, j);
                     XSetForeground(d, gc,
                                    (unsigned long)c[0] << 16 | (unsigned long)c[1] << 8 | c[2]);
                     XFillRectangle(d, w, gc, i * 720, j * 450, 720, 450);
                 }
             }
         }});
    ASSERT_TRUE(pattern.ok());
    // The pattern must be drawn before the application starts, so any screenshot that ever matches
    // shows it.
    ASSERT_TRUE(eventually([&] { return pattern.painted(); }));
    auto desk = start_desk();

    const std::string listed_id = result_of(desk->invoke("vision_list_sources"))[0]["id"];
    // Samples each block's centre in the scaled image (160+320i, 100+200j) and four offsets from
    // it. The offsets stay at least 10 px away from block edges, where scaling may blend
    // neighbouring colours. For example, block (0,0) with offset (-150, 90) samples (10, 190).
    auto matches = [&](const RgbaImage& img) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (auto [dx, dy] : {std::pair{0, 0}, {-120, -70}, {120, 70}, {-150, 90}}) {
                    if (pixel_at(img, 160 + 320 * i + dx, 100 + 200 * j + dy) != colour(i, j))
                        return false;
                }
            }
        }
        return true;
    };
    json shot;
    std::optional<RgbaImage> image;
    ASSERT_TRUE(eventually([&] {
        shot = result_of(desk->invoke("vision_screenshot", json::object()));
        image = decode_png_base64(shot.value("imageBase64", ""));
        return image && image->width == 1280 && image->height == 800 && matches(*image);
    })) << "the screenshot never showed the pattern";
    EXPECT_EQ(shot["width"], 1280);
    EXPECT_EQ(shot["height"], 800);
    EXPECT_EQ(shot["displayId"], listed_id);

    // An unknown source id captures the first listed display; a missing payload is fine too.
    auto other = result_of(desk->invoke("vision_screenshot", {{"sourceId", "12345"}}));
    EXPECT_EQ(other["displayId"], listed_id);
    // Sends no body at all, only the bearer token, to check that the invoke endpoint accepts a
    // request without a JSON payload.
    auto bare = desk->post_raw("/api/invoke/vision_screenshot", "",
                               {{"Authorization", "Bearer " + desk->token()}});
    EXPECT_EQ(bare.body["ok"], true);
    EXPECT_EQ(bare.body["result"]["width"], 1280);
}

TEST_F(DesktopX11, TypingKeysAndClicksReachTheFocusedWindow) {
    // Title, width and height come from the brace-initialised Options; the window is not
    // override-redirect, so the window manager manages it.
    TestWindow window({"Zarn Typing Window", 600, 400});
    ASSERT_TRUE(window.ok());
    ASSERT_TRUE(activate(window));
    // The application starts after the window has the focus, so its first active-window answer can
    // already name it.
    auto desk = start_desk();

    // The focused window, as the window manager reports it.
    json active;
    // The answer is polled because the focus report can lag behind activation. The app is the
    // window's class "ZarnProbe", and the pid is this test process, which owns the window.
    ASSERT_TRUE(eventually([&] {
        active = result_of(desk->invoke("system_active_window"));
        return active["title"] == "Zarn Typing Window";
    })) << active;
    EXPECT_EQ(active,
              (json{{"title", "Zarn Typing Window"}, {"app", "ZarnProbe"}, {"pid", getpid()}}));

    // Text with characters the US layout lacks arrives intact, twice (the second time the keys
    // mapped for the first run are reused).
    const std::string text = "héllo wörld ✓ Ünïcode €";
    // Each round clears first, so typed() holds only that round's text.
    for (int round = 0; round < 2; ++round) {
        window.clear();
        EXPECT_EQ(result_of(desk->invoke("automation_type", {{"text", text}})),
                  (json{{"success", true}}));
        EXPECT_TRUE(eventually([&] { return window.typed() == text; }))
            << window.typed() << " (" << describe(window.keys()) << ")";
    }

    // More distinct missing characters than the layout has spare key codes: typed in rounds.
    const std::string greek = "αβγδεζηθικλμνξοπρστυφχψω АБВГДЕЖЗИЙ";
    // Cyrillic follows the Greek, so the text needs more distinct unmapped characters than a
    // single round can map.
    window.clear();
    EXPECT_EQ(result_of(desk->invoke("automation_type", {{"text", greek}})),
              (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.typed() == greek; }))
        << window.typed() << " (" << describe(window.keys()) << ")";

    // A combination goes down in order and comes up in reverse.
    window.clear();
    EXPECT_EQ(result_of(desk->invoke("automation_keyboard", {{"keys", {"ctrl", "a"}}})),
              (json{{"success", true}}));
    // Exactly four events are expected: Control down, a down with ControlMask in its state, a up,
    // then Control up.
    ASSERT_TRUE(eventually([&] { return window.keys().size() >= 4; }));
    auto keys = window.keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys[0].press && keys[0].base == XK_Control_L);
    EXPECT_TRUE(keys[1].press && keys[1].base == XK_a);
    EXPECT_TRUE(keys[1].state & ControlMask);
    EXPECT_TRUE(!keys[2].press && keys[2].base == XK_a);
    EXPECT_TRUE(!keys[3].press && keys[3].base == XK_Control_L);

    // Modifiers follow the keys.
    window.clear();
    // Only the base keys are checked here, not press or release: x first and last, with Shift on
    // both sides.
    EXPECT_EQ(
        result_of(desk->invoke("automation_keyboard", {{"keys", {"x"}}, {"modifiers", {"shift"}}})),
        (json{{"success", true}}));
    ASSERT_TRUE(eventually([&] { return window.keys().size() >= 4; }));
    keys = window.keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].base, XK_x);
    EXPECT_EQ(keys[1].base, XK_Shift_L);
    EXPECT_EQ(keys[2].base, XK_Shift_L);
    EXPECT_EQ(keys[3].base, XK_x);

    // Every named key reaches the window as its X key.
    const std::pair<const char*, KeySym> names[] = {
        {"Enter", XK_Return},
        {"esc", XK_Escape},
        {"tab", XK_Tab},
        {"space", XK_space},
        {"backspace", XK_BackSpace},
        {"delete", XK_Delete},
        {"up", XK_Up},
        {"down", XK_Down},
        {"left", XK_Left},
        {"right", XK_Right},
        {"f1", XK_F1},
        {"F12", XK_F12},
        {"shift", XK_Shift_L},
        {"control", XK_Control_L},
        {"alt", XK_Alt_L},
        {"super", XK_Super_L},
        {"é", XK_eacute},
        {"7", XK_7},
    };
    // For each name, the first event's translated sym must be the expected key, and the second
    // event must be a release. Names mix cases ("F12", "f1", "Enter", "esc") and include a literal
    // "é".
    for (auto [name, sym] : names) {
        window.clear();
        EXPECT_EQ(result_of(desk->invoke("automation_keyboard", {{"keys", {name}}})),
                  (json{{"success", true}}));
        ASSERT_TRUE(eventually([&] { return window.keys().size() >= 2; })) << name;
        EXPECT_EQ(window.keys()[0].sym, sym) << name;
        EXPECT_FALSE(window.keys()[1].press) << name;
    }

    // Clicks land at the truncated coordinates with the chosen button.
    auto [wx, wy] = root_position(window.id());
    // Each entry holds the request, the expected button number and the expected window-relative
    // position. Fractions are truncated: wx + 10.9 lands at x 10. "Right" with a capital letter is
    // expected to give button 1, not 3.
    const std::tuple<json, unsigned, int, int> clicks[] = {
        {json{{"x", wx + 10.9}, {"y", wy + 20}}, 1u, 10, 20},
        {json{{"x", wx + 30}, {"y", wy + 40.99}, {"button", "right"}}, 3u, 30, 40},
        {json{{"x", wx + 50}, {"y", wy + 60}, {"button", "middle"}}, 2u, 50, 60},
        {json{{"x", wx + 70}, {"y", wy + 80}, {"button", "Right"}}, 1u, 70, 80},
    };
    for (const auto& [args, button, x, y] : clicks) {
        window.clear();
        EXPECT_EQ(result_of(desk->invoke("automation_mouse_click", args)),
                  (json{{"success", true}}));
        // Waits for both the press and the release before checking them.
        ASSERT_TRUE(eventually([&] { return window.buttons().size() >= 2; })) << args;
        auto b = window.buttons();
        EXPECT_TRUE(b[0].press && !b[1].press) << args;
        EXPECT_EQ(b[0].button, button) << args;
        EXPECT_EQ(b[0].x, x) << args;
        EXPECT_EQ(b[0].y, y) << args;
    }
    // A string coordinate is rejected at the request level (ok false). A click that merely fails
    // would instead answer ok with success false.
    EXPECT_EQ(desk->invoke("automation_mouse_click", {{"x", "10"}, {"y", 5}}).body,
              (json{{"ok", false}, {"error", "Invalid coordinates"}}));
}

// Both windows belong to this process. The 30 x 30 palette is activated last and holds the focus,
// yet the expected report is the larger main window, and its pid is checked as well.
TEST_F(DesktopX11, SmallWindowsOfTheFocusedApplicationArePassedOver) {
    TestWindow big({"Zarn Main Window", 500, 300});
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(activate(big));
    TestWindow palette({"Zarn Palette", 30, 30});
    ASSERT_TRUE(palette.ok());
    ASSERT_TRUE(activate(palette));
    auto desk = start_desk();
    json active;
    // The palette has the focus, but the report names the application's first large window.
    EXPECT_TRUE(eventually([&] {
        active = result_of(desk->invoke("system_active_window"));
        return active["title"] == "Zarn Main Window";
    })) << active;
    EXPECT_EQ(active["pid"], getpid());
}

TEST_F(DesktopX11, ClipboardRoundTripsAndThePollerRecordsOnlyUserCopies) {
    auto desk = start_desk();
    std::vector<pid_t> owners;
    // xclip stays in the foreground as the clipboard's owner until someone else copies.
    auto user_copies = [&](const std::string& text) {
        // This xclip keeps running and owning the clipboard. Its pid is kept so it can be ended
        // and reaped at the end, and its output goes to /dev/null.
        owners.push_back(
            spawn({"xclip", "-selection", "clipboard", "-i", "-quiet"}, text, false).pid);
    };
    // Reads the clipboard as UTF8_STRING so non-ASCII text comes back as UTF-8. The 10 s deadline
    // bounds a hung read.
    auto xclip_reads = [] {
        return run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, "", 10s)
            .out;
    };
    // History texts in the order they are returned. The checks rely on the newest entry coming
    // first.
    auto history = [&] {
        std::vector<std::string> texts;
        const json answer = result_of(desk->invoke("system_clipboard_history"));
        for (const auto& e : answer["entries"]) texts.push_back(e["text"]);
        return texts;
    };

    user_copies("user one ✓");
    EXPECT_TRUE(eventually(
        [&] { return result_of(desk->invoke("system_clipboard_read"))["text"] == "user one ✓"; }));
    EXPECT_TRUE(eventually([&] {
        auto h = history();
        return !h.empty() && h[0] == "user one ✓";
    }));

    // The application's write takes the clipboard from the first xclip, which then exits.
    // xclip_reads is polled until the new owner answers.
    EXPECT_EQ(result_of(desk->invoke("system_clipboard_write", {{"text", "app two é"}})),
              (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return xclip_reads() == "app two é"; })) << xclip_reads();
    EXPECT_EQ(result_of(desk->invoke("system_clipboard_read"))["text"], "app two é");

    user_copies("user three");
    EXPECT_TRUE(eventually([&] {
        auto h = history();
        return !h.empty() && h[0] == "user three";
    }));
    // The application's own write sat on the clipboard through at least one poll (the one that
    // found "user three" came after it) and was never recorded.
    EXPECT_EQ(history(), (std::vector<std::string>{"user three", "user one ✓"}));
    auto entries = result_of(desk->invoke("system_clipboard_history"))["entries"];
    // Newest first, so the first entry's timestamp is not smaller than the second's.
    EXPECT_GE(entries[0]["timestamp"].get<uint64_t>(), entries[1]["timestamp"].get<uint64_t>());

    // Owners that already exited after losing the clipboard are still unreaped, so signalling them
    // is harmless and the waitpid reaps them.
    for (pid_t p : owners) end_child(p);
}

TEST_F(DesktopX11, StatisticsArriveEveryTwoSeconds) {
    // Taken before the application starts, so the lower bounds on event times below cannot be met
    // too early.
    const auto started = std::chrono::steady_clock::now();
    auto desk = start_desk();
    EventReader events(desk->port(), desk->token());
    std::vector<std::chrono::steady_clock::time_point> seen;
    auto is_stats = [](const std::string& name, const json&) { return name == "system:stats"; };
    // Blocks until a stats event arrives and returns its name and payload. The assertion fails if
    // none arrives.
    auto first = events.wait_for(is_stats);
    ASSERT_TRUE(first);
    seen.push_back(std::chrono::steady_clock::now());
    // Counted outside the reader's wait: its predicate runs under the reader's own lock.
    auto stats_count = [&] {
        size_t n = 0;
        for (const auto& e : events.events()) n += e.first == "system:stats";
        return n;
    };
    ASSERT_TRUE(eventually([&] { return stats_count() >= 2; }));
    seen.push_back(std::chrono::steady_clock::now());
    // Ticks come at two-second steps from start-up, never earlier.
    EXPECT_GE(seen[0] - started, 2s);
    EXPECT_GE(seen[1] - started, 4s);
    const json& stats = first->second;
    EXPECT_EQ(stats["platform"], "linux");
    EXPECT_GT(stats["memTotalMB"].get<uint64_t>(), 0u);
    EXPECT_LE(stats["memUsedMB"].get<uint64_t>(), stats["memTotalMB"].get<uint64_t>());
    EXPECT_TRUE(stats["cpuPercent"].is_number());
    EXPECT_TRUE(stats["osRelease"].is_string());
    // Exactly six keys, so a field added to or dropped from the payload fails the test.
    EXPECT_EQ(stats.size(), 6u);
}

TEST_F(DesktopX11, LaunchesApplicationsAndOpensFilesWithoutOptionInjection) {
    // A private desktop entry and default handler, so the launches are observable.
    const auto data = home_.path() / "data";
    const auto config = home_.path() / "config";
    const auto work = home_.path() / "work";
    for (const auto& dir : {data / "applications", config, work})
        std::filesystem::create_directories(dir);
    const auto log = home_.path() / "probe.log";
    const auto script = home_.path() / "probe.sh";
    // The probe appends its first argument, or "launched" when it gets none, as one line of the
    // log, so each launch is counted and its argument shown.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"${1:-launched}\" >> '" << log.string()
                          << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A desktop entry whose Exec passes the file as %f, and which mimeapps.list makes the default
    // for text/plain. Both are found through the XDG folders given to the application below.
    std::ofstream(data / "applications" / "zarn-probe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Zarn Probe Viewer\nExec=" << script.string()
        << " %f\nMimeType=text/plain;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\ntext/plain=zarn-probe.desktop\n";
    // A real file whose name starts with "-", placed in the folder the application starts in.
    std::ofstream(work / "-notes.txt") << "hello\n";

    // The application resolves relative names against its working folder, like a shell.
    const auto here = std::filesystem::current_path();
    // The application inherits the working folder at start-up. It is restored at once so the rest
    // of the process does not depend on it.
    std::filesystem::current_path(work);
    auto desk =
        start_desk({{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", config.string()}});
    std::filesystem::current_path(here);

    auto log_lines = [&] {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    // The name differs from the entry's Name only in case. With no file, %f is empty and the probe
    // logs "launched".
    EXPECT_EQ(result_of(desk->invoke("automation_launch", {{"app", "zarn PROBE viewer"}})),
              (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return log_lines().size() == 1; }));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"launched"});

    // A name beginning with "-" is a file name, never an option.
    EXPECT_EQ(result_of(desk->invoke("automation_launch", {{"app", "-notes.txt"}})),
              (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return log_lines().size() == 2; }));
    ASSERT_EQ(log_lines().size(), 2u);
    // The relative name reaches the handler as an absolute path inside the work folder, so it
    // cannot be read as an option.
    EXPECT_EQ(log_lines()[1], (work / "-notes.txt").string());

    // Neither "--help" nor an unknown name launches anything. The error names what was asked for,
    // and the log still has two lines afterwards.
    for (const char* name : {"--help", "no-such-app-or-file-zarn"}) {
        auto r = result_of(desk->invoke("automation_launch", {{"app", name}}));
        EXPECT_EQ(r["success"], false) << name;
        EXPECT_NE(r["error"].get<std::string>().find(name), std::string::npos) << r;
    }
    // A 513-character name is refused at the request level (ok false), before any launch is tried.
    EXPECT_EQ(desk->invoke("automation_launch", {{"app", std::string(513, 'a')}}).body,
              (json{{"ok", false}, {"error", "Invalid app argument"}}));
    EXPECT_EQ(log_lines().size(), 2u);
}

// Without any display every command still answers, and nothing crashes.
TEST(DesktopWithoutDisplay, EveryCommandAnswers) {
    // No fixture here, so no X server either: neither display variable is set, and the session bus
    // points to a missing path in the temporary home.
    TempDir home;
    DeskProcess desk(
        {{"HOME", home.path().string()},
         {"DISPLAY", std::nullopt},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}});
    // Checks that a command answers HTTP 200 with ok true and returns its result, recording the
    // command's name on failure.
    auto ok = [&](const std::string& name, const json& args = nullptr) {
        auto r = desk.invoke(name, args);
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body["ok"], true) << name << " " << r.body;
        return r.body["result"];
    };
    // Nothing pretends: every desktop command fails with the reason desktop_capabilities gives.
    const json facts = ok("desktop_capabilities");
    EXPECT_EQ(facts["session"], "none");
    const std::string reason = facts["facilities"]["screenCapture"]["reason"];
    // An rfind starting at position 0 returns 0 only when the reason begins with this text.
    EXPECT_EQ(reason.rfind("No desktop session: neither WAYLAND_DISPLAY nor DISPLAY is set", 0), 0u) << reason;
    // All five facilities report unavailable with an empty "via" and the same reason. Only
    // clipboard adds backgroundHistory false.
    for (const std::string facility : {"screenCapture", "input", "globalHotkey", "activeWindow", "clipboard"}) {
        json expected{{"available", false}, {"via", ""}, {"reason", reason}};
        if (facility == "clipboard") expected["backgroundHistory"] = false;
        EXPECT_EQ(facts["facilities"][facility], expected) << facility;
    }
    // Commands that would return data fail at the request level with the reason. The automation
    // commands below instead answer ok, with success false.
    const json failed{{"ok", false}, {"error", reason}};
    for (const char* command : {"system_active_window", "system_clipboard_read", "vision_list_sources",
                                "vision_screenshot"})
        EXPECT_EQ(desk.invoke(command).body, failed) << command;
    EXPECT_EQ(desk.invoke("system_clipboard_write", {{"text", "dropped"}}).body, failed);
    // History, stats and processes need no display. The process list has between 1 and 50 entries.
    EXPECT_EQ(ok("system_clipboard_history"), (json{{"entries", json::array()}}));
    EXPECT_EQ(ok("system_stats")["platform"], "linux");
    auto processes = ok("system_processes")["processes"];
    EXPECT_GE(processes.size(), 1u);
    EXPECT_LE(processes.size(), 50u);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"automation_type", {{"text", "hi"}}},
             {"automation_keyboard", {{"keys", {"ctrl", "c"}}}},
             {"automation_mouse_click", {{"x", 1}, {"y", 2}}}}) {
        auto r = ok(name, args);
        EXPECT_EQ(r["success"], false) << name;
        EXPECT_EQ(r["error"], reason) << name;
    }
    // Numbers as keys parse to no key, which answers ok with success false. An empty keys array is
    // instead rejected as an invalid argument.
    EXPECT_EQ(ok("automation_keyboard", {{"keys", {1, 2}}}),
              (json{{"success", false}, {"error", "No valid keys parsed"}}));
    // 10001 characters are refused as an invalid argument at the request level.
    EXPECT_EQ(desk.invoke("automation_type", {{"text", std::string(10001, 'a')}}).body,
              (json{{"ok", false}, {"error", "Invalid text argument"}}));
    EXPECT_EQ(desk.invoke("automation_keyboard", {{"keys", json::array()}}).body,
              (json{{"ok", false}, {"error", "Invalid keys argument"}}));
    EXPECT_EQ(desk.invoke("automation_launch", {{"app", ""}}).body,
              (json{{"ok", false}, {"error", "Invalid app argument"}}));
    // Still alive after all of it.
    EXPECT_EQ(desk.invoke("system_stats").status, 200);
}
