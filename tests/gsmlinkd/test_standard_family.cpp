// The standard family in process, against a scripted module that answers
// as 3GPP TS 27.005/27.007 modules do: the reset and its init list, the SIM
// states it reports, the PIN entered once, a SIM that comes later, +CMTI in
// each store and the family that AT+CGMI picks.
#include "at_channel.h"
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "platform.h"
#include "scripted_line.h"
#include "standard_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::count_of;
using testing_support::ScriptedLine;
using testing_support::StandardModule;

class StandardFamily : public ::testing::Test {
protected:
    harness::TempRoot root;
    gsmlinkd::Daemon d;
    volatile char status_byte = '0';
    platform::UniqueFd sink;
    platform::UniqueFd sender;

    void SetUp() override {
        // 1 logical second = 50 ms, so that a loaded machine answers within the daemon's naps
        ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
        std::strcpy(d.global_ttySX, "/dev/ttyMU1a");
        d.report.status_shm = &status_byte;
        d.report.status_shm_size = 1;
        d.modem_count = 1;
        d.family.profile = &gsmlinkd::kStandardProfile;
        sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(sink.valid());
        sender = platform::unix_dgram_socket();
        d.report.smsserver_fd = sender.get();
        std::strcpy(d.report.cliAddr_domain, "/var/run/UNIXSOCKET");
    }
    void TearDown() override { ::unsetenv("GSMGW_TIME_SCALE"); }

    void settings(const std::string& file) {
        root.write("/var/config/mdm0_initstrings", file);
        gsmlinkd::read_family_settings(d, d.family);
    }

    void expect_state(char byte, const char* sim_status) {
        EXPECT_EQ(status_byte, byte);
        EXPECT_EQ(d.health.modem_enabled, byte == '1' ? 1 : 0);
        EXPECT_STREQ(d.health.sim_status, sim_status);
    }

    bool logged(const std::string& text) { return harness::log_contains(root.log_file(), text); }

    std::string state_file() {
        std::string text;
        platform::read_file("/var/run/modem_state_modem0", text);
        return text;
    }

    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (;;) {
            std::string datagram = harness::receive_datagram(sink.get(), 0);
            if (datagram == "<nothing>") return out;
            out.push_back(datagram);
        }
    }
};

const std::vector<std::string> kResetAndList = {
    "AT", "AT+CFUN=0", "AT+CFUN=1", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CMGF=1", "AT+CSDH=1", "AT+CSMS=0",
    "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CNMI=2,2,0,0,0",
    // the text character set: the module offers neither PCCP437 nor 8859-1
    "AT+CSCS=?", "AT+CSCS=\"GSM\"", "AT+CMGL=\"REC UNREAD\"",
    // the first sweep of the run also lists what an earlier run's listing
    // marked read; the sweep lists the module's own store too
    "AT+CMGL=\"REC READ\"", "AT+CPMS=\"ME\"", "AT+CMGL=\"REC UNREAD\"", "AT+CMGL=\"REC READ\"", "AT+CPMS=\"SM\"",
    "AT+CNMI=2,2,0,0,0"};

TEST_F(StandardFamily, AResetBringsTheModuleUpWithItsOwnList) {
    for (bool refuses_csms : {false, true}) {
        SCOPED_TRACE(refuses_csms ? "a module that refuses AT+CSMS=0" : "a module that takes every command");
        StandardModule::Settings s;
        s.refuses_csms = refuses_csms;
        StandardModule module(s);
        ScriptedLine line(module.responder());
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        status_byte = '0';
        d.health.modem_enabled = 0;
        d.reception.read_messages_listed.clear();  // the first sweep of a run, each time
        gsmlinkd::resetmodem(d);
        EXPECT_EQ(line.commands(), kResetAndList);
        expect_state('1', "Enabled");
        EXPECT_TRUE(d.channel.in_flight.empty());
        // the power-up lines ("+CPIN: READY", "+QIND: SMS DONE") came while the
        // reset asked AT+CPIN? itself: they ask for no other look at the SIM
        EXPECT_FALSE(d.family.sim_check_due);
        EXPECT_NE(state_file().find("family=standard\n"), std::string::npos) << state_file();
        EXPECT_NE(state_file().find("sim=READY\n"), std::string::npos) << state_file();
        gsmlinkd::query_registration(d);
        EXPECT_NE(state_file().find("registration=registered, roaming\n"), std::string::npos) << state_file();
    }
}

