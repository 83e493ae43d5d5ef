/*
 * Builds small DOCX and ODT documents in memory for tests of document readers. marked_up escapes
 * each paragraph text and splits it into the format's text runs, tabs and line breaks. Each format
 * wraps the result in its main XML part, and zip_archive packs the parts with minizip through a
 * temporary file and returns the archive's bytes.
 */
#include "support/tiny_office.h"

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarn::test {

namespace {

// Only &, < and > are replaced, which covers element text; quotes pass through unchanged.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// A paragraph's text with its tabs and line breaks as the format's own elements: each run of
// plain text goes through `text`, each "\t" becomes `tab` and each "\n" `line_break`.
std::string marked_up(const std::string& paragraph, const auto& text, const std::string& tab, const std::string& line_break) {
    // For example, "a\tb\nc" gives text("a"), tab, text("b"), line_break, text("c"); two tabs in a
    // row give no empty text run, because flush skips an empty run.
    std::string out, run;
    auto flush = [&] {
        if (!run.empty()) out += text(escaped(run));
        run.clear();
    };
    for (char c : paragraph) {
        if (c == '\t' || c == '\n') {
            flush();
            out += c == '\t' ? tab : line_break;
        } else {
            run += c;
        }
    }
    flush();
    return out;
}

}  // namespace

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    char path[] = "/tmp/zarn-zip-XXXXXX";
    // mkstemp only reserves a unique name; the file is closed so minizip can create it again by
    // path.
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("no temporary file for a zip archive");
    ::close(fd);
    zipFile zip = zipOpen64(path, APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("minizip cannot create a zip archive");
    for (const auto& [name, content] : members) {
        zip_fileinfo info{};
        // A member whose size does not fit in 32 bits is written with zip64 fields.
        zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                              content.size() >= 0xFFFFFFFFu);
        zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    // The archive is read back whole before the temporary file is removed.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ::unlink(path);
    return bytes.str();
}

std::string docx_document_xml(const std::vector<std::string>& paragraphs) {
    std::string body;
    // Each paragraph carries the Normal style, and xml:space="preserve" keeps leading and trailing
    // spaces in its runs.
    for (const std::string& p : paragraphs)
        body += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" +
                marked_up(p, [](const std::string& t) { return "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>"; },
                          "<w:r><w:tab/></w:r>", "<w:r><w:br/></w:r>") +
                "</w:p>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           body + "<w:sectPr/></w:body></w:document>";
}

std::string odt_content_xml(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (size_t i = 0; i < paragraphs.size(); ++i) {
        // The first paragraph is a heading, as documents usually begin.
        const std::string tag = i == 0 ? "text:h" : "text:p";
        body += "<" + tag + ">" +
                marked_up(paragraphs[i], [](const std::string& t) { return "<text:span>" + t + "</text:span>"; }, "<text:tab/>",
                          "<text:line-break/>") +
                "</" + tag + ">";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}

std::string tiny_docx(const std::vector<std::string>& paragraphs) {
    // Only two parts: a bare content-types part and the document body.
    return zip_archive({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"}, {"word/document.xml", docx_document_xml(paragraphs)}});
}

std::string tiny_odt(const std::vector<std::string>& paragraphs) {
    // The mimetype member is written before content.xml.
    return zip_archive({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", odt_content_xml(paragraphs)}});
}

}  // namespace zarn::test
