// The parsers of modem output, on byte strings as modems send them.
#include "harness.h"
#include "responses.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gsmlinkd::AnswerState;

TEST(Checkresp, ClassifiesSendAnswers) {
    static const struct {
        const char* answer;
        int expected;
    } cases[] = {
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", 1},
        {"\r\n+CMGS: 12\r\n", 1},                      // the final result still on its way
        {"\r\n+CMS ERROR: 512\r\n", 4},
        {"\r\n+CMS ERROR: 513\r\n", 4},
        {"\r\n+CMS ERROR: 42\r\n", 4},
        {"\r\n+CMS ERROR: 421\r\n", 4},                // a number that begins with 42
        {"\r\n+CMS ERROR: 500\r\n", 2},
        {"\r\n+CME ERROR: 10\r\n", 2},
        {"\r\nERROR\r\n", 2},
        {"\r\n+CMS ERROR: 512\r\n\r\nOK\r\n", 1},      // OK wins over everything
        {"\r\nERROR\r\n+WIND: 4\r\nOK\r\n", 1},
        {"\r\n+WIND: 4\r\n", 0},
        {"", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.answer));
        EXPECT_EQ(gsmlinkd::classify_send_answer(row.answer), row.expected);
    }
}

TEST(WaitForResponse, SuccessAndFailureTests) {
    static const struct {
        std::string text;
        const char* pattern;
        int size;
        AnswerState expected;
    } cases[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", nullptr, 2047, AnswerState::Complete},
        {"\r\nOK\r\n", nullptr, 2047, AnswerState::Complete},
        {"OK\r\n", nullptr, 2047, AnswerState::Incomplete},  // not a final result line
        {"\r\n+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\"\r\nhi\r\n\r\nOK\r\n", "+CMGR:", 2047,
         AnswerState::Complete},
        {"\r\nOK\r\n", "+CMGR:", 2047, AnswerState::Incomplete},
        {"\r\nOK\r\n\r\n+CMGR: \"REC READ\"", "+CMGR:", 2047, AnswerState::Incomplete},  // OK before the pattern
        {"\r\n+CMS ERROR: 321\r\n", "+CMGR:", 2047, AnswerState::Failed},
        {"\r\n+CMS ERROR: 500\r\n", nullptr, 2047, AnswerState::Failed},
        {"\r\n+CME ERROR: 3\r\n", nullptr, 2047, AnswerState::Failed},
        {"\r\nERROR\r\n", nullptr, 2047, AnswerState::Failed},
        {"\r\n+WIND: 4\r\n", nullptr, 2047, AnswerState::Incomplete},
        {std::string(10, 'x'), nullptr, 12, AnswerState::Failed},      // buffer full at size - 2
        {std::string(9, 'x'), nullptr, 12, AnswerState::Incomplete},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.text) + " pattern " + (row.pattern ? row.pattern : "none"));
        EXPECT_EQ(gsmlinkd::answer_state(row.text.c_str(), row.text.size(), row.size, row.pattern), row.expected);
    }
}

TEST(WaitForResponse, AnswerThatTricklesInIsCompleteOnlyWithItsLastByte) {
    // an indication between the reply and the final result, as a modem may send it
    const std::string capture = "\r\n+CSQ: 17,99\r\n\r\n+WIND: 4\r\n\r\nOK\r\n";
    for (size_t length = 0; length < capture.size(); ++length) {
        std::string piece = capture.substr(0, length);
        SCOPED_TRACE(harness::visible(piece));
        EXPECT_EQ(gsmlinkd::answer_state(piece.c_str(), piece.size(), 2047, "+CSQ:"), AnswerState::Incomplete);
    }
    EXPECT_EQ(gsmlinkd::answer_state(capture.c_str(), capture.size(), 2047, "+CSQ:"), AnswerState::Complete);
}

TEST(SimIndications, SubstringTestsAllApplied) {
    static const struct {
        const char* output;
        bool no_sim, inactive, ready;
    } cases[] = {
        {"\r\n+WIND: 0\r\n", true, false, false},
        {"\r\n+WIND: 1\r\n", false, true, false},
        {"\r\n+WIND: 10\r\n", false, true, false},  // 10 begins with 1
        {"\r\n+WIND: 4\r\n", false, false, true},
        {"\r\n+WIND: 1\r\n\r\n+WIND: 7\r\n\r\n+WIND: 4\r\n", false, true, true},
        {"\r\n+WIND: 7\r\n", false, false, false},
        {"\r\nOK\r\n", false, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.output));
        gsmlinkd::WindEvents events = gsmlinkd::scan_wind(row.output);
        EXPECT_EQ(events.no_sim, row.no_sim);
        EXPECT_EQ(events.sim_inactive, row.inactive);
        EXPECT_EQ(events.ready, row.ready);
    }
}