// Every SIM state the module may report at the end of a reset, as the
// status byte, the sim_status text and gwctl's line show it.
TEST_F(StandardFamily, TheSimStateIsReportedAsItStands) {
    struct Row {
        const char* what;
        std::string sim;
        bool silent;
        const char* sim_status;
        const char* detail;
    } const rows[] = {
        {"no SIM", "NOT INSERTED", false, "Disabled - No SIM", "sim=NOT INSERTED\n"},
        {"a PIN and no sim_pin", "SIM PIN", false, "Disabled - SIM Inactive", "sim=SIM PIN: no sim_pin set\n"},
        {"locked with the PUK", "SIM PUK", false, "Disabled - SIM Inactive", "sim=SIM PUK: the SIM is locked\n"},
        {"a SIM that never gets ready", "NOT READY", false, "Disabled - SIM Inactive",
         "sim=not ready after 60 s (NOT READY)\n"},
        {"a module that never answers", "READY", true, "Disabled - SIM Inactive",
         "sim=the module does not take the init list\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandardModule::Settings s;
        s.sim = row.sim;
        s.pin = "";
        s.silent = row.silent;
        StandardModule module(s);
        ScriptedLine line(module.responder());
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        status_byte = '1';
        d.health.modem_enabled = 1;
        d.health.reset_retry_at = 0;
        gsmlinkd::resetmodem(d);
        expect_state('0', row.sim_status);
        EXPECT_NE(state_file().find(row.detail), std::string::npos) << state_file();
        // nothing that needs the SIM was sent, and no sweep
        EXPECT_EQ(count_of(line.commands(), "AT+CNMI=2,2,0,0,0"), 0u);
        EXPECT_EQ(count_of(line.commands(), "AT+CMGL=\"REC UNREAD\""), 0u);
        // only a module that does not answer at all has its reset tried again later
        EXPECT_EQ(d.health.reset_retry_at != 0, row.silent);
    }
}

TEST_F(StandardFamily, ASimInsertedLaterEnablesTheModem) {
    StandardModule::Settings s;
    s.sim = "NOT INSERTED";
    StandardModule module(s);
    ScriptedLine line(module.responder());
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::resetmodem(d);
    expect_state('0', "Disabled - No SIM");

    // the SIM goes in: the module says so, and the main loop looks at it
    module.set_sim("READY");
    line.send("\r\n+CPIN: READY\r\n\r\nSMS Ready\r\n");
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::receive_new_sms(d);
        return d.family.sim_check_due;
    }));
    size_t before = line.commands().size();
    gsmlinkd::serve_family_requests(d);
    expect_state('1', "Enabled");
    std::vector<std::string> all = line.commands();
    std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(count_of(after, "AT+CPIN?"), 1u);
    EXPECT_EQ(count_of(after, "AT+CNMI=2,2,0,0,0"), 2u);   // the list, and the end of the sweep
    EXPECT_EQ(count_of(after, "AT+CMGL=\"REC UNREAD\""), 2u);   // SM and ME

    // the module restarts on its own ("RDY" while enabled): it forgot its settings
    size_t lists = count_of(line.commands(), "AT+CMGF=1");
    line.send("\r\nRDY\r\n");
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::receive_new_sms(d);
        return d.channel.queued(gsmlinkd::FollowUp::Kind::InitList);
    }));
    gsmlinkd::serve_follow_ups(d, true);
    EXPECT_EQ(count_of(line.commands(), "AT+CMGF=1"), lists + 1);

    // taken out again: disabled at once
    line.send("\r\n+CPIN: NOT INSERTED\r\n");
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::receive_new_sms(d);
        return d.health.modem_enabled == 0;
    }));
    expect_state('0', "Disabled - No SIM");
}

