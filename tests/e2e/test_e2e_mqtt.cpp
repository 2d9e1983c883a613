// Protocol 3 end to end: msgvault, the forwarder and pushagent as
// processes, publishing to a real mosquitto broker on a loopback port of the
// test, read back by a subscriber of the test's own.
#include "daemon_run.h"
#include "mqtt_broker.h"
#include "push_gateway.h"
#include "platform.h"
#include "vault_db.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using e2e::Broker;
using e2e::BrokerOptions;
using e2e::GatewayOptions;
using e2e::PushGateway;
using e2e::Received;
using e2e::Subscriber;

// A nonzero server_port keeps PushGateway from starting a push server of its own. The extra lines
// follow the appliance name and must end in a newline each. With max_msgs at 10, messages sent
// close together may travel in one batch.
GatewayOptions mqtt_options(int broker_port, const std::string& extra = "") {
    GatewayOptions options;
    options.protocol = 3;
    options.max_msgs = 10;
    options.server_port = broker_port;
    options.extra_settings = "mqtt-appliance=unit7\n" + extra;
    return options;
}

// Builds the exact JSON expected for a message sent with send_sms, whose date is fixed and whose
// SIM number is empty. The text is inserted as given, so callers pass it already escaped for JSON
// and in UTF-8.
std::string payload(int key, const std::string& time, const std::string& text, const std::string& sender = "+4917012",
                    const std::string& encoding = "ASCII") {
    return "{\"modem\":1,\"sim_number\":\"\",\"sender\":\"" + sender + "\",\"date\":\"26/12/20\",\"time\":\"" + time +
           "\",\"text\":\"" + text + "\",\"encoding\":\"" + encoding + "\",\"key\":" + std::to_string(key) + "}";
}

// The payload up to its "key" member.
std::string without_key(const std::string& payload) { return payload.substr(0, payload.rfind(",\"key\":")); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would go on without a broker.
#define SKIP_WITHOUT_BROKER()                                                        \
    if (e2e::mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed"

// Takes the longest path: a simulated modem hands the text to its daemon, which passes it on to
// the gateway, and the subscriber reads it from the broker. The subscription is confirmed before
// the gateway starts, because a broker does not deliver an ordinary message to someone who
// subscribes after it was published.
TEST(E2EMqtt, MessageFromASimulatedModemArrivesOnceWithItsPayload) {
    SKIP_WITHOUT_BROKER();
    testing_support::DaemonRun run;
    Broker broker(run.root(), BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    Subscriber subscriber(broker.port(), "gsmgw/#");
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();

    // the appliance name is the first modem's SIM number unless it is set
    GatewayOptions options = mqtt_options(broker.port());
    // Drops the "mqtt-appliance=unit7" line, so the name has to come from the SIM number written
    // below. "+4915550001" appears in the topic as "4915550001"; MQTT reserves "+" as a wildcard,
    // which a topic to publish on may not contain.
    options.extra_settings.clear();
    PushGateway gateway(run.root(), options);
    run.root().write("/var/config/mdm0_initstrings", "sim_number=+4915550001\n");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    testing_support::RunOptions modem;
    modem.device = "/dev/ttyMU1a";
    run.start(modem);
    ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();

    // ISO 8859-1 text (the modem writes it in code page 437), published as UTF-8
    ASSERT_EQ(run.modem().command("cmt from=+4917012345 time=\"26/12/20,10:00:00+04\" text=\"Gr\\xfc\\xdf" "e & more\"")
                  .compare(0, 2, "OK"),
              0);
    // Both conditions are needed, as the subscriber may have the message before the queue lets go
    // of it.
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty() && subscriber.count() > 0; }))
        << gateway.daemon_errors() << broker.errors();
    // nothing more comes after the batch was acknowledged
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_success") > 0; }));
    const std::vector<Received> got = subscriber.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "gsmgw/4915550001/modem1/inbox");
    // The ISO 8859-1 bytes FC and DF come out as the UTF-8 pairs C3 BC and C3 9F, and the key is 1
    // because this is the first message in a new queue.
    EXPECT_EQ(got[0].payload,
              "{\"modem\":1,\"sim_number\":\"+4915550001\",\"sender\":\"+4917012345\",\"date\":\"26/12/20\","
              "\"time\":\"10:00:00\",\"text\":\"Gr\xc3\xbc\xc3\x9f" "e & more\",\"encoding\":\"ASCII\",\"key\":1}");
    // the live log lists what went out (logged while the broker takes it)
    // before it says the delivery was done, and the batch file is gone
    const std::string listing = "recvlivelog: Sending MQTT Non-Polling Receive API messages to 127.0.0.1:" +
                                std::to_string(broker.port()) + " as gsmgw-4915550001 (1):\n" + got[0].topic + " " +
                                got[0].payload;
    // Positions in the log, with -1 for not found. The first listing is compared with the last
    // success line, so a missing success line fails the second check too: -1 is not greater than
    // any position.
    int listed = -1, done = -1, at = 0;
    for (const harness::LogEntry& entry : harness::read_log(run.root().log_file())) {
        if (entry.message == listing && listed < 0) listed = at;
        if (entry.message.find("recvlivelog: Non-Polling Receive API Delivery was successful.") == 0) done = at;
        ++at;
    }
    EXPECT_GE(listed, 0);
    EXPECT_GT(done, listed);
    EXPECT_FALSE(run.root().exists("/var/run/inbox_sms_post_1"));
}

