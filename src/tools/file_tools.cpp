#include "tools/file_tools.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/case_fold.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "platform/process.h"
#include "tools/glob.h"

namespace zarn {
namespace {

constexpr uintmax_t kMaxReadBytes = 2097152;
constexpr size_t kMaxListed = 300;
constexpr size_t kMaxSearchResults = 100;
constexpr size_t kMaxDiffChars = 8000;

// Reads a whole regular file of at most 2 MB; the error is the system's own description, or
// says that the path is not a regular file (a device or a FIFO would never end or never answer).
Result<std::string> read_whole(const std::string& path) {
    std::string text;
    if (int err = read_whole_file(path, text, kMaxReadBytes)) {
        if (err == kNotRegularFile) return make_error("Not a regular file: " + path);
        if (err == kFileTooLarge) return make_error("File too large (>2MB)");
        return make_error(std::strerror(err));
    }
    return text;
}

Result<std::string> read_utf8(const std::string& path) {
    auto bytes = read_whole(path);
    if (!bytes) return bytes;
    if (!utf8_valid(*bytes)) return make_error("stream did not contain valid UTF-8");
    return bytes;
}

// Opens the file at `path` for writing, or creates it, without truncating it. Only a regular file
// (or a new one) is written: opening a FIFO for writing would wait for a reader for ever, past any
// stop, and a device is not a file the user meant. The open never blocks.
Result<int> open_for_writing(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return make_error(std::strerror(EISDIR));
        return make_error("Not a regular file: " + path);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENXIO) return make_error("Not a regular file: " + path);
        return make_error(std::strerror(errno));
    }
    return fd;
}

// Writes `content` over the file at `path`, or creates it; under a sandbox only beneath its
// writable folders (with the folders the path needs). The kind is checked on the opened file
// before anything is truncated, so a swap in between cannot change what is written.
Result<void> write_whole(const std::string& path, const std::string& content,
                         const std::optional<WriteBeneathRules>& beneath, bool make_folders) {
    if (make_folders && !beneath) {
        const std::filesystem::path full = path;
        if (full.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(full.parent_path(), ec);
            if (ec) return make_error(ec.message());
        }
    }
    auto opened = beneath ? open_for_writing_beneath(*beneath, path, make_folders) : open_for_writing(path);
    if (!opened) return make_error(opened.error());
    const int fd = *opened;
    auto fail = [fd](int error) {
        ::close(fd);
        return make_error(std::strerror(error));
    };
    struct stat st{};
    if (fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("Not a regular file: " + path);
    }
    if (ftruncate(fd, 0) != 0) return fail(errno);
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return make_error(std::strerror(errno));
    return ok_result();
}

// The path shown for a match: relative to `base` when it lies under it.
std::string_view relative_to(std::string_view path, std::string_view base) {
    std::string b(base);
    if (!b.empty() && b.back() != '/') b.push_back('/');
    if (path.size() > b.size() && path.substr(0, b.size()) == b) return path.substr(b.size());
    return path;
}

// The ignore lists test the part of the path below the listed folder (with a leading "/"), so
// a project that itself lives under, say, ~/build/ is still listed.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

std::string join_pattern(const std::string& base, const std::string& pattern) {
    if (!pattern.empty() && pattern[0] == '/') return pattern;
    if (base.empty()) return pattern;
    return base.back() == '/' ? base + pattern : base + "/" + pattern;
}

bool has_search_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    return ext == "ts" || ext == "js" || ext == "py" || ext == "md" || ext == "tsx" ||
           ext == "jsx" || ext == "json";
}

std::string process_text(const std::string& text, bool truncated, size_t cap) {
    std::string out = utf8_lossy(text);
    if (truncated) out += "\n[output truncated after " + std::to_string(cap) + " bytes]";
    return out;
}

}  // namespace

size_t count_lines(const std::string& text) {
    size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "";
}

}  // namespace

Result<void> refuse_nul(std::string_view what, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return ok_result();
    return make_error(std::string(what) + " contains a NUL character; refused");
}

Result<std::string> resolve_tool_path(const std::string& cwd, const std::string& path) {
    ZARN_TRY(refuse_nul("Path", path));
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const std::string home = home_folder();
        if (home.empty()) return make_error("The home folder is not known; use an absolute path");
        return home + path.substr(1);
    }
    if (!path.empty() && path[0] == '/') return path;
    if (cwd.empty()) return path;
    return cwd.back() == '/' ? cwd + path : cwd + "/" + path;
}

