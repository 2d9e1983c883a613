// The parsers of received messages on byte strings in the layouts modems write.
#include "received_sms.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gsmlinkd::CmgrParse;
using gsmlinkd::ModemCharset;
using gsmlinkd::ReceivedMessage;

// The leading quote closes a time stamp the caller has opened, so this goes right after a zone
// such as +04. The trailing 5 is the length field and does not follow the body: rows with 4, 8 or
// 400 bytes of data reuse it, so the parsers are expected not to cut the data at this number.
const std::string kFull = "\",145,4,0,0,\"+15550000\",145,5\r\n";  // after the time stamp, dcs 0

// Leaves text_charset at its default; in_set below fills it in for the tests that need another
// set.
ModemCharset charset(int modem_enctype, int enctype_switch = 0) {
    ModemCharset c;
    c.modem_enctype = modem_enctype;
    c.enctype_switch = enctype_switch;
    return c;
}

// The record fields of a parse, as one text: sender|date|time|text|coding.
std::string fields(const ReceivedMessage& m) {
    // The character arrays are read up to their first NUL, so bytes left behind a terminator do
    // not show up in a comparison. The last part is 0, 1 or 2 where the header's data coding is 0,
    // 4 or 8.
    return std::string(m.sender) + "|" + m.date + "|" + m.time + "|" + m.text + "|" + std::to_string(m.coding);
}

