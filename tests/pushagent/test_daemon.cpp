// pushagent end to end: the built daemon under a temporary root, driven
// through its request socket, watched through a msgvault sink socket, the
// test push server and the log file.
#include "harness.h"
#include "platform.h"
#include "push_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace {

const char kRequestSocket[] = "/var/run/UNIXSOCKETHTTP";
// The test binds this socket itself and so takes msgvault's place: the daemon's notices arrive
// here.
const char kMsgvaultSocket[] = "/var/run/TEMP_UNIXSOCKETHTTP";
const char kConf[] = "/var/config/http_server_conf";
const char kModemConf[] = "/var/config/http_server_conf_1";
const char kBatchFile[] = "/var/run/inbox_sms_post_1";
const char kInboxDb[] = "/var/Inbox/Inbox.db";
// 50 times faster: the first notice comes 0.1 s after start, a 30-second interval ticks every 0.6 s
constexpr double kScale = 0.02;

// Notices and requests carry a closing NUL inside the datagram. It is added as a one-character
// string, because appending the literal "\0" would add nothing.
std::string notice_text(const std::string& text) { return text + std::string(1, '\0'); }

// Member order matters: the root must exist before the sink is bound, and the sink is bound before
// any start, so the first notice has somewhere to go. The child, declared last, is destroyed
// first, while its root and the sink are still there.
struct Daemon {
    harness::TempRoot root;
    platform::UniqueFd sink = platform::bind_unix_dgram(kMsgvaultSocket);
    platform::UniqueFd out = platform::unix_dgram_socket();
    harness::Child child;

    // An empty text writes no file at all, so start("") tests a missing settings file and not an
    // empty one.
    void start(const std::string& conf, const std::string& modem_conf = "") {
        if (!conf.empty()) root.write(kConf, conf);
        if (!modem_conf.empty()) root.write(kModemConf, modem_conf);
        child = harness::Child(harness::built_program("pushagent"), {}, root.environment(kScale), root.path());
    }
    // The first notice goes out after the socket is bound: from then on requests are heard.
    std::string first_notice() { return notice(); }
    // Gives "<nothing>" if no datagram comes within the time, which lets tests compare silence
    // like any other answer.
    std::string notice(double seconds = 10) { return harness::receive_datagram(sink.get(), seconds); }
    void request(const std::string& text) {
        std::string datagram = text + std::string(1, '\0');
        ASSERT_EQ(platform::send_unix_dgram(out.get(), kRequestSocket, datagram.data(), datagram.size()),
                  static_cast<ssize_t>(datagram.size()));
    }
    bool logged(const std::string& text) const { return harness::log_contains(root.log_file(), text); }
    // Counts log entries, not occurrences: an entry that holds the text twice counts once.
    int count_logged(const std::string& text) const {
        int count = 0;
        for (const harness::LogEntry& e : harness::read_log(root.log_file()))
            if (e.message.find(text) != std::string::npos) ++count;
        return count;
    }
    // Drains the notices that are already waiting.
    void drain() {
        while (notice(0.05) != "<nothing>") {
        }
    }
};

// Each caller starts the server first and then asks for its port.
std::string modem_conf_for(const pushserver::Server& server, const std::string& page = "recv") {
    return "hostname=127.0.0.1\nport=" + std::to_string(server.port()) + "\ndefault-page=" + page + "\n";
}

TEST(PushDaemon, HelpAndUnknownArguments) {
    harness::TempRoot root;
    harness::Child help(harness::built_program("pushagent"), {"--help"}, root.environment(), root.path());
    EXPECT_EQ(help.wait_exit(), 0);
    for (const char* word : {"usage: pushagent", "set-sms-timer", "post-sms-modem", "GSMGW_ROOT", "GSMGW_TIME_SCALE",
                             "GSMGW_LOG_FILE", "http_server_conf"}) {
        EXPECT_NE(help.stdout_text().find(word), std::string::npos) << word;
    }
    harness::Child bad(harness::built_program("pushagent"), {"--bogus"}, root.environment(), root.path());
    EXPECT_NE(bad.wait_exit(), 0);
    EXPECT_NE(bad.stderr_text().find("--bogus"), std::string::npos);
    // Neither run got as far as binding its socket.
    EXPECT_FALSE(root.exists(kRequestSocket));
}

