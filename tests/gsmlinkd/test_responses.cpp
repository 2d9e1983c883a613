// The parsers of modem output, on byte strings as modems send them.
#include "harness.h"
#include "responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Byte strings as modems send them: NUL bytes included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(Checkresp, ClassifiesSendAnswers) {
    static const struct {
        std::string answer;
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
        {bytes("\0\r\n+CMGS: 12\r\n\r\nOK\r\n"), 1},  // a NUL the modem put first
        {bytes("\r\n\0\r\n+CMS ERROR: 512\r\n"), 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.answer));
        EXPECT_EQ(gsmlinkd::classify_send_answer(row.answer.data(), row.answer.size()), row.expected);
    }
}

TEST(SignalStrength, LevelOfTheQueryAnswer) {
    static const struct {
        std::string answer;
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
        // echo still on and an indication before the reply: the level is the reply's
        {"AT+CSQ\r\n\r\n+WIND: 7\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "AT+CSQ", true, 17},
        {"AT+CSQ\r\n\r\nOK\r\n", "AT+CSQ", true, -1},
        {bytes("\0\r\n+CSQ: 12,99\r\n\r\nOK\r\n"), "AT+CSQ", true, 12},
        {"\n+CSQ: 8,99\n\nOK\n", "AT+CSQ", true, 8},
        {"\r\n+CSQ:25,99\r\n\r\nOK\r\n", "AT+CSQ", true, 25},  // no blank after the colon
        // the reply line's end has not arrived: not used yet
        {"\r\n+CSQ: 2", "AT+CSQ", false, 0},
        {"\r\n+CSQ", "AT+CSQ", false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.answer) + " for " + row.command);
        int level = 0;
        EXPECT_EQ(gsmlinkd::signal_level_for_command(row.answer.data(), row.answer.size(), row.command, &level),
                  row.matches);
        if (row.matches) {
            EXPECT_EQ(level, row.level);
        }
    }
}

TEST(SignalStrength, LevelInAnyOutput) {
    static const struct {
        std::string output;
        bool found;
        int level;
    } cases[] = {
        {"\r\n+CSQ: 31,99\r\n\r\nOK\r\n", true, 31},
        {"\r\n+CSQ: x\r\n", false, 0},
        {"\r\n+CSQ:", false, 0},
        {"\r\n+CMTI: \"SM\",3\r\n", false, 0},
        {"AT+CSQ\r\n\r\n+WIND: 7\r\n\r\n+CSQ: 17,99\r\n", true, 17},
        {bytes("\0\r\n+CSQ: 4,99\r\n"), true, 4},
        {"\r\n+CSQ: 2", false, 0},  // the rest ("3,99") still on its way
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.output));
        int level = 0;
        EXPECT_EQ(gsmlinkd::signal_level_in_output(row.output.data(), row.output.size(), &level), row.found);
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