ToolResult read_file(const std::string& cwd, const std::string& path) {
    if (path.empty()) return err("No path provided");
    const auto resolved = resolve_tool_path(cwd, path);
    if (!resolved) return err(resolved.error());
    const std::string& full = *resolved;
    struct stat st{};
    if (stat(full.c_str(), &st) != 0) return err("File not found: " + path);
    if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxReadBytes)
        return err("File too large (>2MB)");
    auto text = read_utf8(full);
    if (!text) return err(text.error());
    std::string numbered;
    numbered.reserve(text->size() + text->size() / 8 + 16);
    size_t line_no = 0, start = 0;
    char field[32];
    while (true) {
        size_t end = text->find('\n', start);
        ++line_no;
        std::snprintf(field, sizeof field, "%4zu", line_no);
        if (line_no > 1) numbered.push_back('\n');
        numbered += field;
        numbered += " \xE2\x94\x82 ";
        numbered.append(*text, start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ok("File: " + path + " (" + std::to_string(line_no) + " lines)\n```\n" + numbered + "\n```");
}

ToolResult write_file(const std::string& cwd, const std::string& path, const std::string& content,
                      const std::optional<WriteBeneathRules>& beneath) {
    if (path.empty()) return err("No path provided");
    const auto resolved = resolve_tool_path(cwd, path);
    if (!resolved) return err(resolved.error());
    if (auto written = write_whole(*resolved, content, beneath, true); !written) return err(written.error());
    return ok("Written: " + path + " (" + std::to_string(count_lines(content)) + " lines)");
}

ToolResult patch_file(const std::string& cwd, const std::string& path, const std::string& search,
                      const std::string& replace, const std::string& all,
                      const std::optional<WriteBeneathRules>& beneath) {
    if (path.empty() || search.empty()) return err("patch_file requires path and search");
    const auto resolved = resolve_tool_path(cwd, path);
    if (!resolved) return err(resolved.error());
    const std::string& full = *resolved;
    struct stat st{};
    if (stat(full.c_str(), &st) != 0) return err("File not found: " + path);
    auto text = read_utf8(full);
    if (!text) return err(text.error());
    size_t pos = text->find(search);
    if (pos == std::string::npos)
        return err("Search string not found in " + path + ": \"" + std::string(utf8_prefix(search, 60)) + "\"");
    std::string patched;
    patched.reserve(text->size());
    size_t from = 0;
    while (pos != std::string::npos) {
        patched.append(*text, from, pos - from);
        patched += replace;
        from = pos + search.size();
        if (all != "true") break;
        pos = text->find(search, from);
    }
    patched.append(*text, from);
    if (auto written = write_whole(full, patched, beneath, false); !written) return err(written.error());
    return ok("Patched: " + path);
}

namespace {

// How a walk that ended early, or met folders it could not read, is told to the model: the
// listing alone would look complete.
void add_walk_notes(std::string& out, const GlobResult& walked, size_t more, std::string_view base) {
    auto line = [&](const std::string& text) {
        if (!out.empty()) out.push_back('\n');
        out += text;
    };
    if (walked.stopped) line("[stopped: the run was stopped before the listing was complete]");
    if (more > 0 || walked.cut)
        line(std::string("\u2026 and ") + (walked.cut ? "at least " : "") + std::to_string(more) +
             " more; narrow the pattern");
    constexpr size_t kMaxUnreadableShown = 10;
    for (size_t i = 0; i < walked.unreadable.size() && i < kMaxUnreadableShown; ++i) {
        const auto& folder = walked.unreadable[i];
        line(std::string(std::strerror(folder.error)) + ": " + std::string(relative_to(folder.path, base)));
    }
    if (walked.unreadable.size() > kMaxUnreadableShown)
        line("\u2026 and " + std::to_string(walked.unreadable.size() - kMaxUnreadableShown) +
             " more folders that could not be read");
}

}  // namespace

ToolResult list_files(const std::string& cwd, const std::string& path_in, const std::string& pattern_in,
                      const std::stop_token& stop) {
    const std::string path = path_in.empty() ? "." : path_in;
    const std::string pattern = pattern_in.empty() ? "**/*" : pattern_in;
    const auto resolved = resolve_tool_path(cwd, path);
    if (!resolved) return err(resolved.error());
    if (auto checked = refuse_nul("Pattern", pattern); !checked) return err(checked.error());
    const std::string& base = *resolved;
    struct stat st{};
    if (stat(base.c_str(), &st) != 0) return err("Folder not found: " + path);
    if (!S_ISDIR(st.st_mode)) return err("Not a folder: " + path);
    auto ignored = [&](std::string_view p) {
        std::string rel = "/" + std::string(relative_to(p, base));
        return contains_any(rel, {"node_modules", "/.git/", "/dist/", "/build/"});
    };
    auto prune = [&](std::string_view dir) { return ignored(std::string(dir) + "/"); };
    GlobLimits limits;
    limits.stop = stop;
    const auto walked = glob_walk(utf8_lossy(join_pattern(base, pattern)), prune, limits);
    if (!walked) return err("Malformed pattern: " + pattern);
    // A folder the walk could not even open is an error, not an empty listing.
    for (const auto& folder : walked->unreadable) {
        const std::string_view p = folder.path;
        if (p == base || (p.size() + 1 == base.size() && base.back() == '/' && base.rfind(p, 0) == 0))
            return err(std::string(std::strerror(folder.error)) + ": " + path);
    }
    std::string out;
    size_t kept = 0, more = 0;
    for (const auto& m : walked->entries) {
        if (!m.is_file || ignored(m.path)) continue;
        if (kept == kMaxListed) {
            ++more;
            continue;
        }
        if (kept++) out.push_back('\n');
        out.append(relative_to(m.path, base));
    }
    if (kept == 0 && !walked->stopped && !walked->cut && walked->unreadable.empty()) return ok("(no files found)");
    if (kept == 0) out = "(no files found)";
    add_walk_notes(out, *walked, more, base);
    if (walked->stopped) return ToolResult{out, std::string("Stopped"), false};
    return ok(out);
}

namespace {

// Finds the query in a file's text the way search_files compares: both lower-cased. A query of
// ASCII characters only can only ever match ASCII bytes (every folding keeps a character's byte
// length, so no multi-byte letter folds to an ASCII one), so it is searched in the raw text with
// a case-blind Boyer-Moore-Horspool scan, without folding the file first. Other queries search
// a folded copy of the text, whose offsets are the original's.
class QueryMatcher {
public:
    explicit QueryMatcher(const std::string& folded_query)
        : needle_(folded_query),
          ascii_(std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })),
          searcher_(needle_.begin(), needle_.end(), Hash{}, Equal{}) {}

    // Calls on_hit(offset) for the first match at or after each offset it is given back.
    template <class OnHit>
    void scan(std::string_view text, OnHit&& on_hit) const {
        if (ascii_) {
            size_t pos = 0;
            while (pos <= text.size()) {
                auto [first, last] = searcher_(text.begin() + pos, text.end());
                if (first == text.end() && needle_.size() > 0) return;
                pos = on_hit(static_cast<size_t>(first - text.begin()));
                if (pos == std::string_view::npos) return;
            }
            return;
        }
        const std::string folded = fold_case(text);
        size_t pos = 0;
        while ((pos = folded.find(needle_, pos)) != std::string::npos) {
            pos = on_hit(pos);
            if (pos == std::string_view::npos) return;
        }
    }

private:
    static unsigned char lower(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
    }
    struct Hash {
        size_t operator()(char c) const { return lower(c); }
    };
    struct Equal {
        bool operator()(char a, char b) const { return lower(a) == lower(b); }
    };
    std::string needle_;
    bool ascii_;
    std::boyer_moore_horspool_searcher<std::string::const_iterator, Hash, Equal> searcher_;
};

