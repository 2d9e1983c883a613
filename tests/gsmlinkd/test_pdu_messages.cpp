// PDU mode in gsmlinkd: frames to PDUs, PDUs to records (with gammu's
// SMS-DELIVERs), joined parts to one record, and texts to SMS-SUBMITs
// (against gammu's).
#include "pdu_messages.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../common/pdu_vectors.h"

namespace {


using gsmlinkd::PduMessage;

// Checks the functions that stand between modem frames, received records and outgoing PDUs,
// without a daemon or a modem. On the way in, a frame's header and data give the PDU's digits, the
// digits give a whole message, a part or an error record, and parts pass through concat_join
// before they become a record. On the way out, a job's text is cut into SMS-SUBMITs. gammu's
// vectors serve as the reference in both directions; the remaining tables cover the settings, the
// validity period and the readable text for the logs.
std::string utf16_hex(const std::string& utf8) { return pdu::to_hex(pdu::unicode_to_ucs2(from_utf8(utf8))); }

// The setting is taken without regard to case or surrounding white space. An empty value is
// refused like an unknown word.
TEST(PduMessages, MessageModeSetting) {
    gsmlinkd::MessageMode mode = gsmlinkd::MessageMode::Text;
    EXPECT_TRUE(gsmlinkd::parse_message_mode(" PDU\n", mode));
    EXPECT_EQ(mode, gsmlinkd::MessageMode::Pdu);
    EXPECT_TRUE(gsmlinkd::parse_message_mode("text", mode));
    EXPECT_EQ(mode, gsmlinkd::MessageMode::Text);
    for (const char* bad : {"", "pdu mode", "0", "binary"}) EXPECT_FALSE(gsmlinkd::parse_message_mode(bad, mode)) << bad;
}

TEST(PduMessages, TheDataOfAFrameIsThePduOfItsLength) {
    // The first octet, 07, counts the centre address after it. The header's length leaves out
    // those 8 octets: 36 in total less 8 gives the 28 that the good rows carry.
    const std::string hello = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    static const struct {
        const char* header;
        std::string data;
        const char* error;  // "" when it is the PDU
    } cases[] = {
        {"+CMT: ,28", hello, ""},
        {"+CMT: \"\",28", hello, ""},
        {"+CMGR: 0,,28", hello, ""},
        {"+CMGL: 3,1,,28", hello + " ", ""},
        {"+CMT: ,27", hello, "length 27 but 28 octets after the centre address"},
        {"+CMT: ,29", hello, "length 29 but 28 octets after the centre address"},
        {"+CMT: ,28", hello.substr(1), "the data is not hexadecimal digits"},
        {"+CMT: ,28", "How are you?\r\n+CMTI: \"SM\",1", "the data is not hexadecimal digits"},
        {"+CMT: ,", hello, "no length in the header"},
        {"+CMT: ,28x", hello, "no length in the header"},
        {"+CMT: ,28", "", "the data is not hexadecimal digits"},
    };
    // The rows go wrong one thing at a time: a length one too small or too large, a digit missing
    // at the front, text where digits belong, a header without a usable number, and no data.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.header);
        std::string hex, error;
        bool ok = gsmlinkd::pdu_of_frame(row.header, row.data, hex, error);
        EXPECT_EQ(ok, *row.error == '\0');
        if (ok) {
            // Holds for the row with a space after the digits too, so trailing white space does
            // not reach the PDU.
            EXPECT_EQ(hex, hello);
        } else {
            EXPECT_EQ(error, row.error);
        }
    }
}

