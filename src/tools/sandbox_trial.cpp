// Trials of commands: overlays in a user and mount namespace of the command's own keep its writes
// in upper folders of ours; reading those folders afterwards tells what it would change.
//
// What the overlay leaves in an upper folder, and what it means for the real folder beneath:
// - a regular file or a link: added, or modified when the real one differs;
// - a character device 0/0 (a "whiteout"): the real entry of that name was deleted;
// - a folder marked opaque (the user.overlay.opaque attribute): the real folder was deleted and
//   made again, so whatever the real one holds that the upper one does not was deleted;
// - any other folder: only a place for the entries beneath it.
#include "tools/sandbox_trial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/write_beneath.h"

namespace zarn {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Budgets for showing changes: files over a mebibyte get sizes only, each diff stops at 16 KiB,
// all diffs of one trial share 256 KiB, and at most 300 changes get diffs or appear in the JSON.
constexpr uintmax_t kMaxDiffedFile = 1u << 20;   // larger files show sizes only
constexpr size_t kMaxDiffBytes = 16 * 1024;      // per file
constexpr size_t kMaxAllDiffBytes = 256 * 1024;  // over the whole trial
constexpr size_t kMaxShownChanges = 300;

// Resolves links and dot components even when the tail of the path does not exist yet; on any
// error the path comes back unchanged instead of failing.
std::string canonical_or_same(const std::string& path) {
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved.lexically_normal().string();
}

// Avoids a doubled slash at the root: join("/", "a") is "/a", join("/x", "a") is "/x/a", and an
// empty rel gives the folder itself.
std::string join(const std::string& folder, const std::string& rel) {
    if (rel.empty()) return folder;
    return folder == "/" ? "/" + rel : folder + "/" + rel;
}

// Removes a tree of ours, folders without rights included (the overlay leaves its scratch folder
// with none).
void remove_tree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Rights come first: a folder without read and execute cannot be listed, and one without
        // write cannot have its entries removed.
        chmod(path.c_str(), 0700);
        std::error_code ec;
        // Listing stops at the first error; whatever was not removed stays, since rmdir fails on a
        // folder that is not empty.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            remove_tree(it->path().string());
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Metadata of a real path without following a final link; a missing path leaves exists false and
// the other fields at their defaults.
RealStamp stamp_of(const std::string& path) {
    RealStamp s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.size = static_cast<uintmax_t>(st.st_size);
    // Nanoseconds since the epoch: 5 seconds and 20 nanoseconds give 5000000020.
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    return s;
}

// Two missing paths count as the same; existing ones match only when size, modification time,
// inode and mode all agree, so replacing or rewriting the file is noticed when any of them moves.
bool same(const RealStamp& a, const RealStamp& b) {
    return a.exists == b.exists && (!a.exists || (a.size == b.size && a.mtime_ns == b.mtime_ns && a.ino == b.ino &&
                                                  a.mode == b.mode));
}

// The overlay marks an opaque folder with the single byte "y"; a missing attribute or any other
// value reads as not opaque.
bool opaque(const std::string& folder) {
    char value[4] = {};
    const ssize_t n = lgetxattr(folder.c_str(), "user.overlay.opaque", value, sizeof value);
    return n == 1 && value[0] == 'y';
}

// The overlay's mark for a deleted entry is a character device with device number 0/0.
bool whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// Text for a diff only when the file reads within kMaxDiffedFile, holds no NUL byte and is valid
// UTF-8; otherwise it counts as binary or too large, nullopt comes back and no diff is made.
std::optional<std::string> text_of(const std::string& path) {
    std::string text;
    if (read_whole_file(path, text, kMaxDiffedFile) != 0) return std::nullopt;
    if (text.find('\0') != std::string::npos || !utf8_valid(text)) return std::nullopt;
    return text;
}

// Whole contents compared byte for byte; a read failure on either side counts as different, so the
// change stays listed rather than hidden.
bool same_content(const std::string& a, const std::string& b) {
    std::string x, y;
    if (read_whole_file(a, x) != 0 || read_whole_file(b, y) != 0) return false;
    return x == y;
}

// A unified diff of two text files ("" for either side means none), labelled with the real path.
std::string unified_diff(const std::string& before, const std::string& after, const std::string& shown) {
    // Caps the diff's output; diff exits 0 for equal files and 1 for different ones, and anything
    // above 1 means it failed, which gives no diff.
    ProcessOptions options;
    options.max_output_bytes = kMaxDiffBytes;
    // Labels replace the scratch paths, so a change to /w/f.txt reads "a/w/f.txt" and "b/w/f.txt";
    // an absent side is /dev/null, as for an added or deleted file.
    auto run = run_process({"diff", "-u", "--label", "a" + shown, "--label", "b" + shown,
                            before.empty() ? "/dev/null" : before, after.empty() ? "/dev/null" : after},
                           options);
    if (!run || run->exit_code > 1) return "";
    std::string out = run->out;
    // A cut diff is shortened to a UTF-8 boundary so no character is split, and ends with a note
    // that it was cut.
    if (run->out_truncated) out = std::string(utf8_prefix(out, kMaxDiffBytes)) + "\n[diff cut short]\n";
    return out;
}

// Turns upper folders into changes appended to the trial's list; diffs are made only while both
// the shared byte budget and the count of diffed changes last, and later changes keep just paths
// and sizes.
struct Lister {
    std::vector<TrialChange>& changes;
    size_t diff_budget = kMaxAllDiffBytes;
    size_t diffs_left = kMaxShownChanges;  // the page shows no more changes than this

