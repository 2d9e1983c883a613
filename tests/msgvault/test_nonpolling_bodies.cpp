// The pure pieces of push delivery: entries, headers, the delete statement
// of a batch and its check, on exact byte strings.
#include "nonpolling_bodies.h"

#include <gtest/gtest.h>

namespace {

using namespace msgvault;

// A null enc_type makes a row without an encoding type: has_enc_type goes false and enc_type
// becomes an empty string, never a null pointer. Date and time are fixed at eight characters each,
// and the limit test below adds those lengths up by hand, so a longer date here would upset its
// sums.
QueuedRow row_of(const std::string& modem, const std::string& number, const std::string& text,
                 const char* enc_type, const std::string& sim = "") {
    QueuedRow row;
    row.modem_index = modem;
    row.number = number;
    row.date = "26/12/20";
    row.time = "10:11:12";
    row.text = text;
    row.has_enc_type = enc_type != nullptr;
    row.enc_type = enc_type != nullptr ? enc_type : "";
    row.sim_number = sim;
    return row;
}

// The credentials are filled in whatever authentication is, so a header without them shows that
// the flag, not an empty name, kept them out.
NonpollingSettings settings_of(int protocol, int send_msgindex, int send_enc, int authentication = 0) {
    NonpollingSettings settings;
    settings.protocol = protocol;
    settings.send_msgindex = send_msgindex;
    settings.send_enc = send_enc;
    settings.authentication = authentication;
    settings.username = "user";
    settings.password = "pa&ss";
    return settings;
}

// The position of a line gives it its meaning in a TCP entry, so an optional line is left out
// whole rather than sent empty. The index line needs both send_msgindex and a number other than 0;
// the encoding line depends on send_enc. The text goes out with its angle brackets as they are.
TEST(NonpollingEntries, TcpEntriesAreLinesInTheirOrder) {
    static const struct {
        const char* name;
        int send_msgindex, send_enc;
        int n;
        const char* enc_type;
        const char* sim;
        const char* expected;
    } cases[] = {
        {"plain", 0, 0, 1, "0", "", "1\r\n+4917\r\n26/12/20\r\n10:11:12\r\nhi <there>\r\n"},
        {"index and encoding", 1, 1, 2, "1", "", "Msg_Index_2\r\n1\r\n+4917\r\n26/12/20\r\n10:11:12\r\nExtended ASCII\r\nhi <there>\r\n"},
        {"entry 0 has no index line", 1, 0, 0, "2", "", "1\r\n+4917\r\n26/12/20\r\n10:11:12\r\nhi <there>\r\n"},
        {"SIM number shown", 0, 1, 1, nullptr, "+4915", "1:+4915\r\n+4917\r\n26/12/20\r\n10:11:12\r\nASCII\r\nhi <there>\r\n"},
        {"three-character SIM number hidden", 0, 0, 1, "2", "123", "1\r\n+4917\r\n26/12/20\r\n10:11:12\r\nhi <there>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Batch batch;
        // The caller counts an entry before appending it; the append functions report an overflow
        // under that number.
        batch.entry_count = 1;
        EXPECT_EQ(append_entry_TCP(batch, settings_of(0, c.send_msgindex, c.send_enc), c.n,
                                   row_of("1", "+4917", "hi <there>", c.enc_type, c.sim)),
                  EntryResult::Placed);
        EXPECT_EQ(batch.entries, c.expected);
    }
}

// Message text is escaped with character references, the percent sign included: "5%" becomes
// "5&#37;". The encoding flag is written differently, with its space as %20, and the spaces of the
// text stay spaces.
TEST(NonpollingEntries, HttpEntryIsOneMessageNotificationWithItsTextEscaped) {
    Batch batch;
    batch.entry_count = 3;
    ASSERT_EQ(append_entry_HTTP(batch, settings_of(1, 1, 1), 3, row_of("2", "+4917", "5% of a<b & c>d", "1", "+4915551")),
              EntryResult::Placed);
    EXPECT_EQ(batch.entries,
              "<MessageNotification>\r\n"
              "<Message_Index>3</Message_Index>\r\n"
              "<ModemNumber>2:+4915551</ModemNumber>\r\n"
              "<SenderNumber>+4917</SenderNumber>\r\n"
              "<Date>26/12/20</Date>\r\n"
              "<Time>10:11:12</Time>\r\n"
              "<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
              "<Message>5&#37; of a&lt;b &amp; c&gt;d</Message>\r\n"
              "</MessageNotification>\r\n");

    // With both settings off the index and encoding elements vanish instead of staying empty, and
    // a row without a SIM number has no colon after its modem.
    Batch bare;
    ASSERT_EQ(append_entry_HTTP(bare, settings_of(1, 0, 0), 1, row_of("1", "+4917", "x", "1")), EntryResult::Placed);
    EXPECT_EQ(bare.entries,
              "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+4917</SenderNumber>\r\n"
              "<Date>26/12/20</Date>\r\n<Time>10:11:12</Time>\r\n<Message>x</Message>\r\n"
              "</MessageNotification>\r\n");
}

// The two formats guard different characters. TCP is read by lines, so CR and LF become %0D and
// %0A while markup passes unchanged. In XML a line break cannot end an element, so there the
// breaks stay and only the markup is escaped.
TEST(NonpollingEntries, FieldsFromOutsideStayData) {
    // a text that carries a whole TCP entry of its own, from an alphanumeric sender
    const std::string forged = "hi\r\n1\r\n+4999\r\n26/01/01\r\n00:00:00\r\nforged";
    // The SIM number is hostile as well, and at seven characters it is long enough to be shown, so
    // it reaches both outputs.
    QueuedRow row = row_of("1", "A&B<x>", forged, "0", "+49&<5>");
    row.date = "26/12/20\n";
    row.time = "10:11:12";

    Batch tcp;
    ASSERT_EQ(append_entry_TCP(tcp, settings_of(0, 0, 0), 1, row), EntryResult::Placed);
    EXPECT_EQ(tcp.entries, "1:+49&<5>\r\nA&B<x>\r\n26/12/20%0A\r\n10:11:12\r\n"
                           "hi%0D%0A1%0D%0A+4999%0D%0A26/01/01%0D%0A00:00:00%0D%0Aforged\r\n");

    Batch http;
    ASSERT_EQ(append_entry_HTTP(http, settings_of(1, 0, 1), 1, row), EntryResult::Placed);
    EXPECT_EQ(http.entries,
              "<MessageNotification>\r\n<ModemNumber>1:+49&amp;&lt;5&gt;</ModemNumber>\r\n"
              "<SenderNumber>A&amp;B&lt;x&gt;</SenderNumber>\r\n<Date>26/12/20\n</Date>\r\n<Time>10:11:12</Time>\r\n"
              "<EncodingFlag>ASCII</EncodingFlag>\r\n<Message>" + forged + "</Message>\r\n</MessageNotification>\r\n");

    // credentials are lines of the TCP body too; honest ones stay as they are
    NonpollingSettings with_login = settings_of(0, 0, 0, 1);
    // Left raw, this name would fill two lines: "1" would land where the password belongs and push
    // the real password into the line after it.
    with_login.username = "user\r\n1";
    EXPECT_EQ(tcp_header(with_login, 1), "user%0D%0A1\r\npa&ss\r\n");
    EXPECT_EQ(tcp_header(settings_of(0, 0, 0, 1), 1), "user\r\npa&ss\r\n");
}

// A missing type and unknown values such as "7" or "x" all fall back to ASCII. This differs from
// the polling formats, where an unknown type gives an empty name.
TEST(NonpollingEntries, EncodingNamesAndModemFields) {
    static const struct {
        bool has;
        const char* enc;
        const char* tcp;
        const char* http;
    } encodings[] = {
        {false, "", "ASCII", "ASCII"},          {true, "0", "ASCII", "ASCII"},
        {true, "1", "Extended ASCII", "Extended%20ASCII"},
        {true, "2", "Unicode", "Unicode"},      {true, "7", "ASCII", "ASCII"},
        {true, "x", "ASCII", "ASCII"},
    };
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.enc);
        // The names come back as C strings, so the contents have to be compared; EXPECT_EQ would
        // compare pointers. The last argument picks the HTTP spelling, which matters only for the
        // name with a space in it.
        EXPECT_STREQ(encoding_name(e.has, e.enc, false), e.tcp);
        EXPECT_STREQ(encoding_name(e.has, e.enc, true), e.http);
    }
    static const struct {
        const char* modem;
        const char* sim;
        const char* expected;
    } fields[] = {
        {"1", "+491701", "1:+491701"},
        {"8", "1234", "8:1234"},
        {"3", "123", "3"},
        {"3", "", "3"},
        {"9", "+491701", "9"},
        {"0", "+491701", "0"},
        {"12", "+491701", "12"},
        {"1", "123456789012345678901234567890123", "1:12345678901234567890123456789"},  // cut to 29
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(std::string(f.modem) + " " + f.sim);
        // Two conditions must hold before a SIM number is shown. The modem has to qualify, as 1
        // and 8 do but 0, 9 and 12 do not, and the number must be longer than three characters:
        // "1234" appears and "123" does not. A number of 33 digits is cut to 29.
        EXPECT_EQ(modem_field(f.modem, f.sim), f.expected);
    }
}

