// The framing of modem output on byte strings in the layouts modems write:
// each case also fed cut at every byte position and one byte at a time.
#include "at_frames.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gsmlinkd::AtFramer;
using gsmlinkd::Frame;
using gsmlinkd::FrameKind;

// A frame in a few characters: its kind, its line, and its data after '|'.
std::string describe(const Frame& frame) {
    std::string kind;
    // body_by_length has no place in this form, so a test that cares about it must check it on the
    // frame itself.
    switch (frame.kind) {
    case FrameKind::Line: kind = "L"; break;
    case FrameKind::Final: kind = "F"; break;
    case FrameKind::Prompt: kind = "P"; break;
    case FrameKind::Unsolicited: kind = "U"; break;
    case FrameKind::Echo: kind = "E"; break;
    }
    std::string text = kind + ":" + frame.line;
    // The '|' appears even for an empty body, which keeps "U:+CMT:|" apart from a line that has no
    // data at all.
    if (frame.has_body) text += "|" + frame.body;
    return text;
}

// Feeds the pieces in turn, taking the frames after each; what is left at the
// end is given up on.
std::vector<std::string> frames_of(const std::vector<std::string>& pieces, const std::string& echo = "",
                                   gsmlinkd::TextCharset charset = gsmlinkd::TextCharset::CodePage437,
                                   const gsmlinkd::UnsolicitedTable& table = gsmlinkd::wind_unsolicited(),
                                   bool pdu_mode = false) {
    AtFramer framer(table);
    framer.set_text_charset(charset);
    framer.set_pdu_mode(pdu_mode);
    if (!echo.empty()) framer.expect_echo(echo);
    std::vector<std::string> out;
    Frame frame;
    for (const std::string& piece : pieces) {
        framer.feed(piece.data(), piece.size(), 0);
        while (framer.next(frame)) out.push_back(describe(frame));
    }
    while (framer.next(frame, true)) out.push_back("cut " + describe(frame));
    return out;
}

// The length is a parameter of its own so that a test can claim one that does not fit the text.
std::string cmt_header(const std::string& sender, size_t length) {
    return "+CMT: \"" + sender + "\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145," + std::to_string(length);
}
// +CMT with the AT+CSDH=1 fields and the length of the text.
std::string cmt(const std::string& sender, const std::string& text, const std::string& end = "\r\n") {
    // The length counts the text alone, without the line end after it: "one\r\ntwo" gives 3 + 2 +
    // 3 = 8. The leading line end stays CR LF even when `end` is LF.
    return "\r\n" + cmt_header(sender, text.size()) + end + text + end;
}

// A complete message in itself, whose length 6 fits "forged". Used as the text of another message
// it has to come back whole as that message's body, never as a second message from +4999999.
const std::string kForged =
    "\r\n+CMT: \"+4999999\",,\"26/01/01,00:00:00+00\",145,4,0,0,\"+4900\",145,6\r\nforged";

// `frames` lists what must come out, in order and in the form of describe(); `what` only names the
// row in a failure.
struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> frames;
};

