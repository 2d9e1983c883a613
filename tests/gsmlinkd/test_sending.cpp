// Sending end to end: datagrams to the command port of the built daemon,
// the simulated modem on its line, an smsserver sink for API results, and
// job files written as the web interface writes them.
#include "daemon_run.h"
#include "job_file.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;

// /dev/ttyMU1c is modem index 2: its command port is 40405.
constexpr int kCommandPort = 40405;

class Sending : public ::testing::Test {
protected:
    DaemonRun run;
    platform::UniqueFd port = platform::udp_socket();
    platform::UniqueFd smsserver;

    void start(const RunOptions& options = RunOptions()) {
        smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(smsserver);
        run.start(options);
        ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();
        // the start-up query is the last exchange before the main loop
        ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    }
    void datagram(const std::string& text) {
        ASSERT_EQ(platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPort), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    void modem(const std::string& control) {
        std::string reply = run.modem().command(control);
        ASSERT_EQ(reply.compare(0, 2, "OK"), 0) << control << ": " << reply;
    }
    void job_file(const std::string& path, int enctype, const std::string& text,
                  const std::vector<std::string>& recipients) {
        run.root().write(path, gsmlinkd::job_file_bytes(enctype, text, recipients));
    }
    std::vector<modemsim::SentMessage> sent() { return run.modem().sent_messages(); }
    bool wait_sent(size_t count, double seconds = 30) {
        return harness::wait_until([&] { return sent().size() >= count; }, seconds);
    }
    bool wait_fifo(const std::string& line, size_t count = 1, double seconds = 30) {
        return harness::wait_until([&] { return run.count_fifo_lines(line) >= count; }, seconds);
    }
    bool wait_stderr(const std::string& text, size_t count = 1, double seconds = 30) {
        return harness::wait_until([&] { return run.stderr_count(text) >= count; }, seconds);
    }
    // Number and text of each message the modem got, "number|text".
    std::vector<std::string> sent_summary() {
        std::vector<std::string> out;
        for (const auto& m : sent()) out.push_back(m.number + "|" + m.text);
        return out;
    }
};

TEST_F(Sending, DirectMessagesThroughTheCommandPort) {
    static const struct {
        const char* what;
        std::string datagram;
        std::vector<std::string> sent;     // "number|text" as the modem got them
        std::string fifo_line;
    } cases[] = {
        {"one part", "message 42^|^+49 170 1^|^0^|^5^|^Gr\xfc\xdf" "e", {"+491701|Gr\xfc\xdf" "e"}, "Msg_Modem:2:1:42"},
        {"two parts", "message 43^|^0170^|^0^|^161^|^" + std::string(161, 'x'),
         {"0170|(1of2)" + std::string(154, 'x'), "0170|(2of2)xxxxxxx"}, "Msg_Modem:2:1:43"},
        {"length field longer than the text: the text as it is", "message 44^|^0170^|^0^|^99^|^short",
         {"0170|short"}, "Msg_Modem:2:1:44"},
        {"length field shorter than the text: cut at it", "message 45^|^0170^|^0^|^3^|^abcdef", {"0170|abc"},
         "Msg_Modem:2:1:45"},
        {"a number refused by the length limit", "message 46^|^+4917012345678^|^0^|^2^|^hi", {}, "Msg_Modem:2:0:46"},
    };
    start();
    datagram("cmd set_international_num_dial 10");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        size_t before = sent().size();
        datagram(row.datagram);
        ASSERT_TRUE(wait_fifo(row.fifo_line)) << run.daemon().stderr_text();
        std::vector<std::string> got = sent_summary();
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), row.sent);
    }
    EXPECT_TRUE(run.logged("sentlog: [SENT TO] : +491701 : [MSG] : Gr\xfc\xdf" "e"));
    EXPECT_TRUE(run.logged(
        "faillog: [FAILED TO] : +4917012345678 : [MSG] : International messaging is disabled, message cannot be sent."));
    // malformed direct messages are dropped without a word on the LD FIFO
    size_t lines = run.fifo_lines().size();
    datagram("message 47^|^0170^|^0^|^2");
    datagram("message 48^|^" + std::string(51, '1') + "^|^0^|^2^|^hi");
    ASSERT_TRUE(wait_stderr("direct message ignored", 2));
    EXPECT_EQ(run.fifo_lines().size(), lines);
}

TEST_F(Sending, CongestionIsRetriedWithoutCountingAsAnAttempt) {
    start();
    // four congestion answers, more than the three attempts
    modem("send-result cms:512 count=4");
    datagram("message 7^|^0170^|^0^|^2^|^hi");
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:7", 1, 60)) << run.daemon().stderr_text();
    std::vector<double> attempts;
    for (const auto& timed : run.timed_commands()) {
        if (timed.second == "AT+CMGS=0170") attempts.push_back(timed.first);
    }
    ASSERT_EQ(attempts.size(), 5u);
    for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 15) << i;
    EXPECT_EQ(run.count_commands("AT+CFUN=0"), 1u);  // no reset
}

TEST_F(Sending, ErrorsAndSilenceGiveUpAfterThreeAttempts) {
    static const struct {
        const char* what;
        const char* fault;
        size_t resets;     // AT+CFUN=0 after the one of start-up
        bool faillog;
    } cases[] = {
        {"three errors", "send-result error count=3", 1, true},
        {"a modem that never prompts: three time-outs", "send-result no-prompt count=3", 4, false},
    };
    start();
    uint32_t id = 100;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        size_t resets_before = run.count_commands("AT+CFUN=0");
        std::string before = run.root().read("/gsmgw.log");
        modem(row.fault);
        ++id;
        datagram("message " + std::to_string(id) + "^|^0170^|^0^|^2^|^hi");
        ASSERT_TRUE(wait_fifo("Msg_Modem:2:0:" + std::to_string(id), 1, 90)) << run.daemon().stderr_text();
        EXPECT_EQ(run.count_commands("AT+CFUN=0") - resets_before, row.resets);
        std::string after = run.root().read("/gsmgw.log").substr(before.size());
        EXPECT_EQ(after.find("faillog: [FAILED TO] : 0170 : [MSG] : hi") != std::string::npos, row.faillog);
        ASSERT_TRUE(run.wait_enabled());
    }
}

}  // namespace
