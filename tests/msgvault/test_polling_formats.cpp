// The texts of the polling receive API on byte strings: condition text,
// limit, reply headers, entries, encoding names and URL encoding.
#include "polling_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace msgvault;

// Arguments follow the field order of PollFilter. All six are strings, so two swapped ones would
// still compile.
PollFilter filter(const std::string& number, const std::string& first_date, const std::string& last_date,
                  const std::string& first_time, const std::string& last_time, const std::string& text) {
    return PollFilter{number, first_date, last_date, first_time, last_time, text};
}

// An absent filter drops its clause, except for the two upper bounds: without a last date the
// bound passed in is used, without a last time 23:59:00. Each clause starts with AND and ends with
// a blank, so the text can be appended to a condition that is already there.
TEST(ConditionText, ClausesInOrderWithTheirBoundsAndQuotesDoubled) {
    static const struct {
        PollFilter filter;
        const char* expected;
    } cases[] = {
        {filter("Nil", "Nil", "Nil", "Nil", "Nil", "Nil"), "AND iDate <='70/01/01' AND iTime <='23:59:00' "},
        {filter("+4917", "08/06/01", "08/06/30", "10:00:00", "11:00:00", "a b"),
         "AND number='+4917' AND iDate >='08/06/01' AND iDate <='08/06/30' AND iTime >='10:00:00' "
         "AND iTime <='11:00:00' AND sms_txt ='a b' "},
        {filter("Nil", "08/06/01", "Nil", "Nil", "12:00:00", "Nil"),
         "AND iDate >='08/06/01' AND iDate <='70/01/01' AND iTime <='12:00:00' "},
        // what a value holds stays inside its literal
        {filter("1' or '1'='1", "Nil", "x'); delete from inbox; --", "Nil", "Nil", "It's"),
         "AND number='1'' or ''1''=''1' AND iDate <='x''); delete from inbox; --' AND iTime <='23:59:00' "
         "AND sms_txt ='It''s' "},
        // only the exact three characters mean an absent filter
        {filter("nil", "Nil ", "", "NIL", "Nil", "Nil"),
         "AND number='nil' AND iDate >='Nil ' AND iDate <='' AND iTime >='NIL' AND iTime <='23:59:00' "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        // The date bound is passed as a fixed text, which keeps this table independent of the time
        // zone.
        EXPECT_EQ(condition_text(row.filter, "70/01/01"), row.expected);
    }
}

// POSIX zone strings count hours west of UTC as positive. EST5 puts the epoch at 19:00 on 31
// December 1969, so the bound is 69/12/31; JST-9 puts it at 09:00 on 1 January 1970.
TEST(EpochDateBound, IsTheEpochInLocalTime) {
    static const struct {
        const char* zone;
        const char* bound;
    } cases[] = {
        {"UTC0", "70/01/01"},
        {"EST5", "69/12/31"},
        {"JST-9", "70/01/01"},
        {"<-12>12", "69/12/31"},
    };
    const char* saved = std::getenv("TZ");
    // Copied because the setenv calls in the loop may invalidate the pointer from getenv. After
    // this, the pointer only tells whether TZ was set at all.
    const std::string saved_zone = saved ? saved : "";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.zone);
        ::setenv("TZ", row.zone, 1);
        ::tzset();
        EXPECT_EQ(epoch_date_bound(), row.bound);
    }
    // An unset TZ and an empty one are different states, so each is restored as it was; later
    // tests in the process share the environment.
    if (saved) {
        ::setenv("TZ", saved_zone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The largest 64-bit value passes and the next one is refused, not wrapped. Leading zeros stay
// decimal: 0010 is 10. Anything after the digits, even one blank, refuses the whole field, so no
// SQL text can ride along with a limit.
TEST(ParseLimit, TakesNilOrAWholeNumberOnly) {
    static const struct {
        const char* field;
        bool ok;
        bool has_limit;
        long long limit;
    } cases[] = {
        {"Nil", true, false, 0},
        {"2", true, true, 2},
        {"0", true, true, 0},
        {"0010", true, true, 10},
        {"9223372036854775807", true, true, 9223372036854775807LL},
        {"9223372036854775808", false, false, 0},
        {"-1", false, false, 0},
        {"2 ", false, false, 0},
        {"2' or '1'='1", false, false, 0},
        {"1; delete from inbox", false, false, 0},
        {"", false, false, 0},
        {"nil", false, false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.field);
        bool has_limit = false;
        long long limit = 0;
        ASSERT_EQ(parse_limit(row.field, has_limit, limit), row.ok);
        // After a refusal the two outputs are not looked at.
        if (!row.ok) continue;
        EXPECT_EQ(has_limit, row.has_limit);
        if (row.has_limit) {
            EXPECT_EQ(limit, row.limit);
        }
    }
    EXPECT_EQ(limit_clause(2), "limit '2' ");
}

// The header starts as a template with digits already in it, and body_header writes the real ones
// over them. The count takes two places, so 7 entries become 07 and the length does not change.
TEST(ReplyHeader, DigitsAreOverwrittenInPlace) {
    static const struct {
        int format;
        bool last;
        bool unread;
        int entries;
        const char* expected;
    } cases[] = {
        {1, true, true, 0,
         "<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n<Msg_Count>00</Msg_Count>\r\n"},
        {1, false, true, 7,
         "<Response_End>0</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n<Msg_Count>07</Msg_Count>\r\n"},
        {1, true, false, 0,
         "<Response_End>1</Response_End>\r\n<Unread_Available>0</Unread_Available>\r\n<Msg_Count>00</Msg_Count>\r\n"},
        {0, true, false, 0, "From: Corvane/1.41\r\n1\r\n0\r\n00\r\n"},
        {0, false, true, 99, "From: Corvane/1.41\r\n0\r\n1\r\n99\r\n"},
        {0, true, true, 12, "From: Corvane/1.41\r\n1\r\n1\r\n12\r\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        // A fresh template for each row, so no digits are left over from the row before.
        ReplyHeader header = reply_header(row.format);
        EXPECT_EQ(body_header(header, row.last, row.unread, row.entries), row.expected);
    }
    // The template itself, before anything is written over it: both flags 1, count 00.
    EXPECT_EQ(reply_header(0).text, "From: Corvane/1.41\r\n1\r\n1\r\n00\r\n");
}

// Each encoded byte becomes a percent sign and two upper-case hex digits. Bytes from 0x80 up pass
// unchanged, so text in an 8-bit character set keeps its bytes.
TEST(UrlEncode, ReservedCharactersAndWhiteSpaceOnly) {
    static const struct {
        // A std::string and not a C string, because one row starts with a NUL byte; its length of
        // 11 is given explicitly, or the text would end before its first character.
        std::string text;
        std::string encoded;
    } cases[] = {
        {"a&b c", "a%26b%20c"},
        {" \"#$%&+,/:;<=>?@[\\]^`{|}~",
         "%20%22%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
        {"\t\n\v\f\r", "%09%0A%0B%0C%0D"},
        // every other C0 control too: XML 1.0 allows none of them raw
        {std::string("\x00\x01\x08\x0e\x1b]0;x\x07\x1f", 11), "%00%01%08%0E%1B%5D0%3Bx%07%1F"},
        {"Hello-World_1.0!*'()", "Hello-World_1.0!*'()"},
        {"caf\xe9 \x80\xff", "caf\xe9%20\x80\xff"},
        {"<b>", "%3Cb%3E"},
        {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(url_encode(row.text), row.encoded);
    }
    // the worst case: three times the stored text
    EXPECT_EQ(url_encode(std::string(5120, ' ')).size(), 3u * 5120);
}

// A null encoding stands for a NULL column and sets encoding_null; an empty string is a present
// but empty value. The two get different names: ASCII for NULL, none for empty.
PolledMessage message(const std::string& modem, const std::string& text, const char* encoding) {
    PolledMessage m;
    m.modem_index = modem;
    m.number = "+4917012345";
    m.date = "08/06/15";
    m.time = "10:11:12";
    m.text = text;
    m.encoding_null = encoding == nullptr;
    m.encoding = encoding ? encoding : "";
    return m;
}

// The ids are sorted and duplicates dropped first. A run of three or more becomes a range,
// anything shorter goes into one list at the end: 1,2,3,5,9,10,11,12,14,15 gives the ranges 1 to 3
// and 9 to 12 and the list 5,14,15. No ids give an empty text, not a condition that matches
// nothing, so a caller has to handle that case.
TEST(RowidCondition, NamesExactlyTheRowsGiven) {
    static const struct {
        std::vector<long long> rowids;
        const char* expected;
    } cases[] = {
        {{}, ""},
        {{7}, "rowid in (7)"},
        {{1, 2}, "rowid in (1,2)"},
        {{3, 1, 2}, "rowid between 1 and 3"},
        {{1, 2, 3, 5, 9, 10, 11, 12, 14, 15}, "rowid between 1 and 3 or rowid between 9 and 12 or rowid in (5,14,15)"},
        {{4, 4, 5, 6}, "rowid between 4 and 6"},
        {{-2, -1, 0, 9223372036854775807LL}, "rowid between -2 and 0 or rowid in (9223372036854775807)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(rowid_condition(row.rowids), row.expected);
    }
    // past a hundred ranges the runs go into the list, so the condition stays shallow
    std::vector<long long> many;
    // Makes 101 runs of three, at 0, 10, 20 and so on; the gaps keep them from joining. The run at
    // 990 is the hundredth and still gets a range, the one at 1000 goes into the list.
    for (long long run = 0; run < 101; ++run) {
        for (long long i = 0; i < 3; ++i) many.push_back(run * 10 + i);
    }
    std::string condition = rowid_condition(many);
    EXPECT_NE(condition.find("rowid between 990 and 992"), std::string::npos);
    EXPECT_EQ(condition.find("rowid between 1000 and 1002"), std::string::npos);
    EXPECT_NE(condition.find("rowid in (1000,1001,1002)"), std::string::npos);
}

// NULL and 0 are both ASCII. An unknown type gives an empty name and no error, so the entry is
// still produced with an empty flag.
TEST(EncodingName, FromEncType) {
    static const struct {
        const char* enc_type;  // nullptr: NULL
        const char* name;
    } cases[] = {
        {nullptr, "ASCII"}, {"0", "ASCII"}, {"1", "Extended ASCII"}, {"2", "Unicode"},
        {"5", ""},          {"-1", ""},     {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.enc_type ? row.enc_type : "NULL");
        EXPECT_EQ(encoding_name(message("1", "x", row.enc_type)), row.name);
    }
}

TEST(Entries, XmlAndPlainLinesEndedByCrLf) {
    PolledMessage m = message("3", "a&b c\n<", "1");
    // Only the message text is percent-encoded; the other fields get XML escapes, as the sender
    // "<me>" further down shows.
    EXPECT_EQ(xml_entry(12, m, "5550100"),
              "<MessageNotification>\r\n"
              "<Message_Index>12</Message_Index>\r\n"
              "<ModemNumber>3:5550100</ModemNumber>\r\n"
              "<SenderNumber>+4917012345</SenderNumber>\r\n"
              "<Date>08/06/15</Date>\r\n"
              "<Time>10:11:12</Time>\r\n"
              "<EncodingFlag>Extended ASCII</EncodingFlag>\r\n"
              "<Message>a%26b%20c%0A%3C</Message>\r\n"
              "</MessageNotification>\r\n");
    // the line break inside the text is encoded: the entry keeps its six lines
    EXPECT_EQ(plain_entry(1, m),
              "Msg_index_1\r\n+4917012345\r\n08/06/15\r\n10:11:12\r\nExtended ASCII\r\na&b c%0A<\r\n");
    // no SIM number: nothing after the colon
    PolledMessage other = message("3", "x", "5");
    other.number = "<me>";
    EXPECT_EQ(xml_entry(1, other, ""),
              "<MessageNotification>\r\n<Message_Index>1</Message_Index>\r\n<ModemNumber>3:</ModemNumber>\r\n"
              "<SenderNumber>&lt;me&gt;</SenderNumber>\r\n<Date>08/06/15</Date>\r\n<Time>10:11:12</Time>\r\n"
              "<EncodingFlag></EncodingFlag>\r\n<Message>x</Message>\r\n</MessageNotification>\r\n");
    // The raw lengths of number (11), date (8), time (8) and text (7), 34 in all. Index, tags,
    // encoding name and growth by encoding are not counted.
    EXPECT_EQ(message_estimate(m), 11u + 8 + 8 + 7);
}

TEST(Entries, EveryFieldFromOutsideStaysData) {
    // an alphanumeric sender from the network, and a stored row whose other
    // fields and SIM number hold markup and line breaks
    PolledMessage m = message("2", "hi\r\nMsg_index_2\r\n+4999\r\n26/01/01\r\n00:00:00\r\nASCII\r\nforged", "0");
    m.number = "A&B<x>";
    m.date = "08/06/15\r\n</Date>";
    // Already looks escaped, but is taken as raw text: its ampersand is escaped once more, to
    // "&amp;amp;", so a reader gets back exactly what was stored.
    m.time = "10:11:12&amp;";
    EXPECT_EQ(xml_entry(1, m, "55<5>&"),
              "<MessageNotification>\r\n<Message_Index>1</Message_Index>\r\n"
              "<ModemNumber>2:55&lt;5&gt;&amp;</ModemNumber>\r\n"
              "<SenderNumber>A&amp;B&lt;x&gt;</SenderNumber>\r\n"
              "<Date>08/06/15\r\n&lt;/Date&gt;</Date>\r\n"
              "<Time>10:11:12&amp;amp;</Time>\r\n"
              "<EncodingFlag>ASCII</EncodingFlag>\r\n"
              "<Message>hi%0D%0AMsg_index_2%0D%0A%2B4999%0D%0A26%2F01%2F01%0D%0A00%3A00%3A00%0D%0AASCII%0D%0Aforged"
              "</Message>\r\n</MessageNotification>\r\n");
    // plain: one entry of six lines whatever the fields hold; a "%" is encoded only beside a line break
    m.time = "10:11:12";
    // With a line break in the field, the percent sign becomes %25 as well; otherwise a stored
    // "%0D" could not be told from an encoded carriage return.
    m.number = "100%\rA";
    EXPECT_EQ(plain_entry(1, m),
              "Msg_index_1\r\n100%25%0DA\r\n08/06/15%0D%0A</Date>\r\n10:11:12\r\nASCII\r\n"
              "hi%0D%0AMsg_index_2%0D%0A+4999%0D%0A26/01/01%0D%0A00:00:00%0D%0AASCII%0D%0Aforged\r\n");
    // No line break, so the percent sign stays as it is, here and in the text "50% off".
    m.number = "A&B<x> 100%";
    m.date = "08/06/15";
    m.text = "50% off";
    EXPECT_EQ(plain_entry(1, m), "Msg_index_1\r\nA&B<x> 100%\r\n08/06/15\r\n10:11:12\r\nASCII\r\n50% off\r\n");
    // every byte string: no C0 control but TAB, CR and LF in the XML, which stays well-formed
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    m.number = every_byte;
    m.text = every_byte;
    const std::string xml = xml_entry(1, m, every_byte);
    // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and fail
    // the comparison with 0x20.
    for (unsigned char c : xml) {
        EXPECT_TRUE(c >= 0x20 || c == '\t' || c == '\r' || c == '\n') << static_cast<int>(c);
    }
    // The first 32 bytes: nine controls, TAB and LF, two controls, CR, then eighteen more. Each
    // control is replaced by one question mark, so the field keeps its length up to here.
    EXPECT_NE(xml.find("<SenderNumber>?????????\t\n??\r??????????????????"), std::string::npos);
}

}  // namespace
