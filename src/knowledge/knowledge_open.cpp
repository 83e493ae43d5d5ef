/*
 * Decides whether a path named in a citation may be opened, and turns it into a file URI.
 * file_to_open checks the path in order: absolute, resolved through links, a regular file, no
 * execute bit. It then finds a listed folder that holds the path and applies the index's name and
 * include/exclude rules. file_uri percent-encodes the result.
 */
#include "knowledge/knowledge_open.h"

#include <cctype>
#include <filesystem>

#include "knowledge/knowledge_text.h"

namespace zarn::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The string entries of a folder's include or exclude array; a missing key, a non-array value or
// non-string entries add nothing.
std::vector<std::string> globs(const json& folder, const char* key) {
    std::vector<std::string> out;
    if (folder.contains(key) && folder[key].is_array())
        for (const json& g : folder[key])
            if (g.is_string()) out.push_back(g.get<std::string>());
    return out;
}

}  // namespace

Result<std::string> file_to_open(const json& listed, const std::string& path) {
    if (path.empty()) return make_error("path is missing");
    if (!fs::path(path).is_absolute()) return make_error("The file must be given as an absolute path");
    std::error_code ec;
    // Resolved first, so a link inside a folder cannot lead out of it.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return make_error("\"" + path + "\" does not exist");
    if (!fs::is_regular_file(real, ec)) return make_error("\"" + path + "\" is not a file");
    // A program (a script with its execute bit) is never handed to the desktop's opener, which
    // might run it instead of showing it.
    const fs::perms perms = fs::status(real, ec).permissions();
    // A permission read that fails is refused the same way as an executable.
    if (ec || (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none)
        return make_error("\"" + path + "\" is a program: it is not opened from a link");
    if (!listed.contains("folders") || !listed["folders"].is_array()) return make_error("The knowledge folders cannot be read");
    for (const json& folder : listed["folders"]) {
        if (!folder.is_object() || !folder.contains("path") || !folder["path"].is_string()) continue;
        const fs::path root = folder["path"].get<std::string>();
        // With root /docs, /docs/a/b.md gives a/b.md, while /etc/x gives ../etc/x, so that folder
        // is skipped.
        const fs::path relative = real.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") continue;
        // The first folder holding the file decides; later folders are not tried even when this
        // one excludes it.
        if (!readable_name(real.filename().string()) || excluded(relative.string(), false, globs(folder, "include"), globs(folder, "exclude")))
            return make_error("\"" + path + "\" is not one of the documents indexed in " + root.string());
        return real.string();
    }
    return make_error("\"" + path + "\" is not in a knowledge folder");
}

std::string file_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits, then low: a space (0x20) becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace zarn::knowledge
