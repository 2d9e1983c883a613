// The PDU codec on example PDUs as they appear in the published
// descriptions of the format, and round trips through the encoders.
#include "pdu.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pdu_vectors.h"

namespace {

// Splits at runs of white space, so doubled blanks or line ends give no empty entries. An empty
// text gives an empty vector; the tests that read expected[0] therefore need at least one PDU in
// each row.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// A bad digit fails the test through EXPECT_TRUE but does not stop it: the caller goes on with
// whatever bytes came back, and the row's SCOPED_TRACE tells which row it was.
std::string unhex(const std::string& hex) {
    std::string bytes;
    EXPECT_TRUE(pdu::from_hex(hex, bytes)) << hex;
    return bytes;
}

// The fields gammu was given for its submits: its centre, the number, no
// message reference, the validity of its first PDU.
pdu::Submit base_like(const std::string& gammu_pdu) {
    // Only the validity is taken over from the decoded PDU. The centre and the number are fixed
    // here, so a row made with other ones would fail when the callers compare the encoded PDUs.
    pdu::Submit first;
    std::string error;
    EXPECT_TRUE(pdu::decode_submit(gammu_pdu, first, error)) << error;
    pdu::Submit base;
    base.sca = "+491710760000";
    base.destination.number = "+491701234567";
    base.validity_format = 2;
    base.validity = first.validity;
    return base;
}

// Each row is checked in both directions. Our split and encoding must give the listed PDUs, and
// those PDUs, decoded one by one and joined, must give the text again, so an error made alike in
// encoder and decoder still shows against the table.
TEST(PduVectors, TextsSplitAndEncodedAsGammuDoes) {
    for (const SubmitVector& row : kGammuSubmits) {
        SCOPED_TRACE(row.name);
        // One string holds all PDUs of a row, separated by white space, in the order of their
        // parts.
        std::vector<std::string> expected = words(row.pdus);
        std::u32string text = from_utf8(row.text);
        pdu::Split split;
        std::string error;
        // A negative reference in the table marks a row without a concatenation header. split_text
        // still needs a number, so 0 is passed; it does not show in the PDU, since a text that
        // fits one message carries no reference.
        ASSERT_TRUE(pdu::split_text(text, row.reference < 0 ? 0 : row.reference, pdu::kDefaultMaxParts, split, error))
            << error;
        // Comparing the whole vectors checks the number of parts, their order and each hexadecimal
        // digit at once.
        EXPECT_EQ(pdu::encode_submits(base_like(expected[0]), split), expected);
        // and gammu's parts decode back into the text
        std::string joined;
        // Overwritten by each part, so the last one decides how the joined data is read. That
        // works because all parts of one text share an alphabet.
        pdu::Alphabet alphabet = pdu::Alphabet::Gsm7;
        for (size_t i = 0; i < expected.size(); ++i) {
            pdu::Submit part;
            ASSERT_TRUE(pdu::decode_submit(expected[i], part, error)) << error;
            alphabet = part.user_data.alphabet;
            joined += part.user_data.data;
            if (expected.size() > 1) {
                EXPECT_EQ(part.user_data.concat.reference, row.reference);
                // Part numbers start at 1 while the index starts at 0: expected[0] must say part
                // 1.
                EXPECT_EQ(part.user_data.concat.part, static_cast<int>(i + 1));
                EXPECT_EQ(part.user_data.concat.total, static_cast<int>(expected.size()));
            }
        }
        // The parts are joined as raw data and decoded once. A character cut in two at a part's
        // end would still come out right here; that cuts fall between characters is checked by
        // PartsEndOnlyBetweenWholeCharacters.
        pdu::UserData whole;
        whole.alphabet = alphabet;
        whole.data = joined;
        EXPECT_EQ(pdu::text_of(whole), text);
    }
}

TEST(PduVectors, BinaryDataSplitAndEncodedAsGammuDoes) {
    for (const SubmitVector& row : kGammuBinarySubmits) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected = words(row.pdus);
        pdu::Split split;
        std::string error;
        // In these rows the text column holds the octets in hexadecimal, so unhex turns it into
        // raw bytes before the split, where the text rows go through from_utf8. The limit is 10
        // parts.
        ASSERT_TRUE(pdu::split_octets(unhex(row.text), row.reference < 0 ? 0 : row.reference, 10, split, error));
        EXPECT_EQ(pdu::encode_submits(base_like(expected[0]), split), expected);
    }
}

