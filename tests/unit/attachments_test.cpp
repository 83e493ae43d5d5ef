// Attached files: what a file is (from its bytes), what the model is given of it, and what is
// refused with which words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "attachments/attachment_store.h"
#include "attachments/content_type.h"
#include "attachments/image_codec.h"
#include "attachments/message_content.h"
#include "attachments/pdf_text.h"
#include "support/tiny_pdf.h"
#include "common/base64.h"
#include "desktop/screen_capture.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// Builds a w x h RGBA image in which every pixel has the same colour. The size_t cast keeps w * h
// * 4 from overflowing 32 bits for large pictures.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    RgbaImage image{w, h, {}};
    image.pixels.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = a;
    }
    return image;
}

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
// Encoding is assumed to succeed: the result is dereferenced without a check, and JPEG uses
// quality 90.
std::string png(const RgbaImage& image) { return bytes_of(*encode_png(image)); }
std::string jpeg(const RgbaImage& image) { return bytes_of(*encode_jpeg(image, 90)); }

// A JPEG with an EXIF block that says how it must be turned to stand upright.
std::string with_orientation(const std::string& jpeg_bytes, uint16_t orientation) {
    // The TIFF block is big-endian ("MM"), so each number below is written high byte first.
    std::string tiff("MM\0*\0\0\0\x08", 8);
    tiff += std::string("\0\x01", 2);                                           // one entry
    tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);                         // Orientation, SHORT, 1
    // The value is a big-endian SHORT with its high byte zero, so orientations up to 255 fit.
    tiff += std::string(1, '\0') + char(orientation) + std::string("\0\0", 2);  // its value
    tiff += std::string(4, '\0');                                               // no next IFD
    const std::string exif = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment length counts its own two length bytes as well as the payload; it is written
    // big-endian on the next line.
    const size_t length = exif.size() + 2;
    // The APP1 segment goes right after the first two bytes of the file, before the encoder's own
    // segments.
    return jpeg_bytes.substr(0, 2) + "\xff\xe1" + char(length >> 8) + char(length & 0xff) + exif + jpeg_bytes.substr(2);
}


}  // namespace

TEST(AttachmentType, DecidedFromTheContentNeverTheName) {
    const std::string gif = std::string("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 43);
    struct Case {
        std::string bytes, name, mime_or_error;
        bool ok;
    };
    // Binary kinds follow the bytes whatever the name, so photo.txt is a PNG and report.bin a PDF.
    // For text content the name only picks which text type it is, case-insensitively as data.CSV
    // shows, and README falls back to text/plain. Refusals name what was found: a program, binary
    // data such as UTF-16 zeros or invalid UTF-8, or a ZIP archive.
    const std::vector<Case> cases = {
        {png(solid(2, 2, 1, 2, 3)), "photo.txt", "image/png", true},
        {jpeg(solid(2, 2, 1, 2, 3)), "noname", "image/jpeg", true},
        {gif, "a.gif", "image/gif", true},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "x.webp", "image/webp", true},
        {tiny_pdf({"Hi"}), "report.bin", "application/pdf", true},
        {"# Notes\n\xc3\xa9t\xc3\xa9\n", "notes.md", "text/markdown", true},
        {"a,b\n1,2\n", "data.CSV", "text/csv", true},
        {"{\"a\": 1}", "x.json", "application/json", true},
        {"plain words", "README", "text/plain", true},
        {std::string("\x7f" "ELF\x02\x01\x01\0\0", 9), "notes.txt", "it is a program", false},
        {std::string("h\0e\0l\0l\0o\0", 10), "utf16.txt", "it is binary data", false},
        {"\xff\xfe\xfa not utf-8", "bad.txt", "it is binary data", false},
        {std::string("PK\x03\x04\x14\0\0\0", 8), "doc.docx", "a ZIP archive", false},
        {"", "empty.txt", "\"empty.txt\" is empty", false},
    };
    for (const Case& c : cases) {
        auto type = detect_content_type(c.bytes, c.name);
        ASSERT_EQ(type.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(type->mime_type, c.mime_or_error) << c.name;
        } else {
            EXPECT_NE(type.error().find(c.mime_or_error), std::string::npos) << type.error();
            // The empty-file error is the only one without the list of kinds that can be attached.
            if (c.name != "empty.txt")
                EXPECT_NE(type.error().find("Images (PNG, JPEG, WebP, GIF), PDFs and text files can be attached"),
                          std::string::npos)
                    << c.name;
        }
    }
}

