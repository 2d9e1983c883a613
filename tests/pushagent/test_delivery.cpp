// The transports and the delivery procedures in this process, against the
// test push server on loopback and a msgvault sink socket of the test's own.
#include "harness.h"
#include "push_server.h"
#include "pushagent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using pushagent::State;
using pushserver::Protocol;
using pushserver::Server;

const char kHttpHead[] =
    "User-Agent: Corvane/1.41\r\n"
    "Accept: text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, */*\r\n"
    "Accept-Language: en-us; en;q=0.50\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Charset: ISO-8859-1, utf-8;q=0.7, *;q=0.7\r\n"
    "Keep-Alive: 300\r\n"
    "Connection: keep-alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n";
const char kPreparedBody[] =
    "username=u&password=p&XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n"
    "<MessageNotification>\r\n<SenderNumber>+4917</SenderNumber>\r\n</MessageNotification>\r\n</Response>\r\n";

std::string batch_record(const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    return std::string(reinterpret_cast<const char*>(&length), 4) + text + std::string(1, '\0');
}

// A sandbox, the request socket, a msgvault sink and modem 1 pointed at a server.
struct Fixture {
    harness::TempRoot root;
    platform::UniqueFd sink = platform::bind_unix_dgram(pushagent::kMsgvaultSocketPath);
    State state;

    explicit Fixture(double time_scale = 1.0) {
        // immediate mode and no delivery running, whatever a test before left
        pushagent::signals().interval = 0;
        pushagent::signals().delivery_in_progress = 0;
        ::setenv("GSMGW_TIME_SCALE", std::to_string(time_scale).c_str(), 1);
        pushagent::open_request_socket(state);
    }
    ~Fixture() { ::unsetenv("GSMGW_TIME_SCALE"); }
    std::unique_ptr<Server> server;

    // A test push server on loopback, with modem 1 pointed at it.
    bool serve(Protocol transport, const std::string& answer, int protocol, const std::string& page = "recv.php") {
        server.reset(new Server(transport, answer));
        if (!server->start()) return false;
        point_at(*server, protocol, page);
        return true;
    }
    void point_at(const Server& server, int protocol, const std::string& page = "recv.php") {
        state.protocol = protocol;
        state.modems[1].hostname = "127.0.0.1";
        state.modems[1].port = std::to_string(server.port());
        state.modems[1].default_page = page;
    }
    std::string url() const {
        const pushagent::ModemSettings& m = state.modems[1];
        return pushagent::build_url(m.hostname, m.port, "http", m.default_page);
    }
    std::string notice(double seconds = 5) { return harness::receive_datagram(sink.get(), seconds); }
    bool logged(const std::string& text) const { return harness::log_contains(root.log_file(), text); }
};

TEST(PushHttp, RequestIsSentByteForByteAndOnlyTheHeadIsRead) {
    Fixture f;
    ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
    std::string body(100, 'b'), head, response_body;
    ASSERT_EQ(pushagent::http_post(f.state, f.url(), body, head, response_body), 1);
    std::string expected = "POST /recv.php HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(f.server->port()) + "\r\n" +
                           kHttpHead + "Content-Length: 102\r\n\r\n" + std::string(100, 'b') + "\r\n";
    ASSERT_EQ(f.server->request_count(), 1u);
    EXPECT_EQ(f.server->requests()[0], expected) << harness::visible(f.server->requests()[0]);
    EXPECT_EQ(body, expected);  // the caller gets the request that went out
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(response_body, "");
    EXPECT_TRUE(f.logged("recvlivelog: Non-Polling Receive API: Send to  HTTP Server:\n" + expected));
}

TEST(PushHttp, AnEmptyPageIsSentAsSlash) {
    Fixture f;
    ASSERT_TRUE(f.serve(Protocol::Http, "200", 1, ""));
    std::string body = "x", head, response_body;
    ASSERT_EQ(pushagent::http_post(f.state, f.url(), body, head, response_body), 1);
    EXPECT_EQ(f.server->requests()[0].compare(0, 16, "POST / HTTP/1.1\r"), 0);
}