// Decodes each PDU and compares it field by field, then encodes the result again. The second step
// also catches a field that the decoder dropped and no comparison names.
TEST(PduVectors, GammuDeliversDecode) {
    for (const DeliverVector& row : kGammuDelivers) {
        SCOPED_TRACE(row.name);
        SCOPED_TRACE(row.pdu);
        pdu::Deliver deliver;
        std::string error;
        ASSERT_TRUE(pdu::decode_deliver(row.pdu, deliver, error)) << error;
        EXPECT_EQ(deliver.sca, "+491710760000");
        EXPECT_EQ(deliver.originator.number, row.originator);
        // gammu writes the zone of a naive time as +00
        EXPECT_EQ(deliver.timestamp, std::string(row.timestamp) + "+00");
        std::u32string text = pdu::text_of(deliver.user_data);
        if (deliver.user_data.alphabet == pdu::Alphabet::Data8) {
            // Octets of 8-bit data stand for no particular characters, so the table gives them in
            // hexadecimal; the other alphabets are compared as text.
            EXPECT_EQ(pdu::to_hex(deliver.user_data.data), row.text);
        } else {
            EXPECT_EQ(text, from_utf8(row.text));
        }
        // Without a concatenation header the decoded reference is -1, the same value the table
        // uses, so this line also proves that no header was seen where none is expected. Part and
        // total are compared only when there is one.
        EXPECT_EQ(deliver.user_data.concat.reference, row.reference);
        if (row.reference >= 0) {
            EXPECT_EQ(deliver.user_data.concat.part, row.part);
            EXPECT_EQ(deliver.user_data.concat.total, row.total);
            EXPECT_EQ(deliver.user_data.concat.wide, row.wide != 0);
        }
        // gammu counts an alphanumeric originator's length in whole octets
        // (12 semi-octets for 6 characters), we in the semi-octets used (11)
        if (deliver.originator.type != 0xD0) {
            // Six characters of 7 bits take 42 bits, which reach into the 11th semi-octet, while
            // the 6 octets that hold them count as 12. The length octets differ for that reason
            // alone, so alphanumeric originators are left out of the comparison.
            EXPECT_EQ(pdu::encode_deliver(deliver), row.pdu);
        }
    }
}

