// The fast reader of command bodies answers exactly what the general JSON reader answers, and
// refuses what it refuses.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/request_json.h"

using namespace zarn;

TEST(RequestJson, SameValuesAsTheGeneralReader) {
    // Covers 64-bit integer limits, a duplicate key, surrogate-pair escapes and top-level
    // non-objects. Comparing dump() output shows both readers keep the same values, including
    // which duplicate wins.
    const char* texts[] = {
        R"({"args":{"name":"a.png","dataBase64":"iVBORw0KGgo="}})",
        R"({"n":[0,1,-1,18446744073709551615,-9223372036854775808,1.5,-2e-3,1e300],"b":[true,false,null]})",
        R"({"k":1,"k":2})",
        R"({"s":"\u00e9\ud83d\ude00 \"quoted\" \\ \/ \n\t","nested":{"a":[{"b":[]}]}})",
        R"("just text")",
        R"([])",
    };
    for (const char* text : texts) {
        auto fast = read_request_json(text);
        auto general = read_json(text);
        ASSERT_TRUE(fast) << text << ": " << fast.error();
        ASSERT_TRUE(general) << text;
        EXPECT_EQ(fast->dump(), general->dump()) << text;
    }
    // 20u << 20 is 20 MiB of 'A', a large payload whose length must come back unchanged.
    const std::string big = R"({"args":{"dataBase64":")" + std::string(20u << 20, 'A') + R"("}})";
    auto read = read_request_json(big);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["args"]["dataBase64"].get_ref<const std::string&>().size(), 20u << 20);
}

TEST(RequestJson, RefusesWhatIsNotJson) {
    // Both readers must refuse each text: empty, unfinished, missing value, trailing comma,
    // invalid UTF-8, a truncated literal and trailing data.
    for (const char* text : {"", "{", R"({"a":})", "[1,]", "{\"a\":\"\xff\"}", "nul", R"({"a":1} trailing)"}) {
        EXPECT_FALSE(read_request_json(text)) << text;
        EXPECT_FALSE(read_json(text)) << text;
    }
    // 300 levels of arrays exceed the 256-level limit named in the expected error.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    EXPECT_EQ(read_request_json(deep).error(), "JSON nested deeper than 256 levels");
}