// The result lines of one file, at most `limit` of them.
std::vector<std::string> search_one_file(const std::string& path, const std::string& cwd, const QueryMatcher& matcher,
                                         size_t limit) {
    std::vector<std::string> hits;
    auto text = read_utf8(path);
    if (!text) return hits;
    const std::string_view all(*text);
    const std::string prefix = std::string(relative_to(path, cwd)) + ":";
    size_t line_no = 1, counted_to = 0;
    matcher.scan(all, [&](size_t pos) -> size_t {
        const size_t newline = pos == 0 ? std::string_view::npos : all.rfind('\n', pos - 1);
        const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        line_no += static_cast<size_t>(std::count(all.begin() + counted_to, all.begin() + line_start, '\n'));
        counted_to = line_start;
        size_t line_end = all.find('\n', pos);
        if (line_end == std::string_view::npos) line_end = all.size();
        hits.push_back(prefix + std::to_string(line_no) + ": " +
                       std::string(trim_unicode_space(all.substr(line_start, line_end - line_start))));
        if (hits.size() >= limit || line_end >= all.size()) return std::string_view::npos;
        return line_end;
    });
    return hits;
}

}  // namespace

ToolResult search_files(const std::string& cwd, const std::string& query, const std::stop_token& stop) {
    if (query.empty()) return err("No query provided");
    const std::string needle = fold_case(query);
    auto ignored = [&](std::string_view p) {
        std::string rel = "/" + std::string(relative_to(p, cwd));
        return contains_any(rel, {"node_modules", "/.git/", "/dist/"});
    };
    auto prune = [&](std::string_view dir) { return ignored(std::string(dir) + "/"); };
    GlobLimits limits;
    limits.stop = stop;
    auto walked = glob_walk(join_pattern(cwd, "**/*"), prune, limits);
    if (!walked) return err("Cannot search this folder");
    // A line never contains a line feed, so such a query cannot match.
    if (needle.find('\n') != std::string::npos) return ok("No matches found");
    std::vector<std::string> files;
    for (const auto& m : walked->entries)
        if (m.is_file && !ignored(m.path) && has_search_extension(m.path)) files.push_back(m.path);

    // Files are searched on every core, each on its own, and their hits joined in the glob's
    // order: the same results, in the same order, as one file after another. Each worker looks
    // at the stop token before every file.
    const QueryMatcher matcher(needle);
    std::vector<std::vector<std::string>> per_file(files.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < files.size();)
            per_file[i] = search_one_file(files[i], cwd, matcher, kMaxSearchResults);
    };
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers && t < files.size(); ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (stop.stop_requested()) walked->stopped = true;

    std::string out;
    size_t results = 0;
    for (const auto& hits : per_file) {
        for (const auto& hit : hits) {
            if (results == kMaxSearchResults) break;
            if (results++) out.push_back('\n');
            out += hit;
        }
    }
    if (results == 0) out = "No matches found";
    add_walk_notes(out, *walked, 0, cwd);
    if (walked->stopped) return ToolResult{out, std::string("Stopped"), false};
    return ok(out);
}

