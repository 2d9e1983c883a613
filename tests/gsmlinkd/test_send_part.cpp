// The AT+CMGS exchange in process, byte for byte, against a scripted far end
// of a pseudo-terminal.
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "platform.h"
#include "scripted_line.h"
#include "send_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using testing_support::ScriptedLine;

const std::string kPrompt = "\r\n> ";
const std::string kAccepted = "\r\n+CMGS: 7\r\n\r\nOK\r\n";

// Calls sendsms in this process on the fixture's d, with no daemon started. ScriptedLine plays the
// modem: it gives one answer for each command line or text it gets, so a send that goes well uses
// up two.
class SendExchange : public testing_support::Exchange {
protected:
    void SetUp() override {
        Exchange::SetUp();
        d.health.modem_enabled = 1;
    }

    // Hands sendsms scratch copies, so the table rows stay intact. The sizes bind the callers: a
    // number over 63 characters or a text over 299 would be cut here without notice, and c_str()
    // ends a text at its first NUL.
    int send(ScriptedLine& line, const char* number, const std::string& text) {
        d.channel.ttyfd = line.daemon_fd();
        char number_buffer[64];
        std::snprintf(number_buffer, sizeof number_buffer, "%s", number);
        char text_buffer[300];
        std::snprintf(text_buffer, sizeof text_buffer, "%s", text.c_str());
        return gsmlinkd::sendsms(d, number_buffer, text_buffer);
    }
};