TEST(SimIndications, ReadyIndicationIsFoundPastNulBytes) {
    const std::string bytes("\r\n\0\0+WIND: 4\r\n", 14);
    EXPECT_TRUE(gsmlinkd::contains_ready_indication(bytes.data(), bytes.size()));
    const std::string other("\r\n+WIND: 3\r\n", 12);
    EXPECT_FALSE(gsmlinkd::contains_ready_indication(other.data(), other.size()));
}

TEST(SignalStrength, LevelOfTheQueryAnswer) {
    static const struct {
        const char* answer;
        const char* command;
        bool matches;
        int level;
    } cases[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "AT+CSQ", true, 17},
        {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", "AT+CSQ", true, 99},
        {"\r\n+WIND: 4\r\n\r\n+CSQ: 21,0\r\n\r\nOK\r\n", "AT+CSQ", true, 21},  // indication first
        {"\r\n+CSQ: ,99\r\n\r\nOK\r\n", "AT+CSQ", true, -1},
        {"\r\n+CSQ\r\n", "AT+CSQ", true, -1},
        {"\r\nOK\r\n", "AT+CSQ", false, 0},
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "ATCSQ", false, 0},  // no '+' never matches
        {"\r\n+CESQ: 30,0\r\n\r\nOK\r\n", "AT+CESQ", true, 30},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.answer) + " for " + row.command);
        int level = 0;
        EXPECT_EQ(gsmlinkd::signal_level_for_command(row.answer, row.command, &level), row.matches);
        if (row.matches) {
            EXPECT_EQ(level, row.level);
        }
    }
}

TEST(SignalStrength, LevelInAnyOutput) {
    static const struct {
        const char* output;
        bool found;
        int level;
    } cases[] = {
        {"\r\n+CSQ: 31,99\r\n\r\nOK\r\n", true, 31},
        {"\r\n+CSQ: x\r\n", false, 0},
        {"\r\n+CSQ:", false, 0},
        {"\r\n+CMTI: \"SM\",3\r\n", false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.output));
        int level = 0;
        EXPECT_EQ(gsmlinkd::signal_level_in_output(row.output, &level), row.found);
        if (row.found) {
            EXPECT_EQ(level, row.level);
        }
    }
}

TEST(InitStrings, LinesOfTheInitStringsFile) {
    static const struct {
        const char* line;
        bool valid;
        const char* command;
        int enctype;
    } cases[] = {
        {"initstring1=AT+CSCS=\"HEX\"\n", true, "AT+CSCS=\"HEX\"", 2},
        {"initstring1=AT+CSCS=\"GSM\"\n", true, "AT+CSCS=\"GSM\"", 1},
        {"initstring1=AT+CSCS=\"PCCP437\"\n", true, "AT+CSCS=\"PCCP437\"", 0},
        {"initstring1=AT+CSCS=\"HEX\"\r\n", true, "AT+CSCS=\"HEX\"", -1},   // saved with CR LF: sent, set unknown
        {"initstring1=AT+CSCS=\"HEX\"", true, "AT+CSCS=\"HEX\"", -1},       // last line without newline
        {"initstring2=AT+CSMP=17,167,0,0\n", true, "AT+CSMP=17,167,0,0", -1},
        {"my_initstring_x=ATS0=1\n", true, "ATS0=1", -1},                     // after the first '='
        {"initstring3=\n", false, "", -1},                                     // shorter than 2 with its newline
        {"initstring3=Z", false, "", -1},
        {"initstring3\n", false, "", -1},
        {"sim_number=+491701234567\n", false, "", -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.line));
        gsmlinkd::InitString init = gsmlinkd::parse_initstring_line(row.line);
        EXPECT_EQ(init.valid, row.valid);
        if (row.valid) {
            EXPECT_STREQ(init.command, row.command);
            EXPECT_EQ(init.enctype, row.enctype);
        }
    }
}

}  // namespace
