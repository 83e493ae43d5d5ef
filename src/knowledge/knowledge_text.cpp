/*
 * Turns a file's bytes into passages. It chooses a reader by the lowercased extension: PDF text
 * split at its page headers, DOCX or ODT paragraph text, or any other bytes as lossy UTF-8 with
 * HTML stripped. cut_passages then groups lines into passages of at most kPassageWords words. The
 * file also decides which names are read and which relative paths are skipped by shell globs, and
 * gives a 64-bit FNV-1a content hash. Text from one file is capped at kMaxTextBytes.
 */
#include "knowledge/knowledge_text.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "attachments/pdf_text.h"
#include "common/utf8.h"
#include "knowledge/office_text.h"

namespace zarn::knowledge {

namespace {

// 4 << 20 is 4,194,304 bytes, the most text taken from any one file.
constexpr size_t kMaxTextBytes = size_t{4} << 20;

// Only the last path component counts: "Notes.MD" gives "md", while "README" and ".bashrc" give
// none, since a name with no dot or only a leading dot has no extension.
std::string lower_extension(std::string_view name) {
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Compared exactly against the lowercased extension.
constexpr std::array kTextExtensions = {
    "txt", "md", "markdown", "rst", "org", "adoc", "tex", "csv", "tsv", "json", "yaml", "yml", "toml", "ini", "cfg",
    "conf", "log", "xml", "c", "h", "cc", "cpp", "cxx", "hpp", "hh", "py", "js", "mjs", "cjs", "ts", "tsx", "jsx",
    "go", "rs", "java", "kt", "kts", "rb", "php", "sh", "bash", "zsh", "fish", "css", "scss", "less", "sql", "swift",
    "cs", "lua", "pl", "r", "m", "scala", "dart", "vue", "svelte", "el", "clj", "hs", "ml", "ex", "exs", "erl",
    "cmake", "mk", "gradle", "proto", "graphql", "dockerfile", "bat", "ps1"};

bool is_html(const std::string& ext) { return ext == "html" || ext == "htm" || ext == "xhtml"; }

// name is the text between '&' and ';'; an empty result means unknown, and the caller then keeps
// the '&' as written. Example: "#233" is 233, below 0x800, so it gives the two bytes 0xC3 0xA9,
// while "#x41" reads hex from index 2 and gives "A".
std::string entity(std::string_view name) {
    if (name == "amp") return "&";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "quot") return "\"";
    if (name == "apos" || name == "#39") return "'";
    if (name == "nbsp") return " ";
    if (!name.empty() && name[0] == '#') {
        unsigned long code = 0;
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        try {
            // stoul throws when no digits follow ("#", "#x") or the number overflows; either way
            // the entity is left undecoded.
            code = std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
        } catch (...) {
            return {};
        }
        // Zero, values beyond U+10FFFF and surrogate halves cannot be encoded as UTF-8 and are
        // refused.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
        std::string out;
        if (code < 0x80) out += static_cast<char>(code);
        else if (code < 0x800) out += {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        else if (code < 0x10000)
            out += {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (code & 0x3F))};
        else
            out += {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
        return out;
    }
    return {};
}

// word must already be lowercase, since only text is folded; at must not exceed text.size(), or
// the subtraction wraps.
bool starts_with_ci(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

// Counts runs of characters other than space, tab and CR. Example: "  a\tbc d" has 3 words.
size_t count_words(std::string_view line) {
    size_t words = 0;
    bool in_word = false;
    for (char c : line) {
        const bool space = c == ' ' || c == '\t' || c == '\r';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

bool glob_match(const std::string& pattern, std::string_view text) {
    // With flags 0, '*' also matches '/' and a leading dot needs no special match, so ".*" catches
    // any hidden name.
    return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

const std::vector<std::string>& default_excludes() {
    static const std::vector<std::string> excludes = {".*",     "node_modules", "build", "dist",   "target",
                                                      "out",    "__pycache__",  "venv",  "vendor", "*.min.js",
                                                      "*.lock", "package-lock.json"};
    return excludes;
}

bool readable_name(std::string_view name) {
    const std::string ext = lower_extension(name);
    if (ext.empty()) return false;
    if (is_html(ext) || ext == "pdf" || paragraph_numbered(name)) return true;
    return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

bool paragraph_numbered(std::string_view name) {
    const std::string ext = lower_extension(name);
    return ext == "docx" || ext == "odt";
}

bool excluded(std::string_view relative, bool is_folder, const std::vector<std::string>& include,
              const std::vector<std::string>& given) {
    // The user's patterns add to the defaults; they never bring .git or node_modules back in.
    std::vector<std::string> exclude = default_excludes();
    exclude.insert(exclude.end(), given.begin(), given.end());
    // Every component is checked, so "node_modules" skips one at any depth.
    size_t start = 0;
    // The <= lets the part after the last slash, or the whole of a path with none, be checked;
    // empty parts from "a//b" or a trailing slash match nothing.
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        for (const auto& pattern : exclude)
            if (!part.empty() && glob_match(pattern, part)) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The whole path is checked too, so a pattern holding a slash can match across components.
    for (const auto& pattern : exclude)
        if (glob_match(pattern, relative)) return true;
    // Folders are never filtered by include, so the files inside them can still be reached.
    // Example: include {"*.md"} skips "docs/a.txt", as neither the path nor "a.txt" matches.
    if (is_folder || include.empty()) return false;
    const size_t slash = relative.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return std::none_of(include.begin(), include.end(),
                        [&](const std::string& p) { return glob_match(p, relative) || glob_match(p, name); });
}

std::string html_text(std::string_view html) {
    std::string out;
    out.reserve(html.size() / 2);
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            // Comments, scripts and styles go whole; the newlines inside them stay, so line
            // numbers keep pointing near the source.
            auto skip_to = [&](std::string_view end) {
                size_t j = i;
                const size_t found = [&] {
                    for (size_t k = i; k + end.size() <= html.size(); ++k)
                        if (starts_with_ci(html, k, end)) return k;
                    return html.size();
                }();
                for (j = i; j < found; ++j)
                    if (html[j] == '\n') out += '\n';
                // i lands just past the end marker, or at the input's end.
                i = std::min(html.size(), found + end.size());
            };
            if (html.substr(i, 4) == "<!--") skip_to("-->");
            else if (starts_with_ci(html, i, "<script")) skip_to("</script>");
            else if (starts_with_ci(html, i, "<style")) skip_to("</style>");
            else {
                // A tag with no '>' runs to the end of the input.
                const size_t end = html.find('>', i);
                const std::string_view tag = html.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
                for (char t : tag)
                    if (t == '\n') out += '\n';
                // Block ends become line breaks so words of two paragraphs never run together.
                if (starts_with_ci(html, i, "<br") || starts_with_ci(html, i, "</p") || starts_with_ci(html, i, "</div") ||
                    starts_with_ci(html, i, "</li") || starts_with_ci(html, i, "</h") || starts_with_ci(html, i, "</tr"))
                    out += ' ';
                i = end == std::string_view::npos ? html.size() : end + 1;
            }
            continue;
        }
        if (c == '&') {
            const size_t semi = html.find(';', i);
            // An entity must close within ten characters of its '&' ("&nbsp;" closes at five);
            // otherwise the '&' is copied as it stands.
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string decoded = entity(html.substr(i + 1, semi - i - 1));
                if (!decoded.empty()) {
                    out += decoded;
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::vector<Passage> cut_passages(std::string_view text, int page) {
    std::vector<Passage> out;
    Passage current;
    size_t words = 0;
    int line = 0;
    // A passage of only whitespace is dropped; either way counting restarts with an empty passage.
    auto flush = [&] {
        const bool blank = std::all_of(current.text.begin(), current.text.end(),
                                       [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
        if (!blank) out.push_back(current);
        current = Passage{};
        words = 0;
    };
    size_t at = 0;
    while (at <= text.size()) {
        const size_t nl = text.find('\n', at);
        std::string_view l = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // The text's final line feed ends its last line; it starts no line of its own.
        if (nl == std::string_view::npos && l.empty() && at > 0) break;
        ++line;
        // A very long line (minified code) is its own passages, cut by length.
        while (utf8_length(l) > 2000) {
            if (!current.text.empty()) flush();
            const std::string_view piece = utf8_prefix(l, 2000);
            out.push_back(Passage{line, line, page, std::string(piece)});
            l.remove_prefix(piece.size());
        }
        const size_t n = count_words(l);
        // Example: 200 words gathered and a 60-word line next makes 260, over 250, so a new
        // passage starts on that line; words > 0 keeps a single line longer than the limit whole.
        if (words > 0 && words + n > kPassageWords) flush();
        if (current.text.empty()) current.line_start = line;
        current.line_end = line;
        current.page = page;
        current.text.append(l);
        // Each line gets its line feed back, including a last line that had none.
        current.text += '\n';
        words += n;
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    flush();
    return out;
}

std::string content_hash(std::string_view bytes) {
    // FNV-1a's 64-bit offset basis and prime: each byte is xored in, then the value is multiplied.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    // Sixteen zero-padded hex digits, with room for the terminating NUL.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

Result<std::vector<Passage>> passages_of(std::string_view name, std::string_view bytes) {
    const std::string ext = lower_extension(name);
    if (ext == "pdf") {
        // The PDF reader is held to the same text cap as any other file.
        auto pdf = read_pdf_text(bytes, kMaxTextBytes);
        if (!pdf) return make_error(pdf.error());
        // The text carries "--- Page N ---" before each page.
        std::vector<Passage> out;
        const std::string_view text = pdf->text;
        size_t at = text.find("--- Page ");
        while (at != std::string_view::npos) {
            const size_t head_end = text.find('\n', at);
            // The number is read from up to ten characters after the nine of "--- Page "; atoi
            // stops at the first non-digit, so "12 ---" gives 12 and no digits gives 0.
            const int page = std::atoi(std::string(text.substr(at + 9, 10)).c_str());
            // Text before the first header is never read; a header with no line after it yields no
            // passages, and the search from the text's end finds nothing, ending the loop.
            const size_t next = text.find("--- Page ", head_end == std::string_view::npos ? text.size() : head_end);
            if (head_end != std::string_view::npos) {
                auto pieces = cut_passages(text.substr(head_end + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                                   : next - head_end - 1),
                                           page);
                out.insert(out.end(), pieces.begin(), pieces.end());
            }
            at = next;
        }
        return out;
    }
    if (paragraph_numbered(name)) {
        auto text = office_text(bytes, ext == "docx" ? OfficeKind::Docx : OfficeKind::Odt, kMaxTextBytes);
        if (!text) return make_error(text.error());
        // Page stays 0, and the "lines" counted are the paragraphs the document text puts on
        // lines.
        return cut_passages(*text);
    }
    // A NUL byte in the first 8192 bytes marks the file as binary, whatever its name.
    if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) return make_error("not a text file (it holds binary data)");
    std::string text = utf8_lossy(bytes.substr(0, kMaxTextBytes));
    // HTML is stripped after the UTF-8 conversion, so entities decode into valid text.
    if (is_html(ext)) text = html_text(text);
    return cut_passages(text);
}

}  // namespace zarn::knowledge
