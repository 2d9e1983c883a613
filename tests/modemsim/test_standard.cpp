// The standard-family profiles of the simulated modem, command line in and
// exact bytes out, on the modem itself (no pty, logical time set by hand).
#include "control.h"
#include "modem.h"
#include "pdu.h"

#include <gtest/gtest.h>

namespace {

using modemsim::Modem;

// A modem of one profile and the time it lives at.
struct Line {
    Modem modem;
    double now = 0;

    static Modem::Config config(const char* profile, bool ready) {
        Modem::Config config;
        config.profile = modemsim::find_profile(profile);
        config.ready_at_start = ready;
        config.restart_delay = 2.0;
        return config;
    }
    explicit Line(const char* profile, bool ready = true) : modem(config(profile, ready), 0.0) {}

    // Bytes from the client; what the modem writes by now.
    std::string send(const std::string& bytes) {
        modem.receive(bytes, now);
        return output();
    }
    std::string at(const std::string& command) { return send(command + "\r\n"); }
    std::string control(const std::string& line) {
        std::vector<std::string> words;
        std::string problem;
        if (!modemsim::split_words(line, words, problem)) return "split: " + problem;
        return modemsim::run_control_command(modem, words, now);
    }
    std::string at_time(double t) {
        now = t;
        return output();
    }
    std::string output() {
        modem.advance(now);
        return modem.take_output(now);
    }
};

struct Row {
    // a command line (sent with "\r\n"), "ctl ..." for a control line, or
    // text after a prompt (with a CR, Ctrl-Z or ESC in it: sent as it is)
    std::string in;
    std::string out;  // everything the modem writes after it (for a control line: its reply)
};

void run_rows(Line& line, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(modemsim::escape_bytes(row.in));
        const std::string& in = row.in;
        if (in.compare(0, 4, "ctl ") == 0) EXPECT_EQ(line.control(in.substr(4)), row.out);
        else if (in.find_first_of("\r\x1A\x1B") != std::string::npos) EXPECT_EQ(line.send(in), row.out);
        else EXPECT_EQ(line.at(in), row.out);
    }
}

