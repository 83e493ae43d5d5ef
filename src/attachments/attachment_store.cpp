/*
 * Keeps attachments in one directory keyed by the SHA-256 hex of their bytes. Each attachment has
 * the original file, a .model file holding what goes to a model, an image-only .preview.png
 * thumbnail and a .json record, written atomically in that order. Before anything is written,
 * prepare checks the size and type and shapes the model form: images are kept as they are or
 * rescaled and re-encoded, PDFs become extracted text, and text files are truncated and fenced.
 * get, model_part and original all read the .json record first, so an id without one counts as
 * gone. Ids added but not yet passed to mark_sent are shielded from remove_unused, which deletes
 * every other id not in use, record first.
 */
#include "attachments/attachment_store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "attachments/image_codec.h"
#include "attachments/pdf_text.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "desktop/screen_capture.h"

namespace zarn {

using nlohmann::json;

namespace {

// Providers refuse single images above 5 MB of base64; an image that is already small enough
// in pixels is still written anew when its file is larger than this.
constexpr size_t kMaxModelImageBytes = size_t{3750} << 10;
// Used for every JPEG encoded here, both for photos and when a PNG of an opaque image is too
// large.
constexpr int kJpegQuality = 85;

// Each digest byte becomes two lowercase hex digits, high nibble first, so an id is 64 characters,
// the form valid_id demands. The same bytes always map to the same id and files.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Exactly 64 lowercase hex characters. It is checked before an id from the page names a file, so
// the name cannot hold a slash or "..".
bool valid_id(const std::string& id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies encoder output into a string, the type the files are written from.
std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Rounds to the nearest MB by adding half of 2^20 before the shift: 21,500,000 bytes plus 524,288
// gives 22,024,288, which shifted right by 20 is 21.
std::string size_text(uint64_t bytes) {
    return std::to_string((bytes + (1u << 19)) >> 20) + " MB";
}

// Everything prepare produces before the first write: the record, the model form and, for images
// only, the thumbnail's PNG bytes.
struct Prepared {
    AttachmentRecord record;
    ModelPart model;
    std::string preview_png;
};

// decode_image is given the model's long-side limit and may answer pixels smaller than the
// original, which is why the decoded size and the original size are compared below.
Result<void> prepare_image(std::string_view bytes, Prepared& out) {
    auto decoded = decode_image(bytes, out.record.mime_type, kModelImageLongSide);
    if (!decoded) return make_error(decoded.error());
    // The record keeps the original's dimensions, not those of the decoded pixels.
    out.record.width = decoded->width;
    out.record.height = decoded->height;
    const RgbaImage& pixels = decoded->image;
    const ImageSize fit = fit_long_side(pixels.width, pixels.height, kModelImageLongSide);
    const bool whole_size = pixels.width == decoded->width && pixels.height == decoded->height;
    // Unchanged only when the pixels are full size, need no shrinking and were not reoriented
    // during decoding.
    const bool unchanged = whole_size && fit == ImageSize{pixels.width, pixels.height} && !decoded->reoriented;
    // What the thumbnail is made from: the model's picture, which may be the decoded one.
    RgbaImage scaled;
    const RgbaImage* shown = &pixels;
    const std::string& mime = out.record.mime_type;
    // The file goes as it is when the model can take it so: no pixel is lost to a new encoding.
    if (unchanged && mime != "image/gif" && bytes.size() <= kMaxModelImageBytes) {
        out.model = ModelPart{AttachmentKind::Image, mime, std::string(bytes)};
    } else {
        // Runs even when the size stays the same, for example after reorientation, so the new
        // encoding starts from corrected pixels.
        scaled = resize_lanczos3(pixels, fit.width, fit.height);
        shown = &scaled;
        // Screenshots and drawings keep sharp edges as PNG; photos are smaller as JPEG.
        const bool png = decoded->has_alpha || mime == "image/png" || mime == "image/gif";
        Result<std::vector<uint8_t>> encoded = png ? encode_png(scaled) : encode_jpeg(scaled, kJpegQuality);
        if (!encoded) return make_error(encoded.error());
        std::string type = png ? "image/png" : "image/jpeg";
        // An oversized PNG with no transparency to lose is tried again as JPEG; one with alpha
        // stays PNG whatever its size.
        if (png && !decoded->has_alpha && encoded->size() > kMaxModelImageBytes) {
            encoded = encode_jpeg(scaled, kJpegQuality);
            if (!encoded) return make_error(encoded.error());
            type = "image/jpeg";
        }
        out.model = ModelPart{AttachmentKind::Image, type, as_text(*encoded)};
    }
    // The thumbnail is scaled from the model's picture, so it reflects any reorientation.
    const ImageSize small = fit_long_side(shown->width, shown->height, kPreviewLongSide);
    auto preview = encode_png(resize_lanczos3(*shown, small.width, small.height));
    if (!preview) return make_error(preview.error());
    out.preview_png = as_text(*preview);
    return ok_result();
}

// The text a text file or a PDF becomes for the model: a fenced block headed by its name, with a
// note where it was cut.
std::string text_block(const std::string& name, const std::string& heading_detail, const std::string& body, bool cut) {
    // A fence longer than any run of backticks in the text, so the text cannot close it.
    size_t longest = 0, run = 0;
    // Tracks the longest run of consecutive backticks: a body holding both ``` and ```` gives 4,
    // so the fence is five backticks.
    for (char c : body) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Never shorter than three, the usual code fence.
    const std::string fence(std::max<size_t>(3, longest + 1), '`');
    std::string out = "File: " + name + (heading_detail.empty() ? "" : " (" + heading_detail + ")") + "\n" + fence + "\n" + body;
    // Ensures the closing fence starts on its own line.
    if (!body.empty() && body.back() != '\n') out += '\n';
    out += fence;
    // The note sits after the closing fence, outside the quoted text.
    if (cut) out += "\n[" + name + " was cut here: only its first 200 KB of text are included]";
    return out;
}

// The size limit is checked before type detection and hashing, so an oversized input costs only
// the cleaning of its name.
Result<Prepared> prepare(std::string_view name, std::string_view bytes) {
    Prepared out;
    out.record.name = clean_attachment_name(name);
    if (bytes.size() > kMaxAttachmentBytes)
        return make_error("\"" + out.record.name + "\" is larger than 20 MB (" + size_text(bytes.size()) +
                          "); attach a smaller file");
    auto type = detect_content_type(bytes, out.record.name);
    if (!type) return make_error(type.error());
    // The content hash becomes the id, so identical bytes under different names share one set of
    // files.
    out.record.id = sha256_hex(bytes);
    out.record.mime_type = type->mime_type;
    out.record.kind = type->kind;
    out.record.size = bytes.size();
    // Prefixes every preparation error with the cleaned name.
    const auto failed = [&](const std::string& why) { return make_error("\"" + out.record.name + "\" cannot be attached: " + why); };
    switch (type->kind) {
        case AttachmentKind::Image:
            if (auto prepared = prepare_image(bytes, out); !prepared) return failed(prepared.error());
            break;
        case AttachmentKind::Pdf: {
            // read_pdf_text is given the same text limit as text files and reports whether it cut.
            auto pdf = read_pdf_text(bytes, kMaxAttachmentText);
            if (!pdf) return failed(pdf.error());
            out.record.pages = pdf->pages;
            const std::string detail = "PDF, " + std::to_string(pdf->pages) + (pdf->pages == 1 ? " page" : " pages");
            // A PDF without text still attaches, but the model receives only a note explaining why
            // its contents are missing.
            if (pdf->text.empty()) {
                out.model.data = "File: " + out.record.name + " (" + detail +
                                 ") has no text layer: it is scanned or made of pictures, so its contents cannot be "
                                 "read here.";
            } else {
                out.model.data = text_block(out.record.name, detail, pdf->text, pdf->cut);
            }
            // Only the kind is set here; the model part's mime type is not.
            out.model.kind = AttachmentKind::Pdf;
            break;
        }
        case AttachmentKind::Text: {
            // Truncated by bytes, then any partial UTF-8 sequence at the end is dropped so the cut
            // never splits a character. The cut flag is set whenever anything was dropped.
            std::string_view kept = bytes.substr(0, kMaxAttachmentText);
            kept.remove_suffix(utf8_unfinished_tail(kept));
            // For text files, the heading detail is the detected mime type.
            out.model = ModelPart{AttachmentKind::Text, {}, text_block(out.record.name, type->mime_type, std::string(kept),
                                                                       kept.size() < bytes.size())};
            break;
        }
    }
    return out;
}

}  // namespace

// Width and height appear only for images and pages only for PDFs. The model's mime type is not
// included; add stores it separately as modelMimeType.
json to_json(const AttachmentRecord& record) {
    json out = {{"id", record.id},
                {"name", record.name},
                {"mimeType", record.mime_type},
                {"size", record.size},
                {"kind", kind_name(record.kind)}};
    if (record.kind == AttachmentKind::Image) {
        out["width"] = record.width;
        out["height"] = record.height;
    }
    if (record.kind == AttachmentKind::Pdf) out["pages"] = record.pages;
    return out;
}

// Keeps only the part after the last slash or backslash: "C:\docs\a.txt" becomes "a.txt".
std::string clean_attachment_name(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    // The unsigned cast stops bytes of 0x80 and above, which are negative as char, from counting
    // as control characters. Only bytes below 0x20 and DEL become spaces.
    for (char c : utf8_lossy(name)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    const size_t first = out.find_first_not_of(' ');
    // Trims spaces at both ends; a name of only spaces becomes empty.
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
    // Capped at 255 bytes, backing off to the last whole UTF-8 character.
    if (out.size() > 255) {
        std::string_view kept(out.data(), 255);
        kept.remove_suffix(utf8_unfinished_tail(kept));
        out = std::string(kept);
    }
    // Empty, "." and ".." would name no usable file, so they become "attachment".
    if (out.empty() || out == "." || out == "..") return "attachment";
    return out;
}

// Creates nothing on disk; the directory is made by the first add.
AttachmentStore::AttachmentStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

// Each file of an attachment is its id plus a suffix; the original file has no suffix.
std::filesystem::path AttachmentStore::file(const std::string& id, std::string_view suffix) const {
    return dir_ / (id + std::string(suffix));
}

// Adding the same bytes twice rewrites the same files rather than creating a second attachment.
Result<AttachmentRecord> AttachmentStore::add(std::string_view name, std::string_view bytes) const {
    auto prepared = prepare(name, bytes);
    if (!prepared) return make_error(prepared.error());
    std::error_code ec;
    // Run on every add, so a directory deleted meanwhile is made again.
    std::filesystem::create_directories(dir_, ec);
    if (ec) return make_error("Cannot create " + dir_.string() + ": " + ec.message());
    ::chmod(dir_.c_str(), 0700);
    const AttachmentRecord& record = prepared->record;
    json meta = to_json(record);
    meta["modelMimeType"] = prepared->model.mime_type;
    // Known as waiting before its first file exists, so a clean-up running meanwhile leaves
    // the files alone.
    added_.with([&](auto& ids) { ids.insert(record.id); });
    // The .json record is written last. Until it exists, get and the readers built on it treat the
    // id as missing, so none sees a record whose files are incomplete.
    auto written = [&]() -> Result<void> {
        ZARN_TRY(write_file_atomically(file(record.id), bytes));
        ZARN_TRY(write_file_atomically(file(record.id, ".model"), prepared->model.data));
        if (!prepared->preview_png.empty())
            ZARN_TRY(write_file_atomically(file(record.id, ".preview.png"), prepared->preview_png));
        return write_file_atomically(file(record.id, ".json"), meta.dump());
    }();
    if (!written) return make_error("\"" + record.name + "\" could not be stored: " + written.error());
    // The id stays among the waiting ones until a caller passes it to mark_sent.
    return record;
}

// read_whole_file stops at the attachment limit and answers 0, one of its own codes, or an errno
// value. Each is turned into a message below.
Result<AttachmentRecord> AttachmentStore::add_path(const std::filesystem::path& path) const {
    std::string bytes;
    const int read = read_whole_file(path, bytes, kMaxAttachmentBytes);
    const std::string name = clean_attachment_name(path.filename().string());
    switch (read) {
        case 0:
            // The raw file name goes in because add cleans it itself.
            return add(path.filename().string(), bytes);
        case kFileTooLarge:
            return make_error("\"" + name + "\" is larger than 20 MB; attach a smaller file");
        case kNotRegularFile:
            return make_error(path.string() + " is not a regular file");
        case EISDIR:
            return make_error(path.string() + " is a folder; attach the files in it instead");
        default:
            return make_error("Cannot read " + path.string() + ": " + std::strerror(read));
    }
}

// Any stored kind other than "image" or "pdf" reads back as text. Missing fields come back as zero
// or empty.
Result<AttachmentRecord> AttachmentStore::get(const std::string& id) const {
    auto meta = read_meta(id);
    if (!meta) return make_error(meta.error());
    AttachmentRecord record;
    record.id = id;
    record.name = clean_attachment_name(meta->value("name", ""));
    record.mime_type = meta->value("mimeType", "");
    record.size = meta->value("size", uint64_t{0});
    const std::string kind = meta->value("kind", "");
    record.kind = kind == "image" ? AttachmentKind::Image : kind == "pdf" ? AttachmentKind::Pdf : AttachmentKind::Text;
    record.width = meta->value("width", 0u);
    record.height = meta->value("height", 0u);
    record.pages = meta->value("pages", 0);
    record.model_mime_type = meta->value("modelMimeType", "");
    return record;
}

// Every failure gives the same message, from a malformed id to an unreadable or non-object record,
// quoting only a short prefix of the id.
Result<json> AttachmentStore::read_meta(const std::string& id) const {
    const std::string missing = "The attachment " + std::string(utf8_prefix(id, 16)) +
                                " is not available any more; attach the file again";
    if (!valid_id(id)) return make_error(missing);
    std::string text;
    // The record is read with a cap of 65,536 bytes.
    if (read_whole_file(file(id, ".json"), text, 1 << 16) != 0) return make_error(missing);
    auto meta = read_json(text);
    if (!meta || !meta->is_object()) return make_error(missing);
    return std::move(*meta);
}

Result<std::string> AttachmentStore::preview_base64(const std::string& id) const {
    // Only images have a thumbnail; the id is checked before it names a file.
    std::string png;
    // An invalid id or a missing thumbnail answers an empty string rather than an error, and
    // shown_attachment then leaves the field out.
    if (!valid_id(id) || read_whole_file(file(id, ".preview.png"), png, kMaxAttachmentBytes) != 0) return std::string();
    return base64_encode(png);
}

// Reads the record first. A missing attachment gets the "not available" message, and a record
// without its .model file gets the "damaged" one.
Result<ModelPart> AttachmentStore::model_part(const std::string& id) const {
    auto record = get(id);
    if (!record) return make_error(record.error());
    std::string data;
    if (read_whole_file(file(id, ".model"), data, kMaxAttachmentBytes) != 0)
        return make_error("The attachment \"" + record->name + "\" is damaged; attach the file again");
    return ModelPart{record->kind, record->model_mime_type, std::move(data)};
}

Result<std::string> AttachmentStore::original(const std::string& id) const {
    auto record = get(id);
    if (!record) return make_error(record.error());
    std::string bytes;
    if (read_whole_file(file(id), bytes, kMaxAttachmentBytes) != 0)
        return make_error("The attachment \"" + record->name + "\" is damaged");
    return bytes;
}

// Ids not in the waiting set are ignored. After this, remove_unused may delete an attachment once
// its id is absent from in_use.
void AttachmentStore::mark_sent(const std::vector<std::string>& ids) const {
    added_.with([&](auto& pending) {
        for (const auto& id : ids) pending.erase(id);
    });
}

// Groups directory entries by the first 64 characters of their names, so an id's original, derived
// files and leftover temporaries are removed together. Answers the number of ids removed, not
// files.
size_t AttachmentStore::remove_unused(const std::set<std::string>& in_use) const {
    std::error_code ec;
    std::map<std::string, std::vector<std::filesystem::path>> by_id;
    // An error ends the listing quietly, and a missing directory removes nothing.
    for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Our own files start with the id; temporaries of an interrupted write too.
        const std::string id = name.substr(0, 64);
        if (!valid_id(id)) continue;
        by_id[id].push_back(it->path());
    }
    size_t removed = 0;
    for (const auto& [id, files] : by_id) {
        // Ids still in use or still waiting after add are kept.
        if (in_use.count(id) || added_.with([&](const auto& ids) { return ids.count(id) > 0; })) continue;
        // The record goes first: from then on the attachment no longer exists for a reader.
        std::filesystem::remove(file(id, ".json"), ec);
        // Removal errors are ignored; a file that remains is tried again on the next clean-up.
        for (const auto& path : files) std::filesystem::remove(path, ec);
        ++removed;
    }
    return removed;
}

}  // namespace zarn
