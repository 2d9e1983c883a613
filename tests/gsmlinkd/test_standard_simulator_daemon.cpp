// The built gsmlinkd against the simulated modem playing each standard
// profile (two makers' modules): start-up to "free", a job and a direct
// message, +CMT and +CMTI in each store reaching smsserver as today's
// records, the SIM taken out and put back, a PIN accepted and a wrong one
// entered once only. The wind family's own runs are the other daemon tests.
#include "daemon_run.h"
#include "job_file_layout.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;


class StandardSimulator : public ::testing::TestWithParam<const char*>, protected testing_support::ForwarderSide {
protected:
    void start(const std::vector<std::string>& settings, const std::vector<std::string>& sim_setup = {},
               bool wait_free = true, double time_scale = 0.05) {
        RunOptions options;
        options.profile = GetParam();
        options.settings = settings;
        options.time_scale = time_scale;   // the daemon reads each answer a logical second after its command
        start_on_fresh_modem(options, sim_setup, wait_free);
    }
    std::string state_file() {
        const std::string path = "/var/run/modem_state_modem2";
        return run.root().exists(path) ? run.root().read(path) : "";
    }
    bool wait_state(const std::string& part) {
        return harness::wait_until([&] { return state_file().find(part) != std::string::npos; }, 30);
    }
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::string record(const std::string& sender, const std::string& text) {
    return "SMSG\x02^|^" + sender + "^|^26/12/21^|^10:00:00^|^" + text + "^|^0^|^";
}

TEST_P(StandardSimulator, StartsSendsAndReceivesInEachStore) {
    start({"modem_family=standard"});
    EXPECT_EQ(run.status_byte(), '1');
    EXPECT_EQ(run.count_commands("AT+WIND=9"), 0u);
    EXPECT_EQ(run.count_commands("AT+WUSS=1"), 0u);
    // without a send_pace key a standard module is sent to at the pace of its answers
    EXPECT_EQ(run.stderr_count("send pace: answer,"), 1u);
    EXPECT_TRUE(wait_state("family=standard\nregistration=registered, home\nsim=READY\n")) << state_file();

    // a job and a direct message
    run.root().write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "job text", {"+4911"}));
    datagram("/var/tmp/job1");
    datagram("message 9^|^+4999^|^0^|^6^|^direct");
    ASSERT_TRUE(harness::wait_until([&] { return run.modem().sent_messages().size() >= 2; }, 60))
        << run.daemon().stderr_text();
    EXPECT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:9") == 1; }, 30));

    // straight to the line, then stored in each store with +CMTI
    modem("deliver from=+4917044444 time=\"26/12/21,10:00:00+04\" text=direct");
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917044444", "direct")});
    // "+CMTI: "SM",n" and "+CMTI: "ME",n" as the modem sends them; "MT" (both
    // stores as one, the SIM's places first) named for a message in the SIM
    const struct {
        const char* store;
        const char* mem;
        bool notify;
    } stores[] = {{"SM", "SM", true}, {"ME", "ME", true}, {"MT", "SM", false}};
    for (const auto& s : stores) {
        SCOPED_TRACE(s.store);
        std::string reply = run.modem().command(std::string("store from=+4917011111 time=\"26/12/21,10:00:00+04\" text=\"in ") +
                                                s.store + "\" mem=" + s.mem + (s.notify ? " notify" : ""));
        ASSERT_EQ(reply.compare(0, 9, "OK index="), 0) << reply;
        if (!s.notify) modem("cmti " + std::to_string(std::atoi(reply.c_str() + 9)) + " " + s.store);
        EXPECT_EQ(records(1), std::vector<std::string>{record("+4917011111", std::string("in ") + s.store)})
            << run.daemon().stderr_text();
    }
    EXPECT_TRUE(harness::wait_until([&] {
        return run.modem().command("status").find("stored=0") != std::string::npos;
    }, 30)) << run.modem().command("status");
}

