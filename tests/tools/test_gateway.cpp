// The whole gateway under a temporary root, driven as an operator would,
// through gwctl and the simulated modem: a message the network delivers to
// the modem reaches the inbox through the modem daemon, the forwarder and
// msgvault, and a poller fetches it through the receive API.
#include "gateway_run.h"
#include "harness.h"
#include "modemsim.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Gateway;
using testing_support::Result;

TEST(WholeGateway, AMessageTheModemReceivesReachesTheInboxAndIsPolled) {
    Gateway gw;
    gw.setup();  // push mode off: received messages wait unread for polling
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    gw.daemon("msgvault");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/SQL_RECVAPI"); }));
    gw.daemon("smsserver");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKET"); }));
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0", 30)) << gw.setup_view();

    // delivered to the line (+CMT), and stored with +CMTI: both reach the inbox unread
    ASSERT_EQ(modem.command("deliver from=+4930111222 text=\"Hi inbox\"").compare(0, 2, "OK"), 0);
    ASSERT_EQ(modem.command("store from=+4930555666 text=\"Stored one\" notify").compare(0, 2, "OK"), 0);
    Result inbox;
    EXPECT_TRUE(harness::wait_until([&] {
        inbox = gw.gwctl({"inbox", "1"});
        return inbox.out.find("from +4930111222  unread  ASCII: Hi inbox") != std::string::npos &&
               inbox.out.find("from +4930555666  unread  ASCII: Stored one") != std::string::npos;
    }, 30)) << inbox.out << inbox.err;
    EXPECT_NE(gw.gwctl({"status"}).out.find("Enabled"), std::string::npos);

    // polled: counted, fetched (and marked read), then no longer counted
    Result count = gw.gwctl({"poll", "count", "--from", "+4930111222"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_NE(count.out.find("Count:1"), std::string::npos) << count.out;
    Result fetch = gw.gwctl({"poll", "fetch", "--xml", "--from", "+4930111222"});
    EXPECT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("<SenderNumber>+4930111222</SenderNumber>"), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("<Message>Hi%20inbox</Message>"), std::string::npos) << fetch.out;
    EXPECT_NE(gw.gwctl({"inbox", "1"}).out.find("from +4930111222  read    ASCII: Hi inbox"), std::string::npos);
    EXPECT_NE(gw.gwctl({"poll", "count", "--from", "+4930111222"}).out.find("Count:0"), std::string::npos);
    Result rest = gw.gwctl({"poll", "fetch"});
    EXPECT_NE(rest.out.find("Stored one"), std::string::npos) << rest.out;
}

}  // namespace
