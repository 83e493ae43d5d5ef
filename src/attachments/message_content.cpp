/*
 * Turns a user message's attachment ids into model content. message_attachments fetches every
 * record from the store and enforces the per-message image and byte limits. user_message_content
 * builds on it: it takes each attachment's model part from the store and orders them as images,
 * then text blocks, then the typed text. attachment_ids reads the id list out of a command's JSON
 * argument beforehand.
 */
#include "attachments/message_content.h"

#include "common/base64.h"

namespace zarn {

using nlohmann::json;

Result<std::vector<AttachmentRecord>> message_attachments(const AttachmentStore& store, const std::vector<std::string>& ids) {
    std::vector<AttachmentRecord> records;
    uint64_t total = 0;
    size_t images = 0;
    for (const std::string& id : ids) {
        auto record = store.get(id);
        // A missing id ends the call with the store's error before any limit is checked.
        if (!record) return make_error(record.error());
        total += record->size;
        // Images are counted here even when user_message_content will later only name them in
        // words.
        if (record->kind == AttachmentKind::Image) ++images;
        records.push_back(std::move(*record));
    }
    if (images > kMaxImagesPerMessage)
        return make_error("A message can carry at most " + std::to_string(kMaxImagesPerMessage) + " images; this one has " +
                          std::to_string(images) + ". Remove some and send again.");
    // The size in the message is rounded to the nearest MiB: 63,528,960 bytes plus 524,288,
    // shifted right by 20, gives 61.
    if (total > kMaxMessageAttachmentBytes)
        return make_error("The attachments of one message may come to at most 50 MB; these come to " +
                          std::to_string((total + (1u << 19)) >> 20) + " MB. Remove some and send again.");
    return records;
}

json image_part(const std::string& media_type, std::string base64) {
    return json{{"type", "image"}, {"mediaType", media_type}, {"data", std::move(base64)}};
}

Result<json> user_message_content(const AttachmentStore& store, const std::string& text, const std::vector<std::string>& ids,
                                  bool with_images) {
    // No attachments gives a bare JSON string, not a one-part list.
    if (ids.empty()) return json(text);
    auto records = message_attachments(store, ids);
    if (!records) return make_error(records.error());
    json images = json::array(), texts = json::array();
    for (const AttachmentRecord& record : *records) {
        // An image left out is described in words and placed among the text parts, so it comes
        // after every image actually sent.
        if (record.kind == AttachmentKind::Image && !with_images) {
            texts.push_back(json{{"type", "text"},
                                 {"text", "[An image attached earlier, not sent again: " + record.name + " (" +
                                              std::to_string(record.width) + " x " + std::to_string(record.height) + ")]"}});
            continue;
        }
        auto part = store.model_part(record.id);
        // One attachment the store cannot render fails the whole message.
        if (!part) return make_error(part.error());
        if (part->kind == AttachmentKind::Image) {
            images.push_back(image_part(part->mime_type, base64_encode(part->data)));
        } else {
            texts.push_back(json{{"type", "text"}, {"text", std::move(part->data)}});
        }
    }
    // Images first: models read a picture best before the words about it.
    json parts = std::move(images);
    for (auto& t : texts) parts.push_back(std::move(t));
    // Empty typed text adds no trailing part.
    if (!text.empty()) parts.push_back(json{{"type", "text"}, {"text", text}});
    return parts;
}

Result<std::vector<std::string>> attachment_ids(const json& value) {
    std::vector<std::string> ids;
    // An empty list gives the same result as null; duplicate ids are kept as given.
    if (value.is_null()) return ids;
    const auto malformed = make_error("attachments must be a list of attachment ids");
    if (!value.is_array()) return malformed;
    for (const json& id : value) {
        if (!id.is_string()) return malformed;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace zarn
