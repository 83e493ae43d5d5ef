/*
 * Extracts the plain text of a DOCX or ODT document held in memory. office_text picks the XML part
 * for the kind, and zip_member unpacks it through minizip callbacks that read from a string_view.
 * xml_text then parses the part with libxml2 and walks the tree with walk_docx or walk_odt into a
 * TextSink. Each stage returns a Result, so an unreadable archive, an oversize part, a document
 * type declaration or broken XML ends as an error message rather than partial text. Reaching the
 * text limit only stops the walk.
 */
#include "knowledge/office_text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "knowledge/knowledge_text.h"

namespace zarn::knowledge {

namespace {

// ---- the zip archive, read from memory ------------------------------------------------------

struct MemoryFile {
    // The bytes are not owned, so the archive must outlive this MemoryFile, which minizip uses as
    // its stream.
    std::string_view bytes;
    // The read position, which memory_seek and memory_read keep within bytes.size().
    uint64_t at = 0;
};

// The "file name" given to unzOpen2_64 is the MemoryFile itself, so opening just hands it back as
// the stream.
voidpf ZCALLBACK memory_open(voidpf, const void* file, int) { return const_cast<void*>(file); }

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<MemoryFile*>(stream);
    // Reads at most what is left after at; past the end this is 0, which minizip takes as the end
    // of data.
    const uint64_t left = f->at < f->bytes.size() ? f->bytes.size() - f->at : 0;
    const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
    std::memcpy(buf, f->bytes.data() + f->at, n);
    f->at += n;
    return n;
}

// The archive is only read, so a write reports that nothing was written.
uLong ZCALLBACK memory_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->at; }

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemoryFile*>(stream);
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->at;
    else if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->bytes.size();
    else if (origin != ZLIB_FILEFUNC_SEEK_SET) return -1;
    // Refuses a target past the end. With 100 bytes, a SEEK_CUR from 90 allows offsets up to 10,
    // and seeking to exactly the end is allowed.
    if (offset > f->bytes.size() - std::min<uint64_t>(base, f->bytes.size())) return -1;
    f->at = base + offset;
    return 0;
}

// Close and error do nothing: the memory is owned elsewhere, and a read never fails, it only comes
// up short.
int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }
int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

// Deleter for the unique_ptr, so the archive is closed on every early return.
struct ZipCloser {
    void operator()(unzFile zip) const { unzClose(zip); }
};

