#pragma once
// What the knowledge index reads of a file: its text, cut into passages that keep where they
// came from (lines, or a PDF's page), and which files it reads at all.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::knowledge {

struct Passage {
    // Lines of a text; paragraphs of a DOCX or ODT document.
    int line_start = 1;
    int line_end = 1;
    int page = 0;  // a PDF's page, from 1; 0 for other files
    std::string text;
};

// Files larger than this are not read (a passage index of a 200 MB log helps nobody).
inline constexpr uint64_t kMaxFileBytes = uint64_t{20} << 20;
// How many words a passage holds at most: a few hundred, so a hit points at a readable piece.
inline constexpr size_t kPassageWords = 250;

// Whether the index reads files of this name at all (by its extension): text, Markdown, code,
// HTML, PDF, DOCX and ODT.
bool readable_name(std::string_view name);

// Whether a file's passages number paragraphs rather than lines (DOCX and ODT documents).
bool paragraph_numbered(std::string_view name);

// The passages of a file's bytes; `name` tells its kind. A file that is not what its name says
// (a binary with a .txt name, a broken PDF) is an error, which the folder's status lists.
Result<std::vector<Passage>> passages_of(std::string_view name, std::string_view bytes);

// HTML's text: tags, scripts, styles and comments removed, common entities decoded, one line per
// block, so line numbers still point near the source.
std::string html_text(std::string_view html);

// Cuts text into passages of at most kPassageWords words along line boundaries.
std::vector<Passage> cut_passages(std::string_view text, int page = 0);

// A file's content fingerprint (64-bit FNV-1a, as hex): tells a changed file from one that was
// only touched.
std::string content_hash(std::string_view bytes);

// Whether a path relative to its folder is skipped: any component matching one of the default
// patterns (hidden names, the usual build and dependency folders) or of `exclude` (shell globs),
// or, when `include` is not empty, a file whose relative path or name matches none of them.
bool excluded(std::string_view relative, bool is_folder, const std::vector<std::string>& include,
              const std::vector<std::string>& exclude);
const std::vector<std::string>& default_excludes();

}  // namespace zarn::knowledge
