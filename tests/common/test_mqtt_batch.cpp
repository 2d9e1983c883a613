// The MQTT batch between msgvault and pushagent, and the JSON payload of a
// message, on exact byte strings.
#include "mqtt_batch.h"

#include <gtest/gtest.h>

namespace {

using namespace mqtt_batch;

// Types 0, 1 and -1 turn each byte into the code point of the same value; type 2 reads groups of
// four hexadecimal digits. D83D DE00 joins into U+1F600, while a lone surrogate, a group with a
// wrong digit or a short last group each gives one U+FFFD: "00G1004" splits into 00G1 and 004,
// hence two. The literals are split before "e" because a \x escape would otherwise take that
// letter as another digit.
TEST(MqttBatch, TextsOfEachEncodingBecomeUtf8) {
    static const struct {
        const char* name;
        std::string stored;
        int enc_type;
        std::string utf8;
    } cases[] = {
        {"ASCII", "Hi there", 0, "Hi there"},
        {"ISO 8859-1", "Gr\xfc\xdf" "e \xa7", 0, "Gr\xc3\xbc\xc3\x9f" "e \xc2\xa7"},
        {"8-bit data keeps every byte value", std::string("\x01\xff\x80", 3), 1, "\x01\xc3\xbf\xc2\x80"},
        {"no encoding stored", "caf\xe9", -1, "caf\xc3\xa9"},
        {"UCS2", "004800E920AC", 2, "H\xc3\xa9\xe2\x82\xac"},
        {"UCS2 lower-case digits", "00e9", 2, "\xc3\xa9"},
        {"UCS2 surrogate pair", "D83DDE00", 2, "\xf0\x9f\x98\x80"},
        {"UCS2 lone surrogates", "D83D0041DE00", 2, "\xef\xbf\xbd" "A\xef\xbf\xbd"},
        {"UCS2 not digits, or cut short", "00G1004", 2, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"UCS2 NUL stays a character", "00000041", 2, std::string("\0A", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_as_utf8(c.stored, c.enc_type), c.utf8);
    }
}

TEST(MqttBatch, JsonStringsEscapeWhatWouldEndOrBreakThem) {
    EXPECT_EQ(json_string("plain"), "\"plain\"");
    EXPECT_EQ(json_string("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
    EXPECT_EQ(json_string("a\r\nb\tc\b\f"), "\"a\\r\\nb\\tc\\b\\f\"");
    // The explicit length of 3 keeps the leading NUL in the string. DEL (0x7f) is escaped along
    // with the control characters, although JSON would allow it bare.
    EXPECT_EQ(json_string(std::string("\0\x1f\x7f", 3)), "\"\\u0000\\u001f\\u007f\"");
    // UTF-8 goes through unchanged, and so do the characters JSON leaves alone
    EXPECT_EQ(json_string("\xc3\xa9 </script> '"), "\"\xc3\xa9 </script> '\"");
}

// The whole string is compared, so the order of the members is fixed too. The text is converted to
// UTF-8 by its encoding type before it is escaped, which is why byte E9 shows up as C3 A9.
TEST(MqttBatch, PayloadCarriesEveryFieldEscaped) {
    Message m;
    m.key = 42;
    m.modem = 3;
    m.sim_number = "+4915550003";
    m.sender = "+49\"170";
    m.date = "26/12/20";
    m.time = "10:00:00";
    m.text = "line one\r\nline \xe9";
    m.enc_type = 0;
    EXPECT_EQ(payload(m), "{\"modem\":3,\"sim_number\":\"+4915550003\",\"sender\":\"+49\\\"170\",\"date\":\"26/12/20\","
                          "\"time\":\"10:00:00\",\"text\":\"line one\\r\\nline \xc3\xa9\",\"encoding\":\"ASCII\","
                          "\"key\":42}");
    // Now the text is read as UCS2 digits, so "0041" becomes "A" and the encoding is named
    // Unicode.
    m.enc_type = 2;
    m.text = "0041";
    EXPECT_NE(payload(m).find("\"text\":\"A\",\"encoding\":\"Unicode\""), std::string::npos);
    m.enc_type = 1;
    EXPECT_NE(payload(m).find("\"encoding\":\"Extended ASCII\""), std::string::npos);
}

TEST(MqttBatch, BatchLinesReadBackAndOtherBodiesAreRefused) {
    Message first, second;
    first.modem = 1;
    first.key = 7;
    first.text = "a\nb";  // a line break in a text never breaks the line
    second.modem = 8;
    second.key = 8;
    const std::string body = batch_head() + batch_line(first) + batch_line(second);
    std::vector<Entry> entries;
    ASSERT_TRUE(parse_batch(body, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].modem, 1);
    // The payload comes back byte for byte as payload() built it. That works because the line feed
    // inside the first text was escaped to \n, leaving raw line feeds to end the lines.
    EXPECT_EQ(entries[0].payload, payload(first));
    EXPECT_EQ(entries[1].modem, 8);
    EXPECT_EQ(entries[1].payload, payload(second));
    EXPECT_FALSE(entries[0].outcome);

    // an outcome line between two messages
    const std::string with_outcome = batch_head() + batch_line(first) + outcome_line(3, "{\"event\":\"outcome\"}") +
                                     batch_line(second);
    // The vector still holds two entries from the first call. A size of 3 rather than 5 shows that
    // parse_batch replaces the contents instead of appending.
    ASSERT_TRUE(parse_batch(with_outcome, entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].modem, 3);
    EXPECT_TRUE(entries[1].outcome);
    EXPECT_EQ(entries[1].payload, "{\"event\":\"outcome\"}");
    EXPECT_FALSE(entries[2].outcome);

    // Any one bad line refuses the whole body, and so does a head with another version number.
    // "outcomes" is refused because the marker must be the exact word.
    static const char* const refused[] = {
        "",
        "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n</Response>",
        "\r\n1\r\n+4917\r\n",
        "MQTT-BATCH 1\n1 {\"modem\":1}",      // the last line has no line feed
        "MQTT-BATCH 1\nx {\"modem\":1}\n",    // no modem number
        "MQTT-BATCH 1\n1 not json\n",
        "MQTT-BATCH 2\n1 {}\n",
        "MQTT-BATCH 1\n1 outcome\n",        // an outcome word without its payload
        "MQTT-BATCH 1\n1 outcomes {}\n",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_batch(text, entries));
    }
    // A head without lines is a valid batch of no messages, unlike the empty body refused above.
    EXPECT_TRUE(parse_batch(batch_head(), entries));
    EXPECT_TRUE(entries.empty());
}

}  // namespace

namespace {

// protocol 4 reads back what payload() wrote.
TEST(MqttBatchPayload, ReadBackAsWritten) {
    mqtt_batch::Message m;
    m.key = 42;
    m.modem = 3;
    m.sim_number = "+4915550001";
    m.sender = "A\"B\\C";
    m.date = "26/12/20";
    m.time = "10:00:00";
    m.text = "Gr\xFC\xDF" "e\r\n\x01 end";
    m.enc_type = 0;
    mqtt_batch::ReadPayload back;
    ASSERT_TRUE(mqtt_batch::read_payload(mqtt_batch::payload(m), back)) << mqtt_batch::payload(m);
    EXPECT_EQ(back.modem, 3);
    EXPECT_EQ(back.key, 42);
    EXPECT_EQ(back.sim_number, "+4915550001");
    EXPECT_EQ(back.sender, "A\"B\\C");
    EXPECT_EQ(back.date, "26/12/20");
    EXPECT_EQ(back.time, "10:00:00");
    EXPECT_EQ(back.text, "Gr\xC3\xBC\xC3\x9F" "e\r\n\x01 end");
    EXPECT_EQ(back.encoding, "ASCII");
    m.text = "D83DDE00";  // UCS2 digits of a surrogate pair
    m.enc_type = 2;
    // The same object is filled a second time, so values left from the first message must be
    // overwritten.
    ASSERT_TRUE(mqtt_batch::read_payload(mqtt_batch::payload(m), back));
    EXPECT_EQ(back.text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(back.encoding, "Unicode");

    // In turn: no object at all, members missing, a text whose missing quote makes it run into the
    // next member's name, an escape JSON does not have, and a character after the closing brace.
    static const char* const broken[] = {
        "",
        "{\"modem\":1}",
        "{\"modem\":1,\"sim_number\":\"\",\"sender\":\"x\",\"date\":\"d\",\"time\":\"t\",\"text\":\"unended,\"encoding\":\"ASCII\",\"key\":1",
        "{\"modem\":1,\"sim_number\":\"\",\"sender\":\"x\",\"date\":\"d\",\"time\":\"t\",\"text\":\"\\q\",\"encoding\":\"ASCII\",\"key\":1}",
        "{\"modem\":1,\"sim_number\":\"\",\"sender\":\"x\",\"date\":\"d\",\"time\":\"t\",\"text\":\"\",\"encoding\":\"ASCII\",\"key\":1}x",
    };
    for (const char* payload : broken) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(mqtt_batch::read_payload(payload, back));
    }
    std::string value;
    size_t at = 0;
    ASSERT_TRUE(mqtt_batch::json_string_value("\"\\u00e4\\ud83d\\ude00\\ud800x\\/\"", at, value));
    EXPECT_EQ(value, "\xC3\xA4\xF0\x9F\x98\x80\xEF\xBF\xBDx/");  // a lone surrogate is U+FFFD
}

}  // namespace