TEST(NonpollingEntries, EntriesStopAtTheFirstRowThatWouldPassTheLimit) {
    // estimate: entries so far + modem 1 + number 5 + date 8 + time 8 + text + allowance
    const size_t tcp_fixed = 1 + 5 + 8 + 8 + 44;
    // The allowance is a flat sum for line ends or tags, added whether or not the optional parts
    // are sent. It makes the fixed share 66 bytes for TCP and 263 for HTTP.
    const size_t http_fixed = 1 + 5 + 8 + 8 + 241;
    static const struct {
        int protocol;
        size_t fixed;
    } protocols[] = {{0, tcp_fixed}, {1, http_fixed}};
    for (const auto& p : protocols) {
        SCOPED_TRACE(p.protocol);
        // Counts first and appends second, so the number handed over as n and the one kept in the
        // batch agree. The row has no SIM number, which keeps the modem field at the one byte used
        // in the sums.
        auto append = [&](Batch& batch, const std::string& text) {
            const QueuedRow row = row_of("1", "+4917", text, "0");
            const int n = ++batch.entry_count;
            return p.protocol == 0 ? append_entry_TCP(batch, settings_of(0, 0, 0), n, row)
                                   : append_entry_HTTP(batch, settings_of(1, 0, 0), n, row);
        };
        Batch exact;
        exact.entries.assign(30000, 'e');
        // The limit itself is still allowed: 30000 bytes, the fixed share and this text add up to
        // exactly kEntriesLimit. One more character, as in the next batch, overflows.
        EXPECT_EQ(append(exact, std::string(kEntriesLimit - 30000 - p.fixed, 't')), EntryResult::Placed);

        Batch over;
        over.entries.assign(30000, 'e');
        // Six entries are already counted, so the lambda makes the refused row number 7.
        over.entry_count = 6;
        EXPECT_EQ(append(over, std::string(kEntriesLimit - 30000 - p.fixed + 1, 't')), EntryResult::Overflow);
        EXPECT_EQ(over.overflow_at_entry, 7);
        // A refused row leaves nothing behind, not even a partial entry, so what was gathered
        // before it can still be sent.
        EXPECT_EQ(over.entries.size(), 30000u);
        // After an overflow even a row that would fit is skipped, and the recorded number stays 7
        // although the count has moved on to 8. The delete statement covers a range of keys, so
        // placing a later row could draw the unsent one into that range.
        EXPECT_EQ(append(over, "short"), EntryResult::Skipped);
        EXPECT_EQ(over.overflow_at_entry, 7);
    }
    // the estimate counts the text as it goes into the XML
    Batch escaped;
    escaped.entries.assign(30000, 'e');
    escaped.entry_count = 1;
    // Each ampersand grows to the five characters of "&amp;", so this is the smallest count whose
    // escaped form passes the room left. With room for 12 bytes it would give 12 / 5 + 1 = 3
    // ampersands, or 15 bytes. Counted unescaped, the text would fit easily.
    const std::string ampersands((kEntriesLimit - 30000 - http_fixed) / 5 + 1, '&');
    EXPECT_EQ(append_entry_HTTP(escaped, settings_of(1, 0, 0), 2, row_of("1", "+4917", ampersands, "0")),
              EntryResult::Overflow);
}