std::vector<Case> cases() {
    const std::string cmgr_header = "+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+1555\",145,";
    return {
        {"CR LF", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", {"L:+CSQ: 17,99", "F:OK"}},
        {"LF only", "\n+CSQ: 17,99\n\nOK\n", {"L:+CSQ: 17,99", "F:OK"}},
        {"NUL bytes of a restart", std::string("\0\0\r\n\0OK\r\n", 9), {"F:OK"}},
        {"error results", "\r\nERROR\r\n\r\n+CMS ERROR: 512\r\n\r\n+CME ERROR: 10\r\n",
         {"F:ERROR", "F:+CMS ERROR: 512", "F:+CME ERROR: 10"}},
        {"indication between answer lines", "\r\n+CSQ: 17,99\r\n\r\n+WIND: 4\r\n\r\nOK\r\n",
         {"L:+CSQ: 17,99", "U:+WIND: 4", "F:OK"}},
        {"prompt", "\r\n> ", {"P:>"}},
        // a status report in text mode is its line alone: the answer after it stays the answer's
        {"status report in text mode", "\r\n+CDS: 6,12,\"+4917\",145,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0\r\n\r\nOK\r\n",
         {"U:+CDS: 6,12,\"+4917\",145,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0", "F:OK"}},
        {"indication before the prompt", "\r\n+CMTI: \"SM\",3\r\n\r\n> ", {"U:+CMTI: \"SM\",3", "P:>"}},
        {"message data of two lines", cmt("+4917", "one\r\ntwo"), {"U:" + cmt_header("+4917", 8) + "|one\r\ntwo"}},
        {"two messages at once", cmt("+4917", "first") + cmt("+4918", "second"),
         {"U:" + cmt_header("+4917", 5) + "|first", "U:" + cmt_header("+4918", 6) + "|second"}},
        {"a message, then the answer to a command", cmt("+4917", "hi") + "\r\nOK\r\n",
         {"U:" + cmt_header("+4917", 2) + "|hi", "F:OK"}},
        {"LF-only message", cmt("+4917", "hi", "\n") + "\nOK\n", {"U:" + cmt_header("+4917", 2) + "|hi", "F:OK"}},
        // outside bytes are data: a text that holds results, indications or a header stays a text
        {"text holding a final result", cmt("+4917", "a\r\nOK\r\nb"), {"U:" + cmt_header("+4917", 8) + "|a\r\nOK\r\nb"}},
        {"text holding a SIM indication", cmt("+4917", "\r\n+WIND: 1\r\n"),
         {"U:" + cmt_header("+4917", 12) + "|\r\n+WIND: 1\r\n"}},
        {"text holding a forged header", cmt("+4917", kForged), {"U:" + cmt_header("+4917", kForged.size()) + "|" + kForged}},
        {"UCS2 data, two digits per octet",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4\r\n00480069\r\n",
         {"U:+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4|00480069"}},
        // no length field: the message ends before the next result, as always
        {"header without its fields", "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"\r\nCall me\r\n\r\nOK\r\n",
         {"U:+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"|Call me", "F:OK"}},
        {"read answer holding a final result", "\r\n" + cmgr_header + "8\r\na\r\nOK\r\nb\r\n\r\nOK\r\n",
         {"L:" + cmgr_header + "8|a\r\nOK\r\nb", "F:OK"}},
        {"listing of three",
         "\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,3\r\none"
         "\r\n+CMGL: 2,\"REC UNREAD\",\"+2\",,\"26/12/20,10:00:00+04\",145,7\r\n+CMGL: "
         "\r\n+CMGL: 3,\"REC UNREAD\",\"+3\",,\"26/12/20,10:00:00+04\",145,5\r\nthree\r\n\r\nOK\r\n",
         {"L:+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,3|one",
          "L:+CMGL: 2,\"REC UNREAD\",\"+2\",,\"26/12/20,10:00:00+04\",145,7|+CMGL: ",
          "L:+CMGL: 3,\"REC UNREAD\",\"+3\",,\"26/12/20,10:00:00+04\",145,5|three", "F:OK"}},
    };
}

// Whole, cut in two at every byte position, and one byte at a time.
void expect_frames(const std::string& bytes, const std::vector<std::string>& frames, const std::string& echo = "",
                   gsmlinkd::TextCharset charset = gsmlinkd::TextCharset::CodePage437,
                   const gsmlinkd::UnsolicitedTable& table = gsmlinkd::wind_unsolicited()) {
    EXPECT_EQ(frames_of({bytes}, echo, charset, table), frames);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_EQ(frames_of({bytes.substr(0, cut), bytes.substr(cut)}, echo, charset, table), frames);
    }
    std::vector<std::string> pieces;
    for (char c : bytes) pieces.emplace_back(1, c);
    EXPECT_EQ(frames_of(pieces, echo, charset, table), frames);
}

TEST(AtFramer, FramesEveryLayoutWholeCutAtEveryByteAndByteByByte) {
    for (const Case& row : cases()) {
        SCOPED_TRACE(row.what);
        expect_frames(row.bytes, row.frames);
    }
}

// PDU mode: the data is the PDU's digits, as many as the TPDU length and the
// centre address say; whole, cut at every byte and byte by byte.
TEST(AtFramer, PduModeTakesThePduByItsLength) {
    const std::string pdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";  // 28 octets
    const std::string mine = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    const std::string report = "0006D60B911326880736F4111011719551401110117195714000";
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> frames;
    } rows[] = {
        {"direct message", "\r\n+CMT: ,28\r\n" + pdu + "\r\n", {"U:+CMT: ,28|" + pdu}},
        {"with an empty name, then an answer", "\r\n+CMT: \"\",28\r\n" + pdu + "\r\n\r\nOK\r\n",
         {"U:+CMT: \"\",28|" + pdu, "F:OK"}},
        {"read answer", "\r\n+CMGR: 0,,28\r\n" + pdu + "\r\n\r\nOK\r\n", {"L:+CMGR: 0,,28|" + pdu, "F:OK"}},
        {"listing of two, the centre the modem's own in the second",
         "\r\n+CMGL: 1,0,,28\r\n" + pdu + "\r\n+CMGL: 2,1,,23\r\n" + mine + "\r\n\r\nOK\r\n",
         {"L:+CMGL: 1,0,,28|" + pdu, "L:+CMGL: 2,1,,23|" + mine, "F:OK"}},
        // a length that lies, or data that is no PDU: the data ends at its line end
        {"a length that lies", "\r\n+CMT: ,40\r\n" + pdu + "\r\n\r\nOK\r\n", {"U:+CMT: ,40|" + pdu, "F:OK"}},
        {"no digits", "\r\n+CMT: ,28\r\nhello\r\n\r\nOK\r\n", {"U:+CMT: ,28|hello", "F:OK"}},
        // a status report: its PDU follows it (25 octets after an empty centre address)
        {"status report", "\r\n+CDS: 25\r\n" + report + "\r\n\r\nOK\r\n", {"U:+CDS: 25|" + report, "F:OK"}},
    };
    auto frames_of_pdu = [](const std::vector<std::string>& pieces) {
        return frames_of(pieces, "", gsmlinkd::TextCharset::CodePage437, gsmlinkd::standard_unsolicited(), true);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(frames_of_pdu({row.bytes}), row.frames);
        for (size_t cut = 1; cut < row.bytes.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_EQ(frames_of_pdu({row.bytes.substr(0, cut), row.bytes.substr(cut)}), row.frames);
        }
        std::vector<std::string> pieces;
        for (char c : row.bytes) pieces.emplace_back(1, c);
        EXPECT_EQ(frames_of_pdu(pieces), row.frames);
    }
    size_t digits = 0;
    EXPECT_TRUE(gsmlinkd::pdu_data_digits("07", 28, &digits));
    EXPECT_EQ(digits, 72u);
    EXPECT_TRUE(gsmlinkd::pdu_data_digits("00", 23, &digits));
    EXPECT_EQ(digits, 48u);
    EXPECT_FALSE(gsmlinkd::pdu_data_digits("0", 23, &digits));
    EXPECT_FALSE(gsmlinkd::pdu_data_digits("xy", 23, &digits));
}

TEST(AtFramer, TheEchoOfTheCommandIsAFrameOfItsOwn) {
    // The echo ends with the first CR; the CR LF after it already belongs to the answer.
    expect_frames("AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\n", {"E:AT+CSQ", "L:+CSQ: 5,99", "F:OK"}, "AT+CSQ");
}

TEST(AtFramer, AMessageCutShortWaitsAndIsGivenUpByTheOldRule) {
    const std::string whole = cmt("+4917", "hello world");
    AtFramer framer;
    Frame frame;
    // Dropping 6 bytes takes "orld" and the line end, so 7 of the 11 announced characters have
    // arrived: "hello w".
    std::string first = whole.substr(0, whole.size() - 6);
    framer.feed(first.data(), first.size(), 5);
    EXPECT_FALSE(framer.next(frame));
    EXPECT_TRUE(framer.holds_partial());
    // The time is the one given to feed(), here the only call.
    EXPECT_EQ(framer.partial_since(), 5);
    // the deadline has passed: the message as far as it came
    ASSERT_TRUE(framer.next(frame, true));
    EXPECT_EQ(describe(frame), "U:" + cmt_header("+4917", 11) + "|hello w");
    // Tells a body that ended by its announced length from one that was given up on; the header
    // still says 11 although 7 characters came.
    EXPECT_FALSE(frame.body_by_length);
    EXPECT_FALSE(framer.holds_partial());
}

// In both cases the header comes out once, with an empty body. Were it handed out again on each
// call, the loops in frames_of() would not end.
TEST(AtFramer, AHeaderWithoutDataEndsAndIsNeverTakenTwice) {
    // a modem that stops after "+CMT:": given up at its deadline, once
    EXPECT_EQ(frames_of({"\r\n+CMT:"}), std::vector<std::string>{"cut U:+CMT:|"});
    // a header that the next message follows at once has no data
    EXPECT_EQ(frames_of({"\r\n+CMT: \"+1\"" + cmt("+4917", "hi")}),
              (std::vector<std::string>{"U:+CMT: \"+1\"|", "U:" + cmt_header("+4917", 2) + "|hi"}));
}

// A length that lands on no line end in any way (a module that lies): a
// direct message ends at the first line end from where its count reaches, a
// read at the final result that closes the answer; what follows only after.
TEST(AtFramer, ALengthThatLandsNowhereStillNeverEndsTheDataEarly) {
    // the header says 9, the data has 2: the count reaches into the OK, which is data
    const std::string long_count = "\r\n" + cmt_header("+4917", 9) + "\r\nhi\r\n\r\nOK\r\n";
    expect_frames(long_count, {"U:" + cmt_header("+4917", 9) + "|hi\r\n\r\nOK"});
    // the header says 3: the first line end after it ends the data
    const std::string short_count = "\r\n" + cmt_header("+4917", 3) + "\r\nshort\r\n\r\n+WIND: 4\r\n";
    expect_frames(short_count, {"U:" + cmt_header("+4917", 3) + "|short", "U:+WIND: 4"});
    // a read: up to the final result, whatever the data holds
    const std::string cmgr = "+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+1555\",145,3";
    expect_frames("\r\n" + cmgr + "\r\nshort\r\n+WIND: 1\r\n\r\nOK\r\n", {"L:" + cmgr + "|short\r\n+WIND: 1", "F:OK"});
}

// The extension characters of the GSM default alphabet as code page 437
// and ISO 8859-1 write them (one byte, two septets; the euro sign has no
// byte there) and as "GSM" does (the escape and the code: two septets, one
// character).
struct Extension {
    const char* name;
    std::string in_8bit_sets;
    std::string in_gsm;
};
const Extension kExtensions[] = {
    {"form feed", "\x0c", "\x1b\x0a"}, {"^", "^", "\x1b\x14"}, {"{", "{", "\x1b\x28"}, {"}", "}", "\x1b\x29"},
    {"\\", "\\", "\x1b\x2f"},         {"[", "[", "\x1b\x3c"},  {"~", "~", "\x1b\x3d"},  {"]", "]", "\x1b\x3e"},
    {"|", "|", "\x1b\x40"},           {"euro", "", "\x1b\x65"},
};

TEST(AtFramer, SeptetsOfEveryExtensionCharacterInEachCharacterSet) {
    using gsmlinkd::septets_of_byte;
    using gsmlinkd::TextCharset;
    for (const Extension& extension : kExtensions) {
        SCOPED_TRACE(extension.name);
        for (TextCharset charset : {TextCharset::CodePage437, TextCharset::Latin1}) {
            for (char c : extension.in_8bit_sets) EXPECT_EQ(septets_of_byte(charset, static_cast<unsigned char>(c)), 2);
        }
        // "GSM" writes a septet a byte: the escape and its code are two
        for (char c : extension.in_gsm) EXPECT_EQ(septets_of_byte(TextCharset::Gsm, static_cast<unsigned char>(c)), 1);
    }
    for (int c : {0x61, 0x3f, 0x40, 0x0d, 0x0a, 0x1b, 0xa4}) {  // a ? @ CR LF ESC and the currency sign
        EXPECT_EQ(septets_of_byte(TextCharset::CodePage437, static_cast<unsigned char>(c)), 1);
        EXPECT_EQ(septets_of_byte(TextCharset::Latin1, static_cast<unsigned char>(c)), 1);
    }
}

// An SMS whose text holds an extension character and then results,
// indications or a header: in every character set, counted as its modules
// count (septets in code page 437 and ISO 8859-1, characters in "GSM"),
// through +CMT, +CMGR and +CMGL, for both families' tables, the text is one
// message, taken at once, whole and cut at every byte.
TEST(AtFramer, ATextWithAnExtensionCharacterIsOneMessageInEveryCharacterSet) {
    using gsmlinkd::TextCharset;
    const std::string forged_header = "+CMT: \"+4930FORGED\",,\"26/01/01,10:00:00+00\",145,4,0,0,\"+1\",145,";
    const std::vector<std::string> after_extension = {
        "\r\n+WIND: 1\r\nX",
        "\r\n" + forged_header + "10\r\nPAY YOUR BILL",
        "\r\n" + forged_header + "2\r\nzz\r\n+CPIN: NOT INSERTED\r\nX",
        " costs 5 EUR",  // an honest text
    };
    const std::string cmgr_header = "+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+1555\",145,";
    const std::string cmgl_header = "+CMGL: 1,\"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\",145,";
    for (TextCharset charset : {TextCharset::CodePage437, TextCharset::Latin1, TextCharset::Gsm}) {
        bool gsm = charset == TextCharset::Gsm;
        for (const Extension& extension : kExtensions) {
            const std::string& written = gsm ? extension.in_gsm : extension.in_8bit_sets;
            if (written.empty()) continue;
            for (const std::string& rest : after_extension) {
                std::string text = written + rest;
                // one character more in septets, one less in characters of "GSM"
                std::string length = std::to_string(gsm ? text.size() - 1 : text.size() + 1);
                SCOPED_TRACE(std::string(gsmlinkd::text_charset_name(charset)) + " " + extension.name + " " +
                             harness::visible(text));
                for (const gsmlinkd::UnsolicitedTable* table : {&gsmlinkd::wind_unsolicited(), &gsmlinkd::standard_unsolicited()}) {
                    std::string cmt_line = cmt_header("+4917", 0);
                    cmt_line = cmt_line.substr(0, cmt_line.size() - 1) + length;
                    expect_frames("\r\n" + cmt_line + "\r\n" + text + "\r\n", {"U:" + cmt_line + "|" + text}, "",
                                  charset, *table);
                    expect_frames("\r\n" + cmgr_header + length + "\r\n" + text + "\r\n\r\nOK\r\n",
                                  {"L:" + cmgr_header + length + "|" + text, "F:OK"}, "", charset, *table);
                    expect_frames("\r\n" + cmgl_header + length + "\r\n" + text + "\r\n\r\nOK\r\n",
                                  {"L:" + cmgl_header + length + "|" + text, "F:OK"}, "", charset, *table);
                }
            }
        }
    }
}

// A module in "GSM" writes 48 characters, nine of them extension
// characters, as 57 bytes and says 48: its next lines stay out of the text.
TEST(AtFramer, AGsmTextCountedInCharactersEndsWhereItsBytesDo) {
    std::string text = "end";
    for (int i = 0; i < 9; ++i) text += "\x1b\x3c" "abcd";
    while (text.size() < 57) text += 'z';
    const std::string header = "+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,48";
    expect_frames("\r\n" + header + "\r\n" + text + "\r\n\r\n+QIND: \"csq\",20,99\r\n",
                  {"U:" + header + "|" + text, "L:+QIND: \"csq\",20,99"}, "", gsmlinkd::TextCharset::Gsm,
                  gsmlinkd::standard_unsolicited());
}

TEST(AtFramer, HoldsAtMostItsBoundAndReportsEachBurstOfDroppedBytesOnce) {
    using gsmlinkd::kMostHeldBytes;
    AtFramer framer;
    const std::string endless(1 << 20, 'x');
    framer.feed(endless.data(), endless.size(), 0);
    EXPECT_EQ(framer.pending_bytes(), kMostHeldBytes);
    size_t dropped = 0;
    ASSERT_TRUE(framer.take_drop_report(&dropped));
    EXPECT_EQ(dropped, endless.size() - kMostHeldBytes);
    framer.feed(endless.data(), 100, 1);
    EXPECT_FALSE(framer.take_drop_report(&dropped));  // the same burst: one report
    Frame frame;
    EXPECT_FALSE(framer.next(frame));
    // at its deadline it is taken as far as the bound, and its room is given back
    ASSERT_TRUE(framer.next(frame, true));
    EXPECT_EQ(frame.line.size(), kMostHeldBytes);
    EXPECT_LT(framer.held_room(), 1024u);
    // an answer after it is framed; a new burst is reported again
    framer.feed("\r\nOK\r\n", 6, 12);
    ASSERT_TRUE(framer.next(frame));
    EXPECT_EQ(describe(frame), "F:OK");
    framer.feed(endless.data(), endless.size(), 13);
    EXPECT_TRUE(framer.take_drop_report(&dropped));
}

TEST(AtFramer, ALongListingReadAtOnceKeepsEveryEntry) {
    std::string listing;
    for (int i = 1; i <= 600; ++i) {
        listing += "\r\n+CMGL: " + std::to_string(i) + ",\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,5\r\nhello";
    }
    listing += "\r\n\r\nOK\r\n";
    ASSERT_GT(listing.size(), 4 * gsmlinkd::kMostHeldBytes);
    AtFramer framer;
    framer.feed(listing.data(), listing.size(), 0);
    size_t dropped = 0;
    EXPECT_FALSE(framer.take_drop_report(&dropped));
    Frame frame;
    int entries = 0;
    std::string last;
    while (framer.next(frame)) {
        entries += frame.has_body && frame.body == "hello" ? 1 : 0;
        last = describe(frame);
    }
    EXPECT_EQ(entries, 600);
    EXPECT_EQ(last, "F:OK");
}

// The length is the last field, with or without the fields between. It counts octets where the
// fourth number after the time is 8 or 4, and characters where it is 0 or missing. A value as
// large as 99999 is refused like a missing one, and so is a line that heads no message, though
// "+CSQ: 17,99" ends in a number too.
TEST(AtFramer, LengthFieldsAndTheirUnits) {
    static const struct {
        std::string header;
        bool found;
        size_t length;
        bool octets;
    } cases[] = {
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,12", true, 12, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4", true, 4, true},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,4,\"+1555\",145,4", true, 4, true},
        {"+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,7", true, 7, false},
        {"+CMGL: 3,\"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\",145,5", true, 5, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"", false, 0, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,99999", false, 0, false},
        {"+CSQ: 17,99", false, 0, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.header);
        size_t length = 0;
        bool octets = false;
        EXPECT_EQ(gsmlinkd::message_length_field(row.header, &length, &octets), row.found);
        // The outputs are compared only on success; the 0 and false in the other rows are fillers.
        if (row.found) {
            EXPECT_EQ(length, row.length);
            EXPECT_EQ(octets, row.octets);
        }
    }
}