TEST(PduMessages, GammusDeliversBecomeRecordsInTheInboxEncodings) {
    // The coding follows from the characters, not just from the PDU's alphabet: the first row is
    // in the default alphabet, but its euro sign lies outside ISO 8859-1, so the record becomes
    // coding 2 with 80 digits for 20 characters. The literal is split before the 5 because a hex
    // escape would otherwise take that digit in.
    static const struct {
        const char* name;
        int coding;
        std::string text;  // the record's text
    } expected[] = {
        {"default alphabet", 2, utf16_hex("How are you? [ok] \xE2\x82\xAC" "5")},
        {"alphanumeric originator", 0, "Your code is 1234"},
        {"alphanumeric originator of seven characters", 0, "Your code is 1234"},
        {"UCS2 with an emoji", 2, "00C40020D83DDE0000204E2D6587"},
        {"8-bit data", 1, "0001FEFF2062696E617279"},
        {"a national language single shift", 0, "Shifted text"},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.name);
        const DeliverVector* vector = nullptr;
        for (const DeliverVector& v : kGammuDelivers)
            if (std::string(v.name) == row.name) vector = &v;
        // Catches a name in this table that has no vector of the same name, which would otherwise
        // be a null dereference below.
        ASSERT_NE(vector, nullptr);
        // The 3 is the modem index that must come back in the record; the 100 does not show in the
        // fields compared here.
        PduMessage message = gsmlinkd::read_pdu_message(vector->pdu, 3, 100);
        ASSERT_EQ(message.kind, PduMessage::Kind::Whole) << message.error;
        EXPECT_EQ(message.record.modem_index, 3);
        EXPECT_EQ(message.record.sender, vector->originator);
        EXPECT_EQ(message.record.date, "26/12/21");
        EXPECT_EQ(message.record.time, "06:30:05");
        EXPECT_EQ(message.record.coding, row.coding);
        EXPECT_EQ(message.record.text, row.text);
    }
}

TEST(PduMessages, GammusPartsWaitAndJoinIntoOneRecord) {
    for (const char* name : {"two parts, 8-bit reference", "two parts, 16-bit reference", "two UCS2 parts"}) {
        SCOPED_TRACE(name);
        std::vector<concat_join::Entry> entries;
        std::u32string whole;
        // the parts in the reverse order
        for (size_t i = sizeof kGammuDelivers / sizeof kGammuDelivers[0]; i-- > 0;) {
            const DeliverVector& v = kGammuDelivers[i];
            if (std::string(v.name) != name) continue;
            PduMessage message = gsmlinkd::read_pdu_message(v.pdu, 1, static_cast<int64_t>(10 + i));
            ASSERT_EQ(message.kind, PduMessage::Kind::Part);
            EXPECT_EQ(message.part.key.reference, v.reference);
            EXPECT_EQ(message.part.number, v.part);
            concat_join::Entry entry;
            entry.part = message.part;
            entries.push_back(entry);
            // The loop runs from the last vector to the first, so the text of an earlier part goes
            // in front: "part 2" is there already when "part 1" is prepended.
            whole = from_utf8(v.text) + whole;
        }
        concat_join::Decision decision = concat_join::decide(entries, 20, 86400);
        // One ready message, although the parts came in backwards: the order comes from the part
        // numbers and not from arrival.
        ASSERT_EQ(decision.ready.size(), 1u);
        received_record::Record record = gsmlinkd::record_of_joined(decision.ready[0], 1);
        EXPECT_EQ(record.sender, "+491701234567");
        std::string latin1;
        // The cast keeps one byte per character, which is right only up to U+00FF. The UCS2 vector
        // goes through it as well, but its result is not used in the comparison below.
        for (char32_t c : whole) latin1 += static_cast<char>(c);
        EXPECT_EQ(record.text, std::string(name) == "two UCS2 parts" ? pdu::to_hex(pdu::unicode_to_ucs2(whole)) : latin1);
    }
}

TEST(PduMessages, ABrokenPduBecomesAnErrorRecordWithItsDigits) {
    // The first PDU announces 0A, ten septets, which need 9 octets, and has 7. The second promises
    // a centre address of 7 octets and has 4. The third ends one octet after its centre address.
    for (const std::string hex : {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9",
                                  "0791728301", "07917283010010F501"}) {
        PduMessage message = gsmlinkd::read_pdu_message(hex, 0, 0);
        EXPECT_EQ(message.kind, PduMessage::Kind::Unreadable);
        EXPECT_FALSE(message.error.empty());
        EXPECT_EQ(message.record.sender, gsmlinkd::kUnreadableSender);
        // The digits go into the record unchanged, so nothing that was received is lost with the
        // failed decoding.
        EXPECT_EQ(message.record.text, hex);
        EXPECT_EQ(message.record.coding, 1);
    }
}