// The first message is waited for alone, so it forms a batch of its own and the later two need at
// least one more. Only then does a single "connecting to the broker" in the log prove that the
// connection was reused.
TEST(E2EMqtt, TextsOfEveryEncodingArriveEscapedOverOneConnection) {
    SKIP_WITHOUT_BROKER();
    harness::TempRoot root;
    Broker broker(root, BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    Subscriber subscriber(broker.port(), "gsmgw/unit7/#");
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
    // The topic template is filled in per message: the appliance name replaces <appliance> and the
    // modem number <N>, which gives "gsmgw/unit7/m1" for modem 1.
    PushGateway gateway(root, mqtt_options(broker.port(), "mqtt-topic=gsmgw/<appliance>/m<N>\n"));
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    gateway.send_sms("+4917012", "10:00:01", "say \"hi\"\\ \ttab");
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 1; })) << gateway.daemon_errors();
    // Encoding 2 carries UTF-16 code units as hex digits. D83D DE00 is a surrogate pair: 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
    gateway.send_sms("+4917012", "10:00:02", "00480065006C006C006F0020D83DDE00", 2);  // "Hello " and U+1F600
    // Encoding 1 carries single bytes: E9 has to arrive as C3 A9 and be reported as "Extended
    // ASCII".
    gateway.send_sms("+4917012", "10:00:03", "\xe9t\xe9", 1);
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 3 && gateway.queued_texts().empty(); }))
        << gateway.daemon_errors();
    const std::vector<Received> got = subscriber.messages();
    EXPECT_EQ(got[0].topic, "gsmgw/unit7/m1");
    // the key is the queue's: a queue that emptied gives its keys again
    EXPECT_EQ(got[0].payload, payload(1, "10:00:01", "say \\\"hi\\\"\\\\ \\ttab"));
    // The key 1 given here is only a filler that without_key cuts off again; the real key depends
    // on whether the queue was empty when the message came in.
    EXPECT_EQ(without_key(got[1].payload),
              without_key(payload(1, "10:00:02", "Hello \xf0\x9f\x98\x80", "+4917012", "Unicode")));
    EXPECT_EQ(without_key(got[2].payload),
              without_key(payload(1, "10:00:03", "\xc3\xa9t\xc3\xa9", "+4917012", "Extended ASCII")));
    // the connection is kept across the batches
    EXPECT_EQ(gateway.log_count("connecting to the broker"), 1);
}

