#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/atomic_file.h"
#include "support/test_home.h"
#include "tools/file_tools.h"
#include "tools/glob.h"
#include "tools/result_format.h"

using namespace zarn;

namespace {

struct Dir {
    test::TempDir tmp;
    std::string cwd() const { return tmp.path().string(); }
    void put(const std::string& rel, const std::string& content) const {
        auto p = tmp.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string get(const std::string& rel) const { return *read_text_file(tmp.path() / rel); }
};

const std::string kBar = " \xE2\x94\x82 ";

}  // namespace

TEST(FileTools, ReadFileNumbersLines) {
    Dir d;
    d.put("a.txt", "one\ntwo\n");
    d.put("empty.txt", "");
    d.put("bad.txt", "\xff\xfe");
    std::filesystem::create_directories(d.tmp.path() / "folder");
    struct Case {
        std::string path;
        ToolResult expected;
    } cases[] = {
        {"a.txt", ok("File: a.txt (3 lines)\n```\n   1" + kBar + "one\n   2" + kBar + "two\n   3" + kBar + "\n```")},
        {"empty.txt", ok("File: empty.txt (1 lines)\n```\n   1" + kBar + "\n```")},
        {d.cwd() + "/a.txt", ok("File: " + d.cwd() + "/a.txt (3 lines)\n```\n   1" + kBar + "one\n   2" + kBar + "two\n   3" + kBar + "\n```")},
        {"", err("No path provided")},
        {"missing.txt", err("File not found: missing.txt")},
        {"folder", err("Is a directory")},
        {"bad.txt", err("stream did not contain valid UTF-8")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_file(d.cwd(), c.path), c.expected) << c.path;
    // Devices and FIFOs are never read: /dev/zero would fill memory, a FIFO would block the run.
    ASSERT_EQ(mkfifo((d.tmp.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_file(d.cwd(), "/dev/zero"), err("Not a regular file: /dev/zero"));
    EXPECT_EQ(read_file(d.cwd(), "pipe"), err("Not a regular file: " + d.cwd() + "/pipe"));
    EXPECT_FALSE(patch_file(d.cwd(), "/dev/zero", "a", "b", "").success);
    d.put("big.bin", std::string(2097153, 'x'));
    EXPECT_EQ(read_file(d.cwd(), "big.bin"), err("File too large (>2MB)"));
    d.put("edge.bin", std::string(2097152, 'x'));
    EXPECT_TRUE(read_file(d.cwd(), "edge.bin").success);
}

TEST(FileTools, WriteAndPatch) {
    Dir d;
    EXPECT_EQ(write_file(d.cwd(), "deep/er/f.txt", "a\nb"), ok("Written: deep/er/f.txt (2 lines)"));
    EXPECT_EQ(d.get("deep/er/f.txt"), "a\nb");
    EXPECT_EQ(write_file(d.cwd(), "e.txt", ""), ok("Written: e.txt (1 lines)"));
    EXPECT_EQ(write_file(d.cwd(), "", "x"), err("No path provided"));

    d.put("p.txt", "x x x");
    struct Case {
        std::string search, replace, all, expected_text;
        ToolResult expected;
    } cases[] = {
        {"x", "y", "True", "y x x", ok("Patched: p.txt")},
        {"x", "z", "true", "y z z", ok("Patched: p.txt")},
        {"z ", "", "", "y z", ok("Patched: p.txt")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch_file(d.cwd(), "p.txt", c.search, c.replace, c.all), c.expected);
        EXPECT_EQ(d.get("p.txt"), c.expected_text);
    }
    // Sixty characters, not bytes, of the search text are quoted.
    std::string long_search;
    for (int i = 0; i < 70; ++i) long_search += "\xC3\xA9";  // é
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\xC3\xA9";
    EXPECT_EQ(patch_file(d.cwd(), "p.txt", long_search, "", ""),
              err("Search string not found in p.txt: \"" + sixty + "\""));
    EXPECT_EQ(patch_file(d.cwd(), "p.txt", "", "", ""), err("patch_file requires path and search"));
    EXPECT_EQ(patch_file(d.cwd(), "nope.txt", "a", "", ""), err("File not found: nope.txt"));
}

TEST(FileTools, ListFiles) {
    Dir d;
    for (int i = 0; i < 301; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%03d.txt", i);
        d.put(name, "");
    }
    d.put("proj/build/out.o", "");
    d.put("proj/node_modules/x/index.js", "");
    d.put("proj/.git/config", "");
    d.put("proj/dist/app.js", "");
    d.put("proj/src/b.ts", "");
    d.put("proj/src/a.ts", "");
    d.put("proj/.hidden", "");
    d.put("onlybuild/build/x.txt", "");

    auto many = list_files(d.cwd(), "many", "");
    ASSERT_TRUE(many.success);
    EXPECT_EQ(count_lines(many.output), 301u);
    EXPECT_EQ(many.output.substr(0, 13), "f000.txt\nf001");
    // A listing that was cut says so, and how much is left out.
    EXPECT_EQ(many.output.substr(many.output.rfind('\n') + 1), "\u2026 and 1 more; narrow the pattern");

    EXPECT_EQ(list_files(d.cwd(), "proj", ""), ok(".hidden\nsrc/a.ts\nsrc/b.ts"));
    EXPECT_EQ(list_files(d.cwd(), "proj", "src/*.ts"), ok("src/a.ts\nsrc/b.ts"));
    EXPECT_EQ(list_files(d.cwd(), "proj", "**/[ab].ts"), ok("src/a.ts\nsrc/b.ts"));
    EXPECT_EQ(list_files(d.cwd(), "proj", "**/[!a].ts"), ok("src/b.ts"));
    EXPECT_EQ(list_files(d.cwd(), "onlybuild", ""), ok("(no files found)"));
    EXPECT_EQ(list_files(d.cwd(), "proj", "src/[a.ts"), err("Malformed pattern: src/[a.ts"));
    EXPECT_EQ(list_files(d.cwd(), "proj", "a**b"), err("Malformed pattern: a**b"));
    EXPECT_EQ(list_files(d.cwd(), "missing", ""), err("Folder not found: missing"));
    EXPECT_EQ(list_files(d.cwd(), "proj/.hidden", ""), err("Not a folder: proj/.hidden"));
    // A listed folder that itself lies under a folder named "build" is still listed.
    EXPECT_EQ(list_files(d.cwd() + "/proj/build", ".", ""), ok("out.o"));
}

TEST(FileTools, GlobDoesNotLoopThroughSymlinks) {
    Dir d;
    d.put("a/file.txt", "");
    std::filesystem::create_directory_symlink(d.tmp.path() / "a", d.tmp.path() / "a/loop");
    auto matches = glob_paths(d.cwd() + "/**/*");
    ASSERT_TRUE(matches);
    std::vector<std::string> paths;
    for (auto& m : *matches) paths.push_back(std::string(m.path.substr(d.cwd().size())));
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/file.txt", "/a/loop"}));
    const std::tuple<const char*, const char*, std::optional<bool>> names[] = {
        {"*.ts", "a.ts", true}, {"*.ts", "a.tsx", false}, {"?.ts", "\xC3\xA9.ts", true},
        {"[a-c]x", "bx", true}, {"[!a-c]x", "bx", false}, {"[]]", "]", true},
        {"*a*b*c", "xaybzc", true}, {"A*", "a", false}, {"[ab", "a", std::nullopt},
    };
    for (auto [pattern, name, expected] : names)
        EXPECT_EQ(glob_match_name(pattern, name), expected) << pattern << " " << name;
}

TEST(FileTools, SearchFiles) {
    Dir d;
    d.put("src/app.ts", "const x = 1;\n   let Needle = 2;  \n");
    d.put("src/App.TS", "needle in capital extension\n");
    d.put("src/notes.txt", "needle in txt\n");
    d.put("node_modules/m/index.js", "needle\n");
    d.put("dist/a.js", "needle\n");
    d.put("docs/readme.md", "NEEDLE upper\nno\nneedle again\n");
    d.put("docs/\xC3\x9C.json", "\"\xC3\x9C" "BER needle\"\n");
    d.put("bad.py", "needle \xff\n");
    EXPECT_EQ(search_files(d.cwd(), "needle"),
              ok("docs/readme.md:1: NEEDLE upper\ndocs/readme.md:3: needle again\n"
                 "docs/\xC3\x9C.json:1: \"\xC3\x9C" "BER needle\"\nsrc/app.ts:2: let Needle = 2;"));
    EXPECT_EQ(search_files(d.cwd(), "\xC3\xBC" "ber"), ok("docs/\xC3\x9C.json:1: \"\xC3\x9C" "BER needle\""));
    EXPECT_EQ(search_files(d.cwd(), "absent"), ok("No matches found"));
    EXPECT_EQ(search_files(d.cwd(), ""), err("No query provided"));
    std::string many;
    for (int i = 0; i < 150; ++i) many += "hit\n";
    d.put("z.md", many);
    EXPECT_EQ(count_lines(search_files(d.cwd(), "hit").output), 100u);
}

TEST(FileTools, ExecuteCommand) {
    Dir d;
    struct Case {
        std::string command;
        ToolResult expected;
    } cases[] = {
        {"true", ok("Exit: 0")},
        {"printf hi; printf oops >&2", ok("STDOUT:\nhi\nSTDERR:\noops\nExit: 0")},
        {"printf 'x\\n'; exit 3", ToolResult{"STDOUT:\nx\n\nExit: 3", std::string("Exit code 3"), false}},
        // A command ended by a signal failed, whatever exit code the signal left behind.
        {"kill -9 $$", ToolResult{"Killed by signal 9 (Killed)", std::string("Killed by signal 9 (Killed)"), false}},
        {"printf a; kill -SEGV $$",
         ToolResult{"STDOUT:\na\nKilled by signal 11 (Segmentation fault)",
                    std::string("Killed by signal 11 (Segmentation fault)"), false}},
        {"pwd", ok("STDOUT:\n" + std::filesystem::canonical(d.tmp.path()).string() + "\n\nExit: 0")},
        {"cat", ok("Exit: 0")},  // standard input is empty, so this ends at once
        {"printf '\\377'", ok("STDOUT:\n\xEF\xBF\xBD\nExit: 0")},
        {"", err("No command provided")},
    };
    for (const auto& c : cases) EXPECT_EQ(execute_command(d.cwd(), c.command), c.expected) << c.command;
    EXPECT_EQ(format_result("execute_command", execute_command(d.cwd(), "exit 3")),
              "<tool_result tool=\"execute_command\" status=\"ERROR\">\nExit: 3\nError: Exit code 3\n</tool_result>");
    auto missing = execute_command(d.cwd() + "/nope", "true");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error, "No such file or directory");
}

// A command gets the three standard streams and nothing else the application has open.
TEST(FileTools, CommandsInheritNoDescriptorsOfTheApplication) {
    Dir d;
    // Opened the way a library might (without close-on-exec), at a number of its own.
    const int inherited = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ASSERT_GE(inherited, 200);
    // The shell's own descriptors, listed by a child (the shell may keep a copy of its script
    // input at 10, as dash does; nothing else may be there).
    auto listed = execute_command(d.cwd(), "ls /proc/$$/fd");
    close(inherited);
    ASSERT_TRUE(listed.success) << listed.output;
    std::set<std::string> fds;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && line != "10") fds.insert(line);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listed.output;
}

TEST(FileTools, CommandLimitsEndTheWholeProcessGroup) {
    Dir d;
    // A timeout ends the shell and the sleeping child it started.
    CommandLimits limits;
    limits.timeout_seconds = 0.3;
    auto timed = execute_command(d.cwd(), "sleep 30 & echo started; wait", limits);
    EXPECT_FALSE(timed.success);
    EXPECT_EQ(timed.error, "Command timed out after 0.3 seconds");
    EXPECT_NE(timed.output.find("started"), std::string::npos);

    // A stop request from another thread ends a command that would run forever.
    CommandLimits stop;
    std::stop_source source;
    stop.stop = source.get_token();
    std::thread stopper([&] {
        while (!std::filesystem::exists(d.tmp.path() / "running")) std::this_thread::yield();
        source.request_stop();
    });
    auto stopped = execute_command(d.cwd(), "touch running; while :; do sleep 1; done", stop);
    stopper.join();
    EXPECT_EQ(stopped.error, "Command stopped");

    // Output past the cap is dropped with a notice, and the command still finishes.
    CommandLimits cap;
    cap.max_output_bytes = 1000;
    auto big = execute_command(d.cwd(), "head -c 5000000 /dev/zero | tr '\\0' a", cap);
    EXPECT_TRUE(big.success);
    EXPECT_EQ(big.output, "STDOUT:\n" + std::string(1000, 'a') + "\n[output truncated after 1000 bytes]\nExit: 0");
}

TEST(FileTools, Git) {
    Dir d;
    // Outside a repository git fails, and the tools say so with git's own words.
    for (const ToolResult& outside : {git_diff(d.cwd(), ""), git_cmd(d.cwd()), git_commit(d.cwd(), "x")}) {
        EXPECT_FALSE(outside.success);
        EXPECT_NE(outside.error->find("ot a git repository"), std::string::npos) << *outside.error;
        EXPECT_EQ(outside.error->rfind("git exited with code 12", 0), 0u) << *outside.error;
    }
    ASSERT_TRUE(execute_command(d.cwd(), "git init -q && git config user.email t@e && git config user.name T").success);
    d.put("a.txt", "one\n");
    auto commit = git_commit(d.cwd(), "");
    ASSERT_TRUE(commit.success);
    EXPECT_NE(commit.output.find("chore: auto commit by Zarn Vezu"), std::string::npos);
    d.put("a.txt", "two\n");
    EXPECT_NE(git_diff(d.cwd(), "").output.find("+two"), std::string::npos);
    EXPECT_EQ(git_diff(d.cwd(), "true"), ok("(no changes)"));
    EXPECT_NE(git_cmd(d.cwd()).output.find("a.txt"), std::string::npos);
    EXPECT_TRUE(git_commit(d.cwd(), "second").success);
    // Nothing to commit: no commit was made, so the call did not succeed.
    auto nothing = git_commit(d.cwd(), "again");
    EXPECT_FALSE(nothing.success);
    EXPECT_NE(nothing.output.find("nothing to commit"), std::string::npos);
}

// A NUL ends a path (or a command) for the system: everything after it would be silently
// dropped, so the tool would act on another file than the one named. Every such argument is
// refused, and nothing is touched.
TEST(FileTools, ArgumentsWithANulAreRefused) {
    Dir d;
    d.put("keep.txt", "original");
    const std::string nul_path = std::string("keep.txt\0.new", 13);
    const ToolResult path_refused = err("Path contains a NUL character; refused");
    EXPECT_EQ(write_file(d.cwd(), nul_path, "overwritten"), path_refused);
    EXPECT_EQ(patch_file(d.cwd(), nul_path, "original", "patched", ""), path_refused);
    EXPECT_EQ(read_file(d.cwd(), nul_path), path_refused);
    EXPECT_EQ(list_files(d.cwd(), std::string(".\0/etc", 6), ""), path_refused);
    EXPECT_EQ(list_files(d.cwd(), ".", std::string("keep.txt\0x", 10)), err("Pattern contains a NUL character; refused"));
    EXPECT_EQ(execute_command(d.cwd(), std::string("true\0; touch x", 14)), err("Command contains a NUL character; refused"));
    EXPECT_EQ(git_commit(d.cwd(), std::string("msg\0x", 5)), err("Commit message contains a NUL character; refused"));
    EXPECT_EQ(d.get("keep.txt"), "original");
    EXPECT_FALSE(std::filesystem::exists(d.tmp.path() / "x"));
}

// Writes go to regular files (or new ones) only: a FIFO would block the run for ever, past Stop.
TEST(FileTools, WritesRefuseFifosAndDevices) {
    Dir d;
    ASSERT_EQ(mkfifo((d.tmp.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(write_file(d.cwd(), "pipe", "x"), err("Not a regular file: " + d.cwd() + "/pipe"));
    EXPECT_EQ(patch_file(d.cwd(), "pipe", "a", "b", ""), err("Not a regular file: " + d.cwd() + "/pipe"));
    EXPECT_EQ(write_file(d.cwd(), "/dev/null", "x"), err("Not a regular file: /dev/null"));
    std::filesystem::create_directory(d.tmp.path() / "folder");
    EXPECT_EQ(write_file(d.cwd(), "folder", "x"), err("Is a directory"));
    // A FIFO that has a reader is refused as well, before anything is written to it.
    const int reader = open((d.tmp.path() / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_file(d.cwd(), "pipe", "x"), err("Not a regular file: " + d.cwd() + "/pipe"));
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
}

// "~" means the home folder in every file tool.
TEST(FileTools, TildeIsTheHomeFolder) {
    Dir d, home;
    const char* saved = std::getenv("HOME");
    const std::string previous = saved ? saved : "";
    setenv("HOME", home.cwd().c_str(), 1);
    EXPECT_EQ(write_file(d.cwd(), "~/notes/a.txt", "hi"), ok("Written: ~/notes/a.txt (1 lines)"));
    EXPECT_EQ(home.get("notes/a.txt"), "hi");
    EXPECT_TRUE(read_file(d.cwd(), "~/notes/a.txt").success);
    EXPECT_EQ(patch_file(d.cwd(), "~/notes/a.txt", "hi", "ho", ""), ok("Patched: ~/notes/a.txt"));
    EXPECT_EQ(list_files(d.cwd(), "~", ""), ok("notes/a.txt"));
    EXPECT_EQ(list_files(d.cwd(), "~/notes", ""), ok("a.txt"));
    // "~user" and a "~" inside a name are plain names.
    EXPECT_EQ(resolve_tool_path("/w", "~other/x").value(), "/w/~other/x");
    EXPECT_EQ(resolve_tool_path("/w", "a~/x").value(), "/w/a~/x");
    setenv("HOME", previous.c_str(), 1);
}

// However many "**" a pattern holds, each folder is read once, the walk stops at its limits and
// at the stop token, and folders that cannot be read are reported.
TEST(FileTools, GlobReadsEachFolderOnceAndStops) {
    Dir d;
    std::string chain;
    for (int level = 0; level < 30; ++level) chain += "a/";
    d.put(chain + "x.txt", "");
    d.put("a/y.txt", "");
    for (const char* pattern : {"/**/*.txt", "/**/**/**/**/**/**/*.txt", "/**/a/**/a/**/*.txt"}) {
        SCOPED_TRACE(pattern);
        auto walked = glob_walk(d.cwd() + pattern);
        ASSERT_TRUE(walked);
        EXPECT_LE(walked->folders_read, 31u);  // the start and the thirty levels below it
        std::vector<std::string> paths;
        for (auto& m : walked->entries) paths.push_back(m.path.substr(d.cwd().size() + 1));
        if (std::string(pattern) == "/**/a/**/a/**/*.txt") {
            EXPECT_EQ(paths, std::vector<std::string>{chain + "x.txt"});
        } else {
            EXPECT_EQ(paths, (std::vector<std::string>{chain + "x.txt", "a/y.txt"}));
        }
    }
    GlobLimits few;
    few.max_entries = 5;
    auto cut = glob_walk(d.cwd() + "/**");
    auto limited = glob_walk(d.cwd() + "/**", nullptr, few);
    ASSERT_TRUE(cut && limited);
    EXPECT_GT(cut->entries.size(), 5u);
    EXPECT_FALSE(cut->cut);
    EXPECT_EQ(limited->entries.size(), 5u);
    EXPECT_TRUE(limited->cut);

    std::stop_source source;
    source.request_stop();
    GlobLimits stopped;
    stopped.stop = source.get_token();
    auto none = glob_walk(d.cwd() + "/**", nullptr, stopped);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->stopped);
    EXPECT_TRUE(none->entries.empty());
    const ToolResult listing = list_files(d.cwd(), ".", "", source.get_token());
    EXPECT_FALSE(listing.success);
    EXPECT_EQ(listing.error, "Stopped");
    EXPECT_FALSE(search_files(d.cwd(), "x", source.get_token()).success);
}

// Runs `check` as the unprivileged user "nobody" in a child process when the tests run as root
// (root reads every folder, whatever its permissions), and answers what it printed.
std::string as_unprivileged(const std::function<std::string()>& check) {
    if (geteuid() != 0) return check();
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string text = setgid(65534) == 0 && setuid(65534) == 0 ? check() : "could not drop privileges";
        ssize_t unused = write(out[1], text.data(), text.size());
        (void)unused;
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

TEST(FileTools, UnreadableFoldersAreReported) {
    Dir d;
    d.put("open/a.txt", "");
    d.put("closed/b.txt", "");
    namespace fs = std::filesystem;
    for (const char* folder : {"", "open"}) fs::permissions(d.tmp.path() / folder, fs::perms::all);
    fs::permissions(d.tmp.path() / "open/a.txt", fs::perms::all);
    fs::permissions(d.tmp.path() / "closed", fs::perms::none);
    const std::string seen = as_unprivileged([&] {
        const ToolResult listing = list_files(d.cwd(), ".", "");
        const ToolResult closed = list_files(d.cwd(), "closed", "");
        return listing.output + "|" + (closed.success ? "ok" : *closed.error);
    });
    fs::permissions(d.tmp.path() / "closed", fs::perms::owner_all);
    EXPECT_EQ(seen, "open/a.txt\nPermission denied: closed|Permission denied: closed");
}