// The count stops where the line break directly before the next result begins. In "+CMT:
// x\r\nhi\r\n\r\nOK\r\n" that break starts at offset 13, so the data line keeps its own CRLF; in
// "+CMT: x\r\nhi\r\n+CMT: y" it starts at 11, as the single CRLF after the data already belongs to
// the next result. Without such an ending the whole buffer counts, except that a bare "+CMT:"
// gives 0.
TEST(CmtLength, EndsBeforeTheNextResultOrKeepsTheLineBreakBeforeAFinalCode) {
    static const struct {
        // The row with a NUL byte needs its explicit size, 15 = 7 + 1 + 2 + 5, because a
        // std::string made from a bare literal would stop at the NUL.
        std::string text;
        std::string message;  // the part cmt_length counts
    } cases[] = {
        {"+CMT: \"+1\",,\"a\"\r\nhi\r\n", "+CMT: \"+1\",,\"a\"\r\nhi\r\n"},
        {"+CMT: x\r\nhi\r\n\r\nOK\r\n", "+CMT: x\r\nhi\r\n"},
        {"+CMT: x\r\nhi\r\n\r\nERROR\r\n", "+CMT: x\r\nhi\r\n"},
        {"+CMT: x\r\nhi\r\n\r\n> ", "+CMT: x\r\nhi\r\n"},
        {"+CMT: x\r\nhi\r\n+CMT: y\r\nho\r\n", "+CMT: x\r\nhi"},
        {"+CMT: x\r\nhi\r\n\r\n+CMT: y\r\nho\r\n", "+CMT: x\r\nhi\r\n"},
        {"+CMT: x\r\nhi\r\n+CMTI: \"SM\",3\r\n", "+CMT: x\r\nhi"},
        {"+CMT: x\r\nhi\r\n+WIND: 4\r\n", "+CMT: x\r\nhi"},
        {"+CMT: x\r\nhi\r\n+CMS ERROR: 500\r\n", "+CMT: x\r\nhi"},
        {"+CMT: x\r\nhi\r\n+CMGR: \"REC", "+CMT: x\r\nhi"},
        // a +CREG: indication does not end a message, nor a line break inside the data
        {"+CMT: x\r\nhi\r\n+CREG: 1\r\n", "+CMT: x\r\nhi\r\n+CREG: 1\r\n"},
        {"+CMT: x\r\none\r\ntwo\r\n", "+CMT: x\r\none\r\ntwo\r\n"},
        // an ending cut short by the end of the bytes does not count
        {"+CMT: x\r\nhi\r\n\r\nOK", "+CMT: x\r\nhi\r\n\r\nOK"},
        {std::string("+CMT: x\0\r\n+CMT:", 15), std::string("+CMT: x\0", 8)},
        {"+CMT:", ""},
        {"+CMT:\r\n", "+CMT:\r\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.text));
        // Only the sizes are compared. The expected prefix is spelled out so that nobody has to
        // count bytes, but a slip in it that keeps its length goes unnoticed.
        EXPECT_EQ(gsmlinkd::cmt_length(row.text.data(), row.text.size()), row.message.size());
    }
}

// Lost header fields are reported apart from success or failure: the header that ends after the
// time stamp still gives "Call 8888", together with a count of 2. A caller can therefore hand the
// text on and still learn that the modem no longer writes the AT+CSDH=1 fields.
TEST(ParseCmt, HeadersOfRealModemsGiveTheRecordFields) {
    // The hexadecimal row traces as follows: 48 is 'H', 00 adds no character, 69 is 'i', 81 is u
    // with diaeresis in code page 437 and becomes 0xFC, and the single A left over is decoded as
    // 0x0A, a line feed. The digits are thus decoded first and converted to ISO 8859-1 afterwards.
    static const struct {
        const char* what;
        // Rows with an embedded NUL give their size by hand: 34 bytes up to the zone, 10 for the
        // data. A NUL in the header fails the parse, while one in the data only ends the text.
        std::string message;
        // With coding 0, charset(0) means conversion from code page 437 and charset(2) means
        // hexadecimal digits; charset(2, 1) passes the digits through, since a send has switched
        // the set for the moment.
        ModemCharset charset;
        std::string fields;  // empty: parse error
        // Expected on failing rows too: a short header with an empty data line is a parse error
        // and still reports 2.
        int lost_tokens;
    } cases[] = {
        {"positive zone", "+CMT: \"+15550100\",,\"26/12/20,10:00:00+04" + kFull + "Hello\r\n", charset(0),
         "+15550100|26/12/20|10:00:00|Hello|0", 0},
        {"negative zone", "+CMT: \"+15550100\",,\"26/12/20,23:59:59-32" + kFull + "Hello\r\n", charset(0),
         "+15550100|26/12/20|23:59:59|Hello|0", 0},
        {"empty name as \"\"", "+CMT: \"+15550100\",\"\",\"26/12/20,10:00:00+04" + kFull + "Hello\r\n", charset(0),
         "+15550100|26/12/20|10:00:00|Hello|0", 0},
        {"sender without +", "+CMT: \"4917012345\",,\"08/06/01,10:00:00+08\",129,4,0,0,\"+15550000\",145,2\r\nHi\r\n",
         charset(0), "4917012345|08/06/01|10:00:00|Hi|0", 0},
        {"alphanumeric sender", "+CMT: \"MyBank\",,\"08/06/01,10:00:00+08\",208,4,0,0,\"+15550000\",145,2\r\nHi\r\n",
         charset(0), "MyBank|08/06/01|10:00:00|Hi|0", 0},
        {"data of two lines", "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + "one\r\ntwo\r\n", charset(0),
         "+1|26/12/20|10:00:00|one\r\ntwo|0", 0},
        {"coding 8: hexadecimal digits unchanged",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+15550000\",145,4\r\n00FC0041\r\n", charset(0),
         "+1|26/12/20|10:00:00|00FC0041|2", 0},
        {"coding 4, no conversion",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,4,\"+15550000\",145,2\r\n\x81Z\r\n", charset(0),
         "+1|26/12/20|10:00:00|\x81Z|1", 0},
        {"code page 437 u with diaeresis", "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + "Gr\x81\xe1\r\n",
         charset(0), "+1|26/12/20|10:00:00|Gr\xfc\xdf|0", 0},
        {"hexadecimal mode, an odd last digit decoded alone, 00 adds nothing",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + "48006981A\r\n", charset(2),
         "+1|26/12/20|10:00:00|Hi\xfc\n|0", 0},
        {"no hexadecimal mode while a send switched the set",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + "4869\r\n", charset(2, 1), "+1|26/12/20|10:00:00|4869|0",
         0},
        {"LF-only line ends", "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,5\nHello\n",
         charset(0), "+1|26/12/20|10:00:00|Hello|0", 0},
        {"header without the AT+CSDH=1 fields", "+CMT: \"+15550100\",,\"26/12/20,10:00:00+04\"\r\nCall 8888\r\n",
         charset(0), "+15550100|26/12/20|10:00:00|Call 8888|0", 2},
        {"service-centre part lost: the length goes with it",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,0,\r\n\"5\r\nHello\r\n", charset(0), "", 1},
        {"empty data line", "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + "\r\n", charset(0), "", 0},
        {"short header, nothing after it", "+CMT: \"+1\",,\"26/12/20,10:00:00+04\"\r\n\r\n", charset(0), "", 2},
        {"no space", "+CMT:\"+1\",,\"26/12/20,10:00:00+04" + kFull + "Hello\r\n", charset(0), "", 0},
        {"cut after the sender", "+CMT: \"+15550100\"", charset(0), "", 0},
        {"cut in the time stamp", "+CMT: \"+15550100\",,\"26/12/20,10:0", charset(0), "", 0},
        {"missing quotes", "+CMT: +15550100,,26/12/20,10:00:00+04,145,4,0,0,+15550000,145,5\r\nHello\r\n",
         charset(0), "", 0},
        {"a NUL byte in the header", std::string("+CMT: \"+1\",,\"26/12\0/20,10:00:00+04", 34) + kFull + "Hi\r\n",
         charset(0), "", 0},
        {"a NUL byte in the data ends the text",
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + std::string("Hi\0there\r\n", 10), charset(0),
         "+1|26/12/20|10:00:00|Hi|0", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // A new record for each row, so a field the parser did not write cannot be covered up by
        // the value of the row before.
        ReceivedMessage m;
        bool parsed = gsmlinkd::parse_cmt(row.message.data(), row.message.size(), row.charset, m);
        // The empty fields column doubles as the expected failure, so a row cannot expect a
        // successful parse with an empty record.
        EXPECT_EQ(parsed, !row.fields.empty());
        if (parsed) {
            EXPECT_EQ(harness::visible(fields(m)), harness::visible(row.fields));
        }
        // Outside the condition on purpose of the table: the count has to be right after a failed
        // parse as well.
        EXPECT_EQ(m.lost_header_tokens, row.lost_tokens);
    }
}

// parse_cmt shortens oversized parts and still succeeds, unlike parse_cmgr, which refuses a text
// of more than 280 characters with TooLong.
TEST(ParseCmt, OversizedPartsAreCutAtTheirLimits) {
    const std::string sender(60, '7'), text(400, 'x'), hex(800, '4');
    static const ModemCharset default_set = charset(0), hex_set = charset(2);
    // Reused by the parses below, so a later and shorter value has to end properly over a longer
    // one: the 60-digit sender is followed by "+1".
    ReceivedMessage m;
    std::string message = "+CMT: \"" + sender + "\",,\"26/12/20,10:00:00+04" + kFull + text + "\r\n";
    ASSERT_TRUE(gsmlinkd::parse_cmt(message.data(), message.size(), default_set, m));
    EXPECT_EQ(std::string(m.sender), sender.substr(0, 50));
    // 400 bytes of data come in and 280 are kept, with room for the terminator that the
    // std::string conversion relies on.
    EXPECT_EQ(std::string(m.text), text.substr(0, 280));

    // a body of 400 hexadecimal pairs decodes to 280 bytes at most
    message = "+CMT: \"+1\",,\"26/12/20,10:00:00+04" + kFull + hex + "\r\n";
    ASSERT_TRUE(gsmlinkd::parse_cmt(message.data(), message.size(), hex_set, m));
    // The pair "44" is 0x44, the letter D. The limit applies to decoded bytes, so 560 of the 800
    // digits are used.
    EXPECT_EQ(std::string(m.text), std::string(280, 'D'));

    // beyond 2047 bytes nothing is read: the date here starts past that point
    message = "+CMT: \"+1\"" + std::string(2100, ',') + "\"26/12/20,10:00:00+04" + kFull + "Hi\r\n";
    // The header up to the sender's closing quote takes 10 bytes and the commas 2100, which puts
    // the date at offset 2110.
    EXPECT_FALSE(gsmlinkd::parse_cmt(message.data(), message.size(), default_set, m));

    // an overlong date or time is cut, and the record keeps its closing fields
    message = "+CMT: \"+1\",,\"" + std::string(300, '2') + "," + std::string(300, '1') + kFull + text + "\r\n";
    ASSERT_TRUE(gsmlinkd::parse_cmt(message.data(), message.size(), default_set, m));
    // build_record is passed no size, so the buffer has to have kRecordSize bytes.
    char record[gsmlinkd::kRecordSize];
    size_t length = gsmlinkd::build_record(7, m, record);
    // Date and time end up with 20 characters each, whichever of the two functions cuts them. The
    // coding and the last separator must survive, because the reader of the record finds its
    // fields by the "^|^" marks.
    EXPECT_EQ(std::string(record, length),
              "SMSG\x07^|^+1^|^" + std::string(20, '2') + "^|^" + std::string(20, '1') + "^|^" + text.substr(0, 280) +
                  "^|^0^|^");
}

// The index counts from zero, so the third modem has index 2 and the byte \x02 after "SMSG". Index
// 0 adds no byte at all, which makes its record one byte shorter and keeps a NUL out of it.
TEST(BuildRecord, TheFirstModemHasNoIndexByteTheThirdHasTwo) {
    const std::string message = "+CMT: \"+4917012345\",,\"26/12/20,10:00:00+04" + kFull + "hello\r\n";
    ReceivedMessage m;
    ASSERT_TRUE(gsmlinkd::parse_cmt(message.data(), message.size(), charset(0), m));
    static const struct {
        uint8_t index;
        std::string record;
    } cases[] = {
        {0, "SMSG^|^+4917012345^|^26/12/20^|^10:00:00^|^hello^|^0^|^"},
        {2, "SMSG\x02^|^+4917012345^|^26/12/20^|^10:00:00^|^hello^|^0^|^"},
    };
    for (const auto& row : cases) {
        char record[gsmlinkd::kRecordSize];
        size_t length = gsmlinkd::build_record(row.index, m, record);
        // The returned length bounds the comparison, so a wrong length fails here even when the
        // bytes before it are right.
        EXPECT_EQ(harness::visible(std::string(record, length)), harness::visible(row.record));
    }
}

// The texts and the alphanumeric sender of the attacks on the record: a
// text keeps its separators, a sender holding one has it replaced before
// the record is built; each decodes back to the fields that were meant.
TEST(BuildRecord, FieldsHoldingTheSeparatorStayInTheirPlaces) {
    static const struct {
        std::string sender, text;
        std::string kept_sender;
        int replaced;
    } cases[] = {
        {"+4917012345", "0041^|^2", "+4917012345", 0},
        {"+4917012345", "hi^|^2^|^junk", "+4917012345", 0},
        {"X^|^Y^|^Z", "hello", "X^!^Y^!^Z", 1},
        {"X^|", "hello", "X^!", 1},
        {"A|B", "hello", "A|B", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.sender + " " + row.text);
        const std::string message = "+CMT: \"" + row.sender + "\",,\"26/12/20,10:00:00+04" + kFull + row.text + "\r\n";
        ReceivedMessage m;
        ASSERT_TRUE(gsmlinkd::parse_cmt(message.data(), message.size(), charset(0), m));
        EXPECT_EQ(gsmlinkd::replace_separators_in_header(m), row.replaced);
        char record[gsmlinkd::kRecordSize];
        size_t length = gsmlinkd::build_record(1, m, record);
        received_record::Record read;
        ASSERT_EQ(received_record::decode(record, length, read), received_record::Decoded::Ok);
        EXPECT_EQ(read.sender, row.kept_sender);
        EXPECT_EQ(read.date, "26/12/20");
        EXPECT_EQ(read.time, "10:00:00");
        EXPECT_EQ(read.text, row.text);
        EXPECT_EQ(read.coding, 0);
    }
}

// The stored-message parser differs from parse_cmt in ways the rows pin down: it needs a final
// result code, it tells a short header from a parse error, it converts 8-bit data (coding 4) from
// code page 437, and it keeps 49 characters of a long sender where parse_cmt keeps 50.
TEST(ParseCmgr, ReadAnswersGiveTheRecordFieldsOrTheirResult) {
    // Stops before the zone so that rows can add "+04" or "-20"; the closing quote comes from
    // kFull or from the row itself.
    const std::string head = "+CMGR: \"REC UNREAD\",\"+15550100\",,\"26/12/20,10:00:00";
    // The first CRLF ends the data line, and the second belongs to the result code.
    const std::string ok = "\r\n\r\nOK\r\n";
    static const struct {
        const char* what;
        std::string answer;
        ModemCharset charset;
        CmgrParse result;
        // Filled for Ok rows only; for the other results the table says nothing about what the
        // record holds.
        std::string fields;
    } cases[] = {
        {"positive zone", head + "+04" + kFull + "Hello" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|Hello|0"},
        {"negative zone", head + "-20" + kFull + "Hello" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|Hello|0"},
        {"empty name as \"\"", "+CMGR: \"REC UNREAD\",\"+15550100\",\"\",\"26/12/20,10:00:00+04" + kFull + "Hello" + ok,
         charset(0), CmgrParse::Ok, "+15550100|26/12/20|10:00:00|Hello|0"},
        {"read before, sender without +",
         "+CMGR: \"REC READ\",\"4917\",,\"26/12/20,10:00:00+04\",129,4,0,0,\"+15550000\",145,5\r\nHello" + ok,
         charset(0), CmgrParse::Ok, "4917|26/12/20|10:00:00|Hello|0"},
        {"data of two lines", head + "+04" + kFull + "one\r\ntwo" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|one\r\ntwo|0"},
        {"coding 8", head + "+04\",145,4,0,8,\"+15550000\",145,4\r\n00FC" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|00FC|2"},
        {"coding 4, converted as the modem's set is code page 437",
         head + "+04\",145,4,0,4,\"+15550000\",145,1\r\n\x81" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|\xfc|1"},
        {"GSM set: no conversion", head + "+04" + kFull + "\x81" + ok, charset(1), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|\x81|0"},
        {"hexadecimal mode", head + "+04" + kFull + "48656C6C6F" + ok, charset(2), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|Hello|0"},
        {"an indication before the final result code",
         head + "+04" + kFull + "Hello\r\n\r\n+CMTI: \"SM\",4" + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|Hello|0"},
        {"header without the AT+CSDH=1 fields", head + "+04\"\r\nHello" + ok, charset(0), CmgrParse::ShortHeader,
         ""},
        {"short header, a comma in the data", head + "+04\"\r\nHello, world" + ok, charset(0),
         CmgrParse::ShortHeader, ""},
        {"no service-centre address", head + "+04\",145,4,0,0,\r\nHello" + ok, charset(0),
         CmgrParse::NoServiceCentre, ""},
        {"no final result code", head + "+04" + kFull + "Hello\r\n", charset(0), CmgrParse::ParseError, ""},
        {"empty data", head + "+04" + kFull + "\r\nOK\r\n", charset(0), CmgrParse::ParseError, ""},
        {"no +CMGR:", "\r\n+CMS ERROR: 321\r\n", charset(0), CmgrParse::ParseError, ""},
        {"cut after the status", "+CMGR: \"REC UNREAD\"", charset(0), CmgrParse::ParseError, ""},
        // without the zone's sign the rest of the header is gone, as without AT+CSDH=1
        {"cut in the time stamp", "+CMGR: \"REC UNREAD\",\"+1555\",,\"26/12/20,10:0" + ok, charset(0),
         CmgrParse::ShortHeader, ""},
        {"281 characters of data", head + "+04" + kFull + std::string(281, 'x') + ok, charset(0),
         CmgrParse::TooLong, ""},
        {"280 characters of data", head + "+04" + kFull + std::string(280, 'x') + ok, charset(0), CmgrParse::Ok,
         "+15550100|26/12/20|10:00:00|" + std::string(280, 'x') + "|0"},
        {"sender of 60 characters", "+CMGR: \"REC UNREAD\",\"" + std::string(60, '5') + "\",,\"26/12/20,10:00:00+04" +
                                        kFull + "Hi" + ok,
         charset(0), CmgrParse::Ok, std::string(49, '5') + "|26/12/20|10:00:00|Hi|0"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ReceivedMessage m;
        // Cast to int so that a failure prints plain numbers for the scoped enumeration.
        EXPECT_EQ(static_cast<int>(gsmlinkd::parse_cmgr(row.answer.data(), row.answer.size(), row.charset, m)),
                  static_cast<int>(row.result));
        if (row.result == CmgrParse::Ok) {
            EXPECT_EQ(harness::visible(fields(m)), harness::visible(row.fields));
        }
    }
}

// A standard module put in "GSM" or "8859-1" writes default-alphabet texts
// in that set; the record carries them in ISO 8859-1 all the same.
TEST(ParseReceived, TextsInTheStandardModulesCharacterSets) {
    // modem_enctype stays 0, which alone would mean code page 437. The rows therefore also show
    // that text_charset wins: 0xA3 would turn into 0xFA by that page, yet the "8859-1" row expects
    // it unchanged.
    auto in_set = [](gsmlinkd::TextCharset text_charset, int modem_enctype = 0) {
        ModemCharset c = charset(modem_enctype);
        c.text_charset = text_charset;
        return c;
    };
    const ModemCharset gsm = in_set(gsmlinkd::TextCharset::Gsm), latin1 = in_set(gsmlinkd::TextCharset::Latin1);
    const std::string cmt = "+CMT: \"+1\",,\"26/12/20,10:00:00+04";
    const std::string cmgr = "+CMGR: \"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04";
    const std::string ok = "\r\n\r\nOK\r\n";
    // GSM bytes used here: 0x7E is u with diaeresis, 0x1E sharp s, 0x00 '@', and 0x1B starts a
    // two-byte sequence, so 1B 3C is '[' and 1B 65 the euro sign, which ISO 8859-1 lacks and which
    // becomes '?'. Literals are split before a letter e because a hexadecimal escape would swallow
    // it as a further digit.
    static const struct {
        const char* what;
        bool stored;
        // In the GSM set a zero byte is a character, so the data must be handled by length there;
        // with code page 437 the same byte ends the text.
        std::string bytes;
        ModemCharset charset;
        std::string text;
    } cases[] = {
        {"GSM: Grüße", false, cmt + kFull + "Gr\x7E\x1E" "e\r\n", gsm, "Gr\xFC\xDF" "e"},
        {"GSM: Grüße stored", true, cmgr + kFull + "Gr\x7E\x1E" "e" + ok, gsm, "Gr\xFC\xDF" "e"},
        // '@' is the byte 0: the text goes on after it
        {"GSM: an @ inside", false, cmt + kFull + std::string("a\0b\r\n", 5), gsm, "a@b"},
        {"GSM: an @ first", false, cmt + kFull + std::string("\0b\r\n", 4), gsm, "@b"},
        {"GSM: an @ first, stored", true, cmgr + kFull + std::string("\0b", 2) + ok, gsm, "@b"},
        {"GSM: an @ inside, stored", true, cmgr + kFull + std::string("a\0b", 3) + ok, gsm, "a@b"},
        {"GSM: two lines, an escape sequence, the euro sign", false,
         cmt + kFull + "x\x1B\x3C\r\n\x1B\x65y\r\n", gsm, "x[\r\n?y"},
        {"GSM: LF-only line ends", false, "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1\",145,2\n\x7E\x7F\n",
         gsm, "\xFC\xE0"},
        // the text after an indication that followed the message is not part of it
        {"GSM: an indication after the stored data", true, cmgr + kFull + "\x1E\r\n\r\n+CMTI: \"SM\",4" + ok, gsm,
         "\xDF"},
        // 8-bit data and UCS2 digits are never converted
        {"GSM: coding 4 unchanged", false,
         "+CMT: \"+1\",,\"26/12/20,10:00:00+04\",145,4,0,4,\"+1\",145,2\r\n\x7E\x81\r\n", gsm, "\x7E\x81"},
        {"8859-1: as it came", false, cmt + kFull + "Gr\xFC\xDF" "e\r\n", latin1, "Gr\xFC\xDF" "e"},
        {"8859-1: as it came, stored", true, cmgr + kFull + "\xE9\xA3" + ok, latin1, "\xE9\xA3"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ReceivedMessage m;
        if (row.stored) {
            // A fatal assertion leaves the whole test, so the rows after a failing one are not
            // run.
            ASSERT_EQ(static_cast<int>(gsmlinkd::parse_cmgr(row.bytes.data(), row.bytes.size(), row.charset, m)),
                      static_cast<int>(CmgrParse::Ok));
        } else {
            ASSERT_TRUE(gsmlinkd::parse_cmt(row.bytes.data(), row.bytes.size(), row.charset, m));
        }
        EXPECT_EQ(harness::visible(m.text), harness::visible(row.text));
    }
}

// next_stored_index is called again and again, each time from the position it returned before. A
// number that does not fit an int, or no number at all, gives 0, and a negative one is passed on,
// so callers have to check the range before they read a message.
TEST(StoredIndexes, ListingAndIndicationIndexes) {
    static const struct {
        std::string text;
        const char* tag;
        // False where the number follows the tag, as in "+CMGL: 12"; true where it follows a
        // comma, as in +CMTI: "SM",3. In the second form an indication without a comma is skipped
        // and yields no entry.
        bool with_comma;
        std::vector<int> indexes;
    } cases[] = {
        {"\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,5\r\nHello\r\n+CMGL: 12,\"REC UNREAD\""
         ",\"+1\",,\"26/12/20,10:00:00+04\",145,2\r\nHi\r\n\r\nOK\r\n",
         "+CMGL:", false, {1, 12}},
        {"+CMGL: -1,x+CMGL:99999999999,x+CMGL:   7,x+CMGL:", "+CMGL:", false, {-1, 0, 7, 0}},
        {std::string("\0\0+CMTI: \"SM\",3\r\n\0+CMTI: \"SM\", 4\r\n", 34), "+CMTI:", true, {3, 4}},
        {"+CMTI: \"SM\",-1\r\n+CMTI: \"SM\",99999999999\r\n+CMTI: \"SM\"\r\n", "+CMTI:", true, {-1, 0}},
        {"+CMTI: \"SM\"\r\n", "+CMTI:", true, {}},
        {"\r\nOK\r\n", "+CMGL:", false, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.text));
        std::vector<int> found;
        int index = 0;
        // Zero can serve as the end mark because a position behind a found tag is always greater
        // than 0.
        for (size_t at = 0;
             (at = gsmlinkd::next_stored_index(row.text.data(), row.text.size(), at, row.tag, row.with_comma, &index)) != 0;) {
            found.push_back(index);
        }
        EXPECT_EQ(found, row.indexes);
    }
}

}  // namespace