// The bytes on the line and the outcomes are the same whatever the pace.
class SendExchangeInBothPaces : public SendExchange, public ::testing::WithParamInterface<gsmlinkd::SendPace> {
protected:
    void SetUp() override {
        SendExchange::SetUp();
        d.sending.pace.pace = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Paces, SendExchangeInBothPaces,
                         ::testing::Values(gsmlinkd::SendPace::Fixed, gsmlinkd::SendPace::Answer),
                         [](const ::testing::TestParamInfo<gsmlinkd::SendPace>& info) {
                             return std::string(gsmlinkd::pace_name(info.param));
                         });

TEST_P(SendExchangeInBothPaces, CommandLineTextAndCtrlZByteForByte) {
    static const struct {
        const char* what;
        int enctype;
        const char* number;
        // The literals are broken after a hex escape because the escape takes in every hex digit
        // that follows: \xdf with an e right behind it would be read as the single number 0xDFE.
        std::string text;        // as handed to sendsms (ISO 8859-1)
        // The one 0x1A in each value is its last byte, which ends the entry. Encoding 0 turns 0xFC
        // into 0x81 and 0xE9 into 0x82; encoding 1 passes 0xFC on as it is.
        std::string on_the_line; // what the modem gets after the prompt
        // The number may be decimal or hexadecimal. The 0x1a row ends up with a space, not a
        // Ctrl-Z, which holds only if control bytes are blanked after the plus has been replaced.
        const char* mung;        // /var/config/mung.conf, or nullptr
    } cases[] = {
        {"code page 437 for encoding 0", 0, "+49 (170) 123-4", "Gr\xfc\xdf" "e \xe9t\xe9 +1\r2", "Gr\x81\xe1" "e \x82t\x82 +1\n2\x1a",
         nullptr},
        {"encoding 1 as it is", 1, "0170", "Gr\xfc\xdf" "e", "Gr\xfc\xdf" "e\x1a", nullptr},
        {"hexadecimal digits", 2, "0170", "00480069", "00480069\x1a", nullptr},
        {"plus replaced by a space", 0, "+4917", "a+b", "a b\x1a", "mung_outgoing_sms_plus=0x20\n"},
        {"plus kept with 43", 0, "+4917", "a+b", "a+b\x1a", "mung_outgoing_sms_plus=43\n"},
        // a text never ends the entry early (Ctrl-Z) or cancels it (ESC): its
        // rest would reach the modem as commands
        {"Ctrl-Z and commands in 8-bit text", 1, "0170", "hi\x1a" "AT+CMGD=1,4\rAT+CFUN=0\r",
         "hi AT+CMGD=1,4\nAT+CFUN=0\n\x1a", nullptr},
        {"ESC and Ctrl-Z in encoding 0", 0, "0170", "a\x1b" "b\x1a\x1a" "c\xfc", "a b  c\x81\x1a", nullptr},
        {"Ctrl-Z among hexadecimal digits", 2, "0170", "0048\x1a" "0069", "0048 0069\x1a", nullptr},
        // digits that stand for 0x1A reach the line as digits: data, untouched
        {"hexadecimal 001A stays", 2, "0170", "001A001B", "001A001B\x1a", nullptr},
        {"plus replaced by Ctrl-Z", 0, "+4917", "a+b", "a b\x1a", "mung_outgoing_sms_plus=0x1a\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The file is written or removed for every row, as a setting left from the row before
        // would change this one's text.
        if (row.mung) root.write("/var/config/mung.conf", row.mung);
        else platform::remove_file("/var/config/mung.conf");
        ScriptedLine line({kPrompt, kAccepted});
        ASSERT_TRUE(line.ok());
        d.character_set.enctype = row.enctype;
        d.report.smsCount = 0;
        d.report.sent_in_window = 0;
        EXPECT_EQ(send(line, row.number, row.text), 1);
        char cleaned[64];
        std::snprintf(cleaned, sizeof cleaned, "%s", row.number);
        // Turns "+49 (170) 123-4" into "+491701234". The expected line leans on this function,
        // whose own results are pinned by the NumberRules tests.
        gsmlinkd::clean_number(cleaned);
        EXPECT_EQ(harness::visible(line.received()),
                  harness::visible("AT+CMGS=" + std::string(cleaned) + "\r\n" + row.on_the_line));
        EXPECT_EQ(d.report.smsCount, 1);
        EXPECT_EQ(d.report.sent_in_window, 1);
        EXPECT_TRUE(d.channel.in_flight.empty());
    }
    EXPECT_TRUE(logged("sentlog: [SENT TO] : +4917 : [MSG] : a b"));
    EXPECT_TRUE(logged("livelog: [SEND] : AT+CMGS=+491701234"));
}

TEST_P(SendExchangeInBothPaces, AnswersAndTheirOutcome) {
    static const struct {
        const char* what;
        // The row with a NUL byte gives its length, 19, because a string built from the bare
        // literal would end after the first CR LF and lose the result.
        std::vector<std::string> answers;
        int result;
        // An attempt costs two, the command line and the text, or one if no prompt comes. An error
        // after the text and then success makes 2 + 2 = 4; no prompt and then success makes 1 + 2
        // = 3. After +WIND: 1 there is no second attempt.
        size_t commands;    // lines and texts the modem got
        uint8_t enabled_after;
    } cases[] = {
        {"OK and ERROR in one answer count as accepted", {kPrompt, "\r\n+CMGS: 3\r\nERROR\r\n\r\nOK\r\n"}, 1, 2, 1},
        {"+CMGS: without OK", {kPrompt, "\r\n+CMGS: 3\r\n"}, 1, 2, 1},
        {"a NUL byte before the result", {kPrompt, std::string("\r\n\0+CMGS: 5\r\n\r\nOK\r\n", 19)}, 1, 2, 1},
        {"+WIND: 1 instead of the prompt", {"\r\n+WIND: 1\r\n"}, -1, 1, 0},
        {"+WIND: 1 with an error after the text", {kPrompt, "\r\n+WIND: 1\r\n\r\n+CMS ERROR: 500\r\n"}, -1, 2, 0},
        {"an error once, then accepted", {kPrompt, "\r\n+CMS ERROR: 500\r\n", kPrompt, kAccepted}, 1, 4, 1},
        {"an unknown answer once, then accepted", {kPrompt, "\r\nWHAT\r\n", kPrompt, kAccepted}, 1, 4, 1},
        {"no prompt once, then accepted", {"\r\nERROR\r\n", kPrompt, kAccepted}, 1, 3, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ScriptedLine line(row.answers);
        ASSERT_TRUE(line.ok());
        // The +WIND: 1 rows leave this at 0, which would carry over into the row after them.
        d.health.modem_enabled = 1;
        EXPECT_EQ(send(line, "+4917", "hi"), row.result);
        EXPECT_EQ(line.commands().size(), row.commands);
        EXPECT_EQ(d.health.modem_enabled, row.enabled_after);
        EXPECT_TRUE(d.channel.in_flight.empty());
    }
    // the prompt and the result each split over two reads: one attempt
    ScriptedLine split([](const std::string& command) {
        using Piece = ScriptedLine::Piece;
        if (command.compare(0, 8, "AT+CMGS=") == 0) return std::vector<Piece>{{0, "\r\n"}, {0.05, "> "}};
        return std::vector<Piece>{{0, "\r\n+CMGS: 4\r\n"}, {0.05, "\r\nOK\r\n"}};
    });
    ASSERT_TRUE(split.ok());
    d.health.modem_enabled = 1;
    EXPECT_EQ(send(split, "+4917", "hi"), 1);
    // A reader that judged the first piece alone would see CR LF without a prompt and try again.
    // Just these two entries show that it waited for the rest.
    EXPECT_EQ(split.commands(), (std::vector<std::string>{"AT+CMGS=+4917", "hi\x1a"}));
}

TEST_F(SendExchange, NumbersThatAreNotSent) {
    static const struct {
        const char* what;
        const char* number;
        int32_t max_digits;
        // A number over the limit is logged with a notice in place of the text, one too long for
        // the command line with the text itself. Letters only leave an empty number after
        // cleaning, and no faillog entry.
        const char* logged;  // nullptr: nothing in the faillog
    } cases[] = {
        {"thirteen digits with a limit of ten", "+4917012345678", 10,
         "faillog: [FAILED TO] : +4917012345678 : [MSG] : International messaging is disabled, message cannot be sent."},
        {"letters only", "VODAFONE", 0, nullptr},
        {"longer than the command line", "+12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0,
         "faillog: [FAILED TO] : +12345678901234567890123456789012345678901234567890123456789012345678901234567890 : [MSG] : hi"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ScriptedLine line({kPrompt, kAccepted});
        ASSERT_TRUE(line.ok());
        d.sending.max_digits = row.max_digits;
        // The log grows from row to row, so only what this send added is searched; a faillog line
        // of an earlier row would break the check for none.
        std::string before = root.read("/gsmgw.log");
        char number[128];
        std::snprintf(number, sizeof number, "%s", row.number);
        char text[] = "hi";
        d.channel.ttyfd = line.daemon_fd();
        EXPECT_EQ(gsmlinkd::sendsms(d, number, text), 0);
        EXPECT_EQ(line.received(), "");
        std::string after = root.read("/gsmgw.log").substr(before.size());
        if (row.logged) EXPECT_NE(after.find(row.logged), std::string::npos) << after;
        else EXPECT_EQ(after.find("faillog"), std::string::npos) << after;
    }
    // a part longer than the part buffer is refused, not cut
    ScriptedLine line({kPrompt, kAccepted});
    d.sending.max_digits = 0;
    d.channel.ttyfd = line.daemon_fd();
    char number[] = "+4917";
    // One more than 280, the largest part that build_part_text makes in the split tests.
    // &long_text[0] gives a writable buffer that ends in NUL.
    std::string long_text(281, 'x');
    EXPECT_EQ(gsmlinkd::sendsms(d, number, &long_text[0]), 0);
    EXPECT_EQ(line.received(), "");
}

TEST_F(SendExchange, InternationalDialingFile) {
    static const struct {
        const char* file;  // nullptr: none
        // The first line that decides ends the reading: int-dialing=disable before max-digits=12
        // gives 0, the other order gives 12, and x=1 is passed over. Each row starts from 5, so a
        // 5 shows that nothing was set. The tail of an over-long line does not count as a setting.
        int32_t max_digits;
    } cases[] = {
        {nullptr, 5},
        {"int-dialing=disable\nmax-digits=12\n", 0},
        {"x=1\nmax-digits=12\nint-dialing=disable\n", 12},
        {"a line that is longer than twenty-nine characters int-dialing=disable\n", 5},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file ? row.file : "no file");
        if (row.file) root.write("/var/config/international_dialing", row.file);
        else platform::remove_file("/var/config/international_dialing");
        d.sending.max_digits = 5;
        gsmlinkd::read_international_dialing(d.sending);
        EXPECT_EQ(d.sending.max_digits, row.max_digits);
    }
}

}  // namespace