    void add(TrialChange change, const std::string& real_side, const std::string& upper_side) {
        // Links and folders never get diffs, and once either budget runs out changes are listed
        // bare.
        if (change.link || change.folder || !diff_budget || !diffs_left) {
            changes.push_back(std::move(change));
            return;
        }
        const bool has_before = change.kind != TrialChange::Kind::Added;
        const bool has_after = change.kind != TrialChange::Kind::Deleted;
        // An absent side stands as empty text so an added file diffs against nothing; a side that
        // is binary or too large comes back empty, and no diff is made.
        const auto before = has_before ? text_of(real_side) : std::optional<std::string>("");
        const auto after = has_after ? text_of(upper_side) : std::optional<std::string>("");
        if (before && after) {
            change.diff = unified_diff(has_before ? real_side : "", has_after ? upper_side : "", change.path);
            // Takes at most what is left, so the unsigned budget stops at zero instead of
            // wrapping: 1000 left and a 1500-byte diff leave 0.
            diff_budget -= std::min(diff_budget, change.diff.size());
            --diffs_left;
        }
        changes.push_back(std::move(change));
    }

    // Everything beneath the real `folder` as deleted, file by file.
    void deleted_beneath(const std::string& real) {
        // Records one Deleted change for the real path itself, marked folder or link from lstat; a
        // folder's contents are not listed, and only non-folders carry a size before.
        struct stat st {};
        if (lstat(real.c_str(), &st) != 0) return;
        TrialChange c;
        c.kind = TrialChange::Kind::Deleted;
        c.path = real;
        c.folder = S_ISDIR(st.st_mode);
        c.link = S_ISLNK(st.st_mode);
        if (!c.folder) c.size_before = static_cast<uintmax_t>(st.st_size);
        // A deletion has no upper side; its diff compares the real file against nothing.
        add(std::move(c), real, "");
    }

    // Everything beneath the upper `folder` as added.
    void added_beneath(const std::string& upper, const std::string& real) {
        // Each entry of a new folder is walked against a real path that does not exist, so its
        // files come out as new; a folder found empty is still recorded as a folder change of its
        // own, so applying the trial makes it.
        std::error_code ec;
        bool empty = true;
        for (fs::directory_iterator it(upper, ec), end; !ec && it != end; it.increment(ec)) {
            empty = false;
            walk(it->path().string(), join(real, it->path().filename().string()));
        }
        if (empty) {
            TrialChange c;
            c.path = real;
            c.folder = true;
            changes.push_back(std::move(c));
        }
    }

