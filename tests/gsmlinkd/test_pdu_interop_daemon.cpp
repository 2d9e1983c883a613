// gsmlinkd in PDU mode and gammu-smsd (Debian) on two simulated modems that
// reach each other through the simulator's network: a three-part message
// with an emoji, '[', '€' and line breaks goes each way and arrives whole and
// exact. Skipped (with the reason) when gammu-smsd is not installed.
#include "daemon_run.h"
#include "job_file_layout.h"
#include "pdu.h"
#include "platform.h"
#include "platform_ipc.h"
#include "received_record.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;
using harness::files_in;

// Runs gsmlinkd and gammu-smsd side by side, a simulated modem under each, and sends the same text
// once in either direction. The fixture brings both daemons up before a test body begins. One test
// drops a file in gammu-smsd's outbox and reads gsmlinkd's record from the smsserver socket; the
// other names a job file on gsmlinkd's command port and collects the parts from gammu-smsd's
// inbox. Both compare the whole text exactly, so a lost, repeated or misplaced part fails the
// test.
const char kSmsd[] = "/usr/bin/gammu-smsd";
// PortJobs in test_queue_record.cpp reaches modem 0 on port 40403; the modem index here is 2,
// hence 40405.
constexpr int kCommandPort = 40405;                 // gsmlinkd's modem: /dev/ttyMU1c ...
const char kGsmlinkdNumber[] = "+491555000003";     // ... whose SIM number this is
const char kGammuNumber[] = "+491555000001";        // gammu-smsd's modem, /dev/ttyMU1a

// 150 UTF-16 units: three parts of 67, 67 and 16
std::u32string the_text() {
    // One round is 15 units: "Hello " takes 6, the emoji 2 as a surrogate pair, and the rest with
    // its line break 7. Ten rounds make 150, more than the 134 that two parts hold.
    std::u32string text;
    for (int i = 0; i < 10; ++i) text += U"Hello \U0001F600 [x] \u20AC\n";
    return text;
}

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) common::append_utf8(out, static_cast<unsigned>(c));
    return out;
}

class PduInterop : public ::testing::Test {
protected:
    std::shared_ptr<modemsim::PeerNetwork> network = std::make_shared<modemsim::PeerNetwork>();
    DaemonRun run;
    std::unique_ptr<modemsim::Simulator> peer;
    platform::UniqueFd smsserver;
    // Declared last and so destroyed first, before the simulated modem and the root directory that
    // its configuration points into.
    std::unique_ptr<harness::Child> smsd;

    // The smsserver socket is bound before gsmlinkd starts, so a record has somewhere to go from
    // the beginning. gammu-smsd comes last because its configuration names the peer's device,
    // which the second simulator has to provide first.
    void SetUp() override {
        if (::access(kSmsd, X_OK) != 0)
            GTEST_SKIP() << "gammu-smsd not installed (Debian package gammu-smsd; make test installs it)";
        smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(smsserver);
        RunOptions options;
        options.profile = "std-qind";
        options.settings = {"modem_family=standard", "message_mode=pdu"};
        options.time_scale = 0.05;
        options.with_modem = false;
        options.network = network;
        run.start(options);
        ASSERT_TRUE(run.restart_modem());
        ASSERT_TRUE(run.wait_enabled(60)) << run.daemon().stderr_text();

        modemsim::Options peer_options;
        peer_options.device = "/dev/ttyMU1a";
        peer_options.profile = "std-qind";
        peer_options.network = network;
        peer.reset(new modemsim::Simulator(peer_options));
        ASSERT_TRUE(peer->start()) << peer->error();
        // The tests use kGammuNumber as recipient and as expected sender, so a simulator with
        // another number is caught here and not as a timeout later.
        ASSERT_EQ(peer->options().sim_number, kGammuNumber);

        const std::string dir = run.root().host("/var/tmp/smsd");
        ::mkdir(dir.c_str(), 0755);
        for (const char* sub : {"in", "out", "sent", "error"}) ::mkdir((dir + "/" + sub).c_str(), 0755);
        run.root().write("/var/tmp/gammurc",
                         "[gammu]\ndevice = " + run.root().host("/dev/ttyMU1a") + "\nconnection = at\n\n[smsd]\n"
                         "service = files\ninboxpath = " + dir + "/in/\noutboxpath = " + dir + "/out/\n"
                         "sentsmspath = " + dir + "/sent/\nerrorsmspath = " + dir + "/error/\nlogfile = " + dir +
                         "/log\ndebuglevel = 1\nReceiveFrequency = 1\nCommTimeout = 1\nCheckSecurity = 0\n"
                         "CheckBattery = 0\nCheckSignal = 0\nStatusFrequency = 0\nDeliveryReport = no\n"
                         "TransmitFormat = unicode\n");
        smsd.reset(new harness::Child(kSmsd, {"-c", run.root().host("/var/tmp/gammurc")}, run.root().environment(),
                                      run.root().path()));
        ASSERT_TRUE(harness::wait_until([&] { return smsd_log().find("Starting phone communication") != std::string::npos; },
                                        60));
    }
    // Also runs after a skip or a failed ASSERT in SetUp, when smsd is still null.
    void TearDown() override {
        if (smsd) smsd->stop(10);
    }
    // Gives an empty string until gammu-smsd has created its log, so SetUp can poll it from the
    // first moment.
    std::string smsd_log() {
        return run.root().exists("/var/tmp/smsd/log") ? run.root().read("/var/tmp/smsd/log") : std::string();
    }
};

