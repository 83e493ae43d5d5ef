/*
 * Writes a minimal PDF 1.4 file as a string: objects numbered from 1, then a cross-reference table
 * of their byte offsets and a trailer that points at the catalog.
 */
#include "support/tiny_pdf.h"

#include <cstdio>

namespace zarn::test {

std::string tiny_pdf(const std::vector<std::string>& pages, const std::string& extra_trailer) {
    std::vector<std::string> objects;
    std::string kids;
    // Object 1 is the catalog and 2 the page tree; page i is 3+2i with its content 4+2i, and the
    // font comes last. For two pages, that gives pages 3 and 5, contents 4 and 6, and font 7.
    const size_t font = 3 + pages.size() * 2;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + i * 2) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " + std::to_string(4 + i * 2) +
                          " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
        // The text is drawn at (20, 100) in 12-point Helvetica.
        const std::string stream = pages[i].empty() ? "" : "BT /F1 12 Tf 20 100 Td (" + pages[i] + ") Tj ET";
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // Entry 0 heads the free list, so there is one more entry than there are objects.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // Each entry is 20 bytes: a 10-digit offset, generation 0 and "n".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    // extra_trailer goes verbatim into the trailer dictionary.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + extra_trailer + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace zarn::test
