#pragma once
// Base64 with the standard alphabet and "=" padding, as image and audio payloads travel in JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes standard base64. Padding may be present or left off; anything else that is not part
// of the alphabet (white space, "-", "_", a data-URL prefix) makes the text invalid: nullopt.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace zarn