namespace {

// Puts the child of `options` into the sandbox `limits` names. Where nothing can confine the
// command, it does not run: never unconfined in silence.
Result<void> confine(ProcessOptions& options, const CommandLimits& limits) {
    if (!limits.sandbox) return ok_result();
    auto prepared = prepare_sandbox(limits.sandbox->policy);
    if (!prepared) return make_error(prepared.error());
    options.sandbox = *prepared;
    return ok_result();
}

// A sandboxed command that failed on a permission error learns what the sandbox allows.
void note_if_blocked(ProcessOutcome& run, const CommandLimits& limits) {
    const bool blocked = limits.sandbox && !run.stopped && !run.timed_out && run.exit_code != 0 &&
                         (run.err.find("Permission denied") != std::string::npos ||
                          run.err.find("Operation not permitted") != std::string::npos ||
                          run.out.find("Permission denied") != std::string::npos);
    if (blocked) run.err += (run.err.empty() || run.err.back() == '\n' ? "" : "\n") + sandbox_blocked_note(*limits.sandbox) + "\n";
}

}  // namespace

ToolResult execute_command(const std::string& cwd, const std::string& command, const CommandLimits& limits) {
    if (command.empty()) return err("No command provided");
    if (auto checked = refuse_nul("Command", command); !checked) return err(checked.error());
    ProcessOptions options;
    options.cwd = cwd;
    options.timeout_seconds = limits.timeout_seconds;
    options.stop = limits.stop;
    options.max_output_bytes = limits.max_output_bytes;
    if (auto confined = confine(options, limits); !confined) return err(confined.error());
    auto run = run_process({"sh", "-c", command}, options);
    if (!run) return err(run.error());
    return command_result(std::move(*run), limits);
}