TEST(PduMessages, ValidityComesFromTheCsmpInForce) {
    // The format sits in bits 3 and 4 of the first parameter: 17 gives 2, 1 gives 0 and 25 gives
    // 3. With format 2 the second parameter is the validity octet, 167 or A7. With 0 there is
    // none, and with 3 a single number cannot express it, so both leave it empty.
    static const struct {
        const char* command;
        bool ok;
        int format;
        std::string validity;
    } cases[] = {
        {"AT+CSMP=17,167,0,0", true, 2, "\xA7"},
        {"AT+CSMP=1,167,0,8", true, 0, ""},
        {"AT+CSMP=25,170,0,0", true, 3, ""},
        {"AT+CSMP=17", false, 0, ""},
        {"AT+CMGF=1", false, 0, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        // Start values that no good row expects, so a function that returns true without setting
        // both outputs fails.
        int format = -1;
        std::string validity = "x";
        EXPECT_EQ(gsmlinkd::validity_of_csmp(row.command, format, validity), row.ok);
        if (row.ok) {
            EXPECT_EQ(format, row.format);
            EXPECT_EQ(validity, row.validity);
        }
    }
}

// A vector keeps the PDUs of a multipart message in one string with white space between them; this
// gives one element per part.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// gammu's PDUs after their centre address, which gammu names and we leave to the modem
std::string tpdu(const std::string& hex) { return hex.substr(2 + 2 * std::stoul(hex.substr(0, 2), nullptr, 16)); }

TEST(PduMessages, JobTextsGoOutAsGammuWritesThem) {
    for (const SubmitVector& v : kGammuSubmits) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> expected = words(v.pdus);
        pdu::Submit first;
        std::string error;
        // gammu's own validity is read back from its first PDU and handed to submit_parts, so the
        // comparison does not hang on which period gammu chose.
        ASSERT_TRUE(pdu::decode_submit(expected[0], first, error));
        // the job's UCS2 digits: the daemon picks the alphabet itself
        std::vector<gsmlinkd::SubmitPart> parts;
        // A negative reference in a vector is passed on as 0. The 10 is the most parts allowed.
        ASSERT_TRUE(gsmlinkd::submit_parts("+491701234567", utf16_hex(v.text), 2, 2, first.validity,
                                           v.reference < 0 ? 0 : v.reference, 10, parts, error))
            << error;
        ASSERT_EQ(parts.size(), expected.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            // The leading 00 is a centre address of length zero, which leaves the choice to the
            // modem.
            EXPECT_EQ(parts[i].hex, "00" + tpdu(expected[i]));
            // Counts the octets after the centre address, so the leading 00 is not included.
            // AT+CMGS takes its length in PDU mode by the same rule.
            EXPECT_EQ(parts[i].length, static_cast<int>(tpdu(expected[i]).size() / 2));
        }
    }
    // an ISO 8859-1 job (encoding 0), and 8-bit data (encoding 1)
    std::vector<gsmlinkd::SubmitPart> parts;
    std::string error;
    ASSERT_TRUE(gsmlinkd::submit_parts("+491701234567", "hellohello", 0, 2, "\xAA", 0, 10, parts, error));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].hex, "00" + tpdu(words(kGammuSubmits[0].pdus)[0]));
    std::string data;
    // The vector holds its data as digits, but a job with encoding 1 carries the bytes themselves,
    // so they are converted first.
    pdu::from_hex(kGammuBinarySubmits[1].text, data);
    ASSERT_TRUE(gsmlinkd::submit_parts("+491701234567", data, 1, 2, "\xAA", kGammuBinarySubmits[1].reference, 10,
                                       parts, error));
    std::vector<std::string> expected = words(kGammuBinarySubmits[1].pdus);
    ASSERT_EQ(parts.size(), expected.size());
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].hex, "00" + tpdu(expected[i]));
    // too many parts, and digits that are no UTF-16
    EXPECT_FALSE(gsmlinkd::submit_parts("+4917", std::string(1531, 'a'), 0, 2, "\xAA", 0, 10, parts, error));
    // A part of a concatenated message holds 153 septets, so ten hold 1530 and the 1531st
    // character needs an eleventh.
    EXPECT_EQ(error, "the text takes 11 parts, more than the 10 allowed");
    EXPECT_FALSE(gsmlinkd::submit_parts("+4917", "00410", 2, 2, "\xAA", 0, 10, parts, error));
    EXPECT_EQ(error, "UCS2 text is not groups of four hexadecimal digits");
}

