// The standard family's parsers on the byte strings modules write (layouts
// of 3GPP TS 27.005/27.007 and of the module makers' AT manuals), and the
// settings of the init strings file.
#include "at_frames.h"
#include "modem_family.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

using namespace gsmlinkd;

// Takes the length explicitly because the literals passed here contain NUL bytes, and building a
// std::string from a bare char pointer stops at the first one. The SIM row that begins with two
// NULs would become an empty string and test nothing. The length is counted by hand, so it has to
// change with the literal: 24 is 2 NULs, CR LF, the 12 characters of "+CPIN: READY", two CR LF
// pairs, "OK" and the last CR LF.
std::string bytes(const char* text, size_t length) { return std::string(text, length); }

// An absent setting and an unknown value end differently: without modem_family the choice is Wind,
// while a name the parser does not know gives Standard and raises choice_unknown. A PIN is taken
// whole or not at all: eight digits pass, nine digits or a quote leave sim_pin empty and set
// sim_pin_malformed, so no shortened PIN can be tried on the SIM. Of the two modem_reset values
// tried, restart sets reset_restarts and radio does not.
TEST(ModemFamilies, SettingsOfTheInitStringsFile) {
    struct Row {
        std::string file;
        FamilyChoice choice;
        bool unknown;
        const char* pin;
        bool pin_malformed;
        bool restarts;
    } const rows[] = {
        {"", FamilyChoice::Wind, false, "", false, false},  // nothing set: as before
        {"initstring1=AT+CSCS=\"GSM\"\n", FamilyChoice::Wind, false, "", false, false},
        {"modem_family=standard\n", FamilyChoice::Standard, false, "", false, false},
        {"modem_family=auto\nsim_pin=1234\n", FamilyChoice::Auto, false, "1234", false, false},
        {"modem_family=wind\r\n", FamilyChoice::Wind, false, "", false, false},
        {"modem_family=quectel\n", FamilyChoice::Standard, true, "", false, false},
        {"sim_pin=12345678\nmodem_reset=restart\n", FamilyChoice::Wind, false, "12345678", false, true},
        {"sim_pin=12\"\r\nAT\n", FamilyChoice::Wind, false, "", true, false},   // never a quote to the modem
        {"sim_pin=123456789\n", FamilyChoice::Wind, false, "", true, false},
        {"modem_reset=radio\n", FamilyChoice::Wind, false, "", false, false},
    };
    // The rows are checked with EXPECT, which goes on after a failure, so the trace is what tells
    // which file text a failed line belongs to.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        FamilySettings s = parse_family_settings(row.file.data(), row.file.size());
        EXPECT_EQ(s.choice, row.choice);
        EXPECT_EQ(s.choice_unknown, row.unknown);
        EXPECT_STREQ(s.sim_pin, row.pin);
        EXPECT_EQ(s.sim_pin_malformed, row.pin_malformed);
        EXPECT_EQ(s.reset_restarts, row.restarts);
        EXPECT_FALSE(s.asks_registration);  // only when asked for
    }
    // The query is switched on by the value 1; 0 and the word yes leave it off. The last row also
    // shows that a blank before the value and a CR after it do no harm, and that the key is found
    // below another setting.
    static const struct {
        const char* file;
        bool asks;
    } registration[] = {{"registration_query=1\n", true}, {"registration_query=0\n", false},
                        {"registration_query=yes\n", false}, {"modem_family=wind\nregistration_query= 1\r\n", true}};
    for (const auto& row : registration) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(parse_family_settings(row.file, std::strlen(row.file)).asks_registration, row.asks);
    }
}

