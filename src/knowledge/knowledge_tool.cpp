#include "knowledge/knowledge_tool.h"

#include "common/utf8.h"
#include "context/app.h"
#include "knowledge/knowledge_index.h"
#include "knowledge/knowledge_text.h"

namespace zarn {

namespace {

constexpr size_t kHits = 8;
constexpr size_t kPassageChars = 1500;

// The link the model is asked to cite a passage with: file:///path#L12, the path's characters
// that would end a Markdown link percent-encoded.
std::string file_link(const std::string& path, int line) {
    std::string out = "file://";
    for (unsigned char c : path) {
        if (c == ' ' || c == '(' || c == ')' || c == '[' || c == ']' || c == '#' || c == '%' || c == '?' || c < 0x20) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (line > 0) out += "#L" + std::to_string(line);
    return out;
}

}  // namespace

ToolResult search_knowledge_tool(const ToolContext& ctx, const std::string& query, const std::string& folder) {
    if (!ctx.app || !ctx.app->knowledge) return err("The knowledge index is not available here");
    const nlohmann::json listed = ctx.app->knowledge->list();
    if (listed["folders"].empty())
        return err("No knowledge folders are set up: the user can add folders under Settings → Knowledge");
    auto found = ctx.app->knowledge->search(query, kHits, folder);
    if (!found) return err(found.error());
    // The model learns when meaning search was meant to take part and could not.
    const std::string note = found->note.empty() ? "" : " (" + found->note + ")";
    const auto& hits = found->hits;
    if (hits.empty()) return ok("No passage of the knowledge folders matches \"" + query + "\"" + note + ".");
    std::string out = "Passages from the user's knowledge folders, best first" + note +
                      ". Cite what you use as a Markdown link, e.g. [name:12-30](file:///path#L12).\n";
    for (size_t i = 0; i < hits.size(); ++i) {
        const knowledge::SearchHit& h = hits[i];
        // A document's passage is a range of paragraphs, which no line anchor can point at.
        const bool paragraphs = knowledge::paragraph_numbered(h.path);
        const std::string range = std::to_string(h.line_start) + "-" + std::to_string(h.line_end);
        std::string where = h.path + (h.page > 0   ? " page " + std::to_string(h.page)
                                      : paragraphs ? " paragraphs " + range
                                                   : ":" + range);
        out += "\n[" + std::to_string(i + 1) + "] " + where + " (" + file_link(h.path, h.page > 0 || paragraphs ? 0 : h.line_start) + ")\n";
        std::string text(utf8_prefix(h.text, kPassageChars));
        if (text.size() < h.text.size()) text += "…";
        out += text;
        if (!out.empty() && out.back() != '\n') out += '\n';
    }
    return ok(out);
}

}  // namespace zarn
