// A received message on its whole way out: the forwarder, the inbox, the
// queue, pushagent and the remote server, each a process of its own.
#include "daemon_run.h"
#include "platform.h"
#include "push_gateway.h"

#include <gtest/gtest.h>

namespace {

using e2e::GatewayOptions;
using e2e::PushGateway;

// Builds the XML body the tests compare byte for byte. Each pair holds a time and a text, and the
// text goes in as given, so callers must pass it already escaped. Indexes are counted here from 1,
// while count is passed separately and is not checked against the size of messages. Modem 1 and
// the date 26/12/20 are fixed, and one sender serves the whole batch.
std::string xml_of(int count, const std::vector<std::pair<std::string, std::string>>& messages,
                   const std::string& sender = "+4917012") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n<Msg_Count>" +
                      std::to_string(count) + "</Msg_Count>\r\n";
    int index = 0;
    for (const auto& m : messages) {
        xml += "<MessageNotification>\r\n<Message_Index>" + std::to_string(++index) +
               "</Message_Index>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>" + sender +
               "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>" + m.first + "</Time>\r\n<Message>" + m.second +
               "</Message>\r\n</MessageNotification>\r\n";
    }
    // pushagent ends an HTTP body with CR LF
    return xml + "</Response>\r\n";
}

using Inbox = std::vector<std::vector<std::string>>;

TEST(E2EPush, HttpMessageLeavesTheQueueOnlyWhenTheServerTookIt) {
    harness::TempRoot root;
    PushGateway gateway(root, GatewayOptions{});
    gateway.start_server("200");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    // The text carries an ampersand and an angle bracket so that the two forms can be told apart:
    // escaped in the posted XML, unchanged in the inbox row.
    gateway.send_sms("+4917012", "10:00:01", "Tom & Jerry <3");
    ASSERT_TRUE(harness::wait_until([&] { return gateway.server().request_count() == 1; }));
    const std::string request = gateway.server().requests()[0];
    // The 24 characters end after "HTTP/1.", which leaves the minor version open.
    EXPECT_EQ(request.compare(0, 24, "POST /inbox/push HTTP/1."), 0) << harness::visible(request);
    EXPECT_EQ(e2e::http_body(request).compare(0, 8, "XMLDATA="), 0);
    EXPECT_EQ(e2e::posted_xml(request), xml_of(1, {{"10:00:01", "Tom &amp; Jerry &lt;3"}}));
    // The request can be seen before the message has left the queue, so the empty queue is waited
    // for rather than checked at once.
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty(); })) << gateway.daemon_errors();
    EXPECT_EQ(gateway.inbox_rows(), (Inbox{{"Tom & Jerry <3", "1"}}));

    // the server fails: the message stays queued and goes out with the next one
    gateway.server().set_answer("500");
    // The count is taken before the message is sent, so that the wait below ends on a new failure
    // and not on one logged earlier.
    const int failures = gateway.log_count("Pushagent Message: Non-Polling Delivery Failed");
    gateway.send_sms("+4917012", "10:00:02", "second");
    ASSERT_TRUE(harness::wait_until(
        [&] { return gateway.log_count("Pushagent Message: Non-Polling Delivery Failed") > failures; }))
        << gateway.daemon_errors();
    EXPECT_EQ(gateway.queued_texts(), std::vector<std::string>{"second"});
    // The request answered with 500 counts too, which is why the next delivery is the third
    // request, at index 2.
    EXPECT_EQ(gateway.server().request_count(), 2u);

    gateway.server().set_answer("200");
    gateway.send_sms("+4917012", "10:00:03", "third");
    // "second" is still queued here, so the queue cannot look empty before a delivery has taken
    // place.
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty(); })) << gateway.daemon_errors();
    ASSERT_EQ(gateway.server().request_count(), 3u);
    // Both waiting messages share one body, the older first, and the indexes start again at 1.
    EXPECT_EQ(e2e::posted_xml(gateway.server().requests()[2]),
              xml_of(2, {{"10:00:02", "second"}, {"10:00:03", "third"}}));
}