// The name is the first line that is neither blank nor the echoed command. A "+CGMI: " prefix is
// dropped but quotes stay, so u-blox is expected with its quotes. The comparison for the Wind
// family must ignore case, as both WAVECOM MODEM and Wavecom lead to it. ERROR is not a name: it
// gives an empty one, and an empty name falls to Standard.
TEST(ModemFamilies, TheManufacturerPicksTheFamily) {
    struct Row {
        std::string answer;
        const char* name;
        FamilyKind family;
    } const rows[] = {
        {"\r\nWAVECOM MODEM\r\n\r\nOK\r\n", "WAVECOM MODEM", FamilyKind::Wind},
        {"AT+CGMI\r\r\nWavecom\r\n\r\nOK\r\n", "Wavecom", FamilyKind::Wind},   // with echo
        {"\r\nQuectel\r\n\r\nOK\r\n", "Quectel", FamilyKind::Standard},
        {"\r\nSIMCOM_Ltd\r\n\r\nOK\r\n", "SIMCOM_Ltd", FamilyKind::Standard},
        {"\r\nhuawei\r\n\r\nOK\r\n", "huawei", FamilyKind::Standard},
        {"\r\n+CGMI: \"u-blox\"\r\n\r\nOK\r\n", "\"u-blox\"", FamilyKind::Standard},
        {"\nTelit\n\nOK\n", "Telit", FamilyKind::Standard},                    // LF only
        {"\r\nERROR\r\n", "", FamilyKind::Standard},                           // no answer: standard
        {"", "", FamilyKind::Standard},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(manufacturer_of(row.answer.data(), row.answer.size()), row.name);
        // The family is worked out from the raw answer and not from the name checked above, so
        // both functions have to cope with echo, prefix and bare LF.
        EXPECT_EQ(family_of_manufacturer(row.answer.data(), row.answer.size()), row.family);
    }
}