TEST(PushHttp, ServerThatGoesSilentOrFailsToConnect) {
    struct Case {
        const char* answer;
        int outcome;
        std::string head;
        const char* entry;
    } cases[] = {
        {"status-silence", 0, "", "NON-POLLING RECEIVE API DELIVERY FAILED: No response from server , Timed out."},
        {"silence", 0, "", "NON-POLLING RECEIVE API DELIVERY FAILED: No response from server , Timed out."},
        {"close", 0, "", "NON-POLLING RECEIVE API DELIVERY FAILED: No response from server , Timed out."},
        {"half", 1, "HTTP/1.1 200 OK\r\nContent-Ty", nullptr},
        {"raw:HTTP/1.1 200 OK", 1, "HTTP/1.1 200 OK", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Fixture f(0.01);  // the 30-second waits take 0.3 s
        ASSERT_TRUE(f.serve(Protocol::Http, c.answer, 1));
        std::string body = "b", head, response_body;
        EXPECT_EQ(pushagent::http_post(f.state, f.url(), body, head, response_body), c.outcome);
        EXPECT_EQ(head, c.head);
        if (c.entry) {
            EXPECT_TRUE(f.logged(std::string("recvlivelog: ") + c.entry));
            EXPECT_TRUE(f.logged(std::string("recvfaillog: ") + c.entry));
            EXPECT_EQ(body, "b");  // a failed exchange leaves the body as it was
        }
    }
}

TEST(PushHttp, FailuresBeforeTheExchange) {
    Fixture f;
    int closed_port;
    {
        Server gone(Protocol::Http, "200");
        ASSERT_TRUE(gone.start());
        closed_port = gone.port();
    }
    struct Case {
        std::string url;
        const char* entry;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server."},
        {"http://:80/", "NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname."},
        {"https://127.0.0.1:1/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string body = "b", head, response_body;
        EXPECT_EQ(pushagent::http_post(f.state, c.url, body, head, response_body), 0);
        if (c.entry) {
            EXPECT_TRUE(f.logged(c.entry));
        }
    }
}

TEST(PushTcp, RequestHeaderAndReply) {
    struct Case {
        int authentication;
        const char* answer;
        int outcome;
        const char* reply;
    } cases[] = {{0, "ok", 1, "OK"}, {1, "connected", 1, "Connected to server"}, {0, "close", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Tcp, c.answer, 0));
        f.state.modems[1].authentication = c.authentication;
        std::string body(100, 't'), reply;
        ASSERT_EQ(pushagent::tcp_post(f.state, body, 0, reply), c.outcome);
        std::string expected = std::string("From: Corvane/1.41\r\nAuthentication: ") +
                               (c.authentication ? "ON" : "OFF") + "\r\nData-Length: 102\r\n\r\n" + std::string(100, 't');
        EXPECT_EQ(f.server->requests().at(0), expected) << harness::visible(f.server->requests()[0]);
        EXPECT_EQ(body, expected);
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(f.logged(std::string("livelog: TCP Server to Corvane\n ") + c.reply));
    }
}

TEST(PushTcp, SilentServerTimesOut) {
    Fixture f(0.01);
    ASSERT_TRUE(f.serve(Protocol::Tcp, "silence", 0));
    std::string body = "t", reply;
    EXPECT_EQ(pushagent::tcp_post(f.state, body, 0, reply), 0);
    EXPECT_TRUE(f.logged("recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED: No response from server, Timed out."));
}

TEST(PushBatch, ThreeRecordsGiveTwoPostsEachAWholeDocument) {
    for (int interval : {0, 60}) {
        SCOPED_TRACE(interval);
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
        f.state.set_interval(interval);
        f.root.write(pushagent::kBatchFilePath, batch_record("1^|^+111^|^d^|^t^|^one^|^0^|^") +
                                           batch_record("1^|^+222^|^d^|^t^|^two^|^0^|^") +
                                           batch_record("1^|^+333^|^d^|^t^|^three^|^0^|^"));
        pushagent::send_messages_to_httpserver(f.state, pushagent::kBatchFilePath, 1);
        std::vector<std::string> posts = f.server->requests();
        ASSERT_EQ(posts.size(), 2u);
        const std::string notification = "%3CMessageNotification%3E";
        for (size_t i = 0; i < posts.size(); ++i) {
            const std::string& post = posts[i];
            size_t body = post.find("\r\n\r\n") + 4;
            EXPECT_EQ(post.compare(body, 20, "XMLDATA=%3C%3Fxml%20"), 0) << post;
            EXPECT_NE(post.find("%3C%2FResponse%3E%0D%0A\r\n"), std::string::npos);
            size_t count = 0;
            for (size_t at = post.find(notification); at != std::string::npos; at = post.find(notification, at + 1)) ++count;
            EXPECT_EQ(count, i == 0 ? 2u : 1u);
        }
        EXPECT_NE(posts[1].find("three"), std::string::npos);
        EXPECT_FALSE(f.root.exists(pushagent::kBatchFilePath));
        EXPECT_EQ(f.state.delivery_in_progress(), 0);
        // only immediate mode asks msgvault for the next batch
        EXPECT_EQ(f.notice(interval == 0 ? 5 : 0.2), interval == 0 ? std::string("req_sms_data 0", 15) : "<nothing>");
    }
}

TEST(PushBatch, NothingToPostOrNoHost) {
    struct Case {
        const char* name;
        std::string content;
        bool host;
        int host_failures;
    } cases[] = {
        {"empty file", "", true, 0},
        {"first length word 0", std::string(4, '\0') + batch_record("1^|^+1^|^d^|^t^|^m^|^0^|^"), true, 0},
        {"no host name, three records", batch_record("1^|^+1^|^d^|^t^|^a^|^") + batch_record("1^|^+1^|^d^|^t^|^b^|^") +
                                           batch_record("1^|^+1^|^d^|^t^|^c^|^"),
         false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
        if (!c.host) f.state.modems[1].hostname.clear();
        f.root.write(pushagent::kBatchFilePath, c.content);
        pushagent::send_messages_to_httpserver(f.state, pushagent::kBatchFilePath, 1);
        EXPECT_EQ(f.server->request_count(), 0u);
        EXPECT_FALSE(f.root.exists(pushagent::kBatchFilePath));
        EXPECT_EQ(f.notice(), std::string("req_sms_data 0", 15));
        int failures = 0;
        for (const harness::LogEntry& e : harness::read_log(f.root.log_file())) {
            if (e.message == "recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED:HOSTNAME  Not Configured.") ++failures;
        }
        EXPECT_EQ(failures, c.host_failures);
    }
}

TEST(PushBatch, TcpBatchAcceptsConnectedAndReportsOtherReplies) {
    struct Case {
        const char* answer;
        const char* entry;
    } cases[] = {
        {"connected", "recvlivelog: TCP send was successful"},
        {"error", "recvfaillog: TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Tcp, c.answer, 0));
        f.root.write(pushagent::kBatchFilePath, batch_record("1^|^+111^|^d^|^t^|^one^|^0^|^"));
        pushagent::send_messages_to_httpserver(f.state, pushagent::kBatchFilePath, 1);
        ASSERT_EQ(f.server->request_count(), 1u);
        EXPECT_EQ(f.server->requests()[0], "From: Corvane/1.41\r\nAuthentication: OFF\r\nData-Length: 24\r\n\r\n"
                                        "\r\n1\r\n+111\r\nd\r\nt\r\none\r\n");
        EXPECT_TRUE(f.logged(c.entry));
    }
}

TEST(PushPrepared, OutcomesAreReportedToMsgvault) {
    struct Case {
        Protocol transport;
        int protocol;
        const char* answer;
        const char* notice;
        const char* entry;
    } cases[] = {
        {Protocol::Http, 1, "200", "np_delivery_success", "recvlivelog: Non-Polling Receive API Delivery was successful. \n\n\n"},
        {Protocol::Http, 1, "500", "np_delivery_failed", "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 500 Internal Server Error"},
        {Protocol::Http, 1, "non-http", "np_delivery_failed", "Got a non-HTTP response. The first line was:SMTP 220 ready\r"},
        {Protocol::Http, 1, "close", "np_delivery_failed", "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to server."},
        {Protocol::Tcp, 0, "ok", "np_delivery_success", "recvlivelog: Non-Polling Receive API Delivery was successful. \n\n\n"},
        {Protocol::Tcp, 0, "connected", "np_delivery_success", "Non-Polling Post Was Successfully Sent"},
        {Protocol::Tcp, 0, "error", "np_delivery_failed", "recvfaillog: TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ERROR"},
        {Protocol::Http, 5, "200", "np_delivery_failed", "Non-Polling Post Failed to Send"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " protocol " + std::to_string(c.protocol));
        Fixture f;
        ASSERT_TRUE(f.serve(c.transport, c.answer, c.protocol));
        f.root.write(pushagent::kBatchFilePath, std::string(kPreparedBody) + std::string(1, '\0') + "after the NUL");
        bool delivered = pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath);
        EXPECT_EQ(delivered, std::string(c.notice) == "np_delivery_success");
        EXPECT_EQ(f.notice(), std::string(c.notice) + std::string(1, '\0'));
        EXPECT_TRUE(f.logged(c.entry));
        if (!delivered) {
            EXPECT_TRUE(f.logged("recvfaillog: Non-Polling Post Failed to Send. Will try again later. \n\n\n"));
        }
        EXPECT_FALSE(f.root.exists(pushagent::kBatchFilePath));
        EXPECT_EQ(f.server->request_count(), c.protocol == 5 ? 0u : 1u);
        if (c.protocol == 1) {
            const std::string post = f.server->requests().at(0);
            std::string body = post.substr(post.find("\r\n\r\n") + 4);
            // the credentials and XMLDATA= stay literal, the document is encoded, the NUL ends it
            EXPECT_EQ(body.substr(0, 30), "username=u&password=p&XMLDATA=");
            EXPECT_EQ(body.substr(30, 9), "%3C%3Fxml");
            EXPECT_EQ(body.find("after"), std::string::npos);
        }
        if (c.protocol == 0) {
            EXPECT_NE(f.server->requests().at(0).find(std::string("\r\n\r\n") + kPreparedBody), std::string::npos);
        }
    }
}

// msgvault builds the body from the settings file for every batch: after a
// password change the body's password is not the one pushagent holds, and
// is still masked in every line (HTTP and TCP, delivered or not).
TEST(PushPrepared, ABodyBuiltWithANewerPasswordIsMaskedToo) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n</Response>\r\n";
    const struct {
        Protocol transport;
        int protocol;
        const char* answer;
        std::string body;
    } cases[] = {
        {Protocol::Http, 1, "close", "username=u&password=S3cr%25et&XMLDATA=" + xml},
        {Protocol::Http, 1, "200", "username=u&password=S3cr%25et&XMLDATA=" + xml},
        {Protocol::Tcp, 0, "error", "u\r\nS3cr%et\r\nMsg_Count: 1\r\n" + xml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Fixture f;
        ASSERT_TRUE(f.serve(c.transport, c.answer, c.protocol));
        f.state.modems[1].password = "old-one";
        f.root.write("/var/config/http_server_conf_1", "authentication=1\nusername=u\npassword=S3cr%et\n");
        f.root.write(pushagent::kBatchFilePath, c.body + std::string(1, '\0'));
        pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath);
        bool body_logged = false;
        for (const harness::LogEntry& e : harness::read_log(f.root.log_file())) {
            EXPECT_EQ(e.message.find("S3cr"), std::string::npos) << e.message;
            body_logged = body_logged || e.message.find("Response") != std::string::npos;
        }
        EXPECT_TRUE(body_logged);
        EXPECT_TRUE(f.state.body_password.empty());
    }
    EXPECT_EQ(pushagent::mask_form_passwords("a=1&password=x%26y&b=2\r\npassword=\r\npassword=z"),
              "a=1&password=********&b=2\r\npassword=\r\npassword=********");
}

TEST(PushPrepared, MissingFileOrHostFails) {
    Fixture f;
    EXPECT_FALSE(pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath));
    EXPECT_EQ(f.notice(), std::string("np_delivery_failed", 19));
    EXPECT_TRUE(f.logged("recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file."));
    f.root.write(pushagent::kBatchFilePath, kPreparedBody);
    EXPECT_FALSE(pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath));
    EXPECT_EQ(f.notice(), std::string("np_delivery_failed", 19));
    EXPECT_TRUE(f.logged("recvfaillog: NON-POLLING RECEIVE API DELIVERY FAILED: HOSTNAME  Not Configured."));
    EXPECT_FALSE(f.root.exists(pushagent::kBatchFilePath));
}

