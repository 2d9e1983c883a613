// The whole gateway under a temporary root, driven as an operator would,
// through gwctl and the simulated modem: jobs and direct messages that gwctl
// hands to a modem daemon reach the modem; a message the network delivers to
// the modem reaches the inbox through the modem daemon, the forwarder and
// msgvault, and a poller fetches it through the receive API; with push mode
// on, pushagent posts a received message to the push server.
#include "gateway_run.h"
#include "harness.h"
#include "modemsim.h"
#include "push_server.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Gateway;
using testing_support::Result;

TEST(WholeGateway, SentToTheModemReceivedIntoTheInboxPolledAndPushed) {
    Gateway gw;
    gw.setup();  // push mode off: received messages wait unread for polling
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    gw.daemon("msgvault");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/SQL_RECVAPI"); }));
    harness::Child& forwarder = gw.daemon("smsserver");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKET"); }));
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0", 30)) << gw.setup_view();

    // sent: a job to two recipients, one AT+CMGS each, and its end on the LD FIFO
    Result job = gw.gwctl({"send", "1", "Hello gateway", "+4917000001", "+4917000002"});
    ASSERT_EQ(job.status, 0) << job.err;
    ASSERT_TRUE(harness::wait_until([&] { return modem.sent_messages().size() >= 2; }, 30));
    for (int n : {1, 2}) {
        std::string sent = modem.command("sent " + std::to_string(n));
        EXPECT_NE(sent.find("number=\"+491700000" + std::to_string(n) + "\""), std::string::npos) << sent;
        EXPECT_NE(sent.find("text=\"Hello gateway\""), std::string::npos) << sent;
    }
    EXPECT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:1:0  (modem 1, /dev/ttyMU1a, message 0 sent)", 30)) << gw.setup_view();
    // an API job in UCS2, whose result goes to smsserver, and a direct message
    ASSERT_EQ(gw.gwctl({"send", "1", "--api", "77", "--encoding", "2", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "+4917000003"}).status, 0);
    EXPECT_TRUE(harness::wait_until([&] { return forwarder.stdout_text().find("SMSGapi 77 0") != std::string::npos; }, 30))
        << forwarder.stdout_text();
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "5", "Direct one", "+4917000004"}).status, 0);
    EXPECT_TRUE(gw.setup_shows("Msg_Modem:0:1:5  (modem 1, /dev/ttyMU1a, message 5 sent)", 30)) << gw.setup_view();
    ASSERT_GE(modem.sent_messages().size(), 4u);
    std::string ucs2 = modem.command("sent 3");
    EXPECT_NE(ucs2.find("dcs=8"), std::string::npos) << ucs2;
    EXPECT_NE(ucs2.find("data=\"0047007200FC00DF0065002020AC\""), std::string::npos) << ucs2;
    EXPECT_NE(modem.command("sent 4").find("text=\"Direct one\""), std::string::npos) << modem.command("sent 4");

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

    // pushed: with push mode on a received message waits in the undelivered
    // table until pushagent, pointed at the push server, posts it
    auto undelivered_of_modem_1 = [&] {
        std::string status = gw.gwctl({"status"}).out;
        size_t line = status.find("\n1     /dev/ttyMU1a");
        if (line == std::string::npos) return std::string("?");
        std::string row = status.substr(line + 1, status.find('\n', line + 1) - line - 1);
        return row.substr(row.find_last_of(' ') + 1);
    };
    EXPECT_EQ(gw.gwctl({"push", "on"}).status, 0);
    ASSERT_EQ(modem.command("deliver from=+4930333444 text=\"HelloPush\"").compare(0, 2, "OK"), 0);
    EXPECT_TRUE(harness::wait_until([&] { return undelivered_of_modem_1() == "1"; }, 30)) << gw.gwctl({"status"}).out;
    pushserver::Server server(pushserver::Protocol::Http, "200");
    ASSERT_TRUE(server.start());
    gw.root().write("/var/config/http_server_conf", "status=enable\ntimeout=30\nprotocol=1\n");
    gw.daemon("pushagent");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKETHTTP"); }));
    for (const std::vector<std::string>& setting : {std::vector<std::string>{"push", "set", "hostname", "127.0.0.1"},
                                                    {"push", "set", "port", std::to_string(server.port())},
                                                    {"push", "timer", "5"}}) {
        Result r = gw.gwctl(setting);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(harness::wait_until([&] {
        for (const std::string& request : server.requests())
            if (request.find("HelloPush") != std::string::npos) return true;
        return false;
    }, 30)) << server.request_count() << " request(s)";
    EXPECT_TRUE(harness::wait_until([&] { return undelivered_of_modem_1() == "0"; }, 30)) << gw.gwctl({"status"}).out;
}

}  // namespace