TEST(E2EPush, TcpMessageIsPostedAsLinesAndTheRefusedOneFollows) {
    GatewayOptions options;
    // Protocol 0 selects the plain TCP form, whose server answers "ok" where the HTTP one answers
    // "200".
    options.protocol = 0;
    harness::TempRoot root;
    PushGateway gateway(root, options);
    // nobody listens yet: the connection is refused and the message waits
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    gateway.send_sms("+4917012", "10:00:01", "first");
    ASSERT_TRUE(harness::wait_until(
        [&] { return gateway.log_count("Pushagent Message: Non-Polling Delivery Failed") > 0; }))
        << gateway.daemon_errors();
    EXPECT_EQ(gateway.queued_texts(), std::vector<std::string>{"first"});

    gateway.start_server("ok");
    gateway.send_sms("+4917012", "10:00:02", "second");
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty(); })) << gateway.daemon_errors();
    // The refused connection left no request behind, so a count of 1 shows that both messages
    // travelled together.
    ASSERT_EQ(gateway.server().request_count(), 1u);
    const std::string request = gateway.server().requests()[0];
    // After its index line each message gives modem number, sender, date, time and text, one to a
    // line.
    const std::string body = "\r\nMsg_Count: 2\r\n"
                             "Msg_Index_1\r\n1\r\n+4917012\r\n26/12/20\r\n10:00:01\r\nfirst\r\n"
                             "Msg_Index_2\r\n1\r\n+4917012\r\n26/12/20\r\n10:00:02\r\nsecond\r\n";
    // Without this check a request shorter than body would make the subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(request.size(), body.size());
    // Just the tail is compared, because header lines such as the Authentication one come before
    // the messages.
    EXPECT_EQ(harness::visible(request.substr(request.size() - body.size())), harness::visible(body));
    EXPECT_NE(request.find("Authentication: OFF\r\n"), std::string::npos) << harness::visible(request);
}

TEST(E2EPush, MessageFromASimulatedModemReachesTheServer) {
    testing_support::DaemonRun run;
    // The gateway works in the root of the daemon run, so the modem daemon and the push side share
    // one file tree.
    PushGateway gateway(run.root(), GatewayOptions{});
    gateway.start_server("200");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    testing_support::RunOptions modem;
    modem.device = "/dev/ttyMU1a";
    run.start(modem);
    ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();

    // ISO 8859-1 text; the modem writes it in code page 437
    ASSERT_EQ(run.modem().command("cmt from=+4917012345 time=\"26/12/20,10:00:00+04\" text=\"Gr\\xfc\\xdf" "e & more\"")
                  .compare(0, 2, "OK"),
              0);
    ASSERT_TRUE(harness::wait_until([&] { return gateway.server().request_count() == 1; }))
        << gateway.daemon_errors() << run.daemon().stderr_text();
    // The literal is split after \xdf because a hex escape takes in every hex digit that follows,
    // and the "e" would become part of it.
    EXPECT_EQ(e2e::posted_xml(gateway.server().requests()[0]),
              xml_of(1, {{"10:00:00", "Gr\xfc\xdf" "e &amp; more"}}, "+4917012345"));
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty(); })) << gateway.daemon_errors();
    EXPECT_EQ(gateway.inbox_rows(), (Inbox{{"Gr\xfc\xdf" "e & more", "1"}}));
}

}  // namespace

