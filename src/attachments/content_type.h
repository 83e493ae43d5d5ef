#pragma once
// What an attached file is, decided from its bytes: the signatures of the image and PDF formats
// the model can be given, else text when the whole file is valid UTF-8. A name only refines the
// media type of a text file (".md" is Markdown); it never makes a file an image or text.
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

enum class AttachmentKind { Image, Text, Pdf };

const char* kind_name(AttachmentKind kind);  // "image", "text", "pdf"

struct ContentType {
    AttachmentKind kind = AttachmentKind::Text;
    std::string mime_type;  // image/png, image/jpeg, image/webp, image/gif, application/pdf, text/...

    bool operator==(const ContentType&) const = default;
};

// The type of `bytes`, or an error that names what the file is and what can be attached.
Result<ContentType> detect_content_type(std::string_view bytes, std::string_view name);

}  // namespace zarn
