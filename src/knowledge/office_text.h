#pragma once
// The text of word-processor documents: DOCX (word/document.xml) and ODT (content.xml), both zip
// archives of XML parts. One line per paragraph, so a passage's line range is a paragraph range.
//
// Such files come from anywhere, so the reader assumes the worst: the part is read through a cap
// (a zip bomb stops at kMaxFileBytes), a broken archive or a failed checksum is an error, and the
// XML parser never loads a DTD, never reaches the network and never substitutes entities (a
// document with a document type declaration is refused outright: real ones carry none).
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn::knowledge {

enum class OfficeKind { Docx, Odt };

// The document's text, one line per paragraph (empty paragraphs too, so line N is paragraph N):
// tabs as tabs, line breaks inside a paragraph as spaces, deleted tracked changes and field
// codes left out. At most `max_text` bytes. Errors say why the file cannot be read.
Result<std::string> office_text(std::string_view bytes, OfficeKind kind, size_t max_text);

}  // namespace zarn::knowledge