TEST(PushPrepared, MqttBatchesThatCannotGoOutFailAtOnce) {
    const std::string batch = "MQTT-BATCH 1\n1 {\"modem\":1,\"key\":1}\n";
    struct Case {
        const char* name;
        std::string body, hostname;
        bool only_without_library;
        const char* entry;
    } cases[] = {
        {"no broker configured", batch, "", false, "NON-POLLING RECEIVE API DELIVERY FAILED: HOSTNAME  Not Configured."},
        {"an XML body (protocol 3 only in pushagent)", kPreparedBody, "127.0.0.1", false,
         "MQTT NON-POLLING RECEIVE API DELIVERY FAILED: the prepared body is not an MQTT batch"},
        {"built without libmosquitto", batch, "127.0.0.1", true,
         "MQTT NON-POLLING RECEIVE API DELIVERY FAILED: MQTT is unavailable: this pushagent was built without "
         "libmosquitto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.only_without_library && pushagent::MqttLink::available()) continue;
        Fixture f;
        f.state.protocol = pushagent::kProtocolMqtt;
        f.state.modems[1].hostname = c.hostname;
        f.root.write(pushagent::kBatchFilePath, c.body + std::string(1, '\0'));
        pushagent::send_nonpolling_to_broker(f.state, pushagent::kBatchFilePath);
        EXPECT_EQ(f.notice(), std::string("np_delivery_failed", 19));
        EXPECT_TRUE(f.logged(std::string("recvfaillog: ") + c.entry));
        EXPECT_TRUE(f.logged("recvfaillog: Non-Polling Post Failed to Send. Will try again later. \n\n\n"));
        EXPECT_EQ(f.state.delivery_in_progress(), 0);
        EXPECT_FALSE(f.state.mqtt.batch_open());
        EXPECT_FALSE(f.root.exists(pushagent::kBatchFilePath));
    }
}

TEST(PushPrepared, BodyBeyondTheDesignBufferGoesOutWhole) {
    Fixture f;
    ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
    std::string body = "XMLDATA=<?xml?>" + std::string(70000, 'z');
    f.root.write(pushagent::kBatchFilePath, body);
    EXPECT_TRUE(pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath));
    std::string encoded = pushagent::url_encode(body, 8);
    const std::string post = f.server->requests().at(0);
    EXPECT_NE(post.find("Content-Length: " + std::to_string(encoded.size() + 2) + "\r\n"), std::string::npos);
    EXPECT_EQ(post.substr(post.size() - encoded.size() - 2), encoded + "\r\n");
}

