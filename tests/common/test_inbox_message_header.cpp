// The header in front of a record on msgvault's message socket, the
// numbered form that asks for an acknowledgement, and the acknowledgement.
#include "inbox_message_header.h"
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using inbox_message_header::RecordNumber;

// Copies each value's four bytes as they lie in memory, so the expected strings follow the host's
// byte order just as the header does. words({1, 42}) is 8 bytes, a full numbered header 16.
std::string words(std::initializer_list<uint32_t> values) {
    std::string bytes;
    for (uint32_t value : values) bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
}

TEST(NumberedHeader, IsTheRecordHeaderWithSeriesAndNumberInHostOrder) {
    const std::string header = inbox_message_header::encode_numbered(42, {0xdeadbeef, 7});
    EXPECT_EQ(header, words({1, 42, 0xdeadbeef, 7}));
    // read as the 8-byte header it has always been
    int32_t type = 0, value = 0;
    // All 16 bytes are handed to decode, which must still take type 1 and value 42 from the first
    // eight and not object to the longer length.
    ASSERT_TRUE(inbox_message_header::decode(header.data(), header.size(), &type, &value));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(value, 42);
    const RecordNumber number = inbox_message_header::decode_number(header.data(), header.size());
    EXPECT_EQ(number.series, 0xdeadbeefu);
    EXPECT_EQ(number.number, 7u);
}

TEST(NumberedHeader, ShortOrSeriesZeroAsksForNothing) {
    static const std::string cases[] = {
        words({1, 42}),                        // the platform's smsserver
        words({1, 42, 5}),                     // cut short
        words({1, 42, 0, 9}),                  // series 0
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(harness::visible(bytes));
        // Series 0 stands for "no acknowledgement wanted". In the last case the bytes do carry
        // number 9, yet it must come back as 0 too.
        const RecordNumber number = inbox_message_header::decode_number(bytes.data(), bytes.size());
        EXPECT_EQ(number.series, 0u);
        EXPECT_EQ(number.number, 0u);
    }
}

TEST(Stored, RoundTripsAndIsPlainText) {
    EXPECT_EQ(inbox_message_header::format_stored(4294967295u, {12, 34}), "stored 4294967295 12 34");
    uint32_t run = 0;
    RecordNumber number;
    // The limits of the two fields differ: 4294967295 is the largest 32-bit value and fits, and
    // number 0 is valid although series 0 is refused below.
    const std::string text = "stored 1 4294967295 0";
    ASSERT_TRUE(inbox_message_header::parse_stored(text.data(), text.size(), &run, &number));
    EXPECT_EQ(run, 1u);
    EXPECT_EQ(number.series, 4294967295u);
    EXPECT_EQ(number.number, 0u);
}

TEST(Stored, AnythingElseIsRefused) {
    // The last case gives its length because "stored 1 2 3" is 12 characters and the 13th is a
    // NUL, which a plain C string would drop.
    static const std::string cases[] = {
        "",
        "stored",
        "stored 1 2",
        "stored 1 2 3 ",
        "stored 1 2 3\n",
        "stored  1 2 3",
        "stored 1 0 3",            // series 0 is no sender's
        "stored 1 2 4294967296",   // past 32 bits
        "stored -1 2 3",
        "stored 1 2 3x",
        "Stored 1 2 3",
        std::string("stored 1 2 3\0", 13),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(harness::visible(bytes));
        // Starting values that differ from those in the cases show whether a refused text was half
        // stored: "stored 1 2 3x" must not leave run at 1.
        uint32_t run = 99;
        RecordNumber number{5, 6};
        EXPECT_FALSE(inbox_message_header::parse_stored(bytes.data(), bytes.size(), &run, &number));
        EXPECT_EQ(run, 99u);
        EXPECT_EQ(number.series, 5u);
    }
}

// The number parsing is strict: a leading space, a trailing letter, a negative count or one too
// large for an int gives 0 rather than a partial or clamped value.
TEST(ListenFds, CountsOnlyForTheProcessNamed) {
    static const struct {
        const char* pid;
        const char* fds;
        int count;
    } cases[] = {
        {"1234", "1", 1},
        {"1234", "2", 2},
        {"1235", "1", 0},   // for another process (a parent that did not clear them)
        {nullptr, "1", 0},
        {"1234", nullptr, 0},
        {"1234", "0", 0},
        {"1234", "-1", 0},
        {"1234", "1x", 0},
        {" 1234", "1", 0},
        {"1234", "9999999999", 0},
        {"", "1", 0},
    };
    for (const auto& row : cases) {
        // A null stands for an unset variable and is replaced here, because building a std::string
        // from a null pointer is undefined.
        SCOPED_TRACE(std::string(row.pid ? row.pid : "(unset)") + " " + (row.fds ? row.fds : "(unset)"));
        EXPECT_EQ(platform::listen_fds_count(row.pid, row.fds, 1234), row.count);
    }
}

}  // namespace