namespace {

// push_outcomes=1: outcomes ride in HTTP and TCP batches too, in a form of
// their own after the messages; without it those bodies stay as they were.
TEST(E2EPush, OutcomesGoWithHttpAndTcpOnlyWhenAskedFor) {
    // The outcome as it is sent to the socket, with json as the form expected from it. In "1:5@1"
    // part 1 has reference 5 and was sent one second after the taken time: 1767225600 + 1 =
    // 1767225601. The number holds angle brackets to exercise the escaping in XML.
    const std::string outcome =
        "OUTC^|^1^|^0^|^^|^0^|^7^|^+49170<1>^|^1767225600^|^1767225601^|^1^|^1:5@1^|^sent^|^^|^0^|^";
    const std::string json =
        "{\"event\":\"outcome\",\"modem\":1,\"id\":1,\"job\":\"\",\"recipient\":0,\"message_id\":7,\"number\":"
        "\"+49170<1>\",\"taken\":1767225600,\"finished\":1767225601,\"total_parts\":1,\"parts\":[{\"part\":1,"
        "\"reference\":5,\"sent\":1767225601}],\"result\":\"sent\",\"reason\":\"\",\"report_requested\":false}";
    static const struct {
        int protocol;
        bool push_outcomes;
    } rows[] = {{1, true}, {0, true}, {1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.protocol) + (row.push_outcomes ? " with push_outcomes=1" : ""));
        // Root, gateway and server are new in each round, so no queued message or recorded request
        // carries over to the next row.
        harness::TempRoot root;
        GatewayOptions options;
        options.protocol = row.protocol;
        if (row.push_outcomes) options.extra_settings = "push_outcomes=1\n";
        PushGateway gateway(root, options);
        gateway.start_server(row.protocol == 0 ? "ok" : "200");
        ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
        platform::UniqueFd fd = platform::unix_dgram_socket();
        // Sending is repeated until the whole datagram is accepted, since the receiving socket may
        // not exist yet when the daemons have just started.
        ASSERT_TRUE(harness::wait_until([&] {
            return platform::send_unix_dgram(fd.get(), "/var/run/OUTCOMES_SMS", outcome.data(), outcome.size()) ==
                   static_cast<ssize_t>(outcome.size());
        }, 30));
        // The message follows the outcome and forces a request even with push_outcomes off;
        // without one, finding no outcome below would prove nothing.
        gateway.send_sms("+4917012", "10:00:01", "hi");
        ASSERT_TRUE(harness::wait_until([&] {
            return gateway.server().request_count() >= 1 && gateway.queued_texts().empty();
        }, 30)) << gateway.daemon_errors();
        std::string all;
        for (const std::string& request : gateway.server().requests()) all += request;
        if (!row.push_outcomes) {
            EXPECT_EQ(all.find("Outcome"), std::string::npos) << harness::visible(all);
            EXPECT_EQ(e2e::posted_xml(gateway.server().requests().back()), xml_of(1, {{"10:00:01", "hi"}}));
            continue;
        }
        // The outcome may travel in a later request than the message, so the requests are gathered
        // afresh on each try.
        ASSERT_TRUE(harness::wait_until([&] {
            std::string seen;
            for (const std::string& request : gateway.server().requests()) seen += request;
            return seen.find("Outcome") != std::string::npos;
        }, 30)) << harness::visible(all);
        // Collected again because requests may have been added since. HTTP bodies are decoded to
        // their XML first, while TCP requests are searched as they came.
        all.clear();
        for (const std::string& request : gateway.server().requests())
            all += row.protocol == 0 ? request : e2e::posted_xml(request);
        if (row.protocol == 0) {
            EXPECT_NE(all.find("\r\nOutcome: " + json + "\r\n"), std::string::npos) << harness::visible(all);
        } else {
            std::string escaped = json;
            // The search resumes at the replaced spot and still ends, because "&lt;" contains no
            // "<" itself. With the loop below, "<1>" becomes "&lt;1&gt;"; the quotes of the JSON
            // stay as they are.
            for (size_t at = escaped.find('<'); at != std::string::npos; at = escaped.find('<', at)) escaped.replace(at, 1, "&lt;");
            for (size_t at = escaped.find('>'); at != std::string::npos; at = escaped.find('>', at)) escaped.replace(at, 1, "&gt;");
            EXPECT_NE(all.find("<OutcomeNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<Outcome>" + escaped +
                               "</Outcome>\r\n</OutcomeNotification>\r\n"),
                      std::string::npos)
                << harness::visible(all);
        }
    }
}

}  // namespace