TEST_F(StandardFamily, ThePinIsEnteredOnceAndNeverLogged) {
    settings("modem_family=standard\nsim_pin=4711\n");
    StandardModule::Settings s;
    s.sim = "SIM PIN";
    s.pin = "4711";
    s.echoes_pin_entry = true;   // the PIN comes back on the line
    StandardModule module(s);
    ScriptedLine line(module.responder());
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::resetmodem(d);
    expect_state('1', "Enabled");
    EXPECT_EQ(count_of(line.commands(), "AT+CPIN=\"4711\""), 1u);
    EXPECT_TRUE(logged("livelog: [RECV] : AT+CPIN=\"****\""));
    // a reset asks for the PIN again: it is entered again, once
    gsmlinkd::resetmodem(d);
    expect_state('1', "Enabled");
    EXPECT_EQ(module.pin_entries(), 2);
    EXPECT_TRUE(logged("livelog: [SEND] : AT+CPIN=\"****\""));
    EXPECT_FALSE(logged("4711"));
}

TEST_F(StandardFamily, AWrongPinIsEnteredOnceOnly) {
    settings("modem_family=standard\nsim_pin=0000\n");
    StandardModule::Settings s;
    s.sim = "SIM PIN";
    s.pin = "4711";
    StandardModule module(s);
    ScriptedLine line(module.responder());
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::resetmodem(d);
    expect_state('0', "Disabled - SIM Inactive");
    EXPECT_NE(state_file().find("sim=SIM PIN: the PIN of sim_pin was refused\n"), std::string::npos) << state_file();

    // neither a reset nor the module asking again enters it a second time
    gsmlinkd::resetmodem(d);
    line.send("\r\n+CPIN: SIM PIN\r\n");
    harness::wait_until([&] {
        gsmlinkd::receive_new_sms(d);
        return d.family.sim_check_due || d.family.pin_entry_due;
    }, 1);
    gsmlinkd::serve_family_requests(d);
    EXPECT_EQ(module.pin_entries(), 1);
    expect_state('0', "Disabled - SIM Inactive");
    EXPECT_FALSE(logged("0000"));
}

// +CMTI names the store: the message is read and deleted there, and its
// record reaches smsserver as every received message's does.
TEST_F(StandardFamily, StoredMessagesAreReadInTheStoreTheyAreIn) {
    StandardModule::Settings s;
    StandardModule module(s);
    module.store("SM", 1, "+4917011111", "in the SIM");
    module.store("ME", 0, "+4917022222", "in the module");
    module.store("MT", 5, "+4917033333", "in either");
    ScriptedLine line(module.responder());
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    d.health.modem_enabled = 1;
    line.send("\r\n+CMTI: \"ME\",0\r\n\r\n+CMTI: \"MT\",5\r\n\r\n+CMTI: \"SM\",1\r\n"
              "\r\n+CMT: \"+4917044444\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+15550000\",145,6\r\ndirect\r\n");
    std::vector<std::string> got;
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::receive_new_sms(d);
        for (const std::string& r : records()) got.push_back(r);
        return got.size() >= 4;
    }));
    const std::vector<std::string> expected = {
        "SMSG^|^+4917044444^|^26/12/21^|^10:00:00^|^direct^|^0^|^",
        "SMSG^|^+4917022222^|^26/12/21^|^10:00:00^|^in the module^|^0^|^",
        "SMSG^|^+4917033333^|^26/12/21^|^10:00:00^|^in either^|^0^|^",
        "SMSG^|^+4917011111^|^26/12/21^|^10:00:00^|^in the SIM^|^0^|^",
    };
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(module.stored("ME", 0));
    EXPECT_FALSE(module.stored("MT", 5));
    EXPECT_FALSE(module.stored("SM", 1));
    const std::vector<std::string> reads = {"AT+CPMS=\"ME\"", "AT+CMGR=0", "AT+CMGD=0", "AT+CPMS=\"MT\"", "AT+CMGR=5",
                                            "AT+CMGD=5",    "AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1"};
    EXPECT_EQ(line.commands(), reads);
}

TEST_F(StandardFamily, AutoAsksTheModemWhichFamilyItIs) {
    struct Row {
        const char* maker;
        gsmlinkd::FamilyKind family;
    } const rows[] = {{"Quectel", gsmlinkd::FamilyKind::Standard},
                      {"WAVECOM MODEM", gsmlinkd::FamilyKind::Wind},
                      {"SIMCOM_Ltd", gsmlinkd::FamilyKind::Standard}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maker);
        settings("modem_family=auto\n");
        StandardModule::Settings s;
        s.maker = row.maker;
        StandardModule module(s);
        ScriptedLine line(module.responder());
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        gsmlinkd::choose_family(d);
        EXPECT_EQ(d.family.profile->kind, row.family);
        EXPECT_EQ(line.commands(), std::vector<std::string>{"AT+CGMI"});
        EXPECT_NE(state_file().find(std::string("family=") + gsmlinkd::family_name(row.family)), std::string::npos);
    }
}

}  // namespace