// Several answers contain one another, so the state has to be matched as a whole: "PH-SIM PIN"
// ends in "SIM PIN" and "NOT READY" ends in "READY". A search for the shorter text would offer the
// SIM's PIN to another lock, or take a SIM that is still starting for a usable one. Error answers
// count as states too, with the number 10 and its wording giving the same result; a bare ERROR or
// silence stays Unknown.
TEST(ModemFamilies, SimStateOfAnAnswerToTheQuery) {
    struct Row {
        std::string answer;
        SimState state;
    } const rows[] = {
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n", SimState::Ready},
        {"AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n", SimState::Ready},
        {"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", SimState::PinRequired},
        {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", SimState::PukRequired},
        {"\r\n+CPIN: PH-SIM PIN\r\n\r\nOK\r\n", SimState::OtherLock},
        {"\r\n+CPIN: NOT INSERTED\r\n\r\nOK\r\n", SimState::NotInserted},
        {"\r\n+CPIN: NOT READY\r\n\r\nOK\r\n", SimState::Busy},
        {"\r\n+CME ERROR: 10\r\n", SimState::NotInserted},
        {"\r\n+CME ERROR: SIM not inserted\r\n", SimState::NotInserted},   // AT+CMEE=2 still in force
        {"\r\n+CME ERROR: 13\r\n", SimState::Failure},
        {"\r\n+CME ERROR: 14\r\n", SimState::Busy},
        {"\r\nERROR\r\n", SimState::Unknown},
        {"\n+CPIN: READY\n\nOK\n", SimState::Ready},
        {bytes("\0\0\r\n+CPIN: READY\r\n\r\nOK\r\n", 24), SimState::Ready},   // NUL bytes of a restart
        {"", SimState::Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(parse_cpin_answer(row.answer.data(), row.answer.size()), row.state);
    }
}

// Pending is kept apart from Refused because an echo or an empty buffer says nothing yet about the
// PIN. Taking it for a refusal would give up too early, and taking it for success would hide a
// wrong PIN. Any of the error forms listed ends the wait as Refused, even a bare ERROR, and an OK
// counts although a "+CPIN: READY" follows it in the same read.
TEST(ModemFamilies, HowThePinWasTaken) {
    struct Row {
        std::string answer;
        PinAnswer result;
    } const rows[] = {
        {"\r\nOK\r\n", PinAnswer::Accepted},
        {"\r\nOK\r\n\r\n+CPIN: READY\r\n", PinAnswer::Accepted},
        {"\r\n+CME ERROR: 16\r\n", PinAnswer::Refused},   // incorrect password
        {"\r\n+CME ERROR: 12\r\n", PinAnswer::Refused},   // the third wrong one: now the PUK
        {"\r\n+CME ERROR: incorrect password\r\n", PinAnswer::Refused},
        {"\r\nERROR\r\n", PinAnswer::Refused},
        {"AT+CPIN=\"1234\"\r", PinAnswer::Pending},        // only the echo so far
        {"", PinAnswer::Pending},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(parse_pin_entry_answer(row.answer.data(), row.answer.size()), row.result);
    }
}

// The state is the second number of the answer; the first is the reporting mode. "1,2" must
// therefore give 2 and "2,1" followed by cell data must give 1. An answer with one number has no
// state and gives -1, the same as an ERROR.
TEST(ModemFamilies, RegistrationOfTheQueryAnswer) {
    struct Row {
        std::string answer;
        int stat;
    } const rows[] = {
        {"\r\n+CREG: 0,1\r\n\r\nOK\r\n", 1},
        {"\r\n+CREG: 0,5\r\n\r\nOK\r\n", 5},
        {"\r\n+CREG: 2,1,\"1A2B\",\"00C3D4E5\",7\r\n\r\nOK\r\n", 1},
        {"\r\n+CREG: 1,2\r\n\r\nOK\r\n", 2},
        {"\r\n+CREG: 0,3\r\n\r\nOK\r\n", 3},
        {"\r\n+CREG: 0\r\n\r\nOK\r\n", -1},   // no <stat>
        {"\r\nERROR\r\n", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(parse_creg_answer(row.answer.data(), row.answer.size()), row.stat);
    }
    EXPECT_STREQ(registration_text(1), "registered, home");
    EXPECT_STREQ(registration_text(5), "registered, roaming");
    // The -1 of an unreadable answer has its own text, so the parser's result can be passed on
    // without a check in between.
    EXPECT_STREQ(registration_text(-1), "-");
}

// next_cmti returns 0 when it finds no usable indication, and otherwise an offset from which the
// search can go on. Index 0 is a real storage place, so the rows mark "nothing found" with -1 and
// the test for a hit is index >= 0. A malformed indication is passed over as a whole: neither a
// missing index nor one of eight digits yields a partial result.
TEST(ModemFamilies, StoredIndicationsNameTheirStore) {
    struct Row {
        std::string output;
        const char* store;
        int index;
    } const rows[] = {
        {"\r\n+CMTI: \"SM\",3\r\n", "SM", 3},
        {"\r\n+CMTI: \"ME\",0\r\n", "ME", 0},    // counted from 0
        {"\r\n+CMTI: \"MT\",12\r\n", "MT", 12},
        {"\r\n+CMTI: SM,4\r\n", "SM", 4},         // without quotes
        {"\r\n+CMTI: \"SM\", 7\r\n", "SM", 7},
        {"\r\n+CMTI: \"sm\",1\r\n", "", -1},      // not a store name
        {"\r\n+CMTI: \"S\"\",1\r\n", "", -1},     // a quote inside
        {"\r\n+CMTI: \"SM\"\r\n", "", -1},        // no index
        {"\r\n+CMTI: \"SM\",\r\n", "", -1},
        {"\r\n+CMTI: \"SM\",99999999\r\n", "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        StoredIndication found;
        size_t next = next_cmti(row.output.data(), row.output.size(), 0, &found);
        EXPECT_EQ(next != 0, row.index >= 0);
        // After a miss there is no result to compare, so the rejected rows end here.
        if (next == 0) continue;
        EXPECT_STREQ(found.store, row.store);
        EXPECT_EQ(found.index, row.index);
    }
    // two in one read, the second after a message's answer
    std::string two = "\r\n+CMTI: \"SM\",1\r\n\r\nOK\r\n\r\n+CMTI: \"ME\",2\r\n";
    StoredIndication first, second;
    // Each call is given the offset the one before returned. The first must not be 0, since a
    // second search from 0 would find the "SM" indication again instead of the "ME" one behind the
    // OK.
    size_t at = next_cmti(two.data(), two.size(), 0, &first);
    ASSERT_NE(at, 0u);
    ASSERT_NE(next_cmti(two.data(), two.size(), at, &second), 0u);
    EXPECT_STREQ(first.store, "SM");
    EXPECT_STREQ(second.store, "ME");
    EXPECT_EQ(second.index, 2);
}

// Pieces stand for separate reads of the line, and the framer has to carry an unfinished line from
// one to the next: "+CPI", "N: NOT INS" and "ERTED" make one SimAbsent. The events must match in
// number and order, so a line reported twice fails as well as one lost. In the message row the
// header gives a length of 9, the length of "SMS Ready"; that line is the sender's text and must
// not pass for the module's own report.
TEST(ModemFamilies, IndicationsInPiecesInTheOrderSaid) {
    struct Row {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<StandardEvent> events;
    } const rows[] = {
        {"a module's power-up",
         {"\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\n+QIND: SMS DONE\r\n"},
         {StandardEvent::ModuleReady, StandardEvent::ModuleReady, StandardEvent::SimReady,
          StandardEvent::ModuleReady}},
        {"another maker's, LF only", {"\nRDY\n\n+CPIN: READY\n\nSMS Ready\n"},
         {StandardEvent::ModuleReady, StandardEvent::SimReady, StandardEvent::ModuleReady}},
        {"cut inside a line", {"\r\n+CPI", "N: NOT INS", "ERTED\r\n"}, {StandardEvent::SimAbsent}},
        {"cut before the line end", {"\r\n+CPIN: SIM PIN", "\r\n"}, {StandardEvent::SimPin}},
        {"the SIM taken out and back", {"\r\n+CPIN: NOT READY\r\n", "\r\n+CPIN: READY\r\n\r\nPB DONE\r\n"},
         {StandardEvent::SimNotReady, StandardEvent::SimReady, StandardEvent::ModuleReady}},
        {"inside an answer", {"\r\n+CSQ: 17,99\r\n\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"}, {StandardEvent::SimPuk}},
        {"not whole lines", {"\r\nRDY to go\r\n+CPIN: READYX\r\nhello SMS Ready\r\n"}, {}},
        {"a message text that says it",
         {"\r\n+CMT: \"+4917\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+4900\",145,9\r\nSMS Ready\r\n"}, {}},
        {"a long line before", {std::string(100, 'x') + "\r\n+CPIN: READY\r\n"}, {StandardEvent::SimReady}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // the channel's framer with the standard family's table
        AtFramer framer(standard_unsolicited());
        // The framer and this list are new for each row, so a rest left by one row cannot complete
        // a line of the next.
        std::vector<StandardEvent> seen;
        for (const std::string& piece : row.pieces) {
            framer.feed(piece.data(), piece.size(), 0);
            Frame frame;
            // One piece can complete several frames, four in the power-up row, so the framer is
            // emptied before the next piece is fed.
            while (framer.next(frame)) {
                // The kind is tested first, so the table row is read for unsolicited frames alone;
                // answers such as the one to +CSQ are passed over.
                if (frame.kind == FrameKind::Unsolicited && frame.row->kind == UnsolicitedKind::StandardState)
                    seen.push_back(frame.row->event);
            }
        }
        EXPECT_EQ(seen, row.events);
    }
    // the same rows, one line at a time
    EXPECT_EQ(standard_event_of_line("SMS Ready", 9), StandardEvent::ModuleReady);
    // The whole line has to match: "RDY2" begins with a known line but is none.
    EXPECT_EQ(standard_event_of_line("RDY2", 4), StandardEvent::None);
    EXPECT_EQ(standard_event_of_line("+CPIN: SIM PUK", 14), StandardEvent::SimPuk);
}

// Joining the commands with semicolons lets one comparison cover their text, number and order.
// Order matters to what follows: ATE0 comes first so that later answers arrive without echo, and
// AT+CMEE=1 next so that errors of the later commands carry numbers. The standard list lacks the
// AT+WUSS and AT+WIND commands and selects the SM store with AT+CPMS before AT+CNMI.
TEST(ModemFamilies, InitListsOfTheFamilies) {
    size_t count = 0;
    const InitCommand* wind = init_list_of(FamilyKind::Wind, &count);
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined += std::string(wind[i].command) + ";";
    EXPECT_EQ(joined, "ATE0;AT+CMEE=1;AT+CMGF=1;AT+CSDH=1;AT+WUSS=1;AT+CSMS=0;AT+WIND=9;AT+CNMI=2,2,0,0,0;");
    const InitCommand* standard = init_list_of(FamilyKind::Standard, &count);
    joined.clear();
    for (size_t i = 0; i < count; ++i) {
        joined += std::string(standard[i].command) + ";";
        EXPECT_EQ(std::string(standard[i].command).find("WIND"), std::string::npos);
    }
    EXPECT_EQ(joined, "ATE0;AT+CMEE=1;AT+CMGF=1;AT+CSDH=1;AT+CSMS=0;AT+CPMS=\"SM\",\"SM\",\"SM\";AT+CNMI=2,2,0,0,0;");
}

// A modem with echo on sends the PIN back inside its answer, so the answer has to be masked before
// it is logged as well as the command.
TEST(ModemFamilies, ThePinNeverReachesALogLine) {
    EXPECT_EQ(pin_entry_command("4711"), "AT+CPIN=\"4711\"");
    std::string echo = "AT+CPIN=\"4711\"\r\r\n+CME ERROR: 16\r\n";
    // Each digit becomes one star and the other bytes stay, so the error after the echo can still
    // be read in the log.
    EXPECT_EQ(mask_pin(echo.data(), echo.size(), "4711"), "AT+CPIN=\"****\"\r\r\n+CME ERROR: 16\r\n");
    std::string twice = "47114711";
    // Occurrences that touch are both masked: after the first four characters the search goes on
    // right behind them.
    EXPECT_EQ(mask_pin(twice.data(), twice.size(), "4711"), "********");
    // Without a PIN the text must come back unchanged. An empty text is found at every position,
    // so this case cannot go through the ordinary search.
    EXPECT_EQ(mask_pin(echo.data(), echo.size(), ""), echo);
}

}  // namespace

namespace {

// The choice follows a fixed preference and not the order of the modem's list: PCCP437 wins in the
// first row although 8859-1 stands before it, and 8859-1 wins over GSM. GSM is the fallback, also
// for an ERROR, for silence and for a list that does not name it.
TEST(ModemFamilies, TextCharsetOfTheTestAnswer) {
    struct Row {
        std::string answer;
        TextCharset chosen;
    } const rows[] = {
        {"\r\n+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\",\"8859-1\",\"PCCP437\")\r\n\r\nOK\r\n", TextCharset::CodePage437},
        {"\r\n+CSCS: (\"GSM\",\"IRA\",\"8859-1\",\"UCS2\")\r\n\r\nOK\r\n", TextCharset::Latin1},
        {"\r\n+CSCS: (\"GSM\",\"IRA\",\"UCS2\")\r\n\r\nOK\r\n", TextCharset::Gsm},
        // echo, LF only, a NUL byte before the answer
        {bytes("AT+CSCS=?\r\0\n+CSCS: (\"IRA\",\"8859-1\")\n\nOK\n", 40), TextCharset::Latin1},
        // a quoted name must be whole: "PCCP437" inside a longer name does not count
        {"\r\n+CSCS: (\"GSM\",\"XPCCP437\")\r\n\r\nOK\r\n", TextCharset::Gsm},
        // names after the answer's line (a later indication) do not count
        {"\r\n+CSCS: (\"GSM\")\r\n\r\nOK\r\n+X: \"PCCP437\"\r\n", TextCharset::Gsm},
        {"\r\nERROR\r\n", TextCharset::Gsm},
        {"", TextCharset::Gsm},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(choose_text_charset(row.answer.data(), row.answer.size()), row.chosen);
    }
    // These names must be spelled as the modem lists them, quotes included, since the chosen set
    // is requested by the same name that was found in its answer.
    EXPECT_STREQ(text_charset_command(TextCharset::CodePage437), "AT+CSCS=\"PCCP437\"");
    EXPECT_STREQ(text_charset_command(TextCharset::Latin1), "AT+CSCS=\"8859-1\"");
    EXPECT_STREQ(text_charset_command(TextCharset::Gsm), "AT+CSCS=\"GSM\"");
}

}  // namespace