    // One entry of an upper folder and the real path it stands for.
    void walk(const std::string& upper, const std::string& real) {
        // Reads one upper entry against the real path in order: whiteout, then folder, then file
        // or link.
        struct stat up {}, re {};
        if (lstat(upper.c_str(), &up) != 0) return;
        const bool real_exists = lstat(real.c_str(), &re) == 0;
        if (whiteout(up)) {
            // A whiteout over nothing real is something the command made and removed again, which
            // is no change.
            if (real_exists) deleted_beneath(real);
            return;
        }
        if (S_ISDIR(up.st_mode)) {
            // An upper folder over a missing path or over a file replaces it: a real file is
            // listed as deleted, then the folder's contents as new.
            if (!real_exists || !S_ISDIR(re.st_mode)) {
                if (real_exists) deleted_beneath(real);
                added_beneath(upper, real);
                return;
            }
            std::error_code ec;
            std::vector<std::string> names;
            for (fs::directory_iterator it(upper, ec), end; !ec && it != end; it.increment(ec))
                names.push_back(it->path().filename().string());
            // Sorted so changes come out in path order, and because binary_search below needs
            // sorted names.
            std::sort(names.begin(), names.end());
            // An opaque folder hides every real entry it does not hold itself; those real entries
            // were deleted and are listed before the remaining names are walked.
            if (opaque(upper)) {
                std::vector<std::string> gone;
                for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec))
                    if (!std::binary_search(names.begin(), names.end(), it->path().filename().string()))
                        gone.push_back(it->path().string());
                std::sort(gone.begin(), gone.end());
                for (const auto& g : gone) deleted_beneath(g);
            }
            // Recurses into each name that exists in both the upper folder and the real one.
            for (const auto& name : names) walk(join(upper, name), join(real, name));
            return;
        }
        // Character and block devices other than whiteouts also end here.
        if (!S_ISREG(up.st_mode) && !S_ISLNK(up.st_mode)) return;  // sockets and pipes are not kept
        TrialChange c;
        c.path = real;
        c.link = S_ISLNK(up.st_mode);
        c.size_after = static_cast<uintmax_t>(up.st_size);
        // A file or link in place of a real folder lists the folder as deleted and the entry as
        // new, with no size before.
        if (real_exists && S_ISDIR(re.st_mode)) {
            deleted_beneath(real);
        } else if (real_exists) {
            // A file only copied up (touched, opened for writing) without a change is no change.
            const bool link_same = c.link && S_ISLNK(re.st_mode) && fs::read_symlink(upper) == fs::read_symlink(real);
            // Permission bits and size are compared first, so the contents are read only when
            // those already agree.
            const bool file_same = !c.link && S_ISREG(re.st_mode) && (up.st_mode & 07777) == (re.st_mode & 07777) &&
                                   up.st_size == re.st_size && same_content(upper, real);
            if (link_same || file_same) return;
            c.kind = TrialChange::Kind::Modified;
            c.size_before = static_cast<uintmax_t>(re.st_size);
        }
        add(std::move(c), real, upper);
    }
};