TEST(AttachmentImages, ReducedToTheModelsSizeUprightAndOnlyWhenNeeded) {
    TempDir dir;
    AttachmentStore store(dir.path() / "attachments");
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t width, height;             // the record: the picture's own size
        uint32_t sent_width, sent_height;   // what the model gets
        const char* sent_type;
        bool sent_as_is;
    };
    const std::string small_png = png(solid(100, 50, 10, 20, 30));
    // Large pictures are scaled so the long side is 1568 with the aspect kept: 4000 x 3000 becomes
    // 1568 x 1176, and 500 x 2000 becomes 392 x 1568. A small PNG goes out byte for byte. The
    // sideways portrait is recorded upright as 200 x 300 and re-encoded. The GIF is sent as PNG.
    const std::vector<Case> cases = {
        {"photo.jpg", jpeg(solid(4000, 3000, 200, 100, 50)), 4000, 3000, 1568, 1176, "image/jpeg", false},
        {"tall.png", png(solid(500, 2000, 0, 0, 255, 128)), 500, 2000, 392, 1568, "image/png", false},
        {"small.png", small_png, 100, 50, 100, 50, "image/png", true},
        // A camera's portrait photo is stored on its side with a note to turn it.
        {"portrait.jpg", with_orientation(jpeg(solid(300, 200, 9, 9, 9)), 6), 200, 300, 200, 300, "image/jpeg", false},
        {"dot.gif", std::string("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 43),
         1, 1, 1, 1, "image/png", false},
    };
    for (const Case& c : cases) {
        auto record = store.add(c.name, c.bytes);
        ASSERT_TRUE(record) << c.name << ": " << record.error();
        EXPECT_EQ(record->kind, AttachmentKind::Image);
        EXPECT_EQ(record->width, c.width) << c.name;
        EXPECT_EQ(record->height, c.height) << c.name;
        auto part = store.model_part(record->id);
        ASSERT_TRUE(part) << part.error();
        EXPECT_EQ(part->mime_type, c.sent_type) << c.name;
        // The model gets the exact input bytes only when nothing had to change.
        EXPECT_EQ(part->data == c.bytes, c.sent_as_is) << c.name;
        auto sent = decode_image(part->data, part->mime_type);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->image.width, c.sent_width) << c.name;
        EXPECT_EQ(sent->image.height, c.sent_height) << c.name;
        // The preview is a base64 PNG, checked here by decoding it and measuring its long side.
        auto preview = store.preview_base64(record->id);
        ASSERT_TRUE(preview && !preview->empty()) << c.name;
        auto thumbnail = base64_decode(*preview);
        auto shown = decode_image(bytes_of(*thumbnail), "image/png");
        ASSERT_TRUE(shown);
        EXPECT_LE(std::max(shown->image.width, shown->image.height), kPreviewLongSide) << c.name;
    }
    // The GIF's one colour was transparent: it stays so.
    auto dot = store.model_part(store.add("dot.gif", cases[4].bytes)->id);
    // pixels[3] is the first pixel's alpha, so 0 means the GIF's transparency was carried into the
    // PNG.
    EXPECT_EQ(decode_image(dot->data, "image/png")->image.pixels[3], 0);
}

