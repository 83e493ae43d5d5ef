#pragma once
// The text layer of a PDF, page by page, for the model to read.
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

struct PdfText {
    int pages = 0;
    // "--- Page N ---" before each page's text; empty when no page has any text.
    std::string text;
    // True when the text reached `max_bytes` and the rest was left out.
    bool cut = false;
};

// Reads at most `max_bytes` of text (cut on a character boundary). A file that needs a password
// to open, or that is not a readable PDF, is an error.
Result<PdfText> read_pdf_text(std::string_view bytes, size_t max_bytes);

}  // namespace zarn