// Both modules offer "PCCP437" (AT+CSCS=?): the daemon puts them in it, so a
// text beyond ASCII goes out and comes in as with the wind family, sent,
// straight to the line and stored.
TEST_P(StandardSimulator, TextsBeyondAsciiComeThroughInBothDirections) {
    start({"modem_family=standard"});
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSCS=\"PCCP437\"") >= 1; }, 30));
    const std::string greeting = "Gr\xFC\xDF" "e";  // ISO 8859-1, as the web interface writes it
    run.root().write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, greeting, {"+4911"}));
    datagram("/var/tmp/job1");
    ASSERT_TRUE(harness::wait_until([&] { return run.modem().sent_messages().size() >= 1; }, 60))
        << run.daemon().stderr_text();
    EXPECT_EQ(harness::visible(run.modem().sent_messages()[0].text), harness::visible(greeting));
    EXPECT_EQ(harness::visible(run.modem().sent_messages()[0].data), harness::visible("Gr\x81\xE1" "e"));

    modem("deliver from=+4917044444 time=\"26/12/21,10:00:00+04\" text=\"Gr\xC3\xBC\xC3\x9F" "e\"");
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917044444", greeting)});
    std::string reply = run.modem().command(
        "store from=+4917011111 time=\"26/12/21,10:00:00+04\" text=\"Gr\xC3\xBC\xC3\x9F" "e\" mem=SM notify");
    ASSERT_EQ(reply.compare(0, 9, "OK index="), 0) << reply;
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917011111", greeting)})
        << run.daemon().stderr_text();
}

// Messages that came before the daemon, in the SIM and in the module's own
// store (where many modules keep them until AT+CPMS says otherwise), are
// swept at start-up and handed on.
TEST_P(StandardSimulator, TheStartUpSweepsBothStores) {
    smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(smsserver);
    RunOptions options;
    options.profile = GetParam();
    options.settings = {"modem_family=standard"};
    options.time_scale = 0.05;
    options.with_modem = false;
    run.start(options);
    ASSERT_TRUE(run.restart_modem());
    modem("store from=+4917011111 time=\"26/12/21,10:00:00+04\" text=\"kept in the SIM\" mem=SM");
    modem("store from=+4917022222 time=\"26/12/21,10:00:00+04\" text=\"kept in the module\" mem=ME");
    std::vector<std::string> got = records(2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{record("+4917011111", "kept in the SIM"),
                                             record("+4917022222", "kept in the module")}))
        << run.daemon().stderr_text();
    EXPECT_TRUE(harness::wait_until([&] {
        return run.modem().command("status").find("stored=0") != std::string::npos;
    }, 30)) << run.modem().command("status");
}

// receive_ack=cnma: AT+CSMS=1, and each +CMT is acknowledged with AT+CNMA
// only once its record is with smsserver or in the spool. One that the full
// spool cannot take is left unacknowledged; its gsmlinkd killed then, the
// network delivers it again after the restart, and it is handed on once.
TEST_P(StandardSimulator, AMessageIsAcknowledgedOnlyOnceKeptAndComesAgainAfterAKill) {
    // one spooled record fills the spool
    run.root().write("/var/config/gsmlinkd.conf", "spool_max_records=1\n");
    // 1 logical second = 200 ms: the network waits 15 logical seconds (3 s)
    // for an acknowledgement, time enough for a kill and a restart
    start({"modem_family=standard", "receive_ack=cnma"}, {}, true, 0.2);
    EXPECT_EQ(run.count_commands("AT+CSMS=1"), 1u);
    EXPECT_EQ(run.count_commands("AT+CSMS=0"), 0u);
    auto acknowledgements = [&] { return run.count_commands("AT+CNMA"); };

    // handed on: by the time the modem has the AT+CNMA, smsserver has the record
    modem("deliver from=+4917011111 time=\"26/12/21,10:00:00+04\" text=first");
    ASSERT_TRUE(harness::wait_until([&] { return acknowledgements() == 1; }, 30)) << run.daemon().stderr_text();
    EXPECT_EQ(harness::receive_datagram(smsserver.get(), 0), record("+4917011111", "first"));

    // smsserver away: by the time of the AT+CNMA, the record is in the spool
    smsserver.reset();
    modem("deliver from=+4917022222 time=\"26/12/21,10:00:00+04\" text=second");
    ASSERT_TRUE(harness::wait_until([&] { return acknowledgements() == 2; }, 30)) << run.daemon().stderr_text();
    const std::string spool = "/var/spool/gsmlinkd/received_modem2.spool";
    ASSERT_TRUE(run.root().exists(spool));
    EXPECT_NE(run.root().read(spool).find(record("+4917022222", "second")), std::string::npos);

    // the spool full: not acknowledged, and the daemon killed meanwhile
    modem("deliver from=+4917033333 time=\"26/12/21,10:00:00+04\" text=third");
    ASSERT_TRUE(harness::wait_until([&] { return run.stderr_count("+CMT from +4917033333 not acknowledged") == 1; },
                                    30))
        << run.daemon().stderr_text();
    run.daemon().signal(SIGKILL);
    run.daemon().wait_exit();
    EXPECT_EQ(acknowledgements(), 2u);

    smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(smsserver);
    run.start_daemon_again();
    EXPECT_EQ(records(2), (std::vector<std::string>{record("+4917022222", "second"), record("+4917033333", "third")}))
        << run.daemon().stderr_text();
    // from the network again, to the line (not left in a store), and acknowledged
    EXPECT_EQ(occurrences(run.modem().transcript(), "+CMT: \\\"+4917033333"), 2u) << run.modem().transcript();
    EXPECT_TRUE(harness::wait_until([&] { return acknowledgements() == 3; }, 30));
    EXPECT_NE(run.modem().command("status").find("stored=0"), std::string::npos) << run.modem().command("status");
    // nothing more: no message twice
    EXPECT_EQ(harness::receive_datagram(smsserver.get(), 1), "<nothing>");
}

