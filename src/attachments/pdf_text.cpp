/*
 * Extracts a PDF's text layer with Poppler into one UTF-8 string, page by page. Each page that has
 * text gets a header before it, and reading stops once the byte budget is used.
 */
#include "attachments/pdf_text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "common/unicode_text.h"
#include "common/utf8.h"

namespace zarn {

Result<PdfText> read_pdf_text(std::string_view bytes, size_t max_bytes) {
    // Poppler writes every complaint about a damaged file to standard error; the error we
    // answer says what matters.
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
    // Poppler takes the length as an int, so larger inputs are refused before loading.
    if (bytes.size() > size_t(INT_MAX)) return make_error("The PDF is too large to read");
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return make_error("The PDF is damaged and cannot be read");
    if (document->is_locked())
        return make_error("The PDF is protected by a password. Open it, save a copy without the password and attach that.");
    PdfText out;
    out.pages = document->pages();
    // The loop ends after the first truncated block.
    for (int i = 0; i < out.pages && !out.cut; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        // A page Poppler cannot create is skipped like an empty one, while pages still counts it.
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        std::string text = utf8_lossy(std::string_view(utf8.data(), utf8.size()));
        // Pages without text (scans) add no marker: the caller tells the model there is none.
        if (text.find_first_not_of(" \t\r\n\f") == std::string::npos) continue;
        std::string block = (out.text.empty() ? "" : "\n\n") + std::string("--- Page ") + std::to_string(i + 1) + " ---\n" + text;
        // Example: with 90 bytes already kept and max_bytes 100, a 30-byte block is cut to its
        // first 10 bytes, less any bytes of a character left incomplete, so even the page header
        // can be shortened.
        if (out.text.size() + block.size() > max_bytes) {
            std::string_view kept(block.data(), max_bytes - out.text.size());
            kept.remove_suffix(utf8_unfinished_tail(kept));
            block = std::string(kept);
            out.cut = true;
        }
        out.text += block;
    }
    return out;
}

}  // namespace zarn
