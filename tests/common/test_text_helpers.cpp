#include "text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::HexDigits;

TEST(EscapeBytes, ShowsEachStyleOfTheProgramsThatUseIt) {
    const std::string bytes("a\r\n\t\0\\\"\x7f\xfc", 9);
    static const struct {
        const char* style;
        std::string named;
        HexDigits digits;
        const char* expected;
    } cases[] = {
        // a test trace: line ends and NUL by name
        {"trace", std::string("\r\n\0", 3), HexDigits::kLower, "a\\r\\n\\x09\\0\\\"\\x7f\\xfc"},
        // the forwarder's live view: every unprintable byte in hexadecimal
        {"live view", "", HexDigits::kLower, "a\\x0d\\x0a\\x09\\x00\\\"\\x7f\\xfc"},
        // the simulator's control protocol: backslash and quote escaped too
        {"control", "\r\n\t\\\"", HexDigits::kUpper, "a\\r\\n\\t\\x00\\\\\\\"\\x7F\\xFC"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.style);
        EXPECT_EQ(common::escape_bytes(bytes, row.named, row.digits), row.expected);
    }
}

TEST(StartsWith, ComparesBytesIncludingNul) {
    EXPECT_TRUE(common::starts_with("SMSGapi 7", "SMSGapi "));
    EXPECT_TRUE(common::starts_with(std::string("SMSG\0x", 6), std::string("SMSG\0", 5)));
    EXPECT_FALSE(common::starts_with("SMSG", "SMSGapi"));
    EXPECT_TRUE(common::starts_with("anything", ""));
}

TEST(Cut, KeepsWhatTheBufferHolds) {
    EXPECT_EQ(common::cut("+4917012345", 6), "+4917");
    EXPECT_EQ(common::cut("+49", 6), "+49");
    EXPECT_EQ(common::cut("", 1), "");
}

}  // namespace