TEST(StandardProfile, PowersUpWithItsOwnLinesAndWaitsForThePin) {
    static const struct {
        const char* profile;
        const char* sim;    // control line before the start, or ""
        const char* early;  // once it listens (half the restart delay)
        const char* late;   // at the end of the start
    } cases[] = {
        {"std-qind", "", "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n", "\r\n+QIND: SMS DONE\r\n"},
        {"std-smsready", "", "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n", "\r\nCall Ready\r\n\r\nSMS Ready\r\n"},
        // with a PIN the messages wait for it; without a SIM they never come
        {"std-smsready", "sim pin 1234", "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: SIM PIN\r\n", ""},
        {"std-qind", "sim remove", "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: NOT INSERTED\r\n", ""},
        // the wind family as ever
        {"wind", "", "\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n", "\r\n+WIND: 4\r\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.sim);
        Line line(row.profile);
        if (*row.sim) {
            ASSERT_EQ(line.control(row.sim), "OK");
        }
        line.output();  // what the change said at once
        ASSERT_EQ(line.control("restart"), "OK");
        EXPECT_EQ(line.send("AT\r\n"), "");  // deaf at first
        EXPECT_EQ(line.at_time(1.0), row.early);
        EXPECT_EQ(line.at_time(2.0), row.late);
        EXPECT_EQ(line.at_time(3.0), "");
    }
}

TEST(StandardProfile, AnswersTheCommandSetClientsUse) {
    Line qind("std-qind");
    run_rows(qind, {
        {"ATE0", "ATE0\r\r\nOK\r\n"},
        {"AT+CGMI", "\r\nmodemsim\r\n\r\nOK\r\n"},
        {"AT+CGMM;+CGMR", "\r\nSTD-Q\r\n\r\nSTDQ01A01\r\n\r\nOK\r\n"},
        {"AT+CGSN", "\r\n356938035643809\r\n\r\nOK\r\n"},
        {"AT+CIMI", "\r\n262019876543210\r\n\r\nOK\r\n"},
        {"ATI", "\r\nmodemsim\r\nSTD-Q\r\nRevision: STDQ01A01\r\n\r\nOK\r\n"},
        // the wind family's own commands are unknown here
        {"AT+WIND=9", "\r\nERROR\r\n"},
        {"AT+WUSS=1", "\r\nERROR\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CREG=2;+CREG?", "\r\n+CREG: 2,1,\"1A2B\",\"01C3D4E5\"\r\n\r\nOK\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"},
        {"AT+CSCA?", "\r\n+CSCA: \"+15550000\",145\r\n\r\nOK\r\n"},
        {"AT+CSCA=\"+4917099\",145;+CSCA?", "\r\n+CSCA: \"+4917099\",145\r\n\r\nOK\r\n"},
        {"AT+CMGF?", "\r\n+CMGF: 0\r\n\r\nOK\r\n"},  // PDU mode from the start
        // test commands list their values
        {"AT+CMGF=?", "\r\n+CMGF: (0,1)\r\n\r\nOK\r\n"},
        {"AT+CNMI=?", "\r\n+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)\r\n\r\nOK\r\n"},
        {"AT+CMGF=1;+CMGL=?", "\r\n+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")\r\n\r\nOK\r\n"},
        {"AT+CPMS=?", "\r\n+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")\r\n\r\nOK\r\n"},
        {"AT+CSCS=?", "\r\n+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\",\"8859-1\",\"PCCP437\")\r\n\r\nOK\r\n"},
        {"AT+CFUN=?", "\r\n+CFUN: (0,1,4),(0,1)\r\n\r\nOK\r\n"},
        // character sets, the UCS2 one for addresses too
        {"AT+CSCS=\"UCS2\";+CSCS?", "\r\n+CSCS: \"UCS2\"\r\n\r\nOK\r\n"},
        {"AT+CSCA?", "\r\n+CSCA: \"002B0034003900310037003000390039\",145\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"IRA\";+CSCS=\"8859-1\";+CSCS=\"PCCP437\";+CSCS=\"HEX\";+CSCS=\"GSM\"", "\r\nOK\r\n"},
        {"AT+CSCS=\"UTF-8\"", "\r\n+CME ERROR: 50\r\n"},
        // errors as AT+CMEE says; the first error ends the line
        {"AT+CMEE=0;+CPIN=\"1234\"", "\r\nERROR\r\n"},
        {"AT+CMEE=2;+CPIN=\"1234\"", "\r\n+CME ERROR: operation not allowed\r\n"},
        {"AT+CMEE=1;+CPIN=\"1234\";+CSQ", "\r\n+CME ERROR: 3\r\n"},
        {"AT+CMGR=999", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+NOSUCH", "\r\nERROR\r\n"},
        // numeric results
        {"ATV0", "0\r"},
        {"AT+CSQ", "+CSQ: 17,99\r\n0\r"},
        {"AT+NOSUCH", "4\r"},
        {"AT+CMGR=999", "+CMS ERROR: 321\r\n"},
        {"ATV1", "\r\nOK\r\n"},
        // AT&W keeps settings for ATZ; AT&F gives the factory ones
        // (a command is echoed as the echo setting was when it came)
        {"ATE1", "\r\nOK\r\n"},
        {"AT&W", "AT&W\r\r\nOK\r\n"},
        {"ATE0", "ATE0\r\r\nOK\r\n"},
        {"ATZ", "\r\nOK\r\n"},
        {"AT&F", "AT&F\r\r\nOK\r\n"},
        {"ATE0V1", "ATE0V1\r\r\nOK\r\n"},
        {"AT+CMEE?", "\r\n+CMEE: 1\r\n\r\nOK\r\n"},
    });

    Line smsready("std-smsready");
    run_rows(smsready, {
        {"ATE0", "ATE0\r\r\nOK\r\n"},
        {"ATI", "\r\nSTD-S R01.01\r\n\r\nOK\r\n"},
        {"AT+CGMR", "\r\nRevision:STDS01B01\r\n\r\nOK\r\n"},
        {"AT+CMEE?", "\r\n+CMEE: 0\r\n\r\nOK\r\n"},
        {"AT+CSCS?", "\r\n+CSCS: \"IRA\"\r\n\r\nOK\r\n"},
        {"AT+CPMS?", "\r\n+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30\r\n\r\nOK\r\n"},
        {"AT+WIND=9", "\r\nERROR\r\n"},
        // an empty index reads as a bare OK on this module
        {"AT+CMGF=1;+CMGR=4", "\r\nOK\r\n"},
        {"AT+CMGR=31", "\r\n+CMS ERROR: 321\r\n"},
    });
}

TEST(StandardProfile, SimPinPukAndLock) {
    Line line("std-smsready");
    ASSERT_EQ(line.control("sim pin 4321"), "OK");
    ASSERT_EQ(line.control("restart"), "OK");
    line.at_time(2.0);
    run_rows(line, {
        {"ATE0;+CMEE=1;+CMGF=1", "ATE0;+CMEE=1;+CMGF=1\r\r\nOK\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
        {"AT+CMGL=\"ALL\"", "\r\n+CMS ERROR: 311\r\n"},
        {"AT+CIMI", "\r\n+CME ERROR: 11\r\n"},
        {"AT+CREG?", "\r\n+CREG: 0,0\r\n\r\nOK\r\n"},
        {"AT+CPIN=\"0000\"", "\r\n+CME ERROR: 16\r\n"},
        // the right PIN: READY, then the module's ready lines
        {"AT+CPIN=\"4321\"", "\r\nOK\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n"},
        {"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CPIN=\"4321\"", "\r\n+CME ERROR: 3\r\n"},
        // three wrong PINs after a new start lock the SIM; the PUK sets a new PIN
        {"AT+CFUN=0", "\r\nOK\r\n\r\n+CPIN: NOT READY\r\n"},
        {"AT+CPIN?", "\r\n+CME ERROR: 13\r\n"},
        {"AT+CFUN=1", "\r\nOK\r\n\r\n+CPIN: SIM PIN\r\n"},
        {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"},
        {"AT+CPIN=\"4321\"", "\r\n+CME ERROR: 50\r\n"},
        {"AT+CPIN=\"00000000\",\"1111\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPIN=\"12345678\",\"1111\"", "\r\nOK\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n"},
        {"ctl sim", "OK sim=READY pin=\"1111\" lock=1 puk=\"12345678\" pin-attempts=3 puk-attempts=10"},
        // the client changes the PIN and switches the lock off and on
        {"AT+CLCK=\"SC\",2", "\r\n+CLCK: 1\r\n\r\nOK\r\n"},
        {"AT+CPWD=\"SC\",\"1111\",\"12\"", "\r\n+CME ERROR: 50\r\n"},
        {"AT+CPWD=\"SC\",\"9999\",\"2468\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPWD=\"SC\",\"1111\",\"2468\"", "\r\nOK\r\n"},
        {"AT+CLCK=\"SC\",0,\"1111\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CLCK=\"SC\",0,\"2468\";+CLCK=\"SC\",2", "\r\n+CLCK: 0\r\n\r\nOK\r\n"},
        {"AT+CLCK=\"PN\",2", "\r\n+CME ERROR: 4\r\n"},
        {"ctl sim", "OK sim=READY pin=\"2468\" lock=0 puk=\"12345678\" pin-attempts=3 puk-attempts=10"},
        {"AT+CLCK=\"SC\",1,\"2468\"", "\r\nOK\r\n"},
        // the SIM taken out and put back
        {"ctl sim remove", "OK"},
        {"AT+CPIN?", "\r\n+CPIN: NOT INSERTED\r\n\r\n+CME ERROR: 10\r\n"},
        {"AT+CMGL=\"ALL\"", "\r\n+CMS ERROR: 310\r\n"},
        {"ctl sim insert", "OK"},
        {"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
    });
    // ten wrong PUKs block it for good
    Line blocked("std-qind");
    ASSERT_EQ(blocked.control("sim pin 1"), "OK");
    ASSERT_EQ(blocked.control("restart"), "OK");
    blocked.at_time(2.0);
    blocked.output();
    blocked.at("ATE0");
    for (int i = 0; i < 3; ++i) blocked.at("AT+CPIN=\"2\"");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(blocked.at("AT+CPIN=\"0\",\"3\""), "\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(blocked.at("AT+CPIN?"), "\r\n+CME ERROR: 13\r\n");
    EXPECT_EQ(blocked.at("AT+CPIN=\"12345678\",\"3\""), "\r\n+CME ERROR: 13\r\n");
}

TEST(StandardProfile, FunctionLevelsAndResetAsTheStandardHasThem) {
    Line line("std-qind");
    run_rows(line, {
        {"ATE0;+CREG=1;+CMGF=1", "ATE0;+CREG=1;+CMGF=1\r\r\nOK\r\n"},
        // already at full function: nothing happens, no restart
        {"AT+CFUN=1", "\r\nOK\r\n"},
        {"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        // radio off: no network, then back
        {"AT+CFUN=4", "\r\nOK\r\n\r\n+CREG: 0\r\n"},
        {"AT+CMGS=\"+4917\"", "\r\n+CMS ERROR: 331\r\n"},
        {"AT+CFUN=1", "\r\nOK\r\n\r\n+CREG: 1\r\n"},
        // minimum function switches the SIM off too
        {"AT+CFUN=0", "\r\nOK\r\n\r\n+CPIN: NOT READY\r\n\r\n+CREG: 0\r\n"},
        {"AT+CFUN=1", "\r\nOK\r\n\r\n+CPIN: READY\r\n\r\n+QIND: SMS DONE\r\n\r\n+CREG: 1\r\n"},
        {"AT+CFUN=2", "\r\n+CME ERROR: 50\r\n"},
        {"AT+CMGF?;+CREG?", "\r\n+CMGF: 1\r\n\r\n+CREG: 1,1\r\n\r\nOK\r\n"},
        // a reset: OK first, then deaf, then the power-up with the saved settings
        {"AT+CFUN=1,1", "\r\nOK\r\n"},
        {"AT", ""},
    });
    EXPECT_EQ(line.at_time(1.0), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n");
    EXPECT_EQ(line.at("AT+CPMS?"), "AT+CPMS?\r\r\n+CMS ERROR: 515\r\n");
    EXPECT_EQ(line.at_time(2.0), "\r\n+QIND: SMS DONE\r\n");
    EXPECT_EQ(line.at("AT+CMGF?;+CREG?"), "AT+CMGF?;+CREG?\r\r\n+CMGF: 0\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n");
}

TEST(StandardProfile, StoresCountAndNameWhereMessagesAre) {
    Line line("std-qind");
    ASSERT_EQ(line.control("capacity SM=2 ME=2"), "OK SM=2 ME=2");
    run_rows(line, {
        {"ATE0;+CMGF=1;+CSDH=1", "ATE0;+CMGF=1;+CSDH=1\r\r\nOK\r\n"},
        {"AT+CPMS?", "\r\n+CPMS: \"ME\",0,2,\"ME\",0,2,\"ME\",0,2\r\n\r\nOK\r\n"},
        // received messages go to the third store and +CMTI names it
        {"ctl deliver from=+4917011 time=\"26/12/20,10:00:00+04\" text=one", "OK index=1 mem=ME"},
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"", "\r\n+CMTI: \"ME\",1\r\n\r\n+CPMS: 0,2,0,2,0,2\r\n\r\nOK\r\n"},
        {"ctl deliver from=+4917022 time=\"26/12/20,10:00:01+04\" text=two", "OK index=1 mem=SM"},
        {"AT+CMGR=1",
         "\r\n+CMTI: \"SM\",1\r\n"
         "\r\n+CMGR: \"REC UNREAD\",\"+4917022\",,\"26/12/20,10:00:01+04\",145,4,0,0,\"+15550000\",145,3\r\ntwo"
         "\r\n\r\nOK\r\n"},
        // reading and deleting work in the first store; MT spans SM (1-2) and ME (3-4)
        {"AT+CPMS=\"ME\";+CMGR=1",
         "\r\n+CPMS: 1,2,1,2,1,2\r\n"
         "\r\n+CMGR: \"REC UNREAD\",\"+4917011\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\none"
         "\r\n\r\nOK\r\n"},
        {"AT+CPMS=\"MT\",\"MT\",\"MT\"", "\r\n+CPMS: 2,4,2,4,2,4\r\n\r\nOK\r\n"},
        {"AT+CMGL=\"ALL\"",
         "\r\n+CMGL: 1,\"REC READ\",\"+4917022\",,\"26/12/20,10:00:01+04\",145,3\r\ntwo"
         "\r\n+CMGL: 3,\"REC READ\",\"+4917011\",,\"26/12/20,10:00:00+04\",145,3\r\none\r\n\r\nOK\r\n"},
        {"AT+CMGD=3;+CPMS?", "\r\n+CPMS: \"MT\",1,4,\"MT\",1,4,\"MT\",1,4\r\n\r\nOK\r\n"},
        {"AT+CMGD=5", "\r\n+CMS ERROR: 321\r\n"},
        // a written message takes the next free place of the second store
        {"AT+CMGW=\"+4917033\"", "\r\n> "},
        {"ctl deliver from=+4917044 time=\"26/12/20,10:00:02+04\" text=three", "OK index=2 mem=SM"},
        {"draft\x1A", "\r\n+CMGW: 3\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",2\r\n"},
        {"AT+CMGR=3", "\r\n+CMGR: \"STO UNSENT\",\"+4917033\",,145,17,0,0,167,\"+15550000\",145,5\r\ndraft\r\n\r\nOK\r\n"},
        {"ctl deliver from=+4917055 time=\"26/12/20,10:00:03+04\" text=four", "OK index=2 mem=ME"},
        // all full: the store says so
        {"AT+CMGW=\"+4917033\"", "\r\n+CMTI: \"ME\",2\r\n\r\n+CMS ERROR: 322\r\n"},
        {"ctl deliver text=lost", "ERR message store full"},
        {"AT+CPMS?", "\r\n+CPMS: \"MT\",4,4,\"MT\",4,4,\"MT\",4,4\r\n\r\nOK\r\n"},
        {"ctl message 2", "OK index=2 status=\"REC UNREAD\" from=\"+4917044\" time=\"26/12/20,10:00:02+04\" dcs=0 text=\"three\""},
        {"ctl message 1 mem=ME", "OK index=1 status=\"STO UNSENT\" from=\"+4917033\" time=\"\" dcs=0 text=\"draft\""},
        {"AT+CMGD=0,4;+CPMS?", "\r\n+CPMS: \"MT\",0,4,\"MT\",0,4,\"MT\",0,4\r\n\r\nOK\r\n"},
    });
}

TEST(StandardProfile, MessageDataFollowsTheCharacterSet) {
    static const struct {
        const char* cscs;
        const char* message;
        const char* cmt;
    } cases[] = {
        {"GSM", "text=\"\xE9[\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\n\x05\x1B<"},
        {"IRA", "text=\"\xE9[\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\n?["},
        {"8859-1", "text=\"\xE9[\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\n\xE9["},
        {"PCCP437", "text=\"\xE9[\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\n\x82["},
        {"HEX", "text=\"\xE9[\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,3\r\n051B3C"},
        {"UCS2", "text=\"\xE9[\"",
         "\"002B0034003900330030\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"002B00310035003500350030003000300030\","
         "145,3\r\n00E9005B"},
        // 8-bit data is hexadecimal in every character set, UCS2 data too
        {"IRA", "dcs=4 text=\"\x01\xFF\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,4,\"+15550000\",145,2\r\n01FF"},
        {"GSM", "dcs=8 text=\"A\xF6\"", "\"+4930\",\"\",\"26/12/20,10:00:00+04\",145,4,0,8,\"+15550000\",145,4\r\n004100F6"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.cscs) + " " + row.message);
        Line line("std-smsready");
        line.at(std::string("ATE0;+CMGF=1;+CSDH=1;+CNMI=2,2,0,0,0;+CSCS=\"") + row.cscs + "\"");
        ASSERT_EQ(line.control(std::string("deliver from=+4930 time=\"26/12/20,10:00:00+04\" ") + row.message), "OK cmt");
        EXPECT_EQ(line.output(), std::string("\r\n+CMT: ") + row.cmt + "\r\n");
    }
    // and what a client writes in it is read back the same way
    Line line("std-qind");
    line.at("ATE0;+CMGF=1;+CSCS=\"UCS2\"");
    EXPECT_EQ(line.at("AT+CMGS=\"002B0034003900310037\""), "\r\n> ");
    EXPECT_EQ(line.send("00E9005B\x1A"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(line.control("sent 1"),
              "OK number=\"+4917\" cscs=UCS2 dcs=0 result=ok reference=1 data=\"00E9005B\" text=\"\\xE9[\" validity=167");
    // AT+CSMP is honoured: header indicator (64), status report (32), no validity
    // (VPF 0); 8-bit data with a concatenation header in its hexadecimal digits
    EXPECT_EQ(line.at("AT+CSCS=\"GSM\";+CSMP=97,0,0,4"), "\r\nOK\r\n");
    EXPECT_EQ(line.at("AT+CMGS=\"+4917\""), "\r\n> ");
    EXPECT_EQ(line.send("0500030A0201" "4869\x1A"), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
    EXPECT_EQ(line.control("sent 2"), "OK number=\"+4917\" cscs=GSM dcs=4 result=ok reference=2 data=\"0500030A02014869\" "
                                      "text=\"Hi\" concat=10:1/2 report=1");
    EXPECT_EQ(line.at("AT+CMGS=\"+4917\""), "\r\n> ");
    EXPECT_EQ(line.send("09\x1A"), "\r\n+CMS ERROR: 305\r\n");  // a header longer than the data
}

TEST(StandardProfile, IndicationsWaitForTheAnswerAndThePrompt) {
    Line line("std-smsready");
    ASSERT_EQ(line.control("timing send=3"), "OK send=3 deliver=0");
    run_rows(line, {
        {"ATE0;+CMGF=1;+CNMI=2,2,0,0,0", "ATE0;+CMGF=1;+CNMI=2,2,0,0,0\r\r\nOK\r\n"},
        {"AT+CMGS=\"+4917\"", "\r\n> "},
        {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=hi", "OK cmt"},
        {"ctl raw \"\\r\\n+CREG: 1\\r\\n\"", "OK"},  // control output is written at once, prompt or not
        {"line one\r", "\r\n+CREG: 1\r\n\r\n> "},
        {"ESC cancels\x1B", "\r\nOK\r\n\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\nhi\r\n"},
        {"AT+CMGS=\"+4917\"", "\r\n> "},
        {"sent\x1A", ""},
        // the network takes its time over the reference; what comes meanwhile waits
        {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=later", "OK cmt"},
    });
    EXPECT_EQ(line.at_time(2.9), "");
    EXPECT_EQ(line.at_time(3.0),
              "\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\nlater\r\n");
    EXPECT_EQ(line.control("sent 1"), "OK number=\"+4917\" cscs=IRA dcs=0 result=ok reference=1 data=\"sent\" text=\"sent\" validity=167");
    // AT+CNMI mode 0 keeps indications in the modem until a mode that sends them
    ASSERT_EQ(line.at("AT+CNMI=0,1,0,0,0"), "\r\nOK\r\n");
    ASSERT_EQ(line.control("deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=kept"), "OK index=1 mem=SM");
    EXPECT_EQ(line.output(), "");
    EXPECT_EQ(line.at("AT+CNMI=2,1,0,0,0"), "\r\nOK\r\n\r\n+CMTI: \"SM\",1\r\n");
}

TEST(StandardProfile, DirectMessagesWaitForTheirAcknowledgement) {
    Line line("std-qind");
    run_rows(line, {
        {"ATE0;+CMGF=1;+CSMS=1;+CNMI=2,2,0,0,0", "ATE0;+CMGF=1;+CSMS=1;+CNMI=2,2,0,0,0\r\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n"},
        {"AT+CNMA", "\r\n+CMS ERROR: 340\r\n"},
        {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=a", "OK cmt"},
        {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=b", "OK cmt"},
        // the second comes only after the first is acknowledged
        {"AT+CNMA", "\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\na\r\n\r\nOK\r\n"
                    "\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\nb\r\n"},
    });
    // without one the modem stops routing to the line and keeps the message
    EXPECT_EQ(line.at_time(14.0), "");
    EXPECT_EQ(line.at_time(16.0), "");
    EXPECT_EQ(line.at("AT+CNMI?"), "\r\n+CNMI: 2,0,0,0,0\r\n\r\nOK\r\n");
    EXPECT_EQ(line.control("message 1 mem=ME").find("OK index=1 status=\"REC UNREAD\""), 0u);
}

// A +CMT never acknowledged is no delivery: the network delivers it again,
// and those behind it, once the radio is back or the module has restarted.
TEST(StandardProfile, UnacknowledgedMessagesAreDeliveredAgain) {
    const std::string a = "\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\na\r\n";
    const std::string b = "\r\n+CMT: \"+4930\",\"\",\"26/12/20,10:00:00+04\"\r\nb\r\n";
    struct Case {
        const char* name;
        const char* interruption;  // what happens while "a" waits for AT+CNMA
        const char* answer;        // what the modem writes at once
        double back_at;            // when the modem routes to the line again
    };
    const Case cases[] = {
        {"radio off and on", "AT+CFUN=0", "\r\nOK\r\n\r\n+CPIN: NOT READY\r\n", 0},
        {"module restarted", "AT+CFUN=1,1", "\r\nOK\r\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line("std-qind");
        run_rows(line, {
            {"ATE0;+CMGF=1;+CSMS=1;+CNMI=2,2,0,0,0", "ATE0;+CMGF=1;+CSMS=1;+CNMI=2,2,0,0,0\r\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n"},
            {"AT&W", "\r\nOK\r\n"},  // a restart keeps them
            {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=a", "OK cmt"},
            {"ctl deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=b", "OK cmt"},
        });
        ASSERT_EQ(line.output(), a);
        // the client goes away before it acknowledged "a"
        ASSERT_EQ(line.at(c.interruption), c.answer);
        EXPECT_NE(line.at("AT+CNMA"), "\r\nOK\r\n") << "nothing waits for an acknowledgement";
        std::string again = line.at_time(c.back_at);
        if (std::string(c.interruption) == "AT+CFUN=0") again += line.at("AT+CFUN=1");
        EXPECT_NE(again.find(a), std::string::npos) << again;
        EXPECT_EQ(again.find(b), std::string::npos) << "b waits for a's acknowledgement";
        EXPECT_EQ(line.at("AT+CNMA"), "\r\nOK\r\n" + b);
        EXPECT_EQ(line.at("AT+CNMA"), "\r\nOK\r\n");
    }
}

TEST(StandardProfile, TheNetworkHoldsMessagesUntilTheModemIsRegistered) {
    Line line("std-qind");
    ASSERT_EQ(line.at("ATE0;+CMGF=1;+CREG=1"), "ATE0;+CMGF=1;+CREG=1\r\r\nOK\r\n");
    ASSERT_EQ(line.control("network searching"), "OK");
    EXPECT_EQ(line.output(), "\r\n+CREG: 2\r\n");
    EXPECT_EQ(line.control("deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=a"), "OK waiting");
    EXPECT_EQ(line.at("AT+CMGS=\"+4917\""), "\r\n+CMS ERROR: 331\r\n");
    ASSERT_EQ(line.control("network roaming"), "OK");
    EXPECT_EQ(line.output(), "\r\n+CREG: 5\r\n\r\n+CMTI: \"ME\",1\r\n");
    // a delivery delay: the message arrives that much later
    ASSERT_EQ(line.control("timing deliver=2.5"), "OK send=0 deliver=2.5");
    EXPECT_EQ(line.control("deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=b"), "OK waiting");
    EXPECT_EQ(line.at_time(2.4), "");
    EXPECT_EQ(line.at_time(2.5), "\r\n+CMTI: \"ME\",2\r\n");
}

// A full store refuses what the network holds: it keeps the message and
// offers it again once a delete made room, never drops it.
TEST(StandardProfile, TheNetworkKeepsWhatAFullStoreRefuses) {
    Line line("std-qind");
    ASSERT_EQ(line.at("ATE0;+CMGF=1"), "ATE0;+CMGF=1\r\r\nOK\r\n");
    ASSERT_EQ(line.control("capacity ME=1"), "OK SM=30 ME=1");
    ASSERT_EQ(line.control("network searching"), "OK");
    EXPECT_EQ(line.control("deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=a"), "OK waiting");
    EXPECT_EQ(line.control("deliver from=+4930 time=\"26/12/20,10:00:00+04\" text=b"), "OK waiting");
    ASSERT_EQ(line.control("network home"), "OK");
    EXPECT_EQ(line.output(), "\r\n+CMTI: \"ME\",1\r\n");
    EXPECT_EQ(line.at_time(5.0), "") << "b waits while the store is full";
    ASSERT_EQ(line.at("AT+CMGD=1"), "\r\nOK\r\n");
    EXPECT_EQ(line.at_time(6.0), "\r\n+CMTI: \"ME\",1\r\n");
    EXPECT_NE(line.control("message 1 mem=ME").find(" text=\"b\""), std::string::npos) << line.control("message 1 mem=ME");
}

TEST(StandardProfile, PduModeSendsReceivesAndStores) {
    Line line("std-qind");
    // the published example submit: default centre, +46708251358, "hellohello"
    const std::string submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // part 2 of 3 (reference 42), "ab", with a status report asked for
    const std::string part = "0071000C919471101032540000A7090500032A0302C262";
    run_rows(line, {
        {"ATE0;+CMGF?", "ATE0;+CMGF?\r\r\n+CMGF: 0\r\n\r\nOK\r\n"},
        {"AT+CNMI=2,2,0,0,0;+CSCA=\"+15550000\"", "\r\nOK\r\n"},
        {"ctl deliver from=+4917011 time=\"26/12/20,10:00:00+04\" text=hellohello", "OK cmt"},
        {"AT", "\r\n+CMT: ,26\r\n059151550000040791947110F10000622102010000400AE8329BFD4697D9EC37\r\n\r\nOK\r\n"},
        {"AT+CMGS=23", "\r\n> "},
        {submit + "\x1A", "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {"ctl sent 1", "OK number=\"+46708251358\" cscs=GSM dcs=0 result=ok reference=1 data=\"" + submit +
                           "\" text=\"hellohello\" validity=170"},
        // a length that is not the PDU's, and a PDU that is no submit
        {"AT+CMGS=24", "\r\n> "},
        {submit + "\x1A", "\r\n+CMS ERROR: 304\r\n"},
        {"AT+CMGS=2", "\r\n+CMS ERROR: 304\r\n"},
        {"AT+CMGS=\"+4917\"", "\r\n+CMS ERROR: 304\r\n"},
        // a part of a longer message with a status report: +CDS as a PDU
        {"AT+CMGS=22", "\r\n> "},
        {part + "\x1A", "\r\n+CMGS: 2\r\n\r\nOK\r\n"},
        {"ctl sent 3", "OK number=\"+491701012345\" cscs=GSM dcs=0 result=ok reference=2 data=\"" + part +
                           "\" text=\"ab\" concat=42:2/3 report=1 validity=167"},
        {"AT+CNMI=2,2,0,1,0", "\r\nOK\r\n"},
        {"ctl report 3 status=70 time=\"26/12/20,10:00:05+04\"", "OK"},
        {"AT", "\r\n+CDS: 25\r\n05915155000006020C91947110103254622102010050406221020100504046\r\n\r\nOK\r\n"},
        // stored: AT+CMGL=<stat> and AT+CMGR give PDUs; a written one comes back as it was written
        {"ctl store from=+4917022 time=\"26/12/20,10:00:01-08\" text=two", "OK index=1 mem=ME"},
        {"AT+CMGW=23,3", "\r\n> "},
        {submit + "\x1A", "\r\n+CMGW: 2\r\n\r\nOK\r\n"},
        {"AT+CMGL=4",
         "\r\n+CMGL: 1,0,,20\r\n059151550000040791947120F200006221020100108803F4FB1B"
         "\r\n+CMGL: 2,3,,23\r\n" + submit + "\r\n\r\nOK\r\n"},
        {"AT+CMGR=1", "\r\n+CMGR: 1,,20\r\n059151550000040791947120F200006221020100108803F4FB1B\r\n\r\nOK\r\n"},
        {"AT+CMGL=5", "\r\n+CMS ERROR: 304\r\n"},
        // read in text mode, the same messages
        {"AT+CMGF=1;+CMGR=2", "\r\n+CMGR: \"STO SENT\",\"+46708251358\",\r\nhellohello\r\n\r\nOK\r\n"},
    });
    // in text mode
    ASSERT_EQ(line.control("report 1 time=\"26/12/20,10:00:06+04\""), "OK");
    EXPECT_EQ(line.output(), "\r\n+CDS: 6,1,\"+46708251358\",145,\"26/12/20,10:00:06+04\",\"26/12/20,10:00:06+04\",0\r\n");

    // asked for in the PDU: the network sends it by itself
    Line reports("std-smsready");
    reports.at("ATE0;+CMGF=0;+CNMI=2,1,0,1,0");
    reports.at("AT+CMGS=22");
    std::string out = reports.send(part + "\x1A");
    ASSERT_EQ(out.compare(0, 18, "\r\n+CMGS: 1\r\n\r\nOK\r\n"), 0) << out;
    out.erase(0, 18);
    ASSERT_EQ(out.compare(0, 12, "\r\n+CDS: 25\r\n"), 0) << out;
    pdu::StatusReport report;
    std::string error;
    ASSERT_TRUE(pdu::decode_status_report(out.substr(12, out.size() - 14), report, error)) << error << out;
    EXPECT_EQ(report.reference, 1);
    EXPECT_EQ(report.recipient.number, "+491701012345");
    EXPECT_EQ(report.status, 0);
}

TEST(StandardProfile, ALongDeliveredTextComesInParts) {
    static const struct {
        const char* message;
        int parts;
        size_t last_length;  // septets, octets or UCS2 octets of the last part
    } cases[] = {
        {"text=\"%s\"", 2, 47},             // 200 septets: 153 + 47
        {"dcs=4 text=\"%s\"", 2, 66},       // 200 octets: 134 + 66
        {"dcs=8 text=\"%s\"", 3, 134},      // 200 characters: 67 + 67 + 66 (as octets: 134 132)
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        Line line("std-smsready");
        line.at("ATE0;+CMGF=0;+CNMI=2,2,0,0,0");
        char command[512];
        std::snprintf(command, sizeof command, row.message, std::string(200, 'x').c_str());
        std::string reply = line.control(std::string("deliver from=+4930 time=\"26/12/20,10:00:00+04\" ") + command);
        EXPECT_EQ(reply, "OK cmt parts=" + std::to_string(row.parts));
        std::string out = line.output();
        std::string all;
        int seen = 0;
        for (size_t at = out.find("+CMT: \"\","); at != std::string::npos; at = out.find("+CMT: \"\",", at + 1)) {
            size_t start = out.find("\r\n", at) + 2;
            pdu::Deliver deliver;
            std::string error;
            ASSERT_TRUE(pdu::decode_deliver(out.substr(start, out.find("\r\n", start) - start), deliver, error)) << error;
            ++seen;
            EXPECT_EQ(deliver.user_data.concat.part, seen);
            EXPECT_EQ(deliver.user_data.concat.total, row.parts);
            EXPECT_EQ(deliver.user_data.concat.reference, 1);
            if (seen == row.parts && row.parts == 2) EXPECT_EQ(deliver.user_data.data.size(), row.last_length);
            all += deliver.user_data.data;
        }
        EXPECT_EQ(seen, row.parts) << out;
        EXPECT_EQ(all.size(), std::string(command).find("dcs=8") == 0 ? 400u : 200u);
    }
}

TEST(StandardProfile, ControlCommandsRejectWhatTheyCannotDo) {
    Line wind("wind");
    Line qind("std-qind");
    static const struct {
        Line* line;
        const char* in;
        const char* reply;
    } cases[] = {
        {&wind, "sim pin 1234", "ERR the wind family has no SIM commands"},
        {&wind, "network home", "ERR the wind family has no network commands"},
        {&wind, "store text=x mem=ME", "ERR mem=SM|ME"},
        {&wind, "profile", "OK profile=wind (wind std-qind std-smsready)"},
        {&qind, "profile std-x", "ERR profile wind std-qind std-smsready"},
        {&qind, "sim eject", "ERR sim [remove|insert|pin CODE|pin none|puk CODE]"},
        {&qind, "network away", "ERR network home|roaming|searching|denied|none"},
        {&qind, "timing send=-1", "ERR timing [send=S] [deliver=S]"},
        {&qind, "capacity XX=3", "ERR capacity [SM=N] [ME=N]"},
        {&qind, "message 1 mem=XX", "ERR message N [mem=SM|ME]"},
        {&qind, "deliver text=x mem=SM", "ERR unknown argument mem"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(row.line->control(row.in), row.reply);
    }
    // a profile switch is a new modem that starts up
    ASSERT_EQ(wind.control("profile std-smsready"), "OK");
    EXPECT_EQ(wind.at_time(1.0), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n");
    EXPECT_EQ(wind.at_time(2.0), "\r\nCall Ready\r\n\r\nSMS Ready\r\n");
    EXPECT_NE(wind.control("status").find(" profile=std-smsready fun=1 sim=READY creg=1 mem=SM,SM,SM "),
              std::string::npos);
}

}  // namespace

namespace {

// What the network hands from one modem to another: every message the
// sender accepted, as its recipient's modem writes it.
std::vector<modemsim::SmsMessage> carried(Line& from, const std::string& from_number) {
    std::vector<modemsim::SmsMessage> out;
    for (const modemsim::SentMessage& sent : from.modem.take_new_sent()) {
        modemsim::SmsMessage message;
        if (modemsim::message_for_recipient(sent, from_number, message)) out.push_back(message);
    }
    return out;
}

TEST(StandardProfile, TheNetworkCarriesPartsAndTextsToAnotherModem) {
    Line a("std-smsready"), b("std-qind"), c("std-smsready");
    a.at("ATE0;+CMGF=0");
    b.at("ATE0;+CMGF=0;+CNMI=2,2,0,0,0");
    c.at("ATE0;+CMGF=1;+CSDH=0;+CNMI=2,2,0,0,0");
    // two parts with an emoji, as a client writes them
    std::u32string text = std::u32string(60, U'x') + U"\U0001F600[\u20AC]\n" + std::u32string(20, U'y');
    pdu::Split split;
    std::string error;
    ASSERT_TRUE(pdu::split_text(text, 77, 10, split, error)) << error;
    pdu::Submit base;
    base.destination.number = "+491555000002";
    base.validity = "\xA7";
    std::vector<std::string> pdus = pdu::encode_submits(base, split);
    ASSERT_EQ(pdus.size(), 2u);
    for (const std::string& hex : pdus) {
        pdu::Type type;
        int length = 0;
        ASSERT_TRUE(pdu::pdu_type(hex, type, length));
        ASSERT_EQ(a.at("AT+CMGS=" + std::to_string(length)), "\r\n> ");
        ASSERT_NE(a.send(hex + "\x1A").find("+CMGS:"), std::string::npos);
    }
    // a refused send goes nowhere
    ASSERT_EQ(a.control("send-result cms:512"), "OK");
    a.at("AT+CMGS=" + std::to_string(pdus[0].size() / 2 - 1));
    a.send(pdus[0] + "\x1A");

    std::vector<modemsim::SmsMessage> messages = carried(a, "+491555000001");
    ASSERT_EQ(messages.size(), 2u);
    std::string out;
    for (const auto& message : messages) {
        EXPECT_EQ(b.modem.deliver_from_network(message, b.now), 0);
        out += b.output();
    }
    // each part its own +CMT, its header and user data as they were sent
    std::string joined;
    int parts = 0;
    for (size_t at = out.find("+CMT: "); at != std::string::npos; at = out.find("+CMT: ", at + 1)) {
        size_t start = out.find("\r\n", at) + 2;
        pdu::Deliver deliver;
        ASSERT_TRUE(pdu::decode_deliver(out.substr(start, out.find("\r\n", start) - start), deliver, error)) << error;
        ++parts;
        EXPECT_EQ(deliver.originator.number, "+491555000001");
        EXPECT_EQ(deliver.user_data.concat.reference, 77);
        EXPECT_EQ(deliver.user_data.concat.part, parts);
        EXPECT_EQ(deliver.user_data.concat.total, 2);
        EXPECT_EQ(deliver.dcs, 8);
        joined += deliver.user_data.data;
    }
    EXPECT_EQ(parts, 2) << out;
    pdu::UserData whole;
    whole.alphabet = pdu::Alphabet::Ucs2;
    whole.data = joined;
    EXPECT_EQ(pdu::text_of(whole), text);

    // a text-mode send reaches a text-mode modem as text
    a.at("AT+CMGF=1");
    ASSERT_EQ(a.at("AT+CMGS=\"+491555000003\""), "\r\n> ");
    a.send("hello there\x1A");
    messages = carried(a, "+491555000001");
    ASSERT_EQ(messages.size(), 1u);
    c.modem.deliver_from_network(messages[0], c.now);
    std::string cmt = c.output();
    EXPECT_EQ(cmt.compare(0, 27, "\r\n+CMT: \"+491555000001\",\"\","), 0) << cmt;
    EXPECT_NE(cmt.find("\r\nhello there\r\n"), std::string::npos) << cmt;
}

}  // namespace
