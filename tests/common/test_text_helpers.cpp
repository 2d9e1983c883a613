/*
 * Checks the byte-level text helpers in common against fixed expectations: making bytes visible,
 * capping a line, testing a prefix and cutting to a buffer size. The two escaping tests walk
 * tables of rows, the others call their helper directly. No state is shared between tests.
 */
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::HexDigits;

// The length 9 keeps the bytes from the NUL on. In the first two rows the expected backslash and
// quote are the input's own, unescaped; only the third row escapes each.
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

// What people read: controls visible, every other byte as it was.
TEST(EscapeControls, ControlBytesBecomeVisibleAndHonestTextsStay) {
    // 0x80 to 0x9f count as controls, while 0xa0 and above stay. The literal is split after \xdf
    // because the hex escape would otherwise swallow the "e".
    static const struct {
        std::string text, kept, shown;
    } cases[] = {
        {"Gr\xfc\xdf" "e [x] ~ \\ | \xa0\xff", "", "Gr\xfc\xdf" "e [x] ~ \\ | \xa0\xff"},
        {"a\r\nb\tc", "", "a\\r\\nb\\tc"},
        {"a\r\nb\tc", "\t\n", "a\\r\nb\tc"},
        {"\x1b]0;title\x07\x1b[2J", "", "\\x1B]0;title\\x07\\x1B[2J"},
        {std::string("\x00\x7f\x80\x9b\x9f", 5), "", "\\x00\\x7F\\x80\\x9B\\x9F"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(common::escape_controls(row.text, row.kept), row.shown);
    }
    // A line of exactly the limit passes unchanged; the note about cut bytes comes on top of the
    // limit.
    EXPECT_EQ(common::bounded_line(std::string(common::kMostLineBytes, 'x')), std::string(common::kMostLineBytes, 'x'));
    EXPECT_EQ(common::bounded_line(std::string(common::kMostLineBytes + 1234, 'x')),
              std::string(common::kMostLineBytes, 'x') + " [... 1234 bytes cut]");
}

TEST(StartsWith, ComparesBytesIncludingNul) {
    EXPECT_TRUE(common::starts_with("SMSGapi 7", "SMSGapi "));
    // Without the explicit lengths both strings would end at the NUL and compare as plain "SMSG".
    EXPECT_TRUE(common::starts_with(std::string("SMSG\0x", 6), std::string("SMSG\0", 5)));
    EXPECT_FALSE(common::starts_with("SMSG", "SMSGapi"));
    EXPECT_TRUE(common::starts_with("anything", ""));
}

TEST(Cut, KeepsWhatTheBufferHolds) {
    // The size includes a terminator: 6 leaves room for five characters, 1 for none.
    EXPECT_EQ(common::cut("+4917012345", 6), "+4917");
    EXPECT_EQ(common::cut("+49", 6), "+49");
    EXPECT_EQ(common::cut("", 1), "");
}

}  // namespace