TEST(NonpollingHeaders, TcpAndHttpHeaders) {
    static const struct {
        const char* name;
        int protocol, authentication, send_msgindex, count;
        const char* expected;
    } cases[] = {
        {"tcp plain", 0, 0, 0, 3, "\r\n"},
        {"tcp count", 0, 0, 1, 3, "\r\nMsg_Count: 3\r\n"},
        {"tcp no count without messages", 0, 0, 1, 0, "\r\n"},
        {"tcp credentials", 0, 1, 1, 2, "user\r\npa&ss\r\nMsg_Count: 2\r\n"},
        {"http plain", 1, 0, 0, 3, "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n"},
        {"http credentials and count", 1, 1, 1, 3,
         // form values: the '&' of the password cannot start a field of its own
         "username=user&password=pa%26ss&XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n"
         "<Msg_Count>3</Msg_Count>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonpollingSettings settings = settings_of(c.protocol, c.send_msgindex, 0, c.authentication);
        EXPECT_EQ(c.protocol == 0 ? tcp_header(settings, c.count) : http_header(settings, c.count), c.expected);
    }
    EXPECT_EQ(std::string("XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>").size(), 51u);
    EXPECT_EQ(batch_body(settings_of(1, 0, 0), "E", 1),
              "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\nE</Response>");
    EXPECT_EQ(batch_body(settings_of(0, 0, 0), "E", 1), "\r\nE");
    // any protocol but 0 is HTTP
    EXPECT_EQ(batch_body(settings_of(5, 0, 0), "E", 1), batch_body(settings_of(1, 0, 0), "E", 1));
}

// The double space after "from" and the space at the end belong to the statement, since the parser
// refuses text that lacks either. The request carries its terminating NUL as a real byte; it is
// added as a char because a string literal would lose it on conversion.
TEST(NonpollingHandOff, DeleteStatementAndRequest) {
    EXPECT_EQ(delete_statement(1, 3), "delete from  undelivered where msg_key>='1' AND msg_key<='3' ");
    EXPECT_EQ(post_request(), std::string("post-sms-modem 3 /var/run/inbox_sms_post_1]|[") + '\0');
}

TEST(NonpollingHandOff, OnlyTheDeleteStatementOfTwoKeysIsAccepted) {
    const std::string good = "delete from  undelivered where msg_key>='12' AND msg_key<='340' ";
    // Both start at -1, a value no accepted statement can produce, so the checks below show that
    // the parser wrote them.
    long long lowest = -1, highest = -1;
    ASSERT_TRUE(parse_delete_statement(good + '\0', lowest, highest));
    EXPECT_EQ(lowest, 12);
    EXPECT_EQ(highest, 340);
    // The builder's output must pass the parser. Equal bounds and a single 0 are valid, whereas
    // the leading zero of '012' is refused below.
    ASSERT_TRUE(parse_delete_statement(delete_statement(0, 0) + '\0', lowest, highest));
    EXPECT_EQ(highest, 0);

    // Nearly all of these differ from the good statement in one detail. The key of 19 digits would
    // still fit a long long, so the parser's bound on length is tighter than the type's range.
    // Bounds in reverse order are refused too, as 341 above 340 shows.
    static const char* const refused[] = {
        "delete from  undelivered where msg_key>='12' AND msg_key<='340' ; drop table undelivered",
        "delete from  undelivered where msg_key>='12' AND msg_key<='340' \n",
        "delete from  undelivered where msg_key>='12' AND msg_key<='340'",
        "delete from undelivered where msg_key>='12' AND msg_key<='340' ",
        "delete from  inbox where msg_key>='12' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='12' OR msg_key<='340' ",
        "delete from  undelivered where msg_key>='-1' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='1' or '1'='1' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='012' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='12 ' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='341' AND msg_key<='340' ",
        "delete from  undelivered where msg_key>='1' AND msg_key<='1234567890123456789' ",
        "DELETE FROM  undelivered where msg_key>='12' AND msg_key<='340' ",
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // The NUL is added here so that a refusal comes from the text and not from a missing
        // terminator.
        EXPECT_FALSE(parse_delete_statement(std::string(text) + '\0', lowest, highest));
    }
    EXPECT_FALSE(parse_delete_statement(good, lowest, highest));  // without its NUL
    // The one NUL must be the last byte. Code that read this as a C string would stop at the first
    // NUL and see just the good statement.
    EXPECT_FALSE(parse_delete_statement(good + '\0' + "drop table undelivered" + '\0', lowest, highest));
    EXPECT_FALSE(parse_delete_statement(std::string(), lowest, highest));
}

}  // namespace

