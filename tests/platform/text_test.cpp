#include <gtest/gtest.h>

#include <string>

#include "platform/ietext.h"

namespace quirelle {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST(Utf8, WellFormedTextIsAcceptedUnchanged) {
    const std::string cases[] = {
        "",
        "plain ASCII\t\r\n",
        "Test \xC3\xBC \xE2\x82\xAC",          // ü €
        "\xD0\x9F\xD1\x80\xD0\xB8",            // Cyrillic
        "\xE6\x96\x87\xE6\x9B\xB8",            // CJK
        "\xF0\x9F\x98\x80",                    // emoji, U+1F600
        "\xED\x9F\xBF\xEE\x80\x80",            // U+D7FF and U+E000 beside the surrogates
        "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",        // U+FFFF and U+10FFFF
        std::string("nul\0inside", 10),
    };
    for (const std::string& text : cases) {
        EXPECT_TRUE(IsValidUtf8(text)) << Hex(text);
        EXPECT_EQ(ToValidUtf8(text), text) << Hex(text);
    }
}

// Ill-formed text: where it goes wrong, and what it becomes with every maximal subpart replaced.
TEST(Utf8, IllFormedPartsAreFoundAndReplaced) {
    struct Case {
        std::string text;
        size_t firstInvalid;
        std::string replaced;
    };
    const std::string f = kFffd;
    const Case cases[] = {
        {"a\xFF" "b", 1, "a" + f + "b"},
        {"\x80", 0, f},                                  // a continuation byte on its own
        {"\xC0\xAF", 0, f + f},                          // overlong "/"
        {"\xE0\x80\xAF", 0, f + f + f},                  // overlong three-byte form
        {"\xED\xA0\x80", 0, f + f + f},                  // a surrogate
        {"\xF4\x90\x80\x80", 0, f + f + f + f},          // above U+10FFFF
        {"\xF5\x80", 0, f + f},
        {"ok\xE2\x82", 2, "ok" + f},                     // cut short at the end: one replacement
        {"\xF0\x9F\x98" "a", 0, f + "a"},                // cut short before ASCII: the ASCII stays
        {"\xC3\xBC\xC3", 2, "\xC3\xBC" + f},
        // The example of maximal subparts the Unicode standard gives.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 1, "a" + f + f + f + "b" + f + "c" + f + f + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(IsValidUtf8(c.text)) << Hex(c.text);
        EXPECT_EQ(FindInvalidUtf8(c.text), c.firstInvalid) << Hex(c.text);
        EXPECT_EQ(Hex(ToValidUtf8(c.text)), Hex(c.replaced)) << Hex(c.text);
    }
}

TEST(Utf8, DecodingGivesCodePoints) {
    EXPECT_EQ(DecodeUtf8("A\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), std::u32string(U"A\u00FC\u20AC\U0001F600\uFFFD"));
    EXPECT_TRUE(IsAscii("abc\x7F"));
    EXPECT_FALSE(IsAscii("ab\xC3\xBC"));
}

TEST(Utf8, EncodingOneCodePoint) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "41"}, {0x7FF, "DF BF"}, {0x20AC, "E2 82 AC"}, {0x1F600, "F0 9F 98 80"},
        {0xD800, "EF BF BD"}, {0x110000, "EF BF BD"},  // not characters: U+FFFD
    };
    for (const auto& [codePoint, bytes] : cases) {
        std::string out;
        AppendUtf8(out, codePoint);
        EXPECT_EQ(Hex(out), bytes) << std::hex << static_cast<uint32_t>(codePoint);
    }
}

TEST(Utf16Be, CharactersAboveTheBasicPlaneBecomeSurrogatePairs) {
    EXPECT_EQ(Hex(Utf8ToUtf16Be("A\xE2\x82\xAC\xF0\x9F\x98\x80", true)), "FE FF 00 41 20 AC D8 3D DE 00");
    EXPECT_EQ(Hex(Utf8ToUtf16Be("\xF4\x8F\xBF\xBF", false)), "DB FF DF FF");
    EXPECT_EQ(Hex(Utf8ToUtf16Be("a\xFF", false)), "00 61 FF FD");
    EXPECT_EQ(Utf8ToUtf16Be("", false), "");
}

}  // namespace
}  // namespace quirelle
