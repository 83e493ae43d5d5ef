#pragma once
// Small word-processor documents for tests of what reads them: a zip archive written with
// minizip, and DOCX and ODT documents with one paragraph per given text.
#include <string>
#include <utility>
#include <vector>

namespace zarn::test {

// A zip archive of the given members (name, content), deflated.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members);

// The XML of a DOCX's word/document.xml and an ODT's content.xml, one paragraph per text.
// Within a text, "\t" becomes the format's tab and "\n" its line break.
std::string docx_document_xml(const std::vector<std::string>& paragraphs);
std::string odt_content_xml(const std::vector<std::string>& paragraphs);

// Whole documents around those parts.
std::string tiny_docx(const std::vector<std::string>& paragraphs);
std::string tiny_odt(const std::vector<std::string>& paragraphs);

}  // namespace zarn::test
