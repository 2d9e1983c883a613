/*
 * Pins down how msgvault turns raw request text into typed values, with no file or socket
 * involved. The tests go from the pieces to the whole: separators, datagram ends and binary
 * headers first, then records, inbox queries and prefixed commands that are built from such fields
 * and numbers. Apart from the datagram and header tests, they run a table of inputs in one loop,
 * with SCOPED_TRACE naming the row that failed. Outputs for refused input are checked only where
 * the function promises something about them.
 */
#include "harness.h"
#include "requests.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

namespace {

using namespace msgvault;
using Fields = std::vector<std::string>;

// Matching runs from left to right and goes on after each separator, so characters are not shared
// between two of them. In "a^|^|^b" the first three-character match uses up the second caret, and
// "|^b" is left as plain text. Two separators in a row do give an empty field between them.
TEST(SplitFields, OnlyTheExactSeparatorSplits) {
    static const struct {
        std::string text;
        Fields fields;
    } cases[] = {
        {"a^|^b", {"a", "b"}},
        {"a^|^b^|^", {"a", "b"}},  // a trailing separator opens no new field
        {"^|^", {""}},
        {"", {}},
        {"a|b^c^|d|^e", {"a|b^c^|d|^e"}},
        {"a^|^^|^b", {"a", "", "b"}},
        {"a^|", {"a^|"}},
        {"a^|^|^b", {"a", "|^b"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(split_fields(row.text), row.fields);
    }
}

TEST(DatagramText, EndsAtTheFirstNul) {
    EXPECT_EQ(datagram_text("abc", 3), "abc");
    // The explicit size 5 keeps the characters after the NUL in the string, so the function really
    // is handed five bytes and must stop at two by itself.
    EXPECT_EQ(datagram_text(std::string("ab\0cd", 5).data(), 5), "ab");
    EXPECT_EQ(datagram_text("", 0), "");
}

TEST(ParseHeader, TakesTwoHostOrderWordsAndNeedsEightBytes) {
    // Eight header bytes and four of "junk" show that a longer buffer is accepted and its tail
    // ignored.
    std::string twelve = format_header(1, 300) + "junk";
    Header header;
    ASSERT_TRUE(parse_header(twelve.data(), twelve.size(), header));
    EXPECT_EQ(header.type, 1);
    EXPECT_EQ(header.value, 300);
    std::string seven = format_header(4, 5).substr(0, 7);
    EXPECT_FALSE(parse_header(seven.data(), seven.size(), header));
}

// The byte after "SMSG" is the modem index: none means 0, 7 is accepted, 8 and 0xFF are refused.
// Six fields are needed, and the last one counts even without a closing separator. The encoding is
// read up to its first non-digit, so "12abc" gives 12.
TEST(ParseRecord, ReadsModemIndexFieldsAndEncoding) {
    static const struct {
        std::string record;
        RecordStatus status;
        int modem_index;
        const char* number;
        const char* text;
        int encoding;
    } cases[] = {
        {"SMSG^|^+4917^|^d^|^t^|^hello^|^0^|^", RecordStatus::Ok, 0, "+4917", "hello", 0},
        {"SMSG\x07^|^+4917^|^d^|^t^|^hello^|^2^|^", RecordStatus::Ok, 7, "+4917", "hello", 2},
        {"SMSG\x01^|^1^|^d^|^t^|^It's^|^1", RecordStatus::Ok, 1, "1", "It's", 1},
        {"SMSG^|^1^|^d^|^t^|^a|b^c^|^x^|^", RecordStatus::Ok, 0, "1", "a|b^c", 0},
        {"SMSG^|^1^|^d^|^t^|^\xfc\xe9^|^12abc^|^", RecordStatus::Ok, 0, "1", "\xfc\xe9", 12},
        {"SMSG^|^1^|^d^|^t^|^^|^0^|^", RecordStatus::Ok, 0, "1", "", 0},
        {"SMSG^|^1^|^d^|^t^|^hello^|^", RecordStatus::TooFewFields, 0, "", "", 0},
        {"", RecordStatus::TooFewFields, 0, "", "", 0},
        {"SMSG\x08^|^1^|^d^|^t^|^x^|^0^|^", RecordStatus::BadModemIndex, 0, "", "", 0},
        {"SMSG\xff^|^1^|^d^|^t^|^x^|^0^|^", RecordStatus::BadModemIndex, 0, "", "", 0},
        {"SM^|^1^|^d^|^t^|^x^|^0^|^", RecordStatus::Ok, 0, "1", "x", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.record));
        Record record;
        ASSERT_EQ(parse_record(row.record, record), row.status);
        // For a refused record only the status is checked, so the other columns of those rows are
        // mere fillers.
        if (row.status != RecordStatus::Ok) continue;
        EXPECT_EQ(record.modem_index, row.modem_index);
        EXPECT_EQ(record.number, row.number);
        EXPECT_EQ(record.date, "d");
        EXPECT_EQ(record.time, "t");
        EXPECT_EQ(record.text, row.text);
        EXPECT_EQ(record.encoding, row.encoding);
    }
}

// Values beyond the range of int stop at its limits. The lowest one is written as -2147483647 - 1
// because 2147483648 does not fit an int before the minus is applied.
TEST(LeadingDecimal, ReadsLikeAtoiWithoutOverflow) {
    static const struct {
        const char* text;
        int value;
    } cases[] = {
        {"2", 2}, {" 7x", 7}, {"-3", -3}, {"x1", 0}, {"", 0}, {"99999999999999", 2147483647},
        {"-99999999999999", -2147483647 - 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(leading_decimal(row.text), row.value);
    }
}

// A modem must be 1 to 8 and a first row 1 to 2147483647. 4294967298 is 2^32 + 2 and would pass as
// modem 2 if it were cut to 32 bits, so the range must be checked on the wide value. Leading zeros
// do no harm, and a further word after the row is ignored, but characters glued to a number refuse
// the query. The space belongs to the command word, which makes "clear" Other and "clear "
// BadClear.
TEST(ParseInboxQuery, TakesOnlyWholeNumbersInRange) {
    static const struct {
        const char* text;
        InboxQueryKind kind;
        int modem;
        int first_row;
    } cases[] = {
        {"display 2 11", InboxQueryKind::Display, 2, 11},
        {"display  8   1", InboxQueryKind::Display, 8, 1},
        {"display 2 21\n", InboxQueryKind::Display, 2, 21},
        {"display 2 1 more", InboxQueryKind::Display, 2, 1},
        {"display 2", InboxQueryKind::BadDisplay, 0, 0},
        {"display ", InboxQueryKind::BadDisplay, 0, 0},
        {"display x 1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 9 1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 0 1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 1000 1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 0", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 -1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 1'--", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 99999999999", InboxQueryKind::BadDisplay, 0, 0},
        {"display 4294967298 1", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 2147483648", InboxQueryKind::BadDisplay, 0, 0},
        {"display 2 2147483647", InboxQueryKind::Display, 2, 2147483647},
        {"display 02 000000000011", InboxQueryKind::Display, 2, 11},
        {"display 2 99999999999999999999999", InboxQueryKind::BadDisplay, 0, 0},
        {"clear 4294967299", InboxQueryKind::BadClear, 0, 0},
        {"clear 3", InboxQueryKind::Clear, 3, 0},
        {"clear  3 \n", InboxQueryKind::Clear, 3, 0},
        {"clear 3' or '1'='1", InboxQueryKind::BadClear, 0, 0},
        {"clear 9", InboxQueryKind::BadClear, 0, 0},
        {"clear ", InboxQueryKind::BadClear, 0, 0},
        {"clear", InboxQueryKind::Other, 0, 0},
        {"displays 2 1", InboxQueryKind::Other, 0, 0},
        {"", InboxQueryKind::Other, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        InboxQuery query = parse_inbox_query(row.text);
        EXPECT_EQ(query.kind, row.kind);
        // Modem and row mean something only for these two kinds; a Clear is expected to leave the
        // row at 0.
        if (row.kind == InboxQueryKind::Display || row.kind == InboxQueryKind::Clear) {
            EXPECT_EQ(query.modem, row.modem);
            EXPECT_EQ(query.first_row, row.first_row);
        }
    }
}

// The check must come before the sum overflows: 18446744073709551618 is 2^64 + 2 and would wrap
// round to 2. Length alone is no reason to refuse, since leading zeros may make a valid number
// longer than that one.
TEST(ParseDecimal, GathersSixtyFourBitsAndRefusesWhatDoesNotFit) {
    static const struct {
        const char* word;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},
        {"4294967298", true, 4294967298LL},
        {"0000000000004294967298", true, 4294967298LL},
        {"9223372036854775807", true, 9223372036854775807LL},
        {"9223372036854775808", false, 0},
        {"18446744073709551618", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.word);
        // A negative start value lies outside the accepted range, so it cannot be mistaken for a
        // parsed result.
        long long value = -7;
        EXPECT_EQ(parse_decimal(row.word, 0, LLONG_MAX, value), row.ok);
        EXPECT_EQ(value, row.ok ? row.value : -7);
    }
}

// The format is 1 after "http", 0 after "tcp" and -1 without a prefix. Just one prefix is taken
// off, so in "tcp^|^http^|^querycount" the word "http" is looked up as a command and gives None. A
// querycount needs six fields and a recvmsg seven; surplus ones are dropped, and too few give
// Incomplete with those that were there.
TEST(ParseRecvApiRequest, PrefixSetsFormatAndCommandTakesItsFields) {
    static const struct {
        const char* text;
        int format;
        RecvApiCommand command;
        Fields fields;
    } cases[] = {
        {"querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", -1, RecvApiCommand::QueryCount,
         {"Nil", "Nil", "Nil", "Nil", "Nil", "Nil"}},
        {"http^|^querycount^|^123^|^08/06/01^|^Nil^|^Nil^|^Nil^|^a b", 1, RecvApiCommand::QueryCount,
         {"123", "08/06/01", "Nil", "Nil", "Nil", "a b"}},
        {"tcp^|^recvmsg^|^2^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^extra^|^", 0, RecvApiCommand::RecvMsg,
         {"2", "Nil", "Nil", "Nil", "Nil", "Nil", "Nil"}},
        {"recvmsg^|^2^|^Nil^|^", -1, RecvApiCommand::Incomplete, {"2", "Nil"}},
        {"http^|^", 1, RecvApiCommand::None, {}},
        {"tcp^|^http^|^querycount^|^", 0, RecvApiCommand::None, {}},
        {"QUERYCOUNT^|^Nil", -1, RecvApiCommand::None, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        RecvApiRequest request = parse_recvapi_request(row.text);
        EXPECT_EQ(request.format, row.format);
        EXPECT_EQ(request.command, row.command);
        EXPECT_EQ(request.fields, row.fields);
    }
}

// The comparison covers just the length of the known word, so whatever follows it is ignored, even
// without a space. A leading space already prevents a match.
TEST(ClassifyNotice, LooksAtTheLeadingWordOnly) {
    static const struct {
        const char* text;
        Notice notice;
    } cases[] = {
        {"req_sms_data", Notice::RequestData},
        {"req_sms_data 60", Notice::RequestData},
        {"np_delivery_success]|[", Notice::DeliverySuccess},
        {"np_delivery_failedxyz", Notice::DeliveryFailed},
        {"req_sms", Notice::None},
        {" req_sms_data", Notice::None},
        {"", Notice::None},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(classify_notice(row.text), row.notice);
    }
}

// The value runs from the first equals sign to the line end, so "status=a=b" gives "a=b". An empty
// value still counts as found, which is why the result and the value are checked separately.
TEST(MatchSettingPiece, KeyMustBeFollowedByEquals) {
    static const struct {
        const char* piece;
        bool found;
        const char* value;
    } cases[] = {
        {"status=disable\n", true, "disable"},
        {"status=disable", true, "disable"},
        {"status=\n", true, ""},
        {"status=a=b\n", true, "a=b"},
        {"status = disable\n", false, ""},
        {"statusx=disable\n", false, ""},
        {" status=disable\n", false, ""},
        {"status\n", false, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.piece);
        std::string value = "unchanged";
        EXPECT_EQ(match_setting_piece(row.piece, "status", value), row.found);
        EXPECT_EQ(value, row.found ? row.value : "unchanged");
    }
}

}  // namespace
