/*
 * Checks the byte format that carries a received message and its modem from a writer to a reader,
 * and the short line that reports an api result. Records go through encode and decode, and the
 * results are compared both with literal bytes and with the fields put in, so a change made alike
 * on both sides still shows. Two limits shape the cases: decode looks at no more than kReadSize
 * bytes and stops at a NUL, and fields are told apart only by "^|^". The text may hold that
 * separator, while the fields before it may not.
 */
#include "received_record.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using received_record::Decoded;
using received_record::Record;

// Date and time are fixed so that the tables can spell out whole records. Their length of 8 bytes
// each also enters the size sums of the long cases, so another length here would move the point
// where those records are cut.
Record record(int index, const std::string& sender, const std::string& text, int coding) {
    Record r;
    r.modem_index = index;
    r.sender = sender;
    r.date = "26/12/20";
    r.time = "10:11:12";
    r.text = text;
    r.coding = coding;
    return r;
}

// The bytes every writer sends and every reader takes, and what comes back.
TEST(ReceivedRecord, RoundTrip) {
    // the record is then exactly received_record::kReadSize (4096) bytes: a
    // joined concatenated message may be that long
    const std::string long_text(received_record::kReadSize - 50, 'x');
    // With the sender +4917012345, 43 bytes stand before the text (4+3+11+3+8+3+8+3) and 7 after
    // it, "^|^0^|^". A text of 4046 bytes thus gives 4096. Eight more give 4104, and the cut then
    // takes those 7 bytes and the last byte of the text.
    static const struct {
        const char* what;
        Record written;
        std::string bytes;
        Decoded status;
        // Equal to written in the Ok rows. The refused row has a blank record here, which the loop
        // does not compare.
        Record read;
    } cases[] = {
        {"first modem: no index byte", record(0, "+4917012345", "hello", 0),
         "SMSG^|^+4917012345^|^26/12/20^|^10:11:12^|^hello^|^0^|^", Decoded::Ok,
         record(0, "+4917012345", "hello", 0)},
        {"third modem: the byte 0x02", record(2, "+4917012345", "hello", 1),
         std::string("SMSG\x02^|^+4917012345^|^26/12/20^|^10:11:12^|^hello^|^1^|^"), Decoded::Ok,
         record(2, "+4917012345", "hello", 1)},
        {"eighth modem", record(7, "555", "00E400F6", 2),
         std::string("SMSG\x07^|^555^|^26/12/20^|^10:11:12^|^00E400F6^|^2^|^"), Decoded::Ok,
         record(7, "555", "00E400F6", 2)},
        {"empty sender and text", record(1, "", "", 0),
         std::string("SMSG\x01^|^^|^26/12/20^|^10:11:12^|^^|^0^|^"), Decoded::Ok, record(1, "", "", 0)},
        {"pieces of the separator and line breaks in the text", record(0, "+49", "a|b^c ^| |^\r\nIt's me\n", 0),
         "SMSG^|^+49^|^26/12/20^|^10:11:12^|^a|b^c ^| |^\r\nIt's me\n^|^0^|^", Decoded::Ok,
         record(0, "+49", "a|b^c ^| |^\r\nIt's me\n", 0)},
        {"ISO 8859-1 bytes", record(0, "+49", "\xfc\xe9", 0),
         "SMSG^|^+49^|^26/12/20^|^10:11:12^|^\xfc\xe9^|^0^|^", Decoded::Ok, record(0, "+49", "\xfc\xe9", 0)},
        // the text is all between the time and the coding: a separator in it is text
        {"a separator in the text", record(0, "+49", "x^|^1", 0),
         "SMSG^|^+49^|^26/12/20^|^10:11:12^|^x^|^1^|^0^|^", Decoded::Ok, record(0, "+49", "x^|^1", 0)},
        {"4096 bytes: taken whole", record(0, "+4917012345", long_text, 0),
         "SMSG^|^+4917012345^|^26/12/20^|^10:11:12^|^" + long_text + "^|^0^|^", Decoded::Ok,
         record(0, "+4917012345", long_text, 0)},
        // the cut falls in the closing separator: every field is still there
        {"4097 bytes: the last byte cut", record(0, "+4917012345", long_text + "y", 0),
         "SMSG^|^+4917012345^|^26/12/20^|^10:11:12^|^" + long_text + "y^|^0^|^", Decoded::Ok,
         record(0, "+4917012345", long_text + "y", 0)},
        // the cut falls in the text: the coding is gone and the record with it
        {"4104 bytes: cut in the text", record(0, "+4917012345", long_text + "12345678", 0),
         "SMSG^|^+4917012345^|^26/12/20^|^10:11:12^|^" + long_text + "12345678^|^0^|^", Decoded::TooFewFields,
         Record()},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string bytes = received_record::encode(row.written);
        EXPECT_EQ(harness::visible(bytes), harness::visible(row.bytes));
        Record read;
        // The whole encoded size is passed even when it is over kReadSize, so the cut at 4096
        // bytes is made by decode itself.
        ASSERT_EQ(received_record::decode(bytes.data(), bytes.size(), read), row.status);
        if (row.status != Decoded::Ok) continue;
        EXPECT_EQ(read.modem_index, row.read.modem_index);
        EXPECT_EQ(read.sender, row.read.sender);
        EXPECT_EQ(read.date, row.read.date);
        EXPECT_EQ(read.time, row.read.time);
        EXPECT_EQ(harness::visible(read.text), harness::visible(row.read.text));
        EXPECT_EQ(read.coding, row.read.coding);
        // the forwarder sees a record and its modem in the same bytes
        int index = -1;
        // The fields start after "SMSG" and one separator, 4 + 3 = 7 bytes. A modem other than the
        // first adds its index byte, which makes 8.
        EXPECT_EQ(received_record::fields_start(bytes.data(), bytes.size(), &index), row.read.modem_index ? 8u : 7u);
        EXPECT_EQ(index, row.read.modem_index);
    }
}