// One member of the archive, read whole but never past `cap` bytes, whatever its header claims.
Result<std::string> zip_member(std::string_view archive, const char* name, uint64_t cap) {
    // An encrypted Word or LibreOffice document is an OLE compound file, not a zip archive.
    if (archive.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
        return make_error("encrypted, or in the old binary format: not indexed");
    // Flags and the declared size are checked before unpacking; the member is then read in 64 KiB
    // chunks, counting the real output against cap.
    MemoryFile file{archive};
    zlib_filefunc64_def io{memory_open, memory_read, memory_write, memory_tell, memory_seek, memory_close, memory_error, nullptr};
    std::unique_ptr<void, ZipCloser> zip(unzOpen2_64(&file, &io));
    if (!zip) return make_error("not a valid document (its zip archive cannot be read)");
    if (unzLocateFile(zip.get(), name, 1) != UNZ_OK) return make_error(std::string("not a valid document (it holds no ") + name + ")");
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return make_error(std::string("not a valid document (its ") + name + " cannot be read)");
    // In the zip format, bit 0 of the general-purpose flag marks an encrypted entry.
    if (info.flag & 1) return make_error("encrypted: not indexed");
    // The shift shows the cap in whole megabytes, rounded down.
    const std::string too_large = std::string("its ") + name + " unpacks to more than " + std::to_string(cap >> 20) + " MB: not indexed";
    if (info.uncompressed_size > cap) return make_error(too_large);
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return make_error(std::string("not a valid document (its ") + name + " cannot be unpacked)");
    std::string out;
    char buffer[65536];
    for (;;) {
        const int n = unzReadCurrentFile(zip.get(), buffer, sizeof buffer);
        if (n < 0) {
            // Each error path closes the current member before ZipCloser closes the archive.
            unzCloseCurrentFile(zip.get());
            return make_error(std::string("not a valid document (its ") + name + " is damaged)");
        }
        if (n == 0) break;
        // The header's size may lie; what actually comes out is what counts.
        if (out.size() + static_cast<size_t>(n) > cap) {
            unzCloseCurrentFile(zip.get());
            return make_error(too_large);
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    // The checksum is known only once the whole member has been read, so it is checked at close.
    if (unzCloseCurrentFile(zip.get()) == UNZ_CRCERROR)
        return make_error(std::string("not a valid document (its ") + name + " fails its checksum)");
    return out;
}

// ---- the XML part ---------------------------------------------------------------------------

struct DocFreer {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFreer {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

constexpr const char* kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kOdtTextNamespace = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// Matches by namespace URI and local name, not by prefix, so a document that binds the namespace
// to another prefix still matches. An element with no namespace never matches.
bool is(const xmlNode* node, const char* ns, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Collects the text, one line per paragraph, never past its limit.
struct TextSink {
    std::string text;
    size_t limit;
    bool full = false;
    void add(std::string_view piece) {
        if (full) return;
        // A piece that would pass the limit is dropped whole, and everything after it is dropped
        // too, so the text never exceeds limit. At 990 of 1000 bytes, a 20-byte piece sets full.
        if (text.size() + piece.size() > limit) {
            full = true;
            return;
        }
        text.append(piece);
    }
};

// Takes only the direct text children of the node; nested elements are not read.
void add_node_text(const xmlNode* node, TextSink& out) {
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            if (c->content) out.add(reinterpret_cast<const char*>(c->content));
}

// The parser limits the depth of elements (256 without XML_PARSE_HUGE), which bounds this
// recursion.
void walk_docx(const xmlNode* node, TextSink& out) {
    // Walks the siblings from node, going down into children; the walk stops as soon as the sink
    // is full.
    for (const xmlNode* n = node; n && !out.full; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (is(n, kWordNamespace, "t")) {
            add_node_text(n, out);
        } else if (is(n, kWordNamespace, "tab")) {
            out.add("\t");
        } else if (is(n, kWordNamespace, "br") || is(n, kWordNamespace, "cr")) {
            out.add(" ");
        } else if (is(n, kWordNamespace, "noBreakHyphen")) {
            out.add("-");
        } else if (is(n, kWordNamespace, "p")) {
            walk_docx(n->children, out);
            // The newline is added even for an empty paragraph, which keeps line N as paragraph N.
            out.add("\n");
        } else if (!is(n, kWordNamespace, "delText") && !is(n, kWordNamespace, "instrText") && !is(n, kWordNamespace, "del")) {
            walk_docx(n->children, out);
        }
    }
}

// in_paragraph makes text count only inside text:p or text:h, so text elsewhere in content.xml is
// not collected.
void walk_odt(const xmlNode* node, bool in_paragraph, TextSink& out) {
    for (const xmlNode* n = node; n && !out.full; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && in_paragraph && n->content) {
            out.add(reinterpret_cast<const char*>(n->content));
            continue;
        }
        if (n->type != XML_ELEMENT_NODE) continue;
        if (is(n, kOdtTextNamespace, "p") || is(n, kOdtTextNamespace, "h")) {
            walk_odt(n->children, true, out);
            out.add("\n");
        } else if (is(n, kOdtTextNamespace, "s")) {
            // Runs of spaces are stored as a count; a hostile count is held to a sane one.
            int count = 1;
            if (xmlChar* c = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("c"), reinterpret_cast<const xmlChar*>(kOdtTextNamespace))) {
                // atoi gives 0 for text that is not a number, which the clamp raises to 1; "5000"
                // becomes 100 spaces.
                count = std::clamp(std::atoi(reinterpret_cast<const char*>(c)), 1, 100);
                xmlFree(c);
            }
            out.add(std::string(static_cast<size_t>(count), ' '));
        } else if (is(n, kOdtTextNamespace, "tab")) {
            out.add("\t");
        } else if (is(n, kOdtTextNamespace, "line-break")) {
            out.add(" ");
        } else if (!is(n, kOdtTextNamespace, "tracked-changes")) {
            walk_odt(n->children, in_paragraph, out);
        }
    }
}

Result<std::string> xml_text(const std::string& xml, OfficeKind kind, size_t max_text) {
    // xmlInitParser runs once per process, before the first parse on any thread.
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // Real documents never declare a document type; one that does is refused before parsing,
    // so no entity of its can expand (a "billion laughs" part) or point outside the file.
    if (xml.find("<!DOCTYPE") != std::string::npos)
        return make_error("not a valid document (its XML declares a document type, which documents never do)");
    std::unique_ptr<xmlParserCtxt, ContextFreer> ctxt(xmlNewParserCtxt());
    if (!ctxt) return make_error("out of memory");
    // No entity substitution, no DTD loading, no network, and the parser's limits left on.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, DocFreer> doc(
        xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr, options));
    // Both a missing document and one that is not well formed are refused.
    if (!doc || !ctxt->wellFormed) {
        std::string why = ctxt->lastError.message ? ctxt->lastError.message : "malformed";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return make_error("not a valid document (its XML is broken: " + why + ")");
    }
    // The same refusal for a declaration the byte search above could not see (another encoding).
    if (doc->intSubset || doc->extSubset)
        return make_error("not a valid document (its XML declares a document type, which documents never do)");
    TextSink out{{}, max_text};
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (kind == OfficeKind::Docx) walk_docx(root, out);
    else walk_odt(root, false, out);
    // The text is returned even if the sink filled, so a long document yields only its first
    // pieces, at most max_text bytes.
    return std::move(out.text);
}

}  // namespace

// Both kinds follow one path; only the member name and the walker differ. kMaxFileBytes caps the
// unpacked XML part, while max_text separately caps the text taken from it.
Result<std::string> office_text(std::string_view bytes, OfficeKind kind, size_t max_text) {
    const char* part = kind == OfficeKind::Docx ? "word/document.xml" : "content.xml";
    auto xml = zip_member(bytes, part, kMaxFileBytes);
    if (!xml) return make_error(xml.error());
    // libxml2 takes the length as an int; the cap above keeps it far below.
    return xml_text(*xml, kind, max_text);
}

}  // namespace zarn::knowledge