// What the sent log and the live view show of a text: ISO 8859-1 bytes as
// they are, a UCS2 job's digits as their characters, "\u20AC" past 8859-1.
TEST(PduMessages, TheLogsShowTheTextNotItsDigits) {
    // Only encoding 2 is decoded: "0041" with encoding 1 stays four characters. In the surrogate
    // row D83D has no partner and is shown by its own number, followed by the A of 0041. Text that
    // is not valid groups of four digits is shown unchanged, so a bad job can still be recognised
    // in the log.
    static const struct {
        const char* what;
        std::string text;
        int enctype;
        std::string shown;
    } cases[] = {
        {"ISO 8859-1 as it is", "Gr\xfc\xdf" "e", 0, "Gr\xfc\xdf" "e"},
        {"8-bit data as it is", "0041", 1, "0041"},
        {"UCS2 within 8859-1", utf16_hex("Grüße"), 2, "Gr\xfc\xdf" "e"},
        {"UCS2 past it, a pair past U+FFFF", utf16_hex("Ωmega € 😀"), 2, "\\u03A9mega \\u20AC \\u1F600"},
        {"a lone surrogate as itself", "D83D0041", 2, "\\uD83DA"},
        {"a control character stays a byte for the log's escape", "0007", 2, "\x07"},
        {"digits that are no UTF-16 as they are", "00410", 2, "00410"},
        {"no digits at all as they are", "hello", 2, "hello"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(gsmlinkd::readable_job_text(row.text, row.enctype), row.shown);
    }
    // each part says which it is and what it carries
    std::vector<gsmlinkd::SubmitPart> parts;
    std::string error;
    ASSERT_TRUE(gsmlinkd::submit_parts("+4917", "hello [x]", 0, 2, "\xAA", 0, 10, parts, error));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].readable, "GSM 7-bit: hello [x]");
    // The Cyrillic letter is not in the default alphabet, so the whole text goes as UCS2. 80
    // letters and 2 characters make 82 units: 67 in the first part and 15 in the second.
    ASSERT_TRUE(gsmlinkd::submit_parts("+4917", utf16_hex(std::string(80, 'a') + "ж€"), 2, 2, "\xAA", 7, 10, parts, error));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].readable, "part 1 of 2, UCS2: " + std::string(67, 'a'));
    EXPECT_EQ(parts[1].readable, "part 2 of 2, UCS2: " + std::string(13, 'a') + "\\u0436\\u20AC");
    ASSERT_TRUE(gsmlinkd::submit_parts("+4917", std::string("\x01\x02\x03", 3), 1, 2, "\xAA", 0, 10, parts, error));
    // Binary data is described by its size, since its bytes may be control characters.
    EXPECT_EQ(parts[0].readable, "8-bit: 3 octets");
}

// The record's encoding says what the message was: a UCS2 message is
// encoding 2 ("Unicode" in push bodies and MQTT) even when every character
// is in ISO 8859-1; the default alphabet is encoding 0 as long as it fits.
TEST(PduMessages, AUcs2MessageStaysEncodingTwo) {
    // The first two rows hold the same text and differ in the alphabet flag alone, which decides
    // between coding 2 with digits and coding 0 with bytes.
    static const struct {
        const char* what;
        std::u32string text;
        bool default_alphabet;
        int coding;
        std::string record_text;
    } cases[] = {
        {"UCS2 within ISO 8859-1", U"Gr\u00FC\u00DFe", false, 2, "0047007200FC00DF0065"},
        {"the default alphabet within it", U"Gr\u00FC\u00DFe", true, 0, "Gr\xfc\xdf" "e"},
        {"the default alphabet past it", U"\u20AC5", true, 2, "20AC0035"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        received_record::Record record;
        gsmlinkd::set_record_text(record, row.text, row.default_alphabet, false);
        EXPECT_EQ(record.coding, row.coding);
        EXPECT_EQ(record.text, row.record_text);
    }
}

}  // namespace
