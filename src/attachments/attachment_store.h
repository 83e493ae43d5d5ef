#pragma once
// The files attached to messages, kept once each under ~/.zarn/attachments/ and named by the
// SHA-256 of their bytes, so the same screenshot attached twice is stored once and a message can
// name its attachments by that id for as long as it lives in the history.
//
// Each attachment is its bytes (`<id>`), what the model is given (`<id>.model`: the downscaled
// image, or the text of a text file or a PDF), a thumbnail for images (`<id>.preview.png`) and its
// record (`<id>.json`), written last: an attachment whose record is missing was never finished
// and does not exist. Files are 0600, the folder 0700; every write replaces a file whole.
//
// Threads: every method may be called from any thread at once; the files are the only state.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/content_type.h"
#include "common/guarded.h"
#include "common/result.h"

namespace zarn {

inline constexpr uint64_t kMaxAttachmentBytes = uint64_t{20} << 20;
inline constexpr uint64_t kMaxMessageAttachmentBytes = uint64_t{50} << 20;
inline constexpr size_t kMaxImagesPerMessage = 8;
// The long side the model's images are reduced to.
inline constexpr uint32_t kModelImageLongSide = 1568;
// The long side of a thumbnail in the page.
inline constexpr uint32_t kPreviewLongSide = 160;
// How much of a text file or a PDF's text the model is given.
inline constexpr size_t kMaxAttachmentText = size_t{200} << 10;

struct AttachmentRecord {
    std::string id;  // 64 lowercase hex digits
    std::string name;
    std::string mime_type;
    uint64_t size = 0;
    AttachmentKind kind = AttachmentKind::Text;
    uint32_t width = 0, height = 0;  // images
    int pages = 0;                   // PDFs
    std::string model_mime_type;     // of what the model is given of an image
};

// {id, name, mimeType, size, kind, width?, height?, pages?}
nlohmann::json to_json(const AttachmentRecord& record);

// What the model receives of one attachment: an image's bytes and type, or a block of text.
struct ModelPart {
    AttachmentKind kind = AttachmentKind::Text;
    std::string mime_type;  // of `data` for an image
    std::string data;
};

// A file name as it may be shown and written down: the last path component, one line without
// control characters, at most 255 bytes; "attachment" when nothing is left.
std::string clean_attachment_name(std::string_view name);

class AttachmentStore {
public:
    explicit AttachmentStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // Keeps `bytes` as an attachment called `name`: its type from its content, the model's form
    // prepared now (so sending waits for nothing). A file the model cannot be given (too large,
    // damaged, locked, of another type) is an error and nothing is kept.
    Result<AttachmentRecord> add(std::string_view name, std::string_view bytes) const;
    // The same for a file on this computer: only a regular file, read whole.
    Result<AttachmentRecord> add_path(const std::filesystem::path& path) const;

    Result<AttachmentRecord> get(const std::string& id) const;
    // The thumbnail of an image as base64 PNG; empty for other kinds and unknown ids.
    Result<std::string> preview_base64(const std::string& id) const;
    Result<ModelPart> model_part(const std::string& id) const;
    // The attachment's own bytes.
    Result<std::string> original(const std::string& id) const;

    // The attachments went out with a message: from now on only the history keeps them.
    void mark_sent(const std::vector<std::string>& ids) const;

    // Removes every attachment whose id is not in `in_use`, and the leftovers of adds that
    // never finished. Those added since the application started and not sent yet are kept: they
    // may still wait in the input. Answers how many attachments went.
    size_t remove_unused(const std::set<std::string>& in_use) const;

private:
    Result<nlohmann::json> read_meta(const std::string& id) const;
    std::filesystem::path file(const std::string& id, std::string_view suffix = {}) const;

    std::filesystem::path dir_;
    mutable Guarded<std::set<std::string>> added_;
};

}  // namespace zarn
