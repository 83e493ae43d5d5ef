// DOCX and ODT documents as the knowledge index reads them: one line per paragraph, and every
// kind of hostile or broken file refused with its reason, quickly, never a crash.
#include <gtest/gtest.h>

#include "knowledge/knowledge_text.h"
#include "knowledge/office_text.h"
#include "support/tiny_office.h"

using namespace zarn;
using namespace zarn::knowledge;
using namespace zarn::test;

namespace {

constexpr size_t kText = size_t{4} << 20;

TEST(OfficeText, OneLinePerParagraphWithTabsAndBreaks) {
    const std::vector<std::string> paragraphs = {"Title", "", "Name\tValue", "first half\nsecond half"};
    for (const auto& [kind, bytes] : {std::pair{OfficeKind::Docx, tiny_docx(paragraphs)}, std::pair{OfficeKind::Odt, tiny_odt(paragraphs)}}) {
        auto text = office_text(bytes, kind, kText);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "Title\n\nName\tValue\nfirst half second half\n");
    }
    // What a reader would not see stays out: deleted tracked changes and field codes; ODT's
    // counted spaces come back as spaces, a hostile count held to a sane one.
    const std::string docx_xml =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        "<w:p><w:r><w:t>kept</w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
        "<w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:t xml:space=\"preserve\"> too</w:t></w:r></w:p></w:body></w:document>";
    auto docx = office_text(zip_archive({{"word/document.xml", docx_xml}}), OfficeKind::Docx, kText);
    ASSERT_TRUE(docx) << docx.error();
    EXPECT_EQ(*docx, "kept too\n");
    const std::string odt_xml =
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
        "<text:tracked-changes><text:changed-region><text:p>gone</text:p></text:changed-region></text:tracked-changes>"
        "<text:p>a<text:s text:c=\"3\"/>b<text:s text:c=\"999999999\"/>c</text:p></office:text></office:body></office:document-content>";
    auto odt = office_text(zip_archive({{"content.xml", odt_xml}}), OfficeKind::Odt, kText);
    ASSERT_TRUE(odt) << odt.error();
    EXPECT_EQ(*odt, "a   b" + std::string(100, ' ') + "c\n");
    // Passages number paragraphs, as a citation gives them.
    auto passages = passages_of("notes.docx", tiny_docx({"one", "two", "three"}));
    ASSERT_TRUE(passages) << passages.error();
    ASSERT_EQ(passages->size(), 1u);
    EXPECT_EQ(passages->at(0).line_start, 1);
    EXPECT_EQ(passages->at(0).line_end, 3);
    EXPECT_TRUE(readable_name("Report.DOCX") && readable_name("a.odt") && paragraph_numbered("a.odt"));
    EXPECT_FALSE(paragraph_numbered("a.md"));
}

// The "billion laughs": ten levels of entities, each ten of the one below.
std::string entity_bomb() {
    std::string dtd = "<!DOCTYPE w:document [<!ENTITY l0 \"laugh\">";
    for (int i = 1; i < 10; ++i) {
        dtd += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return "<?xml version=\"1.0\"?>" + dtd + "]><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body><w:p><w:r><w:t>&l9;</w:t></w:r></w:p></w:body></w:document>";
}

// The same text in UTF-16, where a search for the declaration's bytes finds nothing.
std::string utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += {c, '\0'};
    return out;
}

TEST(OfficeText, RefusesBrokenAndHostileDocumentsWithTheReason) {
    std::string lying = zip_archive({{"word/document.xml", docx_document_xml({std::string(5000, 'x')})}});
    // The central directory says the part unpacks to 100 bytes; its own header says more.
    const size_t central = lying.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    lying.replace(central + 24, 4, std::string("\x64\0\0\0", 4));
    struct Case {
        const char* name;
        std::string bytes;
        OfficeKind kind;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"not a zip", "plain text with a .docx name", OfficeKind::Docx, "zip archive cannot be read"},
        {"cut short", tiny_docx({"some text"}).substr(0, 60), OfficeKind::Docx, "zip archive cannot be read"},
        {"no document part", zip_archive({{"[Content_Types].xml", "<Types/>"}}), OfficeKind::Docx, "holds no word/document.xml"},
        {"no content part", zip_archive({{"mimetype", "application/vnd.oasis.opendocument.text"}}), OfficeKind::Odt, "holds no content.xml"},
        {"zip bomb", zip_archive({{"word/document.xml", std::string(21 << 20, ' ')}}), OfficeKind::Docx, "unpacks to more than 20 MB"},
        {"size that lies", lying, OfficeKind::Docx, "cannot be unpacked"},
        {"entity bomb", zip_archive({{"word/document.xml", entity_bomb()}}), OfficeKind::Docx, "declares a document type"},
        {"entity bomb in UTF-16", zip_archive({{"word/document.xml", utf16(entity_bomb())}}), OfficeKind::Docx, "not a valid document"},
        {"outside entity", zip_archive({{"content.xml", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>"}}),
         OfficeKind::Odt, "declares a document type"},
        {"broken XML", zip_archive({{"word/document.xml", "<w:document><w:body>"}}), OfficeKind::Docx, "XML is broken"},
        {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'), OfficeKind::Docx, "encrypted"},
    };
    for (const Case& c : cases) {
        auto text = office_text(c.bytes, c.kind, kText);
        ASSERT_FALSE(text) << c.name << ": read as \"" << text->substr(0, 80) << "\"";
        EXPECT_NE(text.error().find(c.says), std::string::npos) << c.name << ": " << text.error();
    }
}

}  // namespace