// Each case runs its own broker, gateway and root, so neither the queue nor the log of one case
// can affect the next.
TEST(E2EMqtt, CredentialsDecideAndThePasswordIsNeverLogged) {
    SKIP_WITHOUT_BROKER();
    struct Case {
        const char* name;
        bool broker_wants_login;
        std::string settings;
        bool delivered;
    };
    const Case cases[] = {
        {"anonymous broker, no login", false, "", true},
        {"login required and given", true, "authentication=1\nusername=gw\npassword=s3cret-pw\n", true},
        {"login required, wrong password", true, "authentication=1\nusername=gw\npassword=wrong-pw-9\n", false},
        {"login required, none given", true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempRoot root;
        BrokerOptions broker_options;
        // When no login is wanted, both strings stay empty and the broker takes anyone, the
        // subscriber below included.
        if (c.broker_wants_login) {
            broker_options.username = "gw";
            broker_options.password = "s3cret-pw";
        }
        Broker broker(root, broker_options);
        ASSERT_TRUE(broker.start()) << broker.errors();
        // The subscriber logs in with what the broker expects, even where the gateway does not. A
        // count of zero in the refused cases therefore means that the gateway published nothing,
        // not that the subscriber was shut out.
        e2e::SubscriberOptions login;
        login.username = broker_options.username;
        login.password = broker_options.password;
        Subscriber subscriber(broker.port(), "gsmgw/#", login);
        ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
        PushGateway gateway(root, mqtt_options(broker.port(), c.settings));
        ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

        gateway.send_sms("+4917012", "10:00:00", "login test");
        if (c.delivered) {
            ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 1 && gateway.queued_texts().empty(); }))
                << gateway.daemon_errors() << broker.errors();
            EXPECT_EQ(subscriber.messages()[0].payload, payload(1, "10:00:00", "login test"));
        } else {
            // The failure is waited for first; checking at once that nothing arrived would also
            // pass before pushagent had even tried.
            ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_failed") > 0; }))
                << gateway.daemon_errors();
            EXPECT_TRUE(gateway.log_count("the broker refused the connection") > 0);
            EXPECT_EQ(gateway.queued_texts(), std::vector<std::string>{"login test"});
            EXPECT_EQ(subscriber.count(), 0u);
        }
        // The whole log is searched in every case and for both passwords, so a successful login is
        // covered as well as a refused one.
        for (const harness::LogEntry& entry : harness::read_log(root.log_file())) {
            EXPECT_EQ(entry.message.find("s3cret-pw"), std::string::npos) << entry.message;
            EXPECT_EQ(entry.message.find("wrong-pw-9"), std::string::npos) << entry.message;
        }
    }
}

TEST(E2EMqtt, TlsWithATestCa) {
    SKIP_WITHOUT_BROKER();
    harness::TempRoot root;
    e2e::TestCa ca;
    std::string why;
    // The files are made under the root on purpose: further down, the length of the root's path is
    // cut off the CA file's name to get the logical path that root.read takes. With a root of
    // "/tmp/r", "/tmp/r/ca.crt" would become "/ca.crt".
    if (!ca.make(root.path(), why)) GTEST_SKIP() << why;
    BrokerOptions broker_options;
    broker_options.tls = true;
    broker_options.ca_file = ca.ca_file;
    broker_options.cert_file = ca.cert_file;
    broker_options.key_file = ca.key_file;
    Broker broker(root, broker_options);
    ASSERT_TRUE(broker.start()) << broker.errors();
    e2e::SubscriberOptions tls;
    tls.ca_file = ca.ca_file;
    Subscriber subscriber(broker.port(), "gsmgw/#", tls);
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
    // the CA file is named as the appliance names it, under its root
    root.write("/var/config/mqtt-ca.crt", root.read(ca.ca_file.substr(root.path().size())));
    PushGateway gateway(root, mqtt_options(broker.port(), "mqtt-tls=1\nmqtt-cafile=/var/config/mqtt-ca.crt\n"));
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    gateway.send_sms("+4917012", "10:00:00", "over tls");
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 1 && gateway.queued_texts().empty(); }))
        << gateway.daemon_errors() << broker.errors();
    EXPECT_EQ(subscriber.messages()[0].payload, payload(1, "10:00:00", "over tls"));
    // Shows that the gateway's own connection was encrypted. The search is case-sensitive, so the
    // message text "over tls" cannot satisfy it.
    EXPECT_TRUE(gateway.log_count("over TLS") > 0);
}

