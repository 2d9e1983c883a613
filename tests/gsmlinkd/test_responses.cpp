// The parsers of modem output, on byte strings as modems send them.
#include "harness.h"
#include "responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gsmlinkd::AnswerState;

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
        // a NUL byte before the answer hides nothing
        {bytes("\0\r\nOK\r\n"), nullptr, 2047, AnswerState::Complete},
        {bytes("\r\n\0+CMGR: \"REC READ\"\r\nhi\r\n\r\nOK\r\n"), "+CMGR:", 2047, AnswerState::Complete},
        {bytes("\0\r\n+CME ERROR: 3\r\n"), nullptr, 2047, AnswerState::Failed},
        // a modem that ends its lines with LF only
        {"\nOK\n", nullptr, 2047, AnswerState::Complete},
        {"ATE0\n\nOK\n", nullptr, 2047, AnswerState::Complete},
        {"\n+CMGR: \"REC READ\"\nhi\n\nOK\n", "+CMGR:", 2047, AnswerState::Complete},
        {"\nOK\n\n+CMGR: \"REC READ\"\nhi\n", "+CMGR:", 2047, AnswerState::Incomplete},
        {"\nERROR\n", nullptr, 2047, AnswerState::Failed},
        // ... but a line "OK" inside a message text does not end the answer
        {"\r\n+CMGR: \"REC READ\",\"+4917\"\r\nIs it\nOK\nnow", "+CMGR:", 2047, AnswerState::Incomplete},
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
        std::string output;
        bool no_sim, inactive, ready;
    } cases[] = {
        {"\r\n+WIND: 0\r\n", true, false, false},
        {"\r\n+WIND: 1\r\n", false, true, false},
        {"\r\n+WIND: 10\r\n", false, true, false},  // 10 begins with 1
        {"\r\n+WIND: 4\r\n", false, false, true},
        {"\r\n+WIND: 1\r\n\r\n+WIND: 7\r\n\r\n+WIND: 4\r\n", false, true, true},
        {"\r\n+WIND: 7\r\n", false, false, false},
        {"\r\nOK\r\n", false, false, false},
        // modems put NUL bytes on the line when they restart
        {bytes("\0\r\n+WIND: 4\r\n"), false, false, true},
        {bytes("\r\n+WIND: 1\r\n\0\0\r\n+WIND: 0\r\n"), true, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.output));
        gsmlinkd::WindEvents events = gsmlinkd::scan_wind(row.output.data(), row.output.size());
        EXPECT_EQ(events.no_sim, row.no_sim);
        EXPECT_EQ(events.sim_inactive, row.inactive);
        EXPECT_EQ(events.ready, row.ready);
    }
}

// Output read piece by piece: the indications of each piece, in the order
// the modem said them, an indication cut between two reads with the second.
TEST(SimIndications, PiecesGiveEachIndicationOnceInTheOrderSaid) {
    using K = gsmlinkd::SimIndication;
    static const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::vector<K>> found;  // per piece
    } cases[] = {
        {"ready, then inactive in the same read", {"\r\nOK\r\n\r\n+WIND: 4\r\n\r\n+WIND: 1\r\n"}, {{K::Ready, K::Inactive}}},
        {"inactive, then ready", {"\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n\r\n+WIND: 4\r\n"}, {{K::Inactive, K::Ready}}},
        {"each kind once, at its last place", {"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n\r\n+WIND: 1\r\n"}, {{K::Ready, K::Inactive}}},
        {"no SIM past NUL bytes", {bytes("\0\0\r\n+WIND: 0\r\n")}, {{K::NoSim}}},
        {"cut after the W", {"\r\nOK\r\n\r\n+WI", "ND: 1\r\n"}, {{}, {K::Inactive}}},
        {"cut before the digit", {"\r\n+WIND: ", "4\r\n"}, {{}, {K::Ready}}},
        {"cut twice", {"\r\n+W", "IN", "D: 0\r\n"}, {{}, {}, {K::NoSim}}},
        {"a cut one comes before the piece's own", {"\r\n+WIND:", " 1\r\n\r\n+WIND: 4\r\n"}, {{}, {K::Inactive, K::Ready}}},
        {"cut after the digit: found once, with the first piece", {"\r\n+WIND: 1", "0\r\n"}, {{K::Inactive}, {}}},
        {"a cut start that does not go on", {"\r\n+WIN", "\r\nOK\r\n"}, {{}, {}}},
        {"other lines cut", {"\r\n+CM", "TI: \"SM\",3\r\n"}, {{}, {}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        gsmlinkd::WindScanner scanner;
        for (size_t i = 0; i < row.pieces.size(); ++i) {
            gsmlinkd::SimIndications got =
                gsmlinkd::scan_wind_piece(scanner, row.pieces[i].data(), row.pieces[i].size());
            EXPECT_EQ(std::vector<K>(got.kinds, got.kinds + got.count), row.found[i]) << "piece " << i;
        }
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

TEST(SignalStrength, AnswerIsReadOnlyOnceItsReplyLineOrFinalResultHasCome) {
    static const struct {
        std::string capture;
        const char* command;
        size_t settles_at;  // the length from which on the answer can be read
    } cases[] = {
        // echo on: the echo alone is not the answer
        {"AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n", "AT+CSQ", 22},
        {"\n+CSQ: 23,99\n\nOK\n", "AT+CSQ", 13},
        {"\r\nERROR\r\n", "AT+CSQ", 9},
        {"\r\n+CSQ: 23,99\r\n\r\nOK\r\n", "ATCSQ", 21},  // no reply text to look for: the final OK
    };
    for (const auto& row : cases) {
        for (size_t length = 0; length <= row.capture.size(); ++length) {
            SCOPED_TRACE(harness::visible(row.capture.substr(0, length)));
            EXPECT_EQ(gsmlinkd::signal_answer_settled(row.capture.data(), length, row.command),
                      length >= row.settles_at);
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