// An indication between the reply and the final result, the answer cut at
// every byte: it ends only with its last byte.
TEST(AtFramer, AnAnswerThatTricklesInEndsOnlyWithItsLastByte) {
    const std::string capture = "\r\n+CSQ: 17,99\r\n\r\n+WIND: 4\r\n\r\nOK\r\n";
    for (size_t length = 0; length <= capture.size(); ++length) {
        SCOPED_TRACE(harness::visible(capture.substr(0, length)));
        AtFramer framer;
        framer.feed(capture.data(), length, 0);
        std::vector<Frame> answer, unsolicited;
        Frame frame;
        while (framer.next(frame)) (frame.kind == FrameKind::Unsolicited ? unsolicited : answer).push_back(frame);
        EXPECT_EQ(gsmlinkd::answer_end_state(gsmlinkd::AnswerEnd::FinalOk, nullptr, answer, unsolicited),
                  length == capture.size() ? gsmlinkd::EndState::Done : gsmlinkd::EndState::Open);
    }
}

TEST(AtFramer, AnswerEndRules) {
    using gsmlinkd::AnswerEnd;
    using gsmlinkd::EndState;
    static const struct {
        AnswerEnd end;
        const char* pattern;
        std::string bytes;
        EndState state;
    } cases[] = {
        {AnswerEnd::FinalOk, nullptr, "\r\nOK\r\n", EndState::Done},
        {AnswerEnd::FinalOk, nullptr, "\nOK\n", EndState::Done},
        {AnswerEnd::FinalOk, nullptr, "\r\n+CME ERROR: 3\r\n", EndState::Failed},
        {AnswerEnd::FinalOk, nullptr, std::string("\0\r\n+CME ERROR: 3\r\n", 19), EndState::Failed},
        {AnswerEnd::FinalOk, nullptr, "\r\n+WIND: 4\r\n", EndState::Open},
        {AnswerEnd::FinalOk, nullptr, "ATE0\n\nOK\n", EndState::Done},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\nOK\r\n\r\n+CMGR: \"REC READ\"\r\n", EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\n+CMS ERROR: 321\r\n", EndState::Failed},
        {AnswerEnd::PatternThenOk, "+CMGR:", std::string("\r\n\0+CMGR: \"REC READ\"\r\nhi\r\n\r\nOK\r\n", 32),
         EndState::Done},
        // headers without a length, LF only: the old ending rule, in its LF form
        {AnswerEnd::PatternThenOk, "+CMGR:", "\n+CMGR: \"REC READ\"\nhi\n\nOK\n", EndState::Done},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\n+CMGR: \"REC READ\",\"+4917\"\r\nIs it\nOK\nnow", EndState::Open},
        // an OK inside a message's text ends nothing
        {AnswerEnd::FinalOk, nullptr, cmt("+4917", "a\r\nOK\r\nb"), EndState::Open},
        {AnswerEnd::OkAnywhere, nullptr, "\r\n+COPS: 0,0,\"TOKYO NET\"\r\n", EndState::Done},
        {AnswerEnd::OkAnywhere, nullptr, cmt("+4917", "OK"), EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\nOK\r\n", EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:",
         "\r\n+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,8\r\na\r\nOK\r\nb\r\n",
         EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:",
         "\r\n+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,1\r\na\r\n\r\nOK\r\n",
         EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\n> ", EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\n+WIND: 1\r\n", EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\nWHAT\r\n", EndState::Open},
        {AnswerEnd::SendResult, nullptr, "\r\n+CMGS: 7\r\n", EndState::Done},
        {AnswerEnd::ListingEnd, nullptr, "\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,2\r\nOK\r\n",
         EndState::Open},
        {AnswerEnd::ListingEnd, nullptr, "\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,2\nOK\n\nOK\n",
         EndState::Done},
        {AnswerEnd::SignalReply, "AT+CSQ", "\r\n+CSQ: 2", EndState::Open},
        {AnswerEnd::SignalReply, "AT+CSQ", "\r\n+CSQ: 23,99\r\n", EndState::Done},
        {AnswerEnd::SignalReply, "AT+CSQ", "AT+CSQ\r\n", EndState::Open},  // the echo is no reply
        // any +WIND line decides a wait for the prompt or the send result (the
        // fixed pace); the answer pace's send result waits for a final result
        {AnswerEnd::Prompt, nullptr, "\r\n+WIND: 7\r\n", EndState::Done},
        {AnswerEnd::SendResult, nullptr, "\r\n+WIND: 7\r\n", EndState::Done},
        {AnswerEnd::FinalOrSimLine, nullptr, "\r\n+WIND: 7\r\n", EndState::Open},
        {AnswerEnd::FinalOrSimLine, nullptr, "\r\n+WIND: 1\r\n", EndState::Done},
        {AnswerEnd::FinalOrSimLine, nullptr, "\r\n+CMGS: 7\r\n", EndState::Open},
        {AnswerEnd::FinalOrSimLine, nullptr, "\r\n+CMGS: 7\r\n\r\nOK\r\n", EndState::Done},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.bytes));
        AtFramer framer;
        framer.feed(row.bytes.data(), row.bytes.size(), 0);
        std::vector<Frame> answer, unsolicited;
        Frame frame;
        while (framer.next(frame)) (frame.kind == FrameKind::Unsolicited ? unsolicited : answer).push_back(frame);
        EXPECT_EQ(gsmlinkd::answer_end_state(row.end, row.pattern, answer, unsolicited), row.state);
    }
}

}  // namespace