// A timeout from the file is raised to at least 30 seconds: 10 and 0 both become 30, while 45
// stays. Protocol 0 or no file gives interval 0, which means one notice at the start and no timer.
TEST(PushDaemon, StartupIntervalFromTheSettingsFile) {
    struct Case {
        const char* conf;
        int interval;
    } cases[] = {{"timeout=10\n", 30}, {"timeout=0\n", 30}, {"timeout=45\nstatus=enable\n", 45}, {"protocol=0\n", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        Daemon d;
        d.start(c.conf);
        std::string first = notice_text("req_sms_data " + std::to_string(c.interval));
        EXPECT_EQ(d.first_notice(), first);
        if (c.interval > 0) {
            // the timer keeps asking, every interval
            EXPECT_EQ(d.notice(), first);
            EXPECT_TRUE(d.logged("debug: main_client: startRealtimer: Setting timer. Time interval: " +
                                 std::to_string(c.interval)));
            EXPECT_TRUE(d.logged("debug: main_client: sig_alarm: Non-Polling Interval Timer Fired."));
        } else {
            // Half a second is shorter than one 30-second tick at this scale (0.6 s), so it is the
            // missing log line that shows no timer was set.
            EXPECT_EQ(d.notice(0.5), "<nothing>");
            EXPECT_FALSE(d.logged("Setting timer"));
        }
        EXPECT_TRUE(d.child.running());
    }
}

// The batch file is put there before the start, so its absence afterwards shows the daemon removed
// it on the way out. That has to hold for each way of ending: the settings file, a request and
// both signals.
TEST(PushDaemon, EndsWithStatusOneAndNoBatchFile) {
    struct Case {
        const char* name;
        const char* conf;
        const char* request;  // after the first notice
        int signal;
    } cases[] = {
        {"status other than enable in the file", "status=off\n", nullptr, 0},
        {"status off by request once enabled", "status=enable\n", "set-sms 1 status off^|^", 0},
        {"SIGTERM", "", nullptr, SIGTERM},
        {"SIGINT", "timeout=60\n", nullptr, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        d.root.write(kBatchFile, "records");
        d.start(c.conf);
        // The first notice shows the socket is bound; a request sent earlier could find no
        // receiver. The first case needs neither request nor signal, as the daemon ends by itself.
        if (c.request || c.signal) {
            ASSERT_NE(d.first_notice(), "<nothing>");
            if (c.request) d.request(c.request);
            if (c.signal) d.child.signal(c.signal);
        }
        // Even a wanted stop exits with 1. A real exit status after a signal also shows that the
        // daemon handled it and was not simply killed.
        EXPECT_EQ(d.child.wait_exit(), 1);
        EXPECT_FALSE(d.root.exists(kBatchFile));
    }
}

// Each case starts from a running 10-second timer, then sends one request and looks whether ticks
// go on. A timer request without its closing "^|^" gets no answer but still stops the timer, and
// so does a status setting without a value; a setting for something else leaves it running.
TEST(PushDaemon, TimerRequests) {
    struct Case {
        const char* request;
        const char* notice;     // answer to the request, or nullptr
        bool ticks_afterwards;  // with 10 s per tick (0.2 s here)
    } cases[] = {
        {"set-sms-timer 10^|^", "req_sms_data 10", true},
        {"set-sms-timer 0^|^", "req_sms_data 0", false},
        {"set-sms-timer 45", nullptr, false},
        {"set-sms 1 status enable^|^", nullptr, false},
        {"set-sms 1 status off^|^", nullptr, false},  // not enabled: only stops the timer
        {"set-sms 1 status ", nullptr, false},  // no value: the timer is stopped all the same
        {"set-sms 1 status", nullptr, true},    // no setting name: nothing
        {"set-sms 1 hostname example^|^", nullptr, true},
        {"post-sms-modem 4 x]|[", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Daemon d;
        d.start("timeout=30\n");
        ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 30"));
        // A request may set 10 seconds, although the same value in the settings file would be
        // raised to 30. The short tick keeps the silence check below to one second.
        d.request("set-sms-timer 10^|^");
        ASSERT_EQ(d.notice(), notice_text("req_sms_data 10"));
        ASSERT_EQ(d.notice(), notice_text("req_sms_data 10"));  // a tick
        d.request(c.request);
        if (c.notice) {
            // a tick may come just before the answer
            std::string got = d.notice();
            // If a tick of the old timer was first in the queue, the answer is the next notice.
            if (got != notice_text(c.notice)) got = d.notice();
            EXPECT_EQ(got, notice_text(c.notice));
        }
        // ticks every 0.2 s: a second of silence means the timer is off
        double wait = c.ticks_afterwards ? 10 : 1.0;
        if (!c.ticks_afterwards) {
            // Ticks sent before the request took effect may still be queued. They are read off up
            // to the first gap of 0.05 s, so they do not count as new ones.
            ASSERT_TRUE(harness::wait_until([&] { return d.notice(0.05) == "<nothing>"; }, 5));
        }
        // Where ticks should go on, the long wait is only an upper limit; where they should not,
        // the full second has to pass.
        EXPECT_EQ(d.notice(wait) != "<nothing>", c.ticks_afterwards);
        EXPECT_TRUE(d.child.running());
    }
}

// An inbox of 3 MiB takes 3 seconds off the 60-second tick, one of 7 MiB leaves it at 60.
TEST(PushDaemon, InboxSizeShortensTheTick) {
    struct Case {
        long long bytes;
        int period;
    } cases[] = {{3145728, 57}, {7340032, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Daemon d;
        d.root.write(kInboxDb, "");
        // Grows the empty file to the wanted size without writing data; what counts here is its
        // length, not its content.
        ASSERT_EQ(::truncate(d.root.host(kInboxDb).c_str(), c.bytes), 0);
        d.start("timeout=60\n");
        ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 60"));
        ASSERT_EQ(d.notice(), notice_text("req_sms_data 60"));  // the first tick
        // The first of these lines comes from the start. The second shows the timer was set again
        // after the tick, and that is the one the 57 has to appear in.
        ASSERT_TRUE(harness::wait_until([&] { return d.count_logged("Setting timer. Time interval: ") >= 2; }));
        EXPECT_TRUE(d.logged("Setting timer. Time interval: " + std::to_string(c.period)));
    }
}

TEST(PushDaemon, SettingsRequestsReachTheDelivery) {
    pushserver::Server server(pushserver::Protocol::Http, "200");
    ASSERT_TRUE(server.start());
    Daemon d;
    // Port 1 is a deliberately wrong start value: the post can reach the test server only if the
    // port request below took effect.
    d.start("", "hostname=127.0.0.1\nport=1\ndefault-page=recv\n");
    ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 0"));
    const std::string port = std::to_string(server.port());
    d.request("set-sms 1 port " + port + "^|^");
    // Had this one or the next been applied to modem 1, the post would go to another port and the
    // wait below would fail.
    d.request("set-sms 1 port 8080");                  // not closed: nothing changes
    d.request("set-sms 2 port 8081^|^");               // no such modem
    // "]NULL[" stands for an empty value, which is why the request line below asks for "/" and not
    // "/recv".
    d.request("set-sms 1 default_page ]NULL[^|^");
    d.request("set-sms 1 authentication 1^|^");
    d.request("set-sms 1 username u^|^");
    // The value runs up to "^|^", so the blank belongs to the password; it is sent as sec%20ret.
    d.request("set-sms 1 password sec ret^|^");
    d.request("set-sms 1 send_enc 1^|^");
    d.request("post-sms-modem 1 1^|^+4917^|^d^|^t^|^hi^|^2^|^");  // kind 1 lacks "]|[": nothing
    // Sent last and through the same socket, so the daemon reads it after all the settings above.
    d.request("post-sms-modem 1 1^|^+4917^|^d^|^t^|^hello^|^]|[");
    ASSERT_TRUE(harness::wait_until([&] { return server.request_count() >= 1; }));
    std::string post = server.requests()[0];
    // 17 is the length of the request line with its CR and LF.
    EXPECT_EQ(post.compare(0, 17, "POST / HTTP/1.1\r\n"), 0) << post;
    EXPECT_NE(post.find("HOST: 127.0.0.1:" + port + "\r\n"), std::string::npos);
    EXPECT_NE(post.find("username=u&password=sec%20ret&XMLDATA="), std::string::npos);
    EXPECT_NE(post.find("%3CMessage%3Ehello%3C%2FMessage%3E"), std::string::npos);
    // The record ends after its text, and the flag comes out as ASCII.
    EXPECT_NE(post.find("%3CEncodingFlag%3EASCII%3C%2FEncodingFlag%3E"), std::string::npos);
    EXPECT_TRUE(harness::wait_until([&] { return d.logged("recvlivelog: HTTP message sent"); }));
    // Looked at only after the delivery was logged, so the lines written while sending are covered
    // too.
    EXPECT_FALSE(d.logged("sec ret"));
    // Still one request: the unclosed record before it produced none.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(PushDaemon, SettingsThatWouldAddLinesToTheRequestHeadAreRefused) {
    pushserver::Server server(pushserver::Protocol::Http, "200");
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());
    Daemon d;
    // The carriage return inside the page value is what gets it refused when the file is read.
    d.start("", "hostname=127.0.0.1\nport=" + port + "\ndefault-page=recv\rX-File: yes\n");
    ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 0"));
    // Each request tries another separator: CR with LF, either alone, a vertical tab, a plain
    // blank. The smuggled parts start with "X-", as in the settings file, so a single search of
    // the post covers them all.
    const char* refused[] = {
        "set-sms 1 default_page sms HTTP/1.1\r\nX-Injected: yes\r\nX-Pad: ^|^",
        "set-sms 1 port 1\r\nX-Port: yes^|^",
        "set-sms 1 hostname 127.0.0.1\nX-Host: yes^|^",
        "set-sms 1 default_page in\rX-Cr: yes^|^",
        "set-sms 1 default_page in\vX-Vt: yes^|^",
        "set-sms 1 hostname 127.0.0.1 X-Blank^|^",
    };
    for (const char* request : refused) d.request(request);
    d.request("post-sms-modem 1 1^|^+4917^|^d^|^t^|^hello^|^]|[");
    ASSERT_TRUE(harness::wait_until([&] { return server.request_count() >= 1; }));
    const std::string post = server.requests()[0];
    // the file's page was refused too: the default, an empty page
    EXPECT_EQ(post.compare(0, 17, "POST / HTTP/1.1\r\n"), 0) << harness::visible(post);
    // Host and port are still those of the file: a refused request leaves the old value in place.
    EXPECT_NE(post.find("HOST: 127.0.0.1:" + port + "\r\n"), std::string::npos);
    EXPECT_EQ(post.find("X-"), std::string::npos) << harness::visible(post);
    for (const char* name : {"default_page", "port", "hostname"}) {
        EXPECT_TRUE(d.logged(std::string("set-sms ") + name + " refused: only visible ASCII")) << name;
    }
    EXPECT_TRUE(d.logged("default-page of /var/config/http_server_conf_1 refused"));
}

// With an interval set, a single record is not posted at once but appended to the batch file. The
// interval of 600 seconds is 12 seconds at this scale, long enough to keep ticks out of the test.
TEST(PushDaemon, KindOneRecordsGoToTheBatchFileInTimerMode) {
    Daemon d;
    d.start("timeout=600\n");
    ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 600"));
    d.request("post-sms-modem 1 1^|^+4917^|^d^|^t^|^one^|^]|[");
    d.request("post-sms-modem 1 1^|^+4917^|^d^|^t^|^two^|^]|[");
    // One record is a four-byte length in the machine's byte order, the text and a NUL; the length
    // counts the NUL. The first text here has 26 characters, so its length field is 27 and the
    // record takes 31 bytes. The closing "]|[" of the request is not stored.
    auto record = [](const std::string& text) {
        uint32_t length = static_cast<uint32_t>(text.size() + 1);
        return std::string(reinterpret_cast<const char*>(&length), 4) + text + std::string(1, '\0');
    };
    std::string expected = record("1^|^+4917^|^d^|^t^|^one^|^") + record("1^|^+4917^|^d^|^t^|^two^|^");
    // The daemon writes in its own time, so the file is read again until both records are there in
    // full and in order.
    EXPECT_TRUE(harness::wait_until([&] { return d.root.read(kBatchFile) == expected; }))
        << harness::visible(d.root.read(kBatchFile));
}

// Kind 3 names a file with a finished body. The result goes back as a notice, and the file is
// removed after a failure as well as after a success.
TEST(PushDaemon, PreparedBodyFromMsgvault) {
    struct Case {
        const char* answer;
        const char* notice;
    } cases[] = {{"200", "np_delivery_success"}, {"500", "np_delivery_failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        pushserver::Server server(pushserver::Protocol::Http, c.answer);
        ASSERT_TRUE(server.start());
        Daemon d;
        d.start("timeout=600\n", modem_conf_for(server));
        ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 600"));
        d.root.write(kBatchFile, std::string("XMLDATA=<?xml version=\"1.0\"?>\r\n<Response>\r\n</Response>\r\n") +
                                     std::string(1, '\0'));
        d.request("post-sms-modem 3 /var/run/inbox_sms_post_1]|[");
        EXPECT_EQ(d.notice(), notice_text(c.notice));
        EXPECT_FALSE(d.root.exists(kBatchFile));
        // One request for the 500 answer too: by the time the failure is reported, the delivery
        // was not tried again.
        ASSERT_EQ(server.request_count(), 1u);
        // Only the value is percent-encoded; the name "XMLDATA=" stays readable, straight after
        // the blank line since no login is set.
        EXPECT_NE(server.requests()[0].find("\r\n\r\nXMLDATA=%3C%3Fxml%20version%3D%221.0%22%3F%3E%0D%0A"), std::string::npos);
    }
}

TEST(PushDaemon, BatchFileInImmediateModeAsksForTheNext) {
    pushserver::Server server(pushserver::Protocol::Tcp, "ok");
    ASSERT_TRUE(server.start());
    Daemon d;
    d.start("protocol=0\n", modem_conf_for(server));
    // Has to be read here: the notice expected after the delivery has the same text and could not
    // be told from this one.
    ASSERT_EQ(d.first_notice(), notice_text("req_sms_data 0"));
    std::string text = "1^|^+4917^|^d^|^t^|^hi^|^0^|^";
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    d.root.write(kBatchFile, std::string(reinterpret_cast<const char*>(&length), 4) + text + std::string(1, '\0'));
    d.request("post-sms-modem 2 /var/run/inbox_sms_post_1]|[");
    // In immediate mode the finished batch is answered by asking for more, not by a delivery
    // notice as for a prepared body.
    EXPECT_EQ(d.notice(), notice_text("req_sms_data 0"));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(d.root.exists(kBatchFile));
}

TEST(PushDaemon, StopRequestEndsAWaitForASilentServer) {
    // real time: the server's silence would hold a reply wait for 30 seconds
    pushserver::Server server(pushserver::Protocol::Http, "silence");
    ASSERT_TRUE(server.start());
    harness::TempRoot root;
    platform::UniqueFd sink = platform::bind_unix_dgram(kMsgvaultSocket);
    root.write(kModemConf, modem_conf_for(server));
    harness::Child child(harness::built_program("pushagent"), {}, root.environment(1.0), root.path());
    // At real speed the first notice takes about 5 seconds (0.1 s divided by 0.02), hence the
    // longer limit.
    ASSERT_EQ(harness::receive_datagram(sink.get(), 20), notice_text("req_sms_data 0"));
    root.write(kBatchFile, "XMLDATA=<?xml?>");
    platform::UniqueFd out = platform::unix_dgram_socket();
    std::string request = "post-sms-modem 3 /var/run/inbox_sms_post_1]|[";
    ASSERT_GT(platform::send_unix_dgram(out.get(), kRequestSocket, request.c_str(), request.size() + 1), 0);
    // Only once the server has the request is the daemon waiting for a reply; a signal sent
    // earlier would test something else.
    ASSERT_TRUE(harness::wait_until([&] { return server.request_count() == 1; }));
    child.signal(SIGTERM);
    // The limit of 15 seconds is half the reply wait, so a notice within it shows that the signal
    // cut the wait short. The delivery is still reported as failed before the daemon ends.
    EXPECT_EQ(harness::receive_datagram(sink.get(), 15), notice_text("np_delivery_failed"));
    EXPECT_EQ(child.wait_exit(15), 1);
    EXPECT_FALSE(root.exists(kBatchFile));
}

}  // namespace