// The daemons are not restarted between the two messages, so the second one arrives at the broker
// only if the running pushagent takes over the settings that gwctl changed.
TEST(E2EMqtt, GwctlSwitchesARunningGatewayFromHttpToTheBroker) {
    SKIP_WITHOUT_BROKER();
    harness::TempRoot root;
    Broker broker(root, BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    Subscriber subscriber(broker.port(), "gsmgw/#");
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
    PushGateway gateway(root, GatewayOptions{});
    gateway.start_server("200");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    gateway.send_sms("+4917012", "10:00:00", "over http");
    // The queue must be empty before the settings change; otherwise the first message could be
    // sent again to the broker and upset the count there.
    ASSERT_TRUE(harness::wait_until([&] { return gateway.server().request_count() == 1 && gateway.queued_texts().empty(); }))
        << gateway.daemon_errors();

    // The protocol comes last, so host, port and appliance name are already in place when
    // pushagent turns to MQTT. gwctl takes the name with an underscore, while the line in the
    // settings file has a hyphen.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"hostname", "127.0.0.1"}, {"port", std::to_string(broker.port())}, {"mqtt_appliance", "unit7"},
        {"protocol", "3"}};
    for (const auto& setting : settings) {
        // Each gwctl run is waited for before the next one starts, which keeps the settings in the
        // order of the list.
        harness::Child gwctl(harness::built_program("gwctl"), {"push", "set", setting.first, setting.second},
                             root.environment(), root.path());
        EXPECT_EQ(gwctl.wait_exit(), 0) << gwctl.stdout_text() << gwctl.stderr_text();
    }
    gateway.send_sms("+4917012", "10:00:01", "over mqtt");
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 1 && gateway.queued_texts().empty(); }))
        << gateway.daemon_errors();
    EXPECT_EQ(without_key(subscriber.messages()[0].payload), without_key(payload(1, "10:00:01", "over mqtt")));
    EXPECT_EQ(subscriber.messages()[0].topic, "gsmgw/unit7/modem1/inbox");
    // Still the one request from before the switch: the second message did not go over HTTP as
    // well.
    EXPECT_EQ(gateway.server().request_count(), 1u);
}

// A peer that takes TCP connections and then answers as told, or not at all.
class FakeBroker {
public:
    // Silent reads whatever comes and never replies, so a client gets a TCP connection but no MQTT
    // session. ConnackOnly accepts the session and then leaves every PUBLISH without its PUBACK.
    enum class Mode { Silent, ConnackOnly };
    explicit FakeBroker(Mode mode) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Zeroed, so the port is 0 and bind lets the system pick a free one; getsockname then
        // writes the chosen port back into the same structure.
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        // Started last, because serve uses the listener at once. The socket is already listening
        // by now, so a client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread leaves its loop at the latest after the current select tick. It is joined before
    // any descriptor is closed, so it never works on a closed or reused one.
    ~FakeBroker() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (int fd : clients_) ::close(fd);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    int publishes() const { return publishes_; }

private:
    // One thread handles the listener and all clients through select. Only this thread touches
    // clients_ until the destructor has joined it, so the vector needs no lock; the counters are
    // read by the test meanwhile and are atomic.
    void serve() {
        while (!stop_) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listener_, &readable);
            int top = listener_;
            for (int fd : clients_) {
                FD_SET(fd, &readable);
                top = fd > top ? fd : top;
            }
            // 50 ms, which bounds how long a set stop_ can go unnoticed. Set and timeout are built
            // anew in each round because select overwrites the set and, on Linux, the timeout too.
            struct timeval tick = {0, 50000};
            if (::select(top + 1, &readable, nullptr, nullptr, &tick) <= 0) continue;
            if (FD_ISSET(listener_, &readable)) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    // The new descriptor was not in the set given to select, so the loop below
                    // passes over it and its first bytes are read in the next round.
                    clients_.push_back(fd);
                    ++connections_;
                }
            }
            for (size_t c = 0; c < clients_.size(); ++c) {
                const int fd = clients_[c];
                if (!FD_ISSET(fd, &readable)) continue;
                unsigned char bytes[4096];
                const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
                if (n <= 0) {  // pushagent gave the connection up
                    ::close(fd);
                    // The index steps back so that the loop's increment lands on the element that
                    // moved into the gap. At index 0 it wraps round to the largest size_t, and the
                    // increment brings it back to 0, which is well defined for unsigned types.
                    clients_.erase(clients_.begin() + static_cast<long>(c--));
                    continue;
                }
                // a CONNECT packet starts with 0x10, a QoS 1 PUBLISH with 0x32
                if (bytes[0] == 0x10 && mode_ == Mode::ConnackOnly) {
                    // The last byte is the return code, and zero means accepted, so pushagent goes
                    // on to publish.
                    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                    (void)!::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
                }
                // Counts reads that begin with 0x32, not packets: two PUBLISH packets received in
                // one read add one. That is enough for a check against zero, the only use the test
                // makes of it.
                for (ssize_t i = 0; i < n; ++i) publishes_ += bytes[i] == 0x32 && i == 0;
            }
        }
    }

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, publishes_{0};
    std::thread thread_;
};