TEST_F(PduInterop, GammuSmsdsThreePartsBecomeOneRecordExactly) {
    // the outbox file in UTF-16 with its byte order mark, as gammu-smsd reads Unicode
    std::u32string text = the_text();
    // FF FE announces little-endian units, while unicode_to_ucs2 gives the high byte first, so the
    // loop below swaps each pair: the euro sign goes from 20 AC to AC 20.
    std::string utf16le = "\xFF\xFE";
    std::string be = pdu::unicode_to_ucs2(text);
    for (size_t i = 0; i + 1 < be.size(); i += 2) utf16le += std::string{be[i + 1], be[i]};
    run.root().write("/var/tmp/placing", utf16le);
    // The finished file is renamed into the outbox, so gammu-smsd cannot pick up a half-written
    // one. The recipient's number is part of the file name.
    ASSERT_EQ(::rename(run.root().host("/var/tmp/placing").c_str(),
                       run.root().host(std::string("/var/tmp/smsd/out/OUT") + kGsmlinkdNumber + ".txt").c_str()),
              0);

    std::string datagram;
    ASSERT_TRUE(harness::wait_until([&] {
        std::string got = harness::receive_datagram(smsserver.get(), 0);
        if (got != "<nothing>") datagram = got;
        return !datagram.empty();
    }, 90)) << smsd_log() << run.daemon().stderr_text();
    EXPECT_EQ(peer->sent_messages().size(), 3u);
    received_record::Record record;
    ASSERT_EQ(received_record::decode(datagram.data(), datagram.size(), record), received_record::Decoded::Ok)
        << datagram;
    EXPECT_EQ(record.modem_index, 2);
    EXPECT_EQ(record.sender, kGammuNumber);
    EXPECT_EQ(record.coding, 2);
    // 150 units of two bytes, two digits a byte: 600 digits.
    EXPECT_EQ(record.text, pdu::to_hex(pdu::unicode_to_ucs2(text)));
    // one record, nothing more
    EXPECT_EQ(harness::receive_datagram(smsserver.get(), 1), "<nothing>");
}

TEST_F(PduInterop, GsmlinkdsThreePartsArriveJoinedInGammuSmsdsInbox) {
    std::u32string text = the_text();
    std::string hex = pdu::to_hex(pdu::unicode_to_ucs2(text));
    run.root().write("/var/tmp/job1", gsmlinkd::job_file_bytes(2, hex, {kGammuNumber}));
    platform::UniqueFd port = platform::udp_socket();
    const std::string name = "/var/tmp/job1";
    ASSERT_EQ(platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPort), name.data(), name.size()),
              static_cast<ssize_t>(name.size()));
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:0") == 1; }, 90))
        << run.daemon().stderr_text();
    EXPECT_EQ(run.modem().sent_messages().size(), 3u);

    // gammu-smsd waits for every part of a multipart message, then writes them
    // as the files _00, _01 and _02 of one message
    const std::string inbox = run.root().host("/var/tmp/smsd/in");
    std::vector<std::string> names;
    // Waits for three or more files and leaves the exact count to the ASSERT after it, so a
    // surplus file fails at once and not after 90 seconds.
    ASSERT_TRUE(harness::wait_until([&] {
        names = files_in(inbox, "IN");
        return names.size() >= 3;
    }, 90)) << smsd_log();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_NE(smsd_log().find("3 parts of 3"), std::string::npos) << smsd_log();
    std::string joined;
    // Joining without sorting relies on files_in listing the names in the order of their _00, _01
    // and _02 endings.
    for (const std::string& file : names) {
        EXPECT_NE(file.find(kGsmlinkdNumber), std::string::npos) << file;
        joined += run.root().read("/var/tmp/smsd/in/" + file);
    }
    EXPECT_EQ(joined, utf8(text));
}

}  // namespace