namespace {

// A module whose messages arrive while the sweep has its own store ("ME")
// selected: its +CMTI lines for "SM" come inside the answer to AT+CPMS="ME",
// as a module writes an indication between the lines of the answer it is
// giving (before the result line, or before the whole answer).
ScriptedLine::Responder indications_inside_cpms(StandardModule& module, const std::string& before,
                                                const std::string& between) {
    auto given = std::make_shared<bool>(false);
    ScriptedLine::Responder answer = module.responder();
    return [answer, given, before, between](const std::string& command) {
        std::vector<ScriptedLine::Piece> pieces = answer(command);
        if (command != "AT+CPMS=\"ME\"" || *given) return pieces;
        *given = true;
        std::string& bytes = pieces.front().bytes;  // "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n"
        bytes.insert(bytes.find("\r\nOK\r\n"), between);
        bytes.insert(0, before);
        return pieces;
    };
}

}  // namespace

// Stored reads that +CMTI lines ask for while the sweep has another store
// selected wait until it has selected the first store again: each message
// is read and deleted in the store it is in, none answered "+CMS ERROR: 321".
TEST_F(StandardFamily, IndicationsInsideTheSweepsStoreSelectionAreReadInTheirStore) {
    const std::string sm12 = "\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",2\r\n";
    const std::vector<std::string> sweep_start = {"AT+CMGL=\"REC UNREAD\"", "AT+CPMS=\"ME\"", "AT+CMGL=\"REC UNREAD\"",
                                                  "AT+CPMS=\"SM\""};
    const std::vector<std::string> sm_reads = {"AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2"};
    static const struct {
        const char* what;
        std::string before;  // indications before the answer's own line
        std::string between; // between its line and its OK
        std::vector<std::string> reads;
    } rows[] = {
        {"between the +CPMS line and OK", "", sm12, sm_reads},
        {"before the +CPMS line", sm12, "", sm_reads},
        {"one for each store", "\r\n+CMTI: \"ME\",4\r\n", sm12,
         {"AT+CPMS=\"ME\"", "AT+CMGR=4", "AT+CMGD=4", "AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2",
          "AT+CMGD=2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StandardModule module(StandardModule::Settings{});
        module.store("SM", 1, "+4917011111", "first");
        module.store("SM", 2, "+4917022222", "second");
        module.store("ME", 4, "+4917044444", "fourth");
        ScriptedLine line(indications_inside_cpms(module, row.before, row.between));
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.health.modem_enabled = 1;
        std::strcpy(d.family.read_store, "SM");
        // not the run's first sweep: no listing of messages marked read
        d.reception.read_messages_listed = {"SM", "ME"};
        gsmlinkd::process_rec_unread(d);
        // the one left in a store of the module, read until its read ends the test
        gsmlinkd::serve_follow_ups(d, true);

        std::vector<std::string> expected = sweep_start;
        expected.insert(expected.end(), row.reads.begin(), row.reads.end());
        expected.push_back("AT+CNMI=2,2,0,0,0");
        EXPECT_EQ(line.commands(), expected);
        std::vector<std::string> got = records();
        EXPECT_EQ(got.size(), static_cast<size_t>(std::count_if(row.reads.begin(), row.reads.end(), [](const std::string& c) {
                                  return c.rfind("AT+CMGR=", 0) == 0;
                              })));
        EXPECT_FALSE(module.stored("SM", 1));
        EXPECT_FALSE(module.stored("SM", 2));
        EXPECT_EQ(module.stored("ME", 4), row.reads.size() == 4);
        EXPECT_TRUE(gsmlinkd::noted_indexes(d.reception, "SM").empty());
        EXPECT_FALSE(logged("+CMS ERROR: 321"));
    }
}

// receive_ack=cnma: an acknowledgement still due (a +CMT came while a text
// entry held the line) when the line is lost, or the module reset, belongs to
// the session that ended: it is not sent on the new one (the network
// delivers the message again), while the new session's +CMT are acknowledged.
TEST_F(StandardFamily, AcknowledgementsDueWhenTheLineIsLostOrTheModuleResetAreNotSent) {
    const std::string cmt = "\r\n+CMT: \"+4917044444\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+15550000\",145,6\r\n"
                            "direct\r\n";
    d.hand_off.reception.ack = gsmlinkd::ReceiveAck::Cnma;
    for (bool line_lost : {true, false}) {
        SCOPED_TRACE(line_lost ? "the serial line lost and opened again" : "the module reset");
        StandardModule module(StandardModule::Settings{});
        ScriptedLine line(module.responder());
        ASSERT_TRUE(line.ok());
        // the daemon closes the line it loses: a descriptor of its own
        d.channel.ttyfd = line_lost ? ::dup(line.daemon_fd()) : line.daemon_fd();
        d.health.modem_enabled = 1;
        d.channel.text_entry_open = 1;
        gsmlinkd::dispatch_output(d, cmt.data(), cmt.size());
        EXPECT_EQ(records().size(), 1u);
        EXPECT_EQ(d.reception.acknowledgements_due, 1);

        std::unique_ptr<ScriptedLine> new_line;
        if (line_lost) {
            d.channel.serial_line_lost();
            new_line = std::make_unique<ScriptedLine>(module.responder());
            ASSERT_TRUE(new_line->ok());
            d.channel.ttyfd = new_line->daemon_fd();
            gsmlinkd::serve_follow_ups(d, true);
        } else {
            d.channel.text_entry_open = 0;
            gsmlinkd::resetmodem(d);
        }
        ScriptedLine& now = line_lost ? *new_line : line;
        EXPECT_EQ(d.reception.acknowledgements_due, 0);
        EXPECT_EQ(count_of(now.commands(), "AT+CNMA"), 0u);
        EXPECT_EQ(count_of(line.commands(), "AT+CNMA"), 0u);

        // the new session's message is acknowledged as always
        const size_t before = now.commands().size();
        gsmlinkd::dispatch_output(d, cmt.data(), cmt.size());
        EXPECT_EQ(records().size(), 1u);
        const std::vector<std::string> commands = now.commands();
        EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()),
                  std::vector<std::string>{"AT+CNMA"});
        d.channel.ttyfd = -1;
    }
}