TEST(E2EMqtt, ABrokerThatNeverAcknowledgesFailsTheBatchAndItIsSentAgain) {
    struct Case {
        const char* name;
        FakeBroker::Mode mode;
        const char* failure;
    };
    // The second text names "2 of 2 messages", so a try that went out with the first message
    // alone, before the second was stored, does not count towards the failures waited for.
    const Case cases[] = {
        {"no answer to the connect", FakeBroker::Mode::Silent, "the broker did not take the connection within 30 seconds"},
        {"connected, no PUBACK", FakeBroker::Mode::ConnackOnly, "no acknowledgement (PUBACK) for 2 of 2 messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempRoot root;
        FakeBroker fake(c.mode);
        GatewayOptions options = mqtt_options(fake.port());
        options.interval = 30;  // pushagent asks again every 30 logical seconds
        PushGateway gateway(root, options);
        ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
        gateway.send_sms("+4917012", "10:00:00", "first");
        gateway.send_sms("+4917012", "10:00:01", "second");
        // Both messages are stored from here on, so later batches can carry the two together.
        ASSERT_TRUE(harness::wait_until([&] { return gateway.inbox_rows().size() == 2; }));

        // failed, and tried again with the same rows on a connection of its own
        ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count(c.failure) >= 2 && fake.connections() >= 2; },
                                        30))
            << gateway.daemon_errors();
        EXPECT_TRUE(gateway.log_count("Non-Polling Post Failed to Send. Will try again later.") >= 2);
        EXPECT_EQ(gateway.log_count("np_delivery_success"), 0);
        EXPECT_EQ(gateway.queued_texts(), (std::vector<std::string>{"first", "second"}));
        // Without a CONNACK there is no session, and pushagent is expected to hold its messages
        // back until it has one.
        if (c.mode == FakeBroker::Mode::Silent) {
            EXPECT_EQ(fake.publishes(), 0);
        }
    }
}

}  // namespace