// Where a text is cut: the table gives the length of each part in septets or
// UTF-16 units.
TEST(PduSplit, PartsEndOnlyBetweenWholeCharacters) {
    // This character lies above U+FFFF, so UTF-16 needs a surrogate pair for it: two units, which
    // must stay in the same part.
    const std::u32string emoji = U"\U0001F600";
    // A lone message holds 160 septets or 70 units, a part 153 or 67. With 152 letters and a euro
    // sign of two septets, the sign would cross 153, so the first part ends at 152 and the second
    // has 2 + 10 = 12. After 151 letters the two septets of "[" end exactly at 153 and stay. A
    // hundred "{" are 200 septets: 76 pairs make 152, and 48 remain. Forty pairs are 80 units: 66,
    // then 14.
    static const struct {
        const char* name;
        std::u32string text;
        pdu::Alphabet alphabet;
        std::vector<size_t> sizes;
    } cases[] = {
        {"160 septets are one message", std::u32string(160, U'a'), pdu::Alphabet::Gsm7, {160}},
        {"161 are two parts", std::u32string(161, U'a'), pdu::Alphabet::Gsm7, {153, 8}},
        {"an escape that would end a part moves on", std::u32string(152, U'a') + U"\u20AC" + std::u32string(10, U'b'),
         pdu::Alphabet::Gsm7, {152, 12}},
        {"an escape that fills a part stays", std::u32string(151, U'a') + U"[" + std::u32string(10, U'b'),
         pdu::Alphabet::Gsm7, {153, 10}},
        {"escapes only", std::u32string(100, U'{'), pdu::Alphabet::Gsm7, {152, 48}},
        {"70 units are one message", std::u32string(70, U'\u0416'), pdu::Alphabet::Ucs2, {70}},
        {"71 are two parts", std::u32string(71, U'\u0416'), pdu::Alphabet::Ucs2, {67, 4}},
        {"a pair that would end a part moves on", std::u32string(66, U'\u0416') + emoji + std::u32string(3, U'x'),
         pdu::Alphabet::Ucs2, {66, 5}},
        {"pairs only", [&] { std::u32string t; for (int i = 0; i < 40; ++i) t += emoji; return t; }(),
         pdu::Alphabet::Ucs2, {66, 14}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        pdu::Split split;
        std::string error;
        ASSERT_TRUE(pdu::split_text(row.text, 7, 10, split, error)) << error;
        EXPECT_EQ(split.alphabet, row.alphabet);
        std::vector<size_t> sizes;
        std::string joined;
        for (const pdu::UserData& part : split.parts) {
            // UCS2 data takes two bytes a unit, while 7-bit data is held unpacked, one septet a
            // byte, so its size is already the count of septets.
            sizes.push_back(part.data.size() / (row.alphabet == pdu::Alphabet::Ucs2 ? 2 : 1));
            joined += part.data;
            // A text that fits one message has no header, so the 7 passed to split_text must show
            // up only where there are several parts.
            if (split.parts.size() > 1) {
                EXPECT_EQ(part.concat.reference, 7);
            }
        }
        EXPECT_EQ(sizes, row.sizes);
        pdu::UserData whole;
        whole.alphabet = row.alphabet;
        whole.data = joined;
        EXPECT_EQ(pdu::text_of(whole), row.text);
        // every part goes out whole: a part decodes to whole characters
        for (const pdu::UserData& part : split.parts) EXPECT_EQ(pdu::text_of(part).find(U'\uFFFD'), std::u32string::npos);
    }
}

TEST(PduSplit, MoreThanMaxPartsIsRefusedWithTheReason) {
    pdu::Split split;
    std::string error;
    // Ten parts of 153 septets hold exactly 1530. One letter more needs an eleventh part and is
    // refused as a whole instead of being cut.
    EXPECT_TRUE(pdu::split_text(std::u32string(1530, U'a'), 1, 10, split, error));
    EXPECT_EQ(split.parts.size(), 10u);
    EXPECT_FALSE(pdu::split_text(std::u32string(1531, U'a'), 1, 10, split, error));
    EXPECT_EQ(error, "the text takes 11 parts, more than the 10 allowed");
    // 200 septets are too many for a lone message of 160, and a limit of 1 rules out a split. The
    // reason names both the parts needed and the limit.
    EXPECT_FALSE(pdu::split_text(std::u32string(200, U'a'), 1, 1, split, error));
    EXPECT_EQ(error, "the text takes 2 parts, more than the 1 allowed");
    // an empty text is one empty message
    ASSERT_TRUE(pdu::split_text(U"", 1, 10, split, error));
    // Asserted rather than expected, because the next line reads parts[0].
    ASSERT_EQ(split.parts.size(), 1u);
    EXPECT_EQ(split.parts[0].concat.reference, -1);
}

// Code points below 0x100 equal their ISO 8859-1 byte, so the cast is exact for them. Others
// become '?', so a wrongly decoded character differs from the expected text unless that has a '?'
// in the same place.
std::string latin1(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

std::u32string wide(const std::string& latin1_text) {
    std::u32string out;
    // The loop variable is unsigned on purpose: with a signed char, byte 0xE4 would be extended to
    // 0xFFFFFFE4 instead of U+00E4.
    for (unsigned char c : latin1_text) out += c;
    return out;
}

TEST(Pdu, DecodesPublishedDeliverPdus) {
    static const struct {
        const char* hex;
        const char* sca;
        // Digits stand in swapped pairs: 72 38 88 09 00 F1 reads 27 83 88 90 00 1, and F fills the
        // place left by an odd count, here 0B for 11 digits.
        const char* originator;
        // The type octet decides the leading plus: 0x91 is an international number and gets one,
        // 0xC8 does not.
        int type;
        int dcs;
        // The digits are swapped here too: 99 30 92 51 61 95 80 gives 99/03/29,15:16:59+08. The
        // zone counts quarter hours, so +08 is two hours ahead.
        const char* timestamp;
        const char* text;  // in ISO 8859-1; UCS2 data shown as such
    } cases[] = {
        // "hellohello" from a national number, the classic example
        {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", "+27381000015", "27838890001",
         0xC8, 0, "99/03/29,15:16:59+08", "hellohello"},
        // its zone octet 08 has the sign bit set and no quarter hours: minus zero
        {"07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07", "+31624000000",
         "+31641600986", 0x91, 0, "02/08/26,19:37:41-00", "How are you?"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.hex);
        pdu::Deliver deliver;
        std::string error;
        ASSERT_TRUE(pdu::decode_deliver(row.hex, deliver, error)) << error;
        EXPECT_EQ(deliver.sca, row.sca);
        EXPECT_EQ(deliver.originator.number, row.originator);
        EXPECT_EQ(deliver.originator.type, row.type);
        EXPECT_EQ(deliver.dcs, row.dcs);
        EXPECT_EQ(deliver.timestamp, row.timestamp);
        EXPECT_EQ(latin1(pdu::gsm7_to_unicode(deliver.user_data.data)), row.text);
        EXPECT_EQ(deliver.user_data.concat.reference, -1);
        // and written back exactly as it came
        EXPECT_EQ(pdu::encode_deliver(deliver), row.hex);
        pdu::Type type;
        int length = 0;
        ASSERT_TRUE(pdu::pdu_type(row.hex, type, length));
        EXPECT_EQ(type, pdu::Type::Deliver);
        // The length leaves out the service-centre field, here 8 octets: its length octet 07 and
        // the 7 it announces. The first PDU has 36 octets, so 28 are expected. A row with a centre
        // of another length would need another number than 8.
        EXPECT_EQ(length, static_cast<int>(std::string(row.hex).size() / 2 - 8));
    }
}

TEST(Pdu, DecodesPublishedSubmitPdusAndWritesThemBack) {
    static const struct {
        const char* hex;
        const char* destination;
        // The octet after the centre carries this field and the next. 11 gives format 2 and no
        // report, 21 gives format 0 with a report, and 51 and 41 also have the 40 bit, which
        // announces a header before the text.
        int validity_format;
        bool status_report;
        int dcs;
        const char* text;
        // In the header the total comes before the part: 03 02 is part 2 of 3. In the 7-bit row
        // its 6 octets take 48 bits, and one fill bit makes 7 septets; "ab" makes the length 09.
        // Moved up by that bit, 61 becomes C2 and 62 lands on an octet border.
        int concat_reference, concat_part, concat_total;
    } cases[] = {
        // the classic example: default centre, relative validity of four days
        {"0011000B916407281553F80000AA0AE8329BFD4697D9EC37", "+46708251358", 2, false, 0, "hellohello", -1, 0, 0},
        // no validity, a status report asked for, a national number
        {"0021000A817012345678000007" "4937BD2C7FC301", "0721436587", 0, true, 0, "Interop", -1, 0, 0},
        // part 2 of 3 with an 8-bit reference: header 050003 2A 03 02, then "ab" after one fill bit
        {"0051000C919471101032540000A709" "0500032A0302" "C262", "+491701012345", 2, false, 0, "ab", 0x2A, 2, 3},
        // a 16-bit reference, UCS2 "Ä€"
        {"0041000C9194711010325400080B" "06080412340201" "00C420AC",
         "+491701012345", 0, false, 8, "", 0x1234, 1, 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.hex);
        pdu::Submit submit;
        std::string error;
        ASSERT_TRUE(pdu::decode_submit(row.hex, submit, error)) << error;
        // A centre length of 00 decodes to an empty address, which the encoder must write as 00
        // again.
        EXPECT_EQ(submit.sca, "");
        EXPECT_EQ(submit.destination.number, row.destination);
        EXPECT_EQ(submit.validity_format, row.validity_format);
        EXPECT_EQ(submit.status_report, row.status_report);
        EXPECT_EQ(submit.dcs, row.dcs);
        EXPECT_EQ(submit.user_data.concat.reference, row.concat_reference);
        EXPECT_EQ(submit.user_data.concat.part, row.concat_part);
        EXPECT_EQ(submit.user_data.concat.total, row.concat_total);
        // The text column is ISO 8859-1 and cannot hold the euro sign of the UCS2 row, so that
        // row's text is checked after the loop.
        if (row.dcs == 0) EXPECT_EQ(latin1(pdu::gsm7_to_unicode(submit.user_data.data)), row.text);
        EXPECT_EQ(pdu::encode_submit(submit), row.hex);
    }
    pdu::Submit ucs2;
    std::string error;
    // The UCS2 row is found by its position, so a row added in front of it must move this index
    // along.
    ASSERT_TRUE(pdu::decode_submit(cases[3].hex, ucs2, error)) << error;
    EXPECT_EQ(pdu::ucs2_to_unicode(ucs2.user_data.data), U"\u00C4\u20AC");
    EXPECT_TRUE(ucs2.user_data.concat.wide);
}

TEST(Pdu, StatusReportsRoundTrip) {
    const char* hex = "0006D60B911326880736F4111011719551401110117195714000";
    pdu::StatusReport report;
    std::string error;
    ASSERT_TRUE(pdu::decode_status_report(hex, report, error)) << error;
    EXPECT_EQ(report.reference, 0xD6);
    EXPECT_EQ(report.recipient.number, "+31628870634");
    // Both times are stored as swapped digits: 11 10 11 71 95 51 40 reads 11/01/11,17:59:15+04.
    // The discharge time differs only in its seconds, 71 for 17, so mixing up the two fields would
    // show.
    EXPECT_EQ(report.timestamp, "11/01/11,17:59:15+04");
    EXPECT_EQ(report.discharge, "11/01/11,17:59:17+04");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(pdu::encode_status_report(report), hex);
}

TEST(Pdu, TheDefaultAlphabetWithItsExtensionTable) {
    static const struct {
        std::u32string text;
        const char* septets_hex;
        // False means that at least one character had no code. The conversion still writes a '?'
        // for it, so the output is complete and the return value is the only sign of the loss.
        bool representable;
    } cases[] = {
        {U"@\u00A3$\u00A5", "00010203", true},
        {U"\u0394\u03A9_", "101511", true},
        // the extension table takes two septets: ESC and the code
        {U"[\u20AC]^{}\\~|", "1B3C1B651B3E1B141B281B291B2F1B3D1B40", true},
        {U"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF", "5B5C5E7B7C7E1E", true},
        {U"\u0416", "3F", false},  // Cyrillic has no place: '?'
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.septets_hex);
        std::string septets;
        EXPECT_EQ(pdu::unicode_to_gsm7(row.text, septets), row.representable);
        // Compared in hexadecimal because the septets are codes, not characters: '@' is code 00,
        // which would end a C string.
        EXPECT_EQ(pdu::to_hex(septets), row.septets_hex);
        // Only a text without loss can be read back: 3F comes back as '?', not as the Cyrillic
        // letter.
        if (row.representable) {
            EXPECT_EQ(pdu::gsm7_to_unicode(septets), row.text);
        }
    }
    // an escape to no character shows the base one; an escape at the end a space
    EXPECT_EQ(pdu::gsm7_to_unicode(std::string("\x1B\x41\x1B", 3)), U"A ");
    // surrogate pairs in UCS2
    EXPECT_EQ(pdu::to_hex(pdu::unicode_to_ucs2(U"\U0001F600")), "D83DDE00");
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00; decoding must join the two again and leave the single unit of 'a' alone.
    EXPECT_EQ(pdu::ucs2_to_unicode(pdu::unicode_to_ucs2(U"a\U0001F600")), U"a\U0001F600");
}

TEST(Pdu, LongMessagesSplitIntoPartsRoundTrip) {
    // 153 septets a part after the header, 67 UCS2 characters
    for (pdu::Alphabet alphabet : {pdu::Alphabet::Gsm7, pdu::Alphabet::Data8, pdu::Alphabet::Ucs2}) {
        for (bool wide_reference : {false, true}) {
            // The last digit of the trace is the reference width, the digits before it the data
            // coding: 81 would be coding 8 with a wide reference.
            SCOPED_TRACE(pdu::dcs_of(alphabet) * 10 + wide_reference);
            pdu::Deliver deliver;
            deliver.sca = "+4917000";
            deliver.originator.number = "MyBank";
            deliver.originator.type = 0xD0;
            deliver.dcs = pdu::dcs_of(alphabet);
            deliver.timestamp = "26/12/21,06:30:00-04";
            deliver.user_data.alphabet = alphabet;
            // User data holds 140 octets. The header takes 6 of them, or 7 with a 16-bit
            // reference, which leaves 134 or 133. UCS2 needs whole units, so 133 drops to 132. For
            // septets, 1120 bits less 48 give 153, less 56 exactly 152.
            size_t room = alphabet == pdu::Alphabet::Gsm7 ? (wide_reference ? 152 : 153)
                          : alphabet == pdu::Alphabet::Ucs2 ? (wide_reference ? 132 : 134)
                                                            : (wide_reference ? 133 : 134);
            deliver.user_data.data = std::string(room, '\x41');
            // The initialiser gives the total before the part: this is part 2 of 3. 0xBEEF needs
            // all 16 bits, so a reference cut to one octet would come back as 0xEF and fail.
            deliver.user_data.concat = {wide_reference ? 0xBEEF : 0xEF, 3, 2, wide_reference};
            std::string hex = pdu::encode_deliver(deliver);
            pdu::Deliver back;
            std::string error;
            ASSERT_TRUE(pdu::decode_deliver(hex, back, error)) << error << " " << hex;
            EXPECT_EQ(back.originator.number, "MyBank");
            EXPECT_EQ(back.timestamp, "26/12/21,06:30:00-04");
            EXPECT_EQ(back.user_data.data, deliver.user_data.data);
            EXPECT_EQ(back.user_data.concat.reference, deliver.user_data.concat.reference);
            EXPECT_EQ(back.user_data.concat.part, 2);
            EXPECT_EQ(back.user_data.concat.total, 3);
            // Encoding what was decoded must give the same digits, which also covers fields not
            // compared above, such as the originator's type.
            EXPECT_EQ(pdu::encode_deliver(back), hex);
        }
    }
    std::string septets;
    pdu::unicode_to_gsm7(wide("a"), septets);
    // The second argument is the number of fill bits in front: 61 moved up by one bit is C2, as in
    // the 7-bit part with a header above.
    EXPECT_EQ(pdu::to_hex(pdu::pack_septets(septets, 1)), "C2");
}

TEST(Pdu, RefusesBrokenDeliversWithTheReason) {
    // a good one: "hellohello" from 27838890001
    static const struct {
        const char* hex;
        // The reasons are compared word for word. The three header rows: length 9 in 3 octets;
        // length 5, which with its own octet makes 6 where the user data has 5; and 6 header
        // octets, which are 48 bits or 7 septets where the length says 6. Ten septets take 9
        // octets, so the row with 8 is too short.
        const char* error;
    } cases[] = {
        {"07917283010010F5040BC87238880900F1000099309251619580", "no user data length"},
        {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9", "user data shorter than its length"},
        {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC3700",
         "1 octets after the user data"},
        {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC3X", "not an even number of hexadecimal digits"},
        {"07917283010010F5040BC87238880900F1000099309251", "header cut short"},
        {"07917283010010F5040BC8723888", "header cut short"},
        {"07917283010010", "no service-centre address"},
        {"07917283010010F501", "not an SMS-DELIVER"},
        // a header length of 9 in 3 octets of user data
        {"07917283010010F5440BC87238880900F100009930925161958003090003", "user data header longer than the user data"},
        // 8-bit: a header claiming all 5 octets and more
        {"07917283010010F5440BC87238880900F1000499309251619580050500032A02", "user data header longer than the user data"},
        // 7-bit: the header takes more septets than the length says
        {"07917283010010F5440BC87238880900F1000099309251619580060500032A0201", "user data header longer than the user data"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.hex);
        pdu::Deliver deliver;
        std::string error;
        EXPECT_FALSE(pdu::decode_deliver(row.hex, deliver, error));
        EXPECT_EQ(error, row.error);
    }
    // half a UTF-16 unit is shown, not dropped
    pdu::UserData odd;
    odd.alphabet = pdu::Alphabet::Ucs2;
    // The length is given because the data begins with a zero byte and would otherwise end there.
    // 00 41 is 'A', and the single 00 left over becomes U+FFFD.
    odd.data = std::string("\x00\x41\x00", 3);
    EXPECT_EQ(pdu::text_of(odd), U"A\uFFFD");
}

TEST(Pdu, RefusesBrokenPdusWithTheReason) {
    static const struct {
        const char* hex;
        // Which check comes first matters. The rows with lengths A1 and 8D have no user data at
        // all, yet the limit of 160 septets or 140 octets must be reported, not the missing
        // octets. A digit missing and a digit that is none, as the G, share one message. 0700
        // announces 7 octets of centre and has one.
        const char* error;
    } cases[] = {
        {"0011000B916407281553F80000AA0AE8329BFD4697D9EC3", "not an even number of hexadecimal digits"},
        {"0011000B916407281553F80000AA0AE8329BFD4697D9EC3G", "not an even number of hexadecimal digits"},
        {"", "no service-centre address"},
        {"0700", "no service-centre address"},
        {"0004", "not an SMS-SUBMIT"},
        {"0011000B9164072815", "header cut short"},
        {"0011000B916407281553F80000", "validity period cut short"},
        {"0011000B916407281553F80000AA", "no user data length"},
        {"0011000B916407281553F80000AA0AE8329BFD4697D9EC", "user data shorter than its length"},
        {"0011000B916407281553F80000AAA1", "user data length 161 above 160"},
        {"0011000B916407281553F80004AA8D", "user data length 141 above 140"},
        {"0051000B916407281553F80004AA020501", "user data header longer than the user data"},
        {"0011000B916407281553F80000AA0AE8329BFD4697D9EC3700", "1 octets after the user data"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.hex);
        pdu::Submit submit;
        std::string error;
        EXPECT_FALSE(pdu::decode_submit(row.hex, submit, error));
        EXPECT_EQ(error, row.error);
    }
}

}  // namespace
