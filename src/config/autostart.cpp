/*
 * Writes and removes the XDG autostart entry that starts this program hidden. apply_start_at_login
 * reads any entry already there and counts it as its own only when it carries kMarker. It then
 * removes it, refuses, leaves it alone or rewrites it through write_file_atomically. The entry
 * text comes from autostart_entry, with the program path from own_program_path quoted by
 * exec_argument.
 */
#include "config/autostart.h"

#include <unistd.h>

#include "common/atomic_file.h"

namespace zarn {
namespace {

// Marks the entry as ours, so a file of the same name the user wrote is never removed.
constexpr const char* kMarker = "X-Zarn-Vezu-Autostart=true";

// A desktop entry's Exec argument: quoted, with the characters the format reserves escaped.
std::string exec_argument(const std::string& text) {
    // A path such as /a"b$c comes out as "/a\"b\$c".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

std::filesystem::path autostart_entry_path(const ConfigContext& ctx) {
    const char* xdg = ctx.getenv ? ctx.getenv("XDG_CONFIG_HOME") : nullptr;
    // XDG_CONFIG_HOME counts only when set, non-empty and absolute. A relative value falls back to
    // home/.config like an unset one.
    const std::filesystem::path base = xdg && *xdg && xdg[0] == '/' ? std::filesystem::path(xdg) : ctx.home / ".config";
    return base / "autostart" / "zarn-desk.desktop";
}

std::string autostart_entry(const std::string& binary) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Zarn Vezu\n"
                       "Comment=Starts the assistant in the tray at login\n"
                       "Exec=") +
           exec_argument(binary) +
           " --hidden\n"
           "Icon=dev.zarn.desk\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           kMarker + "\n";
}

Result<void> apply_start_at_login(const ConfigContext& ctx, bool on, const std::string& binary) {
    if (ctx.home.empty()) return make_error("The home folder is not known, so starting at login cannot be set");
    const auto path = autostart_entry_path(ctx);
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::string current;
    // A file that cannot be read within 65536 bytes, or lacks the marker, is foreign and is never
    // removed or replaced.
    const bool ours = exists && read_whole_file(path, current, 1u << 16) == 0 && current.find(kMarker) != std::string::npos;
    if (!on) {
        // remove answers false for a file already gone, so only a set error code is a failure.
        if (ours && !std::filesystem::remove(path, ec) && ec)
            return make_error("Could not remove " + path.string() + ": " + ec.message());
        return ok_result();
    }
    if (binary.empty()) return make_error("This program's own path is not known, so it cannot start at login");
    if (exists && !ours)
        return make_error(path.string() + " exists and was not written by Zarn Vezu; it was left as it is");
    const std::string wanted = autostart_entry(binary);
    // An identical entry of ours is left untouched, so turning the setting on again writes
    // nothing.
    if (ours && current == wanted) return ok_result();
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_error("Could not make " + path.parent_path().string() + ": " + ec.message());
    return write_file_atomically(path, wanted);
}

std::string own_program_path() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace zarn