// What became of a sent message, and the status report on it, reach the
// outcome topic of its modem as JSON, with the delivery promise of messages.
TEST(E2EMqtt, OutcomesAndReportsArriveOnTheOutcomeTopic) {
    SKIP_WITHOUT_BROKER();
    harness::TempRoot root;
    Broker broker(root, BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    Subscriber subscriber(broker.port(), "gsmgw/unit7/#");
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
    PushGateway gateway(root, mqtt_options(broker.port()));
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    // as gsmlinkd of modem 2 sends them: an outcome of two parts, then the report on its second part
    platform::UniqueFd fd = platform::unix_dgram_socket();
    // In the parts field, "1:12@0,2:13@3" gives each part's number, its reference and its seconds
    // after the time taken: part 2 has reference 13 and was sent at 1767225600 + 3 = 1767225603,
    // as the JSON below shows.
    const std::string outcome =
        "OUTC^|^1^|^1^|^/var/tmp/job-9^|^1^|^9^|^+4917099990^|^1767225600^|^1767225604^|^2^|^1:12@0,2:13@3^|^sent^|^^|^1^|^";
    // Reference 13 ties this report to part 2 of the outcome, which is why the outcome is sent
    // first. Part 1, with reference 12, gets no report, and the message as a whole is expected to
    // be still "waiting".
    const std::string report = "OSRP^|^1^|^1^|^13^|^+4917099990^|^0^|^27/01/04,22:00:00+04^|^27/01/04,22:00:05+04^|^1767225609^|^";
    for (const std::string* record : {&outcome, &report}) {
        // The send is repeated until the socket takes the whole record, so a receiver that is not
        // ready yet only delays the test.
        ASSERT_TRUE(harness::wait_until([&] {
            return platform::send_unix_dgram(fd.get(), "/var/run/OUTCOMES_SMS", record->data(), record->size()) ==
                   static_cast<ssize_t>(record->size());
        }));
    }
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() == 2; }, 60)) << gateway.daemon_errors() << root.read("/gsmgw.log");
    const std::vector<Received> got = subscriber.messages();
    EXPECT_EQ(got[0].topic, "gsmgw/unit7/modem2/outcome");
    EXPECT_EQ(got[0].payload,
              "{\"event\":\"outcome\",\"modem\":2,\"id\":1,\"job\":\"/var/tmp/job-9\",\"recipient\":1,\"message_id\":9,"
              "\"number\":\"+4917099990\",\"taken\":1767225600,\"finished\":1767225604,\"total_parts\":2,\"parts\":["
              "{\"part\":1,\"reference\":12,\"sent\":1767225600},{\"part\":2,\"reference\":13,\"sent\":1767225603}],"
              "\"result\":\"sent\",\"reason\":\"\",\"report_requested\":true}");
    EXPECT_EQ(got[1].topic, "gsmgw/unit7/modem2/outcome");
    EXPECT_EQ(got[1].payload,
              "{\"event\":\"report\",\"modem\":2,\"id\":1,\"reference\":13,\"number\":\"+4917099990\",\"status\":0,"
              "\"delivery\":\"delivered\",\"meaning\":\"received by the recipient\",\"service_centre_time\":"
              "\"27/01/04,22:00:00+04\",\"discharge_time\":\"27/01/04,22:00:05+04\",\"received\":1767225609,"
              "\"matched\":true,\"outcome\":1,\"part\":2,\"source\":\"/var/tmp/job-9#1\",\"message_delivery\":\"waiting\"}");
    // each is marked pushed once its batch was acknowledged, and nothing goes again
    ASSERT_TRUE(harness::wait_until([&] {
        // The query adds up the rows not yet pushed in both tables, so a single "0" covers the
        // outcome and the report.
        return vault_db::query(root.host("/var/Inbox/Outcomes.db"),
                               "SELECT (SELECT count(*) FROM outcomes WHERE pushed = 0) + (SELECT count(*) FROM reports "
                               "WHERE pushed = 0)") == vault_db::Rows{{"0"}};
    })) << gateway.daemon_errors();
    // An ordinary message serves as the marker: once a further delivery has succeeded and the
    // message is here, a total of exactly three shows that neither the outcome nor the report was
    // sent a second time.
    const int deliveries = gateway.log_count("np_delivery_success");
    gateway.send_sms("+4917012", "10:00:09", "after");
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_success") > deliveries; }));
    // Waits for at least three, so that a surplus message fails the exact comparison below with
    // its count instead of running this wait into its time limit.
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() >= 3; }));
    EXPECT_EQ(subscriber.count(), 3u);
    EXPECT_EQ(subscriber.messages()[2].topic, "gsmgw/unit7/modem1/inbox");
}