// The mount points of this process's namespace (mountinfo's fifth field, octal escapes undone).
std::vector<std::string> mount_points() {
    // Reads mountinfo whole, up to 16 MiB; if that fails no points come back and no writable
    // folder is skipped for holding a mount.
    std::vector<std::string> points;
    std::string text;
    if (read_whole_file("/proc/self/mountinfo", text, 16u << 20) != 0) return points;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t field = 0, pos = 0;
        // Steps to the fourth space, which precedes the fifth field: in "1 2 3:4 / /home rw", pos
        // lands just before "/home".
        for (; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + (field ? 1 : 0));
        if (pos == std::string::npos) continue;
        const size_t stop = line.find(' ', pos + 1);
        const std::string raw = line.substr(pos + 1, stop == std::string::npos ? std::string::npos : stop - pos - 1);
        std::string point;
        for (size_t i = 0; i < raw.size(); ++i) {
            // Mountinfo writes a space and other special bytes as a backslash and three octal
            // digits, so "\040" becomes a space.
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                point.push_back(raw[i]);
            }
        }
        points.push_back(point);
    }
    return points;
}

// The choice of overlays: folders the trial covers, and those it leaves closed.
struct Folders {
    std::vector<std::string> overlaid;
    std::vector<std::string> skipped;  // writable folders holding other mounts, which cannot be overlaid
};

// The writable folders as overlays: those that exist, canonical, none beneath another. A folder
// with another file system mounted beneath it cannot be overlaid from a user namespace (those
// mounts are locked to it); it stays closed to the trial instead.
Folders overlaid_folders(const std::vector<std::string>& writable) {
    std::vector<std::string> folders;
    for (const auto& w : writable) {
        const std::string c = canonical_or_same(w);
        if (fs::is_directory(c)) folders.push_back(c);
    }
    Folders out;
    const auto points = mount_points();
    // A folder is skipped when any mount point lies strictly beneath it; a mount point at the
    // folder itself does not count.
    std::erase_if(folders, [&](const std::string& f) {
        const bool holds = std::any_of(points.begin(), points.end(), [&](const auto& p) { return p != f && path_beneath(p, f); });
        if (holds) out.skipped.push_back(f);
        return holds;
    });
    // Shortest paths first, so a parent is kept before any folder beneath it, which the parent's
    // overlay already covers: /w and /w/sub keep only /w.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (const auto& f : folders)
        if (std::none_of(out.overlaid.begin(), out.overlaid.end(), [&](const auto& k) { return path_beneath(f, k); }))
            out.overlaid.push_back(f);
    return out;
}

// A fresh folder for a trial's layers in the first base that lies outside every overlaid folder
// (an overlay cannot keep its layers inside the folder it covers).
Result<std::string> make_scratch(const std::vector<std::string>& bases, const std::vector<std::string>& overlaid) {
    // Tries each base in turn, passing over one that cannot be made, is not a folder, or lies
    // inside or around an overlaid folder; if none fits, the trial cannot start.
    for (const auto& base_given : bases) {
        if (base_given.empty()) continue;
        std::error_code ec;
        fs::create_directories(base_given, ec);
        const std::string base = canonical_or_same(base_given);
        if (ec || !fs::is_directory(base)) continue;
        const bool clashes = std::any_of(overlaid.begin(), overlaid.end(), [&](const auto& f) {
            return path_beneath(base, f) || path_beneath(f, base);
        });
        if (clashes) continue;
        // Restricts the base to its owner before the trial's folder is made in it.
        chmod(base.c_str(), 0700);
        // The name carries this process's id for remove_stale_trials; mkdtemp replaces the Xs with
        // a unique suffix.
        std::string name = join(base, "trial-" + std::to_string(getpid()) + "-XXXXXX");
        if (mkdtemp(name.data())) return name;
    }
    return make_error("There is no folder for the trial's layers outside the folders it would overlay");
}

}  // namespace

// Names used in the JSON; the return after the switch covers a value outside the enumerators.
const char* kind_name(TrialChange::Kind kind) {
    switch (kind) {
        case TrialChange::Kind::Added: return "added";
        case TrialChange::Kind::Modified: return "modified";
        case TrialChange::Kind::Deleted: return "deleted";
    }
    return "added";
}

