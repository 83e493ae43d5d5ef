#include "common/base64.h"

#include <array>

namespace zarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    const uint8_t* in = bytes.data();
    const size_t whole = bytes.size() / 3 * 3;
    char* o = out.data();
    // Screenshots run to megabytes, so the loop handles whole groups without branches.
    for (size_t i = 0; i < whole; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    const size_t rest = bytes.size() - whole;
    if (rest) {
        uint32_t v = uint32_t(in[whole]) << 16;
        if (rest == 2) v |= uint32_t(in[whole + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Strip at most two padding characters; the remaining length decides how many bytes the
    // last group carries.
    size_t len = text.size();
    if (len % 4 == 0 && len >= 4) {
        if (text[len - 1] == '=') --len;
        if (text[len - 1] == '=') --len;
    }
    if (len % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out(len / 4 * 3);
    // Attached files run to tens of megabytes: whole groups of four go without branches on
    // the bit count, and one check per group finds a character outside the alphabet.
    const size_t whole = len / 4 * 4;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t* o = out.data();
    for (size_t i = 0; i < whole; i += 4) {
        const int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o += 3;
    }
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = whole; i < len; ++i) {
        const int8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // The unused low bits of the last character must be zero in canonical base64.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace zarn