namespace {

// The first message of a topic that holds every part; "" when none came.
std::string message_with(const Subscriber& subscriber, const std::string& topic, const std::vector<std::string>& parts) {
    // The parts may stand anywhere in the payload and in any order, but all in the same message;
    // pieces spread over several messages do not match.
    for (const Received& r : subscriber.messages()) {
        if (r.topic != topic) continue;
        bool all = true;
        for (const std::string& part : parts) all = all && r.payload.find(part) != std::string::npos;
        if (all) return r.payload;
    }
    return "";
}

// Subscribers that are connected at the same time need different client ids, because an MQTT
// broker drops the older connection when a second client arrives with the same id.
e2e::SubscriberOptions named(const std::string& id) {
    e2e::SubscriberOptions options;
    options.client_id = id;
    return options;
}

}  // namespace

// The fleet's view: each modem's status retained, so a subscriber that
// connects after it was published still gets it, and the appliance's
// presence, whose last will says offline once pushagent is killed.
TEST(E2EMqtt, TheFleetSeesEachModemRetainedAndTheLastWillOfAKilledAppliance) {
    SKIP_WITHOUT_BROKER();
    testing_support::DaemonRun run;
    Broker broker(run.root(), BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    PushGateway gateway(run.root(), mqtt_options(broker.port(), "mqtt-status=1\n"));
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    testing_support::RunOptions modem;
    modem.device = "/dev/ttyMU1a";
    run.start(modem);
    ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();

    const std::string status_topic = "gsmgw/unit7/modem1/status", presence_topic = "gsmgw/unit7/status";
    // Fragments instead of a whole payload, since values such as the signal figure and the version
    // are not fixed by the test.
    const std::vector<std::string> enabled = {"{\"modem\":1,\"daemon\":\"running\",\"enabled\":true,",
                                              "\"sim_status\":\"Enabled\",\"signal\":{\"csq\":",
                                              "\"quality\":\"good\"},\"family\":\"wind\",\"registration\":\"-\"",
                                              "\"recipients_waiting\":0,", "\"last_failure\":null,",
                                              "\"appliance\":\"unit7\",\"version\":\""};
    {
        // This subscriber only establishes that the enabled status has reached the broker. It is
        // gone at the end of the block, before the next one connects.
        Subscriber early(broker.port(), "gsmgw/unit7/#", named("early"));
        ASSERT_TRUE(early.wait_subscribed()) << broker.errors();
        ASSERT_TRUE(harness::wait_until([&] { return !message_with(early, status_topic, enabled).empty(); }, 30))
            << gateway.daemon_errors() << broker.errors() << [&] {
                   // The lambda runs only when the assertion fails and then lists everything
                   // received, which shows the fragment that did not match.
                   std::string all;
                   for (const Received& r : early.messages()) all += r.topic + " " + r.payload + "\n";
                   return all;
               }();
    }
    // published before this subscriber came: the broker kept it
    Subscriber late(broker.port(), "gsmgw/unit7/#", named("late"));
    ASSERT_TRUE(late.wait_subscribed()) << broker.errors();
    ASSERT_TRUE(harness::wait_until([&] {
        return !message_with(late, status_topic, enabled).empty() &&
               !message_with(late, presence_topic, {"\"online\":true"}).empty();
    }, 10)) << broker.errors();
    EXPECT_NE(message_with(late, presence_topic, {"\"online\":true"}).find("{\"appliance\":\"unit7\",\"online\":true,"),
              std::string::npos);

    // killed: no goodbye, so the broker publishes the last will
    gateway.kill_pushagent();
    // This subscriber was connected before the kill, so it receives the last will as it is
    // published.
    ASSERT_TRUE(harness::wait_until([&] { return !message_with(late, presence_topic, {"\"online\":false"}).empty(); }, 30))
        << broker.errors();
    // Connects only after the will went out, so it sees "online":false only if the broker retained
    // the will in place of the earlier "online":true. The filter is the presence topic alone; a
    // modem's retained status would otherwise satisfy the count.
    Subscriber after(broker.port(), presence_topic, named("after"));
    ASSERT_TRUE(after.wait_subscribed()) << broker.errors();
    ASSERT_TRUE(harness::wait_until([&] { return after.count() > 0; }, 10));
    EXPECT_NE(after.messages().back().payload.find("\"online\":false"), std::string::npos) << after.messages().back().payload;
}