// Every separator and piece of one inside every field: a text comes back
// whole; a sender, date or time comes back whole unless it is one the
// writers must replace first (it holds "^|^" or ends in "^|").
TEST(ReceivedRecord, EverySeparatorInsideEveryFieldRoundTrips) {
    // Whole separators, their halves, overlapping ones and a lookalike: each can join with the
    // real separator beside it and shift the place where a field seems to end.
    const std::string pieces[] = {"^|^", "^|", "|^", "^", "|", "]|[", "^|^^|^", "^|^|^", "^^|^^"};
    for (const std::string& piece : pieces) {
        // The last form, piece + "0^|^", imitates the end of a record, a coding and its closing
        // separator, inside the field.
        for (const std::string& value : {piece, "a" + piece, piece + "b", "a" + piece + "b", piece + "0^|^"}) {
            for (int field = 0; field < 4; ++field) {
                SCOPED_TRACE(value + " in field " + std::to_string(field));
                Record written = record(3, "+4917", "hello", 2);
                // These point into written, so the assignment below changes the record that is
                // encoded. The record is built anew in each round, so only one field at a time
                // holds the value.
                std::string* fields[] = {&written.sender, &written.date, &written.time, &written.text};
                *fields[field] = value;
                bool header = field < 3;
                bool safe = received_record::header_field_is_safe(value);
                // An ending "^|" is as bad as a whole separator: "a^|" followed by "^|^" gives
                // "a^|^|^", where the first "^|^" already starts after the "a". An ending "^"
                // alone does no harm, since in "a^^|^" the first match is the real separator.
                EXPECT_EQ(safe, value.find("^|^") == std::string::npos &&
                                    !(value.size() >= 2 && value.compare(value.size() - 2, 2, "^|") == 0));
                if (header && !safe) continue;
                const std::string bytes = received_record::encode(written);
                Record read;
                ASSERT_EQ(received_record::decode(bytes.data(), bytes.size(), read), Decoded::Ok);
                EXPECT_EQ(read.modem_index, 3);
                EXPECT_EQ(read.sender, written.sender);
                EXPECT_EQ(read.date, written.date);
                EXPECT_EQ(read.time, written.time);
                EXPECT_EQ(read.text, written.text);
                EXPECT_EQ(read.coding, 2);
            }
        }
    }
}

// The text holds "^|^2^|^", which looks like the end of a record with coding 2. Once the real end
// is cut off, taking the last two separators at their word would return a shortened text with a
// wrong coding, so decode must see that more bytes follow.
TEST(ReceivedRecord, ARecordCutInsideATextHoldingTheSeparatorIsRefused) {
    // 43 bytes of header and 4024 of x reach 4067, the false ending reaches 4074, and 22 of the y
    // still fit before the cut at 4096.
    const std::string text = std::string(received_record::kReadSize - 72, 'x') + "^|^2^|^" + std::string(100, 'y');
    const std::string bytes = received_record::encode(record(0, "+4917012345", text, 0));
    Record read;
    EXPECT_EQ(received_record::decode(bytes.data(), bytes.size(), read), Decoded::TooFewFields);
}

TEST(ReceivedRecord, TakesTheTextUpToItsFirstNul) {
    // The length is given because a string built from the literal alone would end at the NUL. The
    // 36 bytes are a record of 30, the NUL, and the first five bytes of another record, with index
    // byte 5, which must not show in the result.
    const std::string bytes("SMSG^|^+49^|^d^|^t^|^hi^|^0^|^\0SMSG\x05^|^junk", 36);
    Record read;
    ASSERT_EQ(received_record::decode(bytes.data(), bytes.size(), read), Decoded::Ok);
    EXPECT_EQ(read.modem_index, 0);
    EXPECT_EQ(read.text, "hi");
}

TEST(ApiResult, RoundTrip) {
    static const struct {
        // The largest 32-bit id is among the rows, as it would not survive a way through a signed
        // int. The status is signed, and -1 must keep its sign.
        unsigned id;
        int status;
        const char* bytes;
    } cases[] = {
        {77, 0, "SMSGapi 77 0"},
        {77, -1, "SMSGapi 77 -1"},
        {4294967295u, 4, "SMSGapi 4294967295 4"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.bytes);
        const std::string bytes = received_record::encode_api_result(row.id, row.status);
        EXPECT_EQ(bytes, row.bytes);
        // Neither start value is found in the table, so a result that was not written cannot pass
        // for a right one.
        unsigned id = 0;
        int status = 99;
        ASSERT_TRUE(received_record::decode_api_result(bytes.data(), bytes.size(), &id, &status));
        EXPECT_EQ(id, row.id);
        EXPECT_EQ(status, row.status);
    }
}

}  // namespace