ToolResult command_result(ProcessOutcome outcome, const CommandLimits& limits) {
    auto run = &outcome;
    note_if_blocked(*run, limits);
    std::string out;
    if (!run->out.empty()) out += "STDOUT:\n" + process_text(run->out, run->out_truncated, limits.max_output_bytes);
    if (!run->err.empty()) {
        if (!out.empty()) out += "\n";
        out += "STDERR:\n" + process_text(run->err, run->err_truncated, limits.max_output_bytes);
    }
    if (!out.empty()) out += "\n";
    if (run->killed_by_signal && !run->timed_out && !run->stopped) {
        // A crash is not a success: "Exit: 0" here would tell the model the command worked.
        const char* name = strsignal(run->signal);
        const std::string killed = "Killed by signal " + std::to_string(run->signal) +
                                   (name ? std::string(" (") + name + ")" : std::string());
        out += killed;
        return ToolResult{out, killed, false};
    }
    out += "Exit: " + std::to_string(run->exit_code);
    if (run->timed_out) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", *limits.timeout_seconds);
        return ToolResult{out, "Command timed out after " + std::string(secs) + " seconds", false};
    }
    if (run->stopped) return ToolResult{out, std::string("Command stopped"), false};
    if (run->exit_code != 0) return ToolResult{out, "Exit code " + std::to_string(run->exit_code), false};
    return ok(out);
}

namespace {

Result<ProcessOutcome> run_git(const std::string& cwd, std::vector<std::string> args, const CommandLimits& limits) {
    args.insert(args.begin(), "git");
    ProcessOptions options;
    options.cwd = cwd;
    options.stop = limits.stop;
    options.max_output_bytes = 16u << 20;
    ZARN_TRY(confine(options, limits));
    auto run = run_process(args, options);
    if (run) note_if_blocked(*run, limits);
    return run;
}

}  // namespace

namespace {

// What a git run answers: its output when it succeeded, else a failure with what git said.
ToolResult git_outcome(const Result<ProcessOutcome>& run, std::string success_text = {}) {
    if (!run) return err(run.error());
    std::string out = utf8_lossy(run->out);
    if (run->stopped) return ToolResult{out, std::string("Stopped"), false};
    if (run->killed_by_signal)
        return ToolResult{out, "git was killed by signal " + std::to_string(run->signal), false};
    if (run->exit_code != 0) {
        // The first line git wrote says what went wrong; a usage text after it would only bury it.
        std::string said(trim_unicode_space(utf8_lossy(run->err)));
        if (said.empty()) said = std::string(trim_unicode_space(out));
        said = said.substr(0, said.find('\n'));
        // The sandbox's own line, when it may have blocked git, goes with the reason.
        if (const size_t note = run->err.find("The sandbox (commandSandbox"); note != std::string::npos)
            said += "\n" + std::string(trim_unicode_space(run->err.substr(note)));
        return ToolResult{out, "git exited with code " + std::to_string(run->exit_code) +
                                   (said.empty() ? std::string() : ": " + said),
                          false};
    }
    return ok(out.empty() && !success_text.empty() ? success_text : out);
}

}  // namespace

ToolResult git_cmd(const std::string& cwd, const CommandLimits& limits) {
    return git_outcome(run_git(cwd, {"status"}, limits));
}

ToolResult git_diff(const std::string& cwd, const std::string& staged, const CommandLimits& limits) {
    auto run = staged == "true" ? run_git(cwd, {"diff", "--staged"}, limits) : run_git(cwd, {"diff", "HEAD"}, limits);
    ToolResult result = git_outcome(run);
    if (!result.success) return result;
    if (result.output.empty()) return ok("(no changes)");
    return ok(std::string(utf8_prefix(result.output, kMaxDiffChars)));
}

ToolResult git_commit(const std::string& cwd, const std::string& message, const CommandLimits& limits) {
    if (auto checked = refuse_nul("Commit message", message); !checked) return err(checked.error());
    ToolResult add = git_outcome(run_git(cwd, {"add", "-A"}, limits));
    if (!add.success) return add;
    return git_outcome(
        run_git(cwd, {"commit", "-m", message.empty() ? "chore: auto commit by Zarn Vezu" : message}, limits));
}

}  // namespace zarn