TEST_P(StandardSimulator, TheSimTakenOutAndPutBack) {
    start({"modem_family=standard"});
    modem("sim remove");
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }, 30)) << run.daemon().stderr_text();
    EXPECT_NE(run.statistics().find("sim_status=Disabled - No SIM\n"), std::string::npos);
    modem("sim insert");
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '1'; }, 60)) << run.daemon().stderr_text();
    EXPECT_NE(run.statistics().find("sim_status=Enabled\n"), std::string::npos);
    // enabled again means able to send
    datagram("message 12^|^+4999^|^0^|^5^|^again");
    EXPECT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:12") == 1; }, 30));
}

TEST_P(StandardSimulator, APinIsAccepted) {
    start({"modem_family=standard", "sim_pin=4711"}, {"sim pin 4711", "restart"});
    EXPECT_EQ(run.status_byte(), '1');
    size_t entries = 0;
    for (const std::string& c : run.modem().received_commands()) entries += c.rfind("AT+CPIN=", 0) == 0;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(run.logged("AT+CPIN=\"****\""));
    EXPECT_FALSE(run.logged("4711"));
    EXPECT_EQ(run.stderr_count("4711"), 0u);
}

TEST_P(StandardSimulator, AWrongPinIsEnteredOnceOnly) {
    start({"modem_family=standard", "sim_pin=1111"}, {"sim pin 4711", "restart"}, false);
    EXPECT_TRUE(wait_state("sim=SIM PIN: the PIN of sim_pin was refused\n")) << state_file();
    EXPECT_EQ(run.status_byte(), '0');
    EXPECT_NE(run.statistics().find("sim_status=Disabled - SIM Inactive\n"), std::string::npos);
    // a reset asks the SIM again; the PIN is not entered again
    run.root().write("/var/run/reregister_now.2", "");
    ASSERT_TRUE(harness::wait_until([&] { return !run.root().exists("/var/run/reregister_now.2"); }, 30));
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CPIN?") >= 2; }, 60));
    size_t entries = 0;
    for (const std::string& c : run.modem().received_commands()) entries += c.rfind("AT+CPIN=", 0) == 0;
    EXPECT_EQ(entries, 1u);
    EXPECT_NE(run.modem().command("sim").find("pin-attempts=2"), std::string::npos) << run.modem().command("sim");
    EXPECT_FALSE(run.logged("1111"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, StandardSimulator, ::testing::Values("std-qind", "std-smsready"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name == "std-qind" ? std::string("Qind") : std::string("SmsReady");
                         });

}  // namespace
