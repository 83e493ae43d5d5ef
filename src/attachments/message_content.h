#pragma once
// A user message with attachments, as the model is given it: the images as image parts, text files
// and PDFs as blocks of text, then the message's own text. The parts are the application's own
// ({"type": "text", "text"} and {"type": "image", "mediaType", "data"}); each provider's request
// writes them in its own form.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "client/chat_types.h"
#include "common/result.h"

namespace zarn {

// The records of one message's attachments, checked against the limits of a message (at most
// eight images, 50 MB in all). An id the store does not have is an error.
Result<std::vector<AttachmentRecord>> message_attachments(const AttachmentStore& store, const std::vector<std::string>& ids);

// The content of a user message: `text` alone when there are no attachments, else the list of
// parts. With `with_images` false (an older message, to keep requests small) each image is
// named in words instead of sent.
Result<nlohmann::json> user_message_content(const AttachmentStore& store, const std::string& text,
                                            const std::vector<std::string>& ids, bool with_images = true);

// An image part of the application's own form.
nlohmann::json image_part(const std::string& media_type, std::string base64);

// The attachment ids of a command's argument: a list of texts, or nothing (null) for none.
Result<std::vector<std::string>> attachment_ids(const nlohmann::json& value);

}  // namespace zarn
