// Code page 437 <-> ISO 8859-1 and the hexadecimal pairs of received bodies.
#include "charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string pcc2iso(const std::string& in) {
    std::string out(in.size(), '\x01');
    gsmlinkd::Pcc2Iso(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

std::string iso2pcc(const std::string& in) {
    std::string out(in.size(), '\x01');
    gsmlinkd::Iso2Pcc(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

TEST(Charset, Conversions) {
    static const struct {
        bool to_iso;
        std::string in;
        std::string out;
    } cases[] = {
        // H, u with diaeresis, the section sign below 0x80, a box character without partner
        {true, "\x48\x81\x15\xB0", "\x48\xFC\xA7\x20"},
        {true, std::string("a\0b", 3), std::string("a\0b", 3)},
        {true, "\x9B\x9D\xE1\xE8", "\xA2\xA5\xDF\x20"},
        {false, "\xE9\x80\xA2", "\x82\x20\x20"},
        // O and o with stroke borrow the yen and the cent sign; the yen sign too
        {false, "\xD8\xF8\xA5\xA7", "\x9D\x9B\x9D\x15"},
        {false, "plain text 123", "plain text 123"},
        {false, "\xFF\xFC\xDF\xBF", "\x98\x81\xE1\xA8"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(row.to_iso ? pcc2iso(row.in) : iso2pcc(row.in), row.out);
    }
}

TEST(Charset, EveryByteHasAnOutputOfTheSameLength) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    std::string to_iso = pcc2iso(all);
    std::string to_pcc = iso2pcc(all);
    ASSERT_EQ(to_iso.size(), 256u);
    ASSERT_EQ(to_pcc.size(), 256u);
    int iso_kept = 0, pcc_kept = 0;
    for (int c = 0x80; c < 256; ++c) {
        if (to_iso[c] != ' ') ++iso_kept;
        if (to_pcc[c] != ' ') ++pcc_kept;
    }
    EXPECT_EQ(iso_kept, 39);  // 45 table rows less 0x15 and the five Greek capitals
    EXPECT_EQ(pcc_kept, 41);
    EXPECT_EQ(to_pcc.substr(0, 128), all.substr(0, 128));
}

TEST(Charset, DebugLinesOnlyForUnknownBytes) {
    testing::internal::CaptureStderr();
    pcc2iso("\xE8");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    pcc2iso("x\xE0");
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("Pcc2Iso: converting ip[1]:[e0] to op[1]:[20]\n"), std::string::npos) << line;
    testing::internal::CaptureStderr();
    iso2pcc("\xE9");
    line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("Iso2Pcc: converting iso[0]:[e9] to pcc[0]:[82]\n"), std::string::npos) << line;
}

TEST(Charset, HexToInt) {
    static const struct {
        const char* text;
        int value;
    } cases[] = {{"4F", 79}, {"4f", 79}, {"G1", 0}, {"", 0}, {"0A", 10}, {"7z", 7}, {"ff", 255}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(gsmlinkd::hex_to_int(row.text), row.value);
    }
}

}  // namespace

namespace {

std::string iso2gsm(const std::string& in) {
    std::string out(in.size(), '\x01');
    gsmlinkd::Iso2Gsm(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

std::string gsm2iso(const std::string& in) {
    std::string out(in.size() + 1, '\x01');
    size_t n = gsmlinkd::Gsm2Iso(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                 reinterpret_cast<unsigned char*>(&out[0]));
    out.resize(n);
    return out;
}

}  // namespace

TEST(GsmCharset, Conversions) {
    static const struct {
        bool to_iso;
        std::string in;
        std::string out;
    } cases[] = {
        // "Grüße": u with diaeresis 0x7E, sharp s 0x1E in the base table
        {false, "Gr\xFC\xDF" "e", "Gr\x7E\x1E" "e"},
        {true, "Gr\x7E\x1E" "e", "Gr\xFC\xDF" "e"},
        // '@' is the code 0, '$' 2, '_' 0x11, the pound sign 1, line ends stay
        {false, "a@b$_\xA3\r\n", std::string("a\0b\x02\x11\x01\r\n", 8)},
        {true, std::string("a\0b\x02\x11\x01\r\n", 8), "a@b$_\xA3\r\n"},
        // the extension table's characters would need the escape 0x1B: '?'
        {false, "[a]{b}~^\\|", "?a?" "?b?????"},
        // characters GSM lacks (the cent sign, a tab, a no-break space, C1 bytes) become '?'
        {false, "\xA2\t\xA0\x85", "????"},
        // coming in, an escape and its code are one character; the euro sign and
        // the Greek capitals have no ISO 8859-1 place
        {true, "\x1B\x3C" "x\x1B\x3E\x1B\x28\x1B\x29\x1B\x14", "[x]{}^"},
        {true, "\x1B\x65\x10\x13\x1B", "???" " "},
        // bytes above 0x7F are no GSM codes
        {true, "A\x81" "B", "A?B"},
        {false, "plain text 123", "plain text 123"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(row.to_iso ? gsm2iso(row.in) : iso2gsm(row.in), row.out);
    }
}

TEST(GsmCharset, NoIsoByteBecomesCtrlZOrEscapeOnTheLine) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    std::string gsm = iso2gsm(all);
    ASSERT_EQ(gsm.size(), 256u);
    EXPECT_EQ(gsm.find('\x1A'), std::string::npos);
    EXPECT_EQ(gsm.find('\x1B'), std::string::npos);
    // every code the conversion writes comes back as the character it stood for
    for (int c = 0; c < 256; ++c) {
        if (gsm[c] == '?') continue;
        SCOPED_TRACE(c);
        EXPECT_EQ(gsm2iso(gsm.substr(c, 1)), all.substr(c, 1));
    }
}