// Runs the command once with overlays over the writable folders, then reads each upper folder to
// list what it would have changed in the real ones. The returned trial holds its scratch folder
// until discard_trial removes it, and its stamps until apply_trial checks them.
Result<Trial> run_trial(const std::string& command, const std::string& cwd, const CommandSandbox& sandbox,
                        const CommandLimits& limits, const std::vector<std::string>& scratch_bases) {
    if (command.empty()) return make_error("No command provided");
    ZARN_TRY(refuse_nul("Command", command));
    const Folders chosen = overlaid_folders(sandbox.policy.writable);
    const auto& folders = chosen.overlaid;
    if (folders.empty())
        return make_error("None of the writable folders can hold a trial (they do not exist, or other file systems are "
                          "mounted beneath them)");
    auto scratch = make_scratch(scratch_bases, folders);
    if (!scratch) return make_error(scratch.error());
    Trial trial;
    trial.scratch = *scratch;
    trial.closed = chosen.skipped;
    ProcessOptions options;
    // Each overlaid folder gets a numbered layer, scratch/0, scratch/1 and so on, with an upper
    // folder that takes the writes and the work folder the overlay needs beside it.
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string layer = join(trial.scratch, std::to_string(i));
        TrialLayer l{folders[i], layer + "/upper", layer + "/work"};
        std::error_code ec;
        fs::create_directories(l.upper, ec);
        fs::create_directories(l.work, ec);
        if (ec) {
            // Removes whatever layers were made so far before returning the error; each later
            // failure does the same.
            discard_trial(trial);
            return make_error("The trial's layers could not be made: " + ec.message());
        }
        trial.layers.push_back(l);
        options.overlays.push_back({l.folder, l.upper, l.work});
    }
    options.cwd = cwd;
    options.timeout_seconds = limits.timeout_seconds;
    options.stop = limits.stop;
    options.max_output_bytes = limits.max_output_bytes;
    options.end_leftovers = true;
    // Only the overlays are writable: a folder left out is closed, never written for real.
    SandboxPolicy policy = sandbox.policy;
    policy.writable = folders;
    // The sandbox is prepared for the overlaid folders; its descriptor and its late rules go to
    // the process through the options.
    auto prepared = prepare_sandbox_for_overlays(policy, folders);
    if (!prepared) {
        discard_trial(trial);
        return make_error(prepared.error());
    }
    options.sandbox = prepared->fd;
    options.late_rules = std::move(prepared->late);
    auto run = run_process({"sh", "-c", command}, options);
    if (!run) {
        discard_trial(trial);
        return make_error(run.error());
    }
    // Exit code 126 with this text in the error output is read as the trial's own setup failing
    // rather than the command; only the first line of that output is shown.
    if (run->exit_code == 126 && run->err.find("the command was not run") != std::string::npos) {
        discard_trial(trial);
        return make_error("The trial could not be set up here: " + run->err.substr(0, run->err.find('\n')));
    }
    trial.result = command_result(std::move(*run), limits);
    // Changes are collected only after the command has ended, layer by layer in the order of the
    // overlaid folders.
    Lister lister{trial.changes};
    for (const auto& layer : trial.layers) {
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(layer.upper, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        // An opaque upper root means the whole folder was replaced, so it is walked as one entry
        // against the real folder, and every real entry missing above is listed as deleted.
        if (opaque(layer.upper)) lister.walk(layer.upper, layer.folder);
        else
            for (const auto& name : names) lister.walk(join(layer.upper, name), join(layer.folder, name));
    }
    // One stamp per change, in the same order, lets apply_trial refuse when a real path has
    // changed since the trial.
    for (const auto& c : trial.changes) trial.stamps.push_back(stamp_of(c.path));
    return trial;
}

