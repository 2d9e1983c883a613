/*
 * Checks the inbox text and byte functions directly, with no daemon or database. The tests call
 * the functions on fixed inputs and compare whole results, so a changed comma or byte fails. Edge
 * cases sit in tables whose rows are named by SCOPED_TRACE. The tests share no state and can run
 * in any order.
 */
#include "inbox_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace msgvault;

// Copies the integer's memory, so the expected prefix has the byte order of the machine running
// the test.
std::string length_bytes(int32_t length) {
    char bytes[4];
    std::memcpy(bytes, &length, 4);
    return std::string(bytes, 4);
}

// Quotes that are already doubled are doubled again ('' becomes ''''), so a text must be escaped
// exactly once. The limit of 5120 applies to the input length.
TEST(EscapeQuotes, DoublesQuotesAndRefusesEmptyOrOverlongTexts) {
    static const struct {
        std::string text;
        bool ok;
        std::string escaped;
    } cases[] = {
        {"It's", true, "It''s"},
        {"''", true, "''''"},
        {"plain", true, "plain"},
        {"", false, ""},
        {std::string(5120, 'a'), true, std::string(5120, 'a')},
        {std::string(5121, 'a'), false, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text.substr(0, 20) + " (" + std::to_string(row.text.size()) + ")");
        std::string escaped;
        EXPECT_EQ(escape_quotes(row.text, escaped), row.ok);
        if (row.ok) {
            EXPECT_EQ(escaped, row.escaped);
        }
    }
}

TEST(InsertStatement, QuotesEveryValue) {
    InboxRow row;
    row.modem = 3;
    row.number = "+49'17";
    row.date = "26/12/20";
    row.time = "10:00'00";
    row.text = "It''s";  // comes escaped
    row.status = "1";
    row.encoding = 2;
    // Number and time get their quotes doubled here, but the text goes in as given; escaping it
    // again would store It''s instead of It's.
    EXPECT_EQ(insert_statement("undelivered", row),
              "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values "
              "('3','+49''17','26/12/20','10:00''00','It''s','1','2')");
}

TEST(Layout, RebuildStatementsFollowTheColumnTable) {
    EXPECT_EQ(column_count_of_create_sql(create_inbox_statement("inbox")), 7);
    EXPECT_EQ(column_count_of_create_sql(rebuild_create_statement("inbox")), 7);
    EXPECT_EQ(column_count_of_create_sql("CREATE TABLE inbox (modem_index INTEGER, number varchar(60),iDate "
                                         "datetime, iTime datetime, sms_txt varchar(281), status varchar(4))"),
              6);
    EXPECT_EQ(rebuild_create_statement("inbox"),
              "create table inbox (modem_index INTEGER,number varchar(60),iDate datetime,iTime datetime,"
              "sms_txt varchar(281),status varchar(4),enc_type INTEGER)");
    // The null date becomes 01/01/2008, and the missing seventh value becomes '0' for enc_type.
    std::vector<const char*> six = {"2", "+49", nullptr, "10:00:00", "It's", "1"};
    EXPECT_EQ(rebuild_insert_statement("inbox", six),
              "insert into inbox (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values "
              "('2','+49','01/01/2008','10:00:00','It''s','1','0')");
}

// 7 x 0.7 is 4.9 and gives 4; 9 x 0.1 is 0.9 and gives 0, so a small table may lose nothing.
TEST(PruneAmount, TruncatesTowardZero) {
    static const struct {
        int count;
        double share;
        int rows;
    } cases[] = {
        {7, 0.7, 4}, {10, 0.7, 7}, {3000, 0.7, 2100}, {900, 0.2, 180}, {200, 0.1, 20},
        {9, 0.1, 0}, {0, 0.7, 0}, {-1, 0.7, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.count) + " x " + std::to_string(row.share));
        EXPECT_EQ(prune_amount(row.count, row.share), row.rows);
    }
}

TEST(FileRecords, LengthPrefixedFieldsJoinedBySeparators) {
    std::string bytes = encode_file_record({"2", "+49", "x"});
    // The prefix counts fields and separators: 1 + 3 + 3 + 3 + 1 = 11.
    EXPECT_EQ(bytes, length_bytes(11) + "2^|^+49^|^x");
    // A length of zero or less ends decoding even when bytes follow. A length beyond the end is
    // cut to what is left, so 100 with three bytes remaining yields "xyz".
    static const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> records;
    } cases[] = {
        {"two records", length_bytes(3) + "a^b" + length_bytes(1) + "c", {"a^b", "c"}},
        {"zero length ends the file", length_bytes(1) + "a" + length_bytes(0) + length_bytes(1) + "b", {"a"}},
        {"negative length ends the file", length_bytes(-5) + "abcde", {}},
        {"short last record keeps what is there", length_bytes(1) + "a" + length_bytes(100) + "xyz", {"a", "xyz"}},
        {"huge length", length_bytes(0x7fffffff) + "abc", {"abc"}},
        {"stray bytes after the last record", length_bytes(1) + "a" + "xy", {"a"}},
        {"empty file", "", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decode_file_records(row.bytes), row.records);
    }
}

}  // namespace
