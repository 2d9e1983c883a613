// What became of sent messages, end to end: gsmlinkd on a simulated modem
// hands every outcome to msgvault (also one sent while msgvault was down),
// and gwctl sent, trace and status show them.
#include "gateway_run.h"
#include "harness.h"
#include "modemsim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

using testing_support::count_of;
using testing_support::Gateway;
using testing_support::Result;

bool shows(Gateway& gw, const std::vector<std::string>& args, const std::string& text) {
    return harness::wait_until([&] { return gw.gwctl(args).out.find(text) != std::string::npos; }, 60);
}

// A standard module (std-qind) asked for status reports, whose network
// sends none of its own: they come when the test says "report N".
modemsim::Simulator& reporting_modem(Gateway& gw, const std::string& settings) {
    ::setenv("TZ", "UTC", 1);
    gw.setup();
    gw.root().write("/var/config/mdm0_initstrings", "modem_family=standard\ndelivery_reports=1\n" + settings);
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    EXPECT_EQ(modem.command("profile std-qind").compare(0, 2, "OK"), 0);
    EXPECT_EQ(modem.command("timing deliver=86400").compare(0, 2, "OK"), 0);
    return modem;
}

TEST(GwctlOutcomes, SentTraceAndStatusShowEveryRecipient) {
    ::setenv("TZ", "UTC", 1);
    Gateway gw;
    gw.setup();
    gw.root().write("/var/config/mdm0_initstrings", "message_log_ids=1\n");
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("status bytes: 1", 60)) << gw.setup_view();

    // msgvault is not running yet: the outcome waits in gsmlinkd
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "5", "early", "+4917011111"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:5", 60)) << gw.setup_view();
    gw.daemon("msgvault");
    ASSERT_TRUE(shows(gw, {"sent"}, "message 5")) << gw.gwctl({"sent"}).out;

    // one the network refuses every time
    EXPECT_EQ(modem.command("send-result cms:38 count=3"), "OK");
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "6", "refused", "+4917022222"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:0:6", 60)) << gw.setup_view();
    // a job of two parts to two numbers
    const std::string text(200, 'x');
    ASSERT_EQ(gw.gwctl({"send", "1", "--api", "90", text, "+4917033333", "+4917044444"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:90", 60)) << gw.setup_view();
    ASSERT_TRUE(shows(gw, {"sent"}, "+4917044444"));

    Result sent = gw.gwctl({"sent"});

    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(count_of(sent.out, "\n20"), 4u) << sent.out;  // four rows, each starting with its time
    EXPECT_NE(sent.out.find("+4917022222          0/1   failed -         message 6: +CMS ERROR: 38 (network out of order)"),
              std::string::npos)
        << sent.out;
    EXPECT_NE(sent.out.find("+4917044444          2/2   sent   -         /var/tmp/job-90-"), std::string::npos) << sent.out;
    // newest first
    EXPECT_LT(sent.out.find("+4917044444"), sent.out.find("+4917033333")) << sent.out;
    EXPECT_LT(sent.out.find("+4917033333"), sent.out.find("message 5")) << sent.out;
    Result two = gw.gwctl({"sent", "1", "--number", "17011111"});
    EXPECT_EQ(count_of(two.out, "\n20"), 1u) << two.out;
    EXPECT_NE(two.out.find("message 5"), std::string::npos) << two.out;

    Result trace = gw.gwctl({"trace", "90"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_EQ(count_of(trace.out, "  part 1    sent "), 2u) << trace.out;
    EXPECT_EQ(count_of(trace.out, "  part 2    sent "), 2u) << trace.out;
    EXPECT_NE(trace.out.find("#2 (message 90) to +4917044444 on modem 1"), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find("result    sent (2 of 2 parts taken by the network)"), std::string::npos) << trace.out;
    Result failed = gw.gwctl({"trace", "6"});
    EXPECT_NE(failed.out.find("result    failed (0 of 1 parts taken by the network)"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find(": +CMS ERROR: 38 (network out of order)"), std::string::npos) << failed.out;
    Result unknown = gw.gwctl({"trace", "4711"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no outcome of '4711' is kept"), std::string::npos) << unknown.err;

    Result status = gw.gwctl({"status"});
    EXPECT_NE(status.out.find("modem sent/h failed/h (recipients of the last hour, from /var/Inbox/Outcomes.db)\n"
                              "1     3      1\n"),
              std::string::npos)
        << status.out;
    // the last failure's reason is on the modem's own line
    EXPECT_NE(status.out.find("+4917022222: +CMS ERROR: 38 (network out of order)"), std::string::npos) << status.out;

    // the log lines name the message and the reason
    EXPECT_TRUE(harness::log_contains(gw.root().log_file(),
                                      "faillog: [FAILED TO] : +4917022222 : [ID] : 6 : [REASON] : +CMS ERROR: 38 "
                                      "(network out of order) : [MSG] : refused"));
    EXPECT_TRUE(harness::log_contains(gw.root().log_file(), "sentlog: [SENT TO] : +4917011111 : [ID] : 5 : [MSG] : early"));

    EXPECT_EQ(gw.gwctl({"sent", "--since", "soon"}).status, 2);
    EXPECT_EQ(gw.gwctl({"trace"}).status, 2);
}

// A three-part message to two numbers with delivery_reports=1 on a standard
// module: every part asks for a report, and every report finds its part,
// although gsmlinkd restarts between the sends and the reports and msgvault
// is down during all of it (outcomes and reports wait in gsmlinkd's spool).
// One recipient's network gives up on a part: that recipient failed, with
// the reason, the other delivered.
TEST(GwctlOutcomes, DeliveryReportsMatchTheirPartsAcrossARestart) {
    Gateway gw;
    modemsim::Simulator& modem = reporting_modem(gw, "");
    harness::Child* daemon = &gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("status bytes: 1", 60)) << gw.setup_view();
    // the sends ask for reports and the module puts them on the line
    ASSERT_TRUE(harness::wait_until([&] {
        bool csmp = false, cnmi = false;
        for (const std::string& c : modem.received_commands()) {
            csmp = csmp || c.compare(0, 11, "AT+CSMP=33,") == 0;
            cnmi = cnmi || (c.compare(0, 8, "AT+CNMI=") == 0 && count_of(c, ",") >= 3 &&
                            c.compare(c.find(',', c.find(',', c.find(',') + 1) + 1) + 1, 1, "1") == 0);
        }
        return csmp && cnmi;
    }, 30)) << modem.command("commands");

    const std::string text(400, 'y');
    ASSERT_EQ(gw.gwctl({"send", "1", "--api", "91", text, "+4917011111", "+4917022222"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:91", 60)) << gw.setup_view();
    ASSERT_EQ(modem.command("sent"), "OK count=6");

    // gsmlinkd stops and starts again before any report comes
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(20), 0);
    daemon = &gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(harness::wait_until([&] { return count_of(gw.setup_view(), "LD_FIFO: free:0") >= 2; }, 60))
        << gw.setup_view();

    for (int n = 1; n <= 6; ++n) {
        std::string reply = modem.command("report " + std::to_string(n) + (n == 5 ? " status=70" : ""));
        ASSERT_EQ(reply.compare(0, 2, "OK"), 0) << reply;
    }
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/spool/gsmlinkd/outcomes_modem0.spool"); }, 30));

    gw.daemon("msgvault");
    ASSERT_TRUE(shows(gw, {"trace", "91"}, "report    ")) << gw.gwctl({"trace", "91"}).out;
    ASSERT_TRUE(harness::wait_until([&] { return count_of(gw.gwctl({"trace", "91"}).out, "  report    ") == 6; }, 60))
        << gw.gwctl({"trace", "91"}).out;
    Result trace = gw.gwctl({"trace", "91"});
    const size_t second = trace.out.find("#2 (message 91) to +4917022222");
    ASSERT_NE(second, std::string::npos) << trace.out;
    const std::string first_story = trace.out.substr(0, second), second_story = trace.out.substr(second);
    EXPECT_NE(first_story.find("  delivery  delivered "), std::string::npos) << trace.out;
    EXPECT_EQ(count_of(first_story, "; delivered "), 3u) << trace.out;
    EXPECT_NE(second_story.find("  delivery  failed "), std::string::npos) << trace.out;
    EXPECT_NE(second_story.find(": validity period expired"), std::string::npos) << trace.out;
    EXPECT_NE(second_story.find("validity period expired (status 70)"), std::string::npos) << trace.out;
    EXPECT_EQ(count_of(second_story, "; delivered "), 2u) << trace.out;
    Result sent = gw.gwctl({"sent"});
    EXPECT_NE(sent.out.find("+4917011111          3/3   sent   delivered"), std::string::npos) << sent.out;
    EXPECT_NE(sent.out.find("+4917022222          3/3   sent   failed"), std::string::npos) << sent.out;
}

// PDU mode: the SUBMIT asks for the report, which comes as "+CDS: <length>"
// and its SMS-STATUS-REPORT PDU, and finds its part.
TEST(GwctlOutcomes, DeliveryReportsInPduMode) {
    Gateway gw;
    modemsim::Simulator& modem = reporting_modem(gw, "message_mode=pdu\n");
    gw.daemon("msgvault");
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("status bytes: 1", 60)) << gw.setup_view();
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "12", "hello", "+4917011111"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:12", 60)) << gw.setup_view();
    ASSERT_TRUE(shows(gw, {"trace", "12"}, "delivery  waiting")) << gw.gwctl({"trace", "12"}).out;
    ASSERT_EQ(modem.command("report 1 status=70").compare(0, 2, "OK"), 0);
    ASSERT_TRUE(shows(gw, {"trace", "12"}, "delivery  failed")) << gw.gwctl({"trace", "12"}).out;
    Result trace = gw.gwctl({"trace", "12"});
    EXPECT_NE(trace.out.find(": validity period expired (status 70)"), std::string::npos) << trace.out;
}

}  // namespace