TEST(AttachmentImages, DamagedOrHugeImagesAreRefusedAndNothingIsKept) {
    TempDir dir;
    AttachmentStore store(dir.path() / "attachments");
    const std::string whole = png(solid(64, 64, 1, 2, 3));
    // A valid header that claims a canvas of 40000 x 40000 pixels.
    std::string huge = whole.substr(0, 33);
    // Offsets 16 and 20 are IHDR's width and height, each written as a big-endian 32-bit number.
    for (int i : {16, 20}) {
        huge[i] = 0;
        huge[i + 1] = 0;
        huge[i + 2] = char(0x9c);
        huge[i + 3] = 0x40;
    }
    // The header's checksum, over its type and data.
    uint32_t crc = 0xffffffffu;
    // CRC-32 runs over bytes 12 to 28, the chunk type and its 13 data bytes. The result is stored
    // big-endian in bytes 29 to 32.
    for (size_t i = 12; i < 29; ++i) {
        crc ^= uint8_t(huge[i]);
        // Bit-at-a-time reflected CRC-32: 0u - (crc & 1) is all ones only when the low bit is set,
        // so the polynomial is XORed in just then.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    crc ^= 0xffffffffu;
    for (int k = 0; k < 4; ++k) huge[29 + k] = char(crc >> (24 - 8 * k));
    // The rest of the file is unchanged, so the only wrong part is the size the valid header
    // claims.
    huge += whole.substr(33);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cut.png", whole.substr(0, whole.size() / 2), "\"cut.png\" cannot be attached: The PNG image is damaged"},
        {"cut.jpg", jpeg(solid(64, 64, 1, 2, 3)).substr(0, 200), "\"cut.jpg\" cannot be attached: The JPEG image is damaged"},
        {"huge.png", huge, "\"huge.png\" cannot be attached: The image is too large to read (40000 x 40000 pixels)"},
        {"bad.webp", std::string("RIFF\x10\0\0\0WEBPVP8 junkjunk", 24), "\"bad.webp\" cannot be attached: The WebP image is damaged"},
        {"big.txt", std::string(kMaxAttachmentBytes + 1, 'a'), "\"big.txt\" is larger than 20 MB (20 MB); attach a smaller file"},
    };
    for (const Case& c : cases) {
        auto record = store.add(c.name, c.bytes);
        ASSERT_FALSE(record) << c.name;
        // Only the start of each error is compared, so an error may go on with more detail.
        EXPECT_EQ(record.error().substr(0, std::string(c.error).size()), c.error);
    }
    // Nothing refused may be left in the store: the folder is either absent or empty.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "attachments") && !std::filesystem::is_empty(dir.path() / "attachments"));
}

