// What became of sent messages, end to end: gsmlinkd on a simulated modem
// hands every outcome to msgvault (also one sent while msgvault was down),
// and gwctl sent, trace and status show them.
#include "gateway_run.h"
#include "harness.h"
#include "modemsim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using testing_support::count_of;
using testing_support::Gateway;
using testing_support::Result;

bool shows(Gateway& gw, const std::vector<std::string>& args, const std::string& text) {
    return harness::wait_until([&] { return gw.gwctl(args).out.find(text) != std::string::npos; }, 20);
}

TEST(GwctlOutcomes, SentTraceAndStatusShowEveryRecipient) {
    ::setenv("TZ", "UTC", 1);
    Gateway gw;
    gw.setup();
    gw.root().write("/var/config/mdm0_initstrings", "message_log_ids=1\n");
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("status bytes: 1")) << gw.setup_view();

    // msgvault is not running yet: the outcome waits in gsmlinkd
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "5", "early", "+4917011111"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:5")) << gw.setup_view();
    gw.daemon("msgvault");
    ASSERT_TRUE(shows(gw, {"sent"}, "message 5")) << gw.gwctl({"sent"}).out;

    // one the network refuses every time
    EXPECT_EQ(modem.command("send-result cms:38 count=3"), "OK");
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "6", "refused", "+4917022222"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:0:6")) << gw.setup_view();
    // a job of two parts to two numbers
    const std::string text(200, 'x');
    ASSERT_EQ(gw.gwctl({"send", "1", "--api", "90", text, "+4917033333", "+4917044444"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("Msg_Modem:0:1:90")) << gw.setup_view();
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
    EXPECT_NE(status.out.find("modem sent/h failed/h last failure\n1     3      1        20"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(" +CMS ERROR: 38 (network out of order)\n"), std::string::npos) << status.out;

    // the log lines name the message and the reason
    EXPECT_TRUE(harness::log_contains(gw.root().log_file(),
                                      "faillog: [FAILED TO] : +4917022222 : [ID] : 6 : [REASON] : +CMS ERROR: 38 "
                                      "(network out of order) : [MSG] : refused"));
    EXPECT_TRUE(harness::log_contains(gw.root().log_file(), "sentlog: [SENT TO] : +4917011111 : [ID] : 5 : [MSG] : early"));

    EXPECT_EQ(gw.gwctl({"sent", "--since", "soon"}).status, 2);
    EXPECT_EQ(gw.gwctl({"trace"}).status, 2);
}

}  // namespace
