/*
 * Checks base64 encoding and decoding against known vectors. It also checks that decoding accepts
 * input that lacks only its padding and refuses malformed text, and that every byte value survives
 * an encode and decode round trip.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

using namespace zarn;

TEST(Base64, KnownVectors) {
    // The pairs cover each remainder of length mod 3, and so zero, one and two padding characters.
    // The last two reach the '+' and '/' letters and an embedded NUL, which is why that string is
    // built with an explicit length of 4.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded) << encoded;
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << encoded;
    }
}

TEST(Base64, DecodingAcceptsMissingPaddingOnly) {
    EXPECT_EQ(*base64_decode("Zg"), (std::vector<uint8_t>{'f'}));
    EXPECT_EQ(*base64_decode("Zm8"), (std::vector<uint8_t>{'f', 'o'}));
    // Each must fail. "Zh==" decodes to 'f' but leaves the nonzero low bits 0001 of 'h' unused.
    // "Zm=v" puts padding in the middle.
    for (const char* bad : {"Z", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_", "=Zm9",
                            "Zh==", "data:image/png;base64,AAAA", "Zm=v"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<uint8_t> bytes;
    for (int n = 0; n < 3; ++n) {
        bytes.clear();
        // i * 31 + n wraps modulo 256. Because 31 is odd, 256 consecutive i give every byte value
        // once. Lengths 256, 257 and 258 hit each padding case.
        for (int i = 0; i < 256 + n; ++i) bytes.push_back(static_cast<uint8_t>(i * 31 + n));
        auto back = base64_decode(base64_encode(std::span<const uint8_t>(bytes)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}
