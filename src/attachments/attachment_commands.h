#pragma once
// attachment_add, attachment_add_path, attachment_get, attachment_screen, attachment_choose.
#include "bus/command_table.h"

namespace zarn {

void register_attachment_commands(CommandTable& table);

class AttachmentStore;
struct AttachmentRecord;
// The record as the page shows it: with the thumbnail of an image.
nlohmann::json shown_attachment(const AttachmentStore& store, const AttachmentRecord& record);

}  // namespace zarn
