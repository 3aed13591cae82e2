#include "platform/base/String16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr char16_t R = 0xFFFD;

struct Utf8Case {
    const char* what;
    std::string bytes;
    std::u16string units;
};

// Invalid input follows the "maximal subpart" practice: a sequence ends at the first byte that
// cannot continue it, that byte is looked at again as the start of what follows, and each such
// broken piece becomes one U+FFFD. A lead that no continuation can make valid (C0, C1, F5..FF,
// or E0/ED/F0/F4 followed by a byte outside their narrowed range) is a piece of its own.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", u""},
    {"ascii", "Az09 ~", u"Az09 ~"},
    {"delete", "\x7F", u"\x7F"},
    {"two-byte lowest", "\xC2\x80", u"\x0080"},
    {"two-byte e-acute", "h\xC3\xA9llo", u"h\x00E9llo"},
    {"two-byte highest", "\xDF\xBF", u"\x07FF"},
    {"three-byte lowest", "\xE0\xA0\x80", u"\x0800"},
    {"three-byte euro", "\xE2\x82\xAC", u"\x20AC"},
    {"last before surrogates", "\xED\x9F\xBF", u"\xD7FF"},
    {"first after surrogates", "\xEE\x80\x80", u"\xE000"},
    {"three-byte highest", "\xEF\xBF\xBF", u"\xFFFF"},
    {"four-byte lowest", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
    {"emoji as surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"overlong two-byte C0", "\xC0\x80", {R, R}},
    {"overlong two-byte C1", "\xC1\xBF", {R, R}},
    {"overlong three-byte", "\xE0\x80\x80", {R, R, R}},
    {"overlong three-byte high", "\xE0\x9F\xBF", {R, R, R}},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
    {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}},
    {"encoded low surrogate", "\xED\xBF\xBF", {R, R, R}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
    {"lone continuation", "\x80", {R}},
    {"lone continuations", "a\x80\xBF" "b", {u'a', R, R, u'b'}},
    {"truncated two-byte at end", "a\xC3", {u'a', R}},
    {"truncated three-byte at end", "a\xE2\x82", {u'a', R}},
    {"truncated four-byte at end", "a\xF0\x9F\x98", {u'a', R}},
    {"truncated three-byte in middle", "\xE2\x82" "A", {R, u'A'}},
    {"truncated four-byte in middle", "\xF0\x9F" "AB", {R, u'A', u'B'}},
    {"truncated before a valid lead", "\xC3\xC3\xA9", {R, 0x00E9}},
    {"truncated before a four-byte form", "\xE2\xF0\x9F\x98\x80", {R, 0xD83D, 0xDE00}},
    {"invalid lead F5", "\xF5\x80\x80\x80", {R, R, R, R}},
    {"invalid leads", "\xC0\xC1\xF5\xF6\xF7\xF8\xFB\xFC\xFD\xFE\xFF", {R, R, R, R, R, R, R, R, R, R, R}},
    {"invalid lead before text", "\xFF" "ok", {R, u'o', u'k'}},
    {"valid text on both sides", "\xC3\xA9\xFF\xE2\x82\xAC", {0x00E9, R, 0x20AC}},
};

TEST(String16Test, ConvertsUtf8ByTable) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.what);
        // The terminated form and the counted form agree whenever the text holds no NUL.
        EXPECT_EQ(String16(c.bytes.c_str()).units(), c.units);
        EXPECT_EQ(String16(c.bytes.data(), c.bytes.size()).units(), c.units);
        const String16 converted(c.bytes.c_str());
        ASSERT_EQ(converted.size(), c.units.size());
        for (size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(converted[i], c.units[i]) << "unit " << i;
    }
}

// Each truncated tail sits at the very end of a heap block of its exact size, so a decoder that
// looked one byte further for a continuation is caught by AddressSanitizer.
TEST(String16Test, CountedFormReadsNothingPastItsLength) {
    const Utf8Case tails[] = {
        {"two-byte lead", "ab\xC3", {u'a', u'b', R}},
        {"three-byte lead and one", "ab\xE2\x82", {u'a', u'b', R}},
        {"four-byte lead and two", "ab\xF0\x9F\x98", {u'a', u'b', R}},
        {"lead alone", "\xF0", {R}},
        {"ascii", "abc", u"abc"},
    };
    for (const Utf8Case& c : tails) {
        SCOPED_TRACE(c.what);
        auto exact = std::make_unique<char[]>(c.bytes.size());
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(String16(exact.get(), c.bytes.size()).units(), c.units);
    }
}

TEST(String16Test, StopsAtTheTerminatorAndCountedFormKeepsNul) {
    // After the terminator comes what would complete the sequence: it must not be used.
    const char terminated[] = {'\xE2', '\0', '\x82', '\xAC', '\0'};
    EXPECT_EQ(String16(terminated).units(), std::u16string({R}));
    const char withNul[] = {'a', '\0', 'b'};
    EXPECT_EQ(String16(withNul, 3).units(), std::u16string(u"a\0b", 3));
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr), 0).isEmpty());
}

TEST(String16Test, EmptyCopyAndUnitAccess) {
    const String16 empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.size(), 0u);
    const String16 original("x\xF0\x9F\x98\x80");
    String16 copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[0], u'x');
    EXPECT_EQ(copy[1], 0xD83D);
    EXPECT_EQ(copy[2], 0xDE00);
    copy = String16("y");
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.size(), 3u);
}

std::string encodeUtf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Every scalar value, converted alone: the right units, and back to the same bytes.
TEST(String16Test, EveryCodePointRoundTrips) {
    size_t failures = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF && failures < 5; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string bytes = encodeUtf8(cp);
        const String16 text(bytes.data(), bytes.size());
        std::u16string expected;
        if (cp < 0x10000) {
            expected.push_back(static_cast<char16_t>(cp));
        } else {
            expected.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            expected.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        if (text.units() != expected || text.toUtf8() != bytes) {
            ADD_FAILURE() << "code point " << std::hex << cp;
            ++failures;
        }
    }
}

TEST(String16Test, ToUtf8OfTextAndOfLoneSurrogates) {
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    EXPECT_EQ(String16(mixed.c_str()).toUtf8(), mixed);
    // Invalid input has become U+FFFD, which goes back out as its own three bytes.
    EXPECT_EQ(String16("a\xFF" "b").toUtf8(), "a\xEF\xBF\xBD" "b");
    const struct {
        const char* what;
        std::u16string units;
        std::string utf8;
    } lone[] = {
        {"high alone", {0xD83D}, "\xEF\xBF\xBD"},
        {"low alone", {0xDE00}, "\xEF\xBF\xBD"},
        {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high before text", {0xD83D, u'a'}, "\xEF\xBF\xBD" "a"},
    };
    for (const auto& c : lone) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(String16(c.units).toUtf8(), c.utf8);
    }
}

}  // namespace
}  // namespace platform
