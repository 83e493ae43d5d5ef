#include "attachments/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/utf8.h"

namespace zarn {

namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

std::string lower_extension(std::string_view name) {
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The media type of a text file, from its name: the model is told what kind of text it reads.
std::string text_mime_type(std::string_view name) {
    static const std::array<std::pair<const char*, const char*>, 12> kByExtension = {{
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"json", "application/json"},
        {"csv", "text/csv"},
        {"tsv", "text/tab-separated-values"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"yaml", "application/yaml"},
        {"yml", "application/yaml"},
        {"log", "text/plain"},
    }};
    const std::string ext = lower_extension(name);
    for (const auto& [e, type] : kByExtension)
        if (ext == e) return type;
    return "text/plain";
}

// Names a file the model cannot be given, from its signature, in words the user knows.
std::string unsupported_type_name(std::string_view bytes) {
    struct Signature {
        size_t offset;
        std::string_view magic;
        const char* name;
    };
    static const std::array<Signature, 16> kSignatures = {{
        {0, "PK\x03\x04", "a ZIP archive (or an office document)"},
        {0, std::string_view("\x1f\x8b", 2), "a gzip archive"},
        {0, "\x7f" "ELF", "a program"},
        {0, "MZ", "a Windows program"},
        {0, "BM", "a BMP image"},
        {0, "II*", "a TIFF image"},
        {0, std::string_view("MM\0*", 4), "a TIFF image"},
        {4, "ftypheic", "a HEIC image"},
        {4, "ftypavif", "an AVIF image"},
        {4, "ftyp", "a video or audio file"},
        {0, "ID3", "an audio file"},
        {0, "OggS", "an audio or video file"},
        {0, "fLaC", "an audio file"},
        {0, "7z\xbc\xaf\x27\x1c", "a 7-Zip archive"},
        {0, "Rar!", "a RAR archive"},
        {0, "SQLite format 3", "an SQLite database"},
    }};
    for (const Signature& s : kSignatures)
        if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) return s.name;
    if (starts_with(bytes, "RIFF") && bytes.size() >= 12) {
        if (bytes.substr(8, 4) == "WAVE") return "an audio file";
        if (bytes.substr(8, 4) == "AVI ") return "a video file";
    }
    return "binary data";
}

// Text is valid UTF-8 without NUL bytes: a UTF-16 file or a binary file that happens to decode
// is not text the model can read.
bool is_text(std::string_view bytes) {
    return bytes.find('\0') == std::string_view::npos && utf8_valid(bytes);
}

}  // namespace

const char* kind_name(AttachmentKind kind) {
    switch (kind) {
        case AttachmentKind::Image:
            return "image";
        case AttachmentKind::Pdf:
            return "pdf";
        case AttachmentKind::Text:
            break;
    }
    return "text";
}

Result<ContentType> detect_content_type(std::string_view bytes, std::string_view name) {
    if (bytes.empty()) return make_error("\"" + std::string(name) + "\" is empty");
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ContentType{AttachmentKind::Image, "image/png"};
    if (starts_with(bytes, "\xff\xd8\xff")) return ContentType{AttachmentKind::Image, "image/jpeg"};
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ContentType{AttachmentKind::Image, "image/gif"};
    if (starts_with(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP")
        return ContentType{AttachmentKind::Image, "image/webp"};
    // Some writers put a few bytes (a byte order mark, white space) before the header; readers
    // look for it in the first kilobyte.
    if (bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos) return ContentType{AttachmentKind::Pdf, "application/pdf"};
    if (is_text(bytes)) return ContentType{AttachmentKind::Text, text_mime_type(name)};
    return make_error("\"" + std::string(name) + "\" cannot be attached: it is " + unsupported_type_name(bytes) +
                      ". Images (PNG, JPEG, WebP, GIF), PDFs and text files can be attached.");
}

}  // namespace zarn