TEST(PushConfined, OnlyTheBatchFileItselfIsReadPostedOrRemoved) {
    // what a request must never post or remove: a file beside the batch file and the inbox
    const std::string secret = batch_record("1^|^+1^|^d^|^t^|^the secret^|^0^|^");
    const char kSecret[] = "/var/config/secret";
    const char kInbox[] = "/var/Inbox/Inbox.db";
    const std::string nothing = "<nothing>", failed = std::string("np_delivery_failed", 19),
                      asks = std::string("req_sms_data 0", 15);
    struct Case {
        const char* name;
        std::string request;
        std::function<void(const harness::TempRoot&)> plant;  // at the batch file's place
        std::string notice;
    } cases[] = {
        {"kind 3 out of /var/run", "post-sms-modem 3 /var/run/../config/secret]|[", nullptr, nothing},
        {"kind 3 the inbox", "post-sms-modem 3 /var/Inbox/Inbox.db]|[", nullptr, nothing},
        {"kind 2 out of /var/run", "post-sms-modem 2 /var/run/../config/secret]|[", nullptr, nothing},
        {"kind 2 the inbox", "post-sms-modem 2 /var/Inbox/Inbox.db]|[", nullptr, nothing},
        {"kind 3 another spelling of the batch file", "post-sms-modem 3 /var/run//inbox_sms_post_1]|[", nullptr, nothing},
        {"kind 3, the batch file a link to the secret", "post-sms-modem 3 /var/run/inbox_sms_post_1]|[",
         [&](const harness::TempRoot& root) {
             ASSERT_EQ(::symlink(root.host(kSecret).c_str(), root.host(pushagent::kBatchFilePath).c_str()), 0);
         },
         failed},
        {"kind 2, the batch file a second name of the secret", "post-sms-modem 2 /var/run/inbox_sms_post_1]|[",
         [&](const harness::TempRoot& root) {
             ASSERT_EQ(::link(root.host(kSecret).c_str(), root.host(pushagent::kBatchFilePath).c_str()), 0);
         },
         asks},
        {"kind 3, a FIFO at the batch file's place", "post-sms-modem 3 /var/run/inbox_sms_post_1]|[",
         [&](const harness::TempRoot& root) {
             ASSERT_EQ(::mkfifo(root.host(pushagent::kBatchFilePath).c_str(), 0600), 0);
         },
         failed},
    };
    // the same for every protocol that takes prepared bodies: HTTP and MQTT
    for (int protocol : {1, pushagent::kProtocolMqtt})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (protocol == 1 ? ", HTTP" : ", MQTT"));
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
        f.state.protocol = protocol;
        f.root.write(kSecret, secret);
        ::chmod(f.root.host(kSecret).c_str(), 0600);
        f.root.write(kInbox, "SQLite format 3");
        if (c.plant) c.plant(f.root);
        pushagent::handle_request(f.state, c.request.c_str());
        EXPECT_EQ(f.server->request_count(), 0u);
        EXPECT_EQ(f.root.read(kSecret), secret);
        EXPECT_EQ(f.root.read(kInbox), "SQLite format 3");
        EXPECT_TRUE(f.logged(" refused: ")) << c.request;
        EXPECT_EQ(f.notice(c.notice == nothing ? 0.2 : 5), c.notice);
        // what was planted is left as it is
        struct stat st;
        EXPECT_EQ(::lstat(f.root.host(pushagent::kBatchFilePath).c_str(), &st) == 0, c.plant != nullptr);
        EXPECT_EQ(f.state.delivery_in_progress(), 0);
    }
}