namespace {

// JSON text has to be UTF-8, so the Latin-1 byte e9 leaves as c3 a9. A row of type 2 holds
// hexadecimal code units, and "0041" is decoded to "A".
TEST(NonpollingEntries, MqttBatchIsOneLinePerRowWithItsKey) {
    Batch batch;
    QueuedRow first = row_of("1", "+4917", "caf\xe9", "0", "+4915550001");
    first.key = 5;
    QueuedRow second = row_of("2", "+4918", "0041", "2");
    second.key = 6;
    EXPECT_EQ(append_entry_MQTT(batch, first), EntryResult::Placed);
    EXPECT_EQ(append_entry_MQTT(batch, second), EntryResult::Placed);
    // All the optional settings are switched on to show that this protocol ignores them. The 1
    // after MQTT-BATCH is not the row count, since two rows are passed.
    EXPECT_EQ(batch_body(settings_of(kProtocolMqtt, 1, 1, 1), batch.entries, 2),
              "MQTT-BATCH 1\n"
              "1 {\"modem\":1,\"sim_number\":\"+4915550001\",\"sender\":\"+4917\",\"date\":\"26/12/20\","
              "\"time\":\"10:11:12\",\"text\":\"caf\xc3\xa9\",\"encoding\":\"ASCII\",\"key\":5}\n"
              "2 {\"modem\":2,\"sim_number\":\"\",\"sender\":\"+4918\",\"date\":\"26/12/20\","
              "\"time\":\"10:11:12\",\"text\":\"A\",\"encoding\":\"Unicode\",\"key\":6}\n")
        << "no credentials, counts or indexes: the broker connection carries what it needs";

    // the limit counts the line as it is, escapes included
    Batch full;
    // This leaves 100 bytes. The twenty quotes take at least forty once escaped, and the field
    // names and other values fill up the rest and more.
    full.entries.assign(kEntriesLimit - 100, 'e');
    full.entry_count = 3;
    EXPECT_EQ(append_entry_MQTT(full, row_of("1", "+4917", std::string(20, '"'), "0")), EntryResult::Overflow);
    EXPECT_EQ(full.overflow_at_entry, 3);
    EXPECT_EQ(append_entry_MQTT(full, row_of("1", "+4917", "x", "0")), EntryResult::Skipped);
}

}  // namespace