TEST(AttachmentText, FilesAndPdfsBecomeFencedBlocksCutOnACharacter) {
    TempDir dir;
    AttachmentStore store(dir.path() / "attachments");

    auto notes = store.add("notes.md", "Use ```code``` here\n");
    ASSERT_TRUE(notes);
    // The text holds a run of three backticks, so the fence grows to four and the text cannot
    // close it early.
    EXPECT_EQ(store.model_part(notes->id)->data, "File: notes.md (text/markdown)\n````\nUse ```code``` here\n````");

    // 200 KB of text ends inside a two-byte character: the cut goes before it.
    std::string long_text(kMaxAttachmentText - 1, 'x');
    long_text += "\xc3\xa9 and more";
    auto cut = store.add("long.log", long_text);
    ASSERT_TRUE(cut);
    const std::string sent = store.model_part(cut->id)->data;
    // The note comes after the closing fence, so it reads as outside the file's text.
    EXPECT_NE(sent.find(std::string(kMaxAttachmentText - 1, 'x') + "\n```\n[long.log was cut here: only its first 200 KB of text are included]"),
              std::string::npos);
    EXPECT_EQ(sent.find("\xc3"), std::string::npos);

    auto report = store.add("report.pdf", tiny_pdf({"First page words", "Second page words"}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->kind, AttachmentKind::Pdf);
    EXPECT_EQ(report->pages, 2);
    // Each page gets a numbered header, and pages are separated by a blank line inside one fence.
    EXPECT_EQ(store.model_part(report->id)->data,
              "File: report.pdf (PDF, 2 pages)\n```\n--- Page 1 ---\nFirst page words\n\n--- Page 2 ---\nSecond page words\n```");

    auto scan = store.add("scan.pdf", tiny_pdf({"", ""}));
    ASSERT_TRUE(scan) << scan.error();
    // Pages with no text give a note that the contents cannot be read, instead of an empty fence.
    EXPECT_EQ(store.model_part(scan->id)->data,
              "File: scan.pdf (PDF, 2 pages) has no text layer: it is scanned or made of pictures, so its contents "
              "cannot be read here.");

    // Encrypted with a password nobody gave.
    const std::string locked = tiny_pdf({"Secret"}, "/Encrypt << /Filter /Standard /V 1 /R 2 /O <" + std::string(64, 'a') +
                                                   "> /U <" + std::string(64, 'b') + "> /P -4 >> /ID [<" +
                                                   std::string(32, 'c') + "> <" + std::string(32, 'c') + ">] ");
    auto refused = store.add("locked.pdf", locked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"locked.pdf\" cannot be attached: The PDF is protected by a password. Open it, save a "
                               "copy without the password and attach that.");
    // A PDF header with nothing behind it is refused; the wording is not checked here.
    EXPECT_FALSE(store.add("broken.pdf", "%PDF-1.4\nnothing else"));
}

TEST(AttachmentStore, StoredOnceByContentPrivateAndForgottenWhenUnused) {
    TempDir dir;
    const auto folder = dir.path() / "attachments";
    std::string id;
    {
        AttachmentStore store(folder);
        // Equal bytes get one id however they are named, and a name keeps only its last part, so
        // "../../etc/a.txt" is stored as "a.txt".
        auto first = store.add("../../etc/a.txt", "same bytes");
        auto second = store.add("b.txt", "same bytes");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->id, second->id);
        EXPECT_EQ(first->name, "a.txt");
        id = first->id;
        struct stat info{};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        // The folder is open only to its owner (0700) and each stored file is owner read-write
        // only (0600).
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((folder / id).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Added in this run, so it may still wait in the input: kept.
        EXPECT_EQ(store.remove_unused({}), 0u);

        // A lookup fails for an id that tries to leave the folder and for an id that was never
        // stored.
        EXPECT_FALSE(store.get("../" + id.substr(3)));
        EXPECT_FALSE(store.get(std::string(64, 'f')));
        // Only regular files can be added: a device and a folder are both refused.
        auto not_file = store.add_path("/dev/null");
        ASSERT_FALSE(not_file);
        EXPECT_EQ(not_file.error(), "/dev/null is not a regular file");
        EXPECT_NE(store.add_path(dir.path()).error().find("is a folder"), std::string::npos);
    }
    // After a restart, only what a message uses stays.
    AttachmentStore later(folder);
    auto other = later.add("c.txt", "other bytes");
    EXPECT_EQ(later.remove_unused({id}), 0u);
    // A third store added nothing and no message uses anything, so both files go and the folder is
    // left empty.
    AttachmentStore again(folder);
    EXPECT_EQ(again.remove_unused({}), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(AttachmentMessage, PartsLimitsAndUnknownIds) {
    TempDir dir;
    AttachmentStore store(dir.path() / "attachments");
    auto image = store.add("dot.png", png(solid(4, 4, 1, 2, 3)));
    auto text = store.add("a.txt", "hello");
    ASSERT_TRUE(image && text);

    // The image comes first although its id was listed second, then the text file's fenced block,
    // and the typed words last.
    auto content = user_message_content(store, "What is this?", {text->id, image->id});
    ASSERT_TRUE(content) << content.error();
    ASSERT_EQ(content->size(), 3u);
    EXPECT_EQ((*content)[0]["type"], "image");
    EXPECT_EQ((*content)[0]["mediaType"], "image/png");
    EXPECT_EQ((*content)[1], (json{{"type", "text"}, {"text", "File: a.txt (text/plain)\n```\nhello\n```"}}));
    EXPECT_EQ((*content)[2], (json{{"type", "text"}, {"text", "What is this?"}}));

    // Passing false leaves an earlier image out and puts a text note with its name and size in its
    // place. The empty typed text adds no part.
    auto older = user_message_content(store, "", {image->id}, false);
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, (json::array({{{"type", "text"}, {"text", "[An image attached earlier, not sent again: dot.png (4 x 4)]"}}})));

    // With no attachments the content is the plain string, not an array of parts.
    EXPECT_EQ(user_message_content(store, "plain", {}).value(), json("plain"));
    auto unknown = user_message_content(store, "x", {std::string(64, '0')});
    ASSERT_FALSE(unknown);
    // The error shows only the first 16 characters of the missing id.
    EXPECT_EQ(unknown.error(), "The attachment 0000000000000000 is not available any more; attach the file again");

    std::vector<std::string> nine;
    // Each picture differs in its red value, so the store keeps nine ids instead of folding them
    // into one; nine is one over the limit of 8.
    for (int i = 0; i < 9; ++i) nine.push_back(store.add("p.png", png(solid(2, 2, uint8_t(i), 0, 0)))->id);
    EXPECT_EQ(message_attachments(store, nine).error(),
              "A message can carry at most 8 images; this one has 9. Remove some and send again.");

    std::vector<std::string> heavy;
    // Each 18 MB file is under the 20 MB per-file limit, but three come to 54 MB, over the 50 MB a
    // message may carry. Different letters keep them from being stored as one.
    for (int i = 0; i < 3; ++i) heavy.push_back(store.add("big.txt", std::string(18u << 20, char('a' + i)))->id);
    EXPECT_EQ(message_attachments(store, heavy).error(),
              "The attachments of one message may come to at most 50 MB; these come to 54 MB. Remove some and send again.");
    // Ids must come as an array of strings: an object and an array holding a number are both
    // refused.
    EXPECT_FALSE(attachment_ids(json{{"a", 1}}));
    EXPECT_FALSE(attachment_ids(json::array({1})));
}