namespace {

// The layer a real path belongs to, and the upper copy of it.
std::optional<std::pair<const TrialLayer*, std::string>> upper_of(const Trial& trial, const std::string& real) {
    // Maps a real path into the first layer holding it: /w/a/b in the layer for /w gives that
    // layer's upper/a/b, with leading slashes of the rest dropped.
    for (const auto& layer : trial.layers)
        if (path_beneath(real, layer.folder)) {
            std::string rel = real.substr(layer.folder.size());
            while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
            return std::make_pair(&layer, join(layer.upper, rel));
        }
    return std::nullopt;
}

// The real path's folder, checked to be where it looks (no link on the way out of the layer's
// folder), as a descriptor.
Result<int> parent_beneath(const TrialLayer& layer, const std::string& real) {
    // Opens the parent without following a final link, then reads /proc/self/fd back to learn
    // where the descriptor really landed; a parent reached through a link resolves elsewhere and
    // is refused. The caller closes the descriptor.
    const std::string parent = fs::path(real).parent_path().string();
    const int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return make_error(parent + ": " + std::strerror(errno));
    // Room for the /proc path of any descriptor number.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    const auto where = fs::read_symlink(link, ec);
    if (ec || where.string() != parent || !path_beneath(parent, layer.folder)) {
        close(fd);
        return make_error(real + " no longer lies where the trial saw it; nothing more was applied");
    }
    return fd;
}

Result<void> apply_change(const Trial& trial, const TrialChange& c) {
    const auto located = upper_of(trial, c.path);
    if (!located) return make_error(c.path + " lies outside the trial's folders");
    const auto& [layer, upper] = *located;
    const std::string name = fs::path(c.path).filename().string();
    if (c.kind == TrialChange::Kind::Deleted) {
        // Checks the parent before deleting, then removes the whole real tree by path.
        auto parent = parent_beneath(*layer, c.path);
        if (!parent) return make_error(parent.error());
        close(*parent);
        std::error_code ec;
        fs::remove_all(c.path, ec);
        if (ec) return make_error("Could not delete " + c.path + ": " + ec.message());
        return ok_result();
    }
    const WriteBeneathRules rules{{layer->folder}, {}};
    if (c.folder) {
        std::error_code ec;
        fs::create_directories(c.path, ec);
        if (ec) return make_error("Could not make " + c.path + ": " + ec.message());
        return ok_result();
    }
    if (c.link) {
        std::error_code ec;
        // The link is made again with the target the command gave it, through the checked parent
        // descriptor, after its parent folders are created.
        const auto target = fs::read_symlink(upper, ec);
        if (ec) return make_error(upper + ": " + ec.message());
        fs::create_directories(fs::path(c.path).parent_path(), ec);
        auto parent = parent_beneath(*layer, c.path);
        if (!parent) return make_error(parent.error());
        // symlinkat does not replace an existing entry, so any entry of that name is removed
        // first; failure here, as for a missing entry, is ignored.
        unlinkat(*parent, name.c_str(), 0);
        const int made = symlinkat(target.c_str(), *parent, name.c_str());
        // Saves errno before close can change it.
        const int error = errno;
        close(*parent);
        if (made != 0) return make_error("Could not make the link " + c.path + ": " + std::strerror(error));
        return ok_result();
    }
    std::string content;
    // A positive result from read_whole_file is an errno value; any other non-zero result is
    // reported as not a file.
    if (int e = read_whole_file(upper, content); e != 0)
        return make_error("Could not read the trial's copy of " + c.path + ": " + (e > 0 ? std::strerror(e) : "not a file"));
    struct stat up {};
    // The permission bits of the trial's copy are carried over to the real file below.
    lstat(upper.c_str(), &up);
    // A real link in the file's place is replaced, never written through.
    struct stat re {};
    if (lstat(c.path.c_str(), &re) == 0 && S_ISLNK(re.st_mode)) unlink(c.path.c_str());
    auto fd = open_for_writing_beneath(rules, c.path, true);
    if (!fd) return make_error(fd.error());
    // Setting the mode, truncating and one full write must all succeed; a short write counts as
    // failure.
    const bool written = fchmod(*fd, up.st_mode & 07777) == 0 && ftruncate(*fd, 0) == 0 &&
                         write(*fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const int error = errno;
    if (close(*fd) != 0 || !written) return make_error("Could not write " + c.path + ": " + std::strerror(error));
    return ok_result();
}

}  // namespace

Result<size_t> apply_trial(const Trial& trial) {
    // Every stamp is checked before anything is written, so a path changed since the trial stops
    // the apply with nothing done; after that point a failure leaves earlier changes in place and
    // the error says how many.
    for (size_t i = 0; i < trial.changes.size(); ++i)
        if (!same(stamp_of(trial.changes[i].path), trial.stamps[i]))
            return make_error(trial.changes[i].path + " changed after the trial, so nothing was applied; run the "
                              "command again to see what it would change now");
    size_t applied = 0;
    // Deletions first: a folder deleted and a file of the same name added is a change of kind.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& c : trial.changes) {
            // Pass 0 takes only deletions and pass 1 everything else: a folder replaced by a file
            // is removed before the file is written.
            if ((c.kind == TrialChange::Kind::Deleted) != (pass == 0)) continue;
            if (auto done = apply_change(trial, c); !done)
                return make_error(done.error() + (applied ? " (" + std::to_string(applied) + " changes were applied before)" : ""));
            ++applied;
        }
    return applied;
}