TEST(PushConfined, BatchFileReplacedDuringTheDeliveryIsLeftInPlace) {
    struct Case {
        const char* name;
        int kind;
        std::string content;
    } cases[] = {
        {"prepared body", 3, std::string(kPreparedBody) + std::string(1, '\0')},
        {"batch file", 2, batch_record("1^|^+111^|^d^|^t^|^one^|^0^|^")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
        f.root.write(pushagent::kBatchFilePath, c.content);
        // msgvault writes its next batch while the server still holds the post
        const std::string next = f.root.host(pushagent::kBatchFilePath);
        f.server->on_request([next](const std::string&) {
            FILE* file = std::fopen((next + ".new").c_str(), "w");
            std::fputs("the next batch", file);
            std::fclose(file);
            std::rename((next + ".new").c_str(), next.c_str());
        });
        if (c.kind == 3) {
            EXPECT_TRUE(pushagent::send_nonpolling_to_server(f.state, pushagent::kBatchFilePath));
        } else {
            pushagent::send_messages_to_httpserver(f.state, pushagent::kBatchFilePath, 1);
        }
        EXPECT_EQ(f.server->request_count(), 1u);
        EXPECT_EQ(f.root.read(pushagent::kBatchFilePath), "the next batch");
        EXPECT_TRUE(f.logged("/var/run/inbox_sms_post_1 not removed: it names another file now"));
    }
}

TEST(PushSingle, ImmediateMessagesAndTheirFailureEntries) {
    struct Case {
        Protocol transport;
        int protocol;
        const char* answer;
        bool host;
        std::vector<std::string> entries;
    } cases[] = {
        {Protocol::Http, 1, "200", true, {"recvlivelog: HTTP message sent"}},
        {Protocol::Tcp, 0, "ok", true, {}},
        {Protocol::Tcp, 0, "connected", true,
         {"livelog: FAILED:  TCP Server Responded with Connected to server", "faillog: FROM:+4917\nDATE:d\nTIME:t\nSMS:hi",
          "faillog: FAILED:  TCP Server Responded with Connected to server\n"}},
        {Protocol::Http, 1, "200", false,
         {"faillog: FROM:+4917\nDATE:d\nTIME:t\nSMS:hi", "faillog: FAILED: HOSTNAME Not Configured for modem 1\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Fixture f;
        ASSERT_TRUE(f.serve(c.transport, c.answer, c.protocol));
        if (!c.host) f.state.modems[1].hostname.clear();
        pushagent::sms_per_modem(f.state, 1, "1^|^+4917^|^d^|^t^|^hi^|^");
        EXPECT_EQ(f.server->request_count(), c.host ? 1u : 0u);
        std::vector<std::string> info;
        for (const harness::LogEntry& e : harness::read_log(f.root.log_file())) {
            if (e.priority == "info" && e.message.find("Send") == std::string::npos &&
                e.message.find("TCP Server to") == std::string::npos &&
                e.message.find("position: ") == std::string::npos && e.message.find("too long") == std::string::npos) {
                info.push_back(e.message);
            }
        }
        EXPECT_EQ(info, c.entries);
    }
}

TEST(PushSingle, PasswordNeverReachesTheLogInTheClear) {
    Fixture f;
    ASSERT_TRUE(f.serve(Protocol::Http, "200", 1));
    f.state.modems[1].authentication = 1;
    f.state.modems[1].username = "user";
    f.state.modems[1].password = "Pa55&word";
    pushagent::sms_per_modem(f.state, 1, "1^|^+4917^|^d^|^t^|^hello^|^");
    ASSERT_EQ(f.server->request_count(), 1u);
    // a form value: "Pw&x=1" can no longer add a field of its own
    EXPECT_NE(f.server->requests()[0].find("username=user&password=Pa55%26word&XMLDATA="), std::string::npos);
    EXPECT_TRUE(f.logged("username=user&password=********&XMLDATA="));
    for (const harness::LogEntry& e : harness::read_log(f.root.log_file())) {
        EXPECT_EQ(e.message.find("Pa55"), std::string::npos) << e.message;
    }
}

TEST(PushTimer, TickDecidesAndRearmsAtTheExpiry) {
    harness::TempRoot root;
    root.write(pushagent::kInboxDbPath, "");
    ASSERT_EQ(::truncate(root.host(pushagent::kInboxDbPath).c_str(), 3 * 1048576), 0);
    pushagent::SignalShared& s = pushagent::signals();
    s.interval = 1000;
    pushagent::startRealtimer(1000);
    for (int during_delivery : {1, 0}) {
        SCOPED_TRACE(during_delivery);
        s.delivery_in_progress = during_delivery;
        s.tick_pending = 0;
        s.tick_sends_request = 0;
        ASSERT_EQ(::raise(SIGALRM), 0);
        EXPECT_EQ(s.tick_pending, 1);
        EXPECT_EQ(s.tick_sends_request, during_delivery ? 0 : 1);
        EXPECT_EQ(s.tick_period, 997);
        struct itimerval timer;
        ASSERT_EQ(::getitimer(ITIMER_REAL, &timer), 0);
        EXPECT_EQ(timer.it_interval.tv_sec, 997);
    }
    pushagent::stopRealtimer();
    s.delivery_in_progress = 0;
    s.interval = 0;
}

}  // namespace