// A daemon that ended while the module gave it a listing left the messages
// it named marked read ("REC READ") and not noted: the next run's first sweep
// lists those too, and reads, hands on and deletes them; later sweeps do not.
TEST_F(StandardFamily, TheFirstSweepReadsWhatAnEarlierListingMarkedRead) {
    StandardModule module(StandardModule::Settings{});
    module.store("SM", 3, "+4917033333", "listed before");
    auto listed = std::make_shared<bool>(false);
    ScriptedLine::Responder answer = module.responder();
    ScriptedLine line([answer, listed](const std::string& command) {
        // the first "REC READ" listing is the SIM's, the store the sweep lists first
        if (command == "AT+CMGL=\"REC READ\"" && !*listed) {
            *listed = true;
            return std::vector<ScriptedLine::Piece>{
                {0, "\r\n+CMGL: 3,\"REC READ\",\"+4917033333\",,\"26/12/21,10:00:00+04\",145,13\r\nlisted before\r\n"
                    "\r\nOK\r\n"}};
        }
        return answer(command);
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    d.health.modem_enabled = 1;
    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(records(), std::vector<std::string>{"SMSG^|^+4917033333^|^26/12/21^|^10:00:00^|^listed before^|^0^|^"});
    EXPECT_FALSE(module.stored("SM", 3));
    EXPECT_EQ(count_of(line.commands(), "AT+CMGL=\"REC READ\""), 2u);  // SM and ME
    EXPECT_EQ(count_of(line.commands(), "AT+CMGD=3"), 1u);

    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(count_of(line.commands(), "AT+CMGL=\"REC READ\""), 2u);
    EXPECT_EQ(count_of(line.commands(), "AT+CMGL=\"REC UNREAD\""), 4u);
}