void discard_trial(const Trial& trial) {
    // A trial without a scratch folder has nothing to remove.
    if (!trial.scratch.empty()) remove_tree(trial.scratch);
}

void remove_stale_trials(const std::vector<std::string>& scratch_bases) {
    for (const auto& base : scratch_bases) {
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("trial-", 0) != 0) continue;
            // The number after "trial-" is the process id make_scratch wrote into the name.
            const long pid = std::strtol(name.c_str() + 6, nullptr, 10);
            // Signal 0 only probes whether the process exists; EPERM means it exists but belongs
            // to another user.
            const bool running = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
            if (!running || pid == getpid()) continue;
            remove_tree(it->path().string());
        }
    }
}

// Probes once per process by running a real trial in a temporary folder; it passes only when the
// command's file shows up as exactly one change while the real folder stays without it. Every
// later call returns the cached answer.
Result<void> trial_available() {
    static std::once_flag once;
    static Result<void> answer = ok_result();
    std::call_once(once, [] {
        std::error_code ec;
        const fs::path root = fs::temp_directory_path(ec) / ("zarn-trial-probe-" + std::to_string(getpid()));
        const fs::path folder = root / "folder", scratch = root / "scratch";
        fs::create_directories(folder, ec);
        fs::create_directories(scratch, ec);
        CommandSandbox probe;
        probe.level = "workspace";
        probe.policy.writable = {folder.string()};
        // Default limits, and a scratch base beside the probe folder, outside it as make_scratch
        // requires.
        auto trial = run_trial("echo probe > made", folder.string(), probe, {}, {scratch.string()});
        if (!trial) answer = make_error(trial.error());
        else if (trial->changes.size() != 1 || fs::exists(folder / "made"))
            answer = make_error("Trials do not keep a command's changes aside on this system");
        if (trial) discard_trial(*trial);
        remove_tree(root.string());
    });
    return answer;
}

// At most kMaxShownChanges entries; optional fields appear only when set, and the diff goes
// through utf8_lossy because JSON text must be valid UTF-8.
json trial_changes_json(const Trial& trial) {
    json list = json::array();
    for (size_t i = 0; i < trial.changes.size() && i < kMaxShownChanges; ++i) {
        const auto& c = trial.changes[i];
        json entry{{"path", c.path}, {"kind", kind_name(c.kind)}};
        if (c.folder) entry["folder"] = true;
        if (c.link) entry["link"] = true;
        if (c.size_before) entry["sizeBefore"] = *c.size_before;
        if (c.size_after) entry["sizeAfter"] = *c.size_after;
        if (!c.diff.empty()) entry["diff"] = utf8_lossy(c.diff);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace zarn
