// Sending end to end: datagrams to the command port of the built daemon,
// the simulated modem on its line, an smsserver sink for API results, and
// job files written as the web interface writes them.
#include "daemon_run.h"
#include "job_file_layout.h"
#include "platform.h"
#include "platform_ipc.h"
#include "send_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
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

    // These tests count the exact commands the modem received. At 20 ms per
    // logical second a simulated modem starved by a loaded machine answers
    // after the daemon's one-second nap and the command goes out again, so
    // they run at 50 ms.
    void start() {
        RunOptions options;
        options.time_scale = 0.05;
        start(options);
    }
    void start(const RunOptions& options) {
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

// The bytes the modem gets and the lines on the LD FIFO are the same in both
// paces: these tests run in each, with the same expectations.
class SendingInBothPaces : public Sending, public ::testing::WithParamInterface<gsmlinkd::SendPace> {
protected:
    void SetUp() override {
        run.root().write("/var/config/mdm2_initstrings",
                         std::string("send_pace=") + gsmlinkd::pace_name(GetParam()) + "\n");
    }
    void TearDown() override {
        // the daemon did take the pace
        EXPECT_EQ(run.stderr_count(std::string("send pace: ") + gsmlinkd::pace_name(GetParam()) + ","), 1u);
    }
};

INSTANTIATE_TEST_SUITE_P(Paces, SendingInBothPaces,
                         ::testing::Values(gsmlinkd::SendPace::Fixed, gsmlinkd::SendPace::Answer),
                         [](const ::testing::TestParamInfo<gsmlinkd::SendPace>& info) {
                             return std::string(gsmlinkd::pace_name(info.param));
                         });

TEST_P(SendingInBothPaces, DirectMessagesThroughTheCommandPort) {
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
        // its own Ctrl-Z would end the text and make the rest commands
        {"Ctrl-Z and commands inside the text", "message 77^|^+4917011111^|^1^|^30^|^hi\x1a" "AT+CMGD=1,4\rAT+CFUN=0\r",
         {"+4917011111|hi AT+CMGD=1,4\nAT+CFUN=0\n"}, "Msg_Modem:2:1:77"},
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
    EXPECT_EQ(run.count_commands("AT+CMGD"), 0u);
    EXPECT_TRUE(wait_stderr("1 Ctrl-Z or ESC bytes in the text to [+4917011111] replaced with spaces"));
    EXPECT_TRUE(run.logged("sentlog: [SENT TO] : +491701 : [MSG] : Gr\xfc\xdf" "e"));
    // a UCS2 message's digits go to the line; the sent log shows its characters
    datagram("message 50^|^0170^|^2^|^12^|^03A900FC20AC");
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:50")) << run.daemon().stderr_text();
    EXPECT_TRUE(run.logged("sentlog: [SENT TO] : 0170 : [MSG] : \\u03A9\xfc\\u20AC"));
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

TEST_F(Sending, SettingsCommandsAndTheirIgnoredForms) {
    static const struct {
        std::string datagram;
        std::string logged;  // the debug line that shows how it was served
    } cases[] = {
        {"cmd set-sms-timer 45", "push_timeout:[45]"},
        {"cmd set-sms-timer", "command ignored:[cmd set-sms-timer]"},
        {"cmd set-sms-status disable", "push_enabled:[0]"},
        {"cmd set-sms-status enable", "push_enabled:[1]"},
        {"cmd set-sms-status", "command ignored:[cmd set-sms-status]"},
        {"cmd set_international_num_dial 12", "max_digits:[12]"},
        {"cmd set_international_num_dial", "command ignored:[cmd set_international_num_dial]"},
        {"cmd signal_strength_cmd csq", "signal_strength_cmd refused:[csq]"},
        {"cmd signal_strength_cmd AT+CMGD=1,4;+CFUN=4", "signal_strength_cmd refused:[AT+CMGD=1,4;+CFUN=4]"},
        {"cmd signal_strength_cmd AT+CESQ", "sig_strength_cmd:[AT+CESQ]"},
    };
    start();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.datagram);
        datagram(row.datagram);
        EXPECT_TRUE(harness::wait_until([&] { return run.logged(row.logged); }));
    }
    EXPECT_EQ(run.stderr_count("Status Value Changed"), 3u);
    // the timer's next query uses the new command
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CESQ") >= 1; }, 30));
    EXPECT_EQ(run.count_commands("AT+CMGD=1,4;+CFUN=4"), 0u);
    // a command word without a keyword is a job name, which names no job
    // file: refused at the port, reported as a missing job, not recorded
    datagram("cmd unknown");
    EXPECT_TRUE(wait_stderr("job name refused, no plain file name in a job folder:[cmd unknown]"));
    EXPECT_TRUE(wait_fifo("Msg_Modem:2:0:0"));
    EXPECT_EQ(run.root().read("/var/run/unfinished_jobs.2"), "");
}

TEST_F(Sending, AJobFileReplacedWhileItIsSentIsNotRemoved) {
    start();
    // long enough that the swap below comes well before its end
    job_file("/var/tmp/job-swap", 0, "the job", {"+4911", "+4922", "+4933", "+4944", "+4955", "+4966"});
    datagram("/var/tmp/job-swap");
    ASSERT_TRUE(wait_sent(1));
    // another file under the job's name while the job runs
    run.root().write("/var/tmp/new-file", "somebody else's");
    ASSERT_EQ(::rename(run.root().host("/var/tmp/new-file").c_str(), run.root().host("/var/tmp/job-swap").c_str()), 0);
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:0"));
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"+4911|the job", "+4922|the job", "+4933|the job",
                                                         "+4944|the job", "+4955|the job", "+4966|the job"}));
    EXPECT_TRUE(wait_stderr("job file not removed, its name now names another file:[/var/tmp/job-swap]"));
    EXPECT_EQ(run.root().read("/var/tmp/job-swap"), "somebody else's");
    EXPECT_EQ(run.root().read("/var/run/unfinished_jobs.2"), "");
}

TEST_F(Sending, ResetCommand) {
    // each reset sends AT+CFUN=0 once, unless its answer comes after the
    // logical second the daemon waits: 50 ms of real time
    RunOptions options;
    options.time_scale = 0.05;
    start(options);
    ASSERT_EQ(run.count_commands("AT+CFUN=0"), 1u);
    datagram("cmd reset_modem");
    EXPECT_TRUE(wait_stderr("matched RESET_MODEM:[reset_modem]"));
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CFUN=0") == 2 &&
                                                 run.count_commands("AT+CNMI=2,2,0,0,0") >= 2; }));
    // a settings datagram that also holds the keyword resets instead
    datagram("cmd set-sms-timer 45 reset_modem");
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CFUN=0") == 3; }));
    EXPECT_FALSE(run.logged("push_timeout:[45]"));
}

TEST_P(SendingInBothPaces, AJobGoesOutOneRecipientPerLoopWithCommandsServedBetween) {
    start();
    std::string text(300, 'm');
    text[0] = 'A';
    text[154] = 'B';
    job_file("/var/tmp/job1", 0, text, {"+4911", "+4922", "+4933"});
    // when both datagrams wait in the socket, the loop takes both, queues the
    // job and sends the direct message at once; when the second comes while
    // the first recipient is sent, it waits for the loop after that
    // recipient. Either way it goes out before the second recipient.
    datagram("/var/tmp/job1");
    datagram("message 9^|^+4999^|^0^|^6^|^direct");
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:0", 1, 60)) << run.daemon().stderr_text();
    std::string first = "(1of2)" + text.substr(0, 154), second = "(2of2)" + text.substr(154);
    std::vector<std::string> job = {"+4911|" + first, "+4911|" + second, "+4922|" + first,
                                    "+4922|" + second, "+4933|" + first, "+4933|" + second};
    std::vector<std::string> at_once = job, between = job;
    at_once.insert(at_once.begin(), "+4999|direct");
    between.insert(between.begin() + 2, "+4999|direct");
    std::vector<std::string> got = sent_summary();
    EXPECT_TRUE(got == at_once || got == between) << ::testing::PrintToString(got);
    EXPECT_EQ(run.fifo_lines(), (std::vector<std::string>{"free:2", "Msg_Modem:2:1:9", "Msg_Modem:2:1:0"}));
    EXPECT_FALSE(run.root().exists("/var/tmp/job1"));
}

TEST_P(SendingInBothPaces, DirectMessageBetweenRecipientsLeavesTheOpenJobAlone) {
    start();
    // an API job in GSM, a direct message in code page 437 between its recipients
    job_file("/var/tmp/job-66-1", 1, "job text", {"0161", "0162"});
    // the direct message comes once the job is open: the port is read between
    // the recipients (and between the parts), and it is sent before the next
    // recipient, unless the job was quicker and ended first
    datagram("api /var/tmp/job-66-1");
    ASSERT_TRUE(harness::wait_until([&] { return !sent().empty(); }, 60)) << run.daemon().stderr_text();
    datagram("message 12^|^0170^|^0^|^6^|^direct");
    EXPECT_EQ(harness::receive_datagram(smsserver.get(), 60), "SMSGapi 66 0");
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:66"));
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:12"));
    std::vector<modemsim::SentMessage> all = sent();
    ASSERT_EQ(all.size(), 3u);
    // the job was quicker: the direct message came after its end
    if (all[2].number == "0170") std::swap(all[1], all[2]);
    static const struct {
        const char* number;
        const char* text;
        modemsim::Charset charset;
        int dcs;
    } expected[] = {
        {"0161", "job text", modemsim::Charset::GSM, 4},
        {"0170", "direct", modemsim::Charset::PCCP437, 0},
        {"0162", "job text", modemsim::Charset::GSM, 4},
    };
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].number);
        EXPECT_EQ(all[i].number, expected[i].number);
        EXPECT_EQ(all[i].text, expected[i].text);
        EXPECT_EQ(all[i].charset, expected[i].charset);
        EXPECT_EQ(all[i].dcs, expected[i].dcs);
    }
    std::vector<std::string> lines = run.fifo_lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Msg_Modem:2:1:12", "Msg_Modem:2:1:66", "free:2"}));
    // and the job's switch was undone at its end
    EXPECT_TRUE(harness::wait_until([&] {
        std::vector<std::string> commands = run.modem_commands();
        size_t last_text = 0;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i] == "job text\x1a") last_text = i;
        }
        std::vector<std::string> after(commands.begin() + static_cast<long>(last_text) + 1, commands.end());
        return std::find(after.begin(), after.end(), "AT+CSCS=\"PCCP437\"") != after.end();
    }));
}

TEST_P(SendingInBothPaces, JobTextsAtTheSplitLimitAndTheirCharacterSet) {
    static const struct {
        const char* what;
        int enctype;
        std::string text;
        std::vector<std::string> parts;
        std::vector<std::string> around;  // commands before the first AT+CMGS and after the last text
    } cases[] = {
        {"160 characters of encoding 0: one message", 0, std::string(160, 'a'), {std::string(160, 'a')}, {}},
        {"161 characters: parts of 154 and 7", 0, std::string(161, 'b'),
         {"(1of2)" + std::string(154, 'b'), "(2of2)bbbbbbb"}, {}},
        {"encoding 1: switched to GSM and back", 1, "8-bit", {"8-bit"},
         {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\"", "AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}},
        {"encoding 2: switched to HEX and back", 2, "00480069", {"00480069"},
         {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\"", "AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}},
    };
    start();
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        std::string path = "/var/tmp/limit" + std::to_string(++n);
        job_file(path, row.enctype, row.text, {"0170"});
        size_t sent_before = sent().size();
        size_t commands_before = run.modem_commands().size();
        size_t lines_before = run.count_fifo_lines("Msg_Modem:2:1:0");
        datagram(path);
        ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:0", lines_before + 1, 60));
        std::vector<modemsim::SentMessage> all = sent();
        std::vector<std::string> got;
        for (size_t i = sent_before; i < all.size(); ++i) got.push_back(all[i].text);
        EXPECT_EQ(got, row.parts);
        std::vector<std::string> commands = run.modem_commands();
        std::vector<std::string> around;
        for (size_t i = commands_before; i < commands.size(); ++i) {
            if (commands[i].compare(0, 8, "AT+CSMP=") == 0 || commands[i].compare(0, 8, "AT+CSCS=") == 0) {
                around.push_back(commands[i]);
            }
        }
        EXPECT_EQ(around, row.around);
        if (!row.around.empty()) {
            EXPECT_EQ(all.back().dcs, row.enctype == 1 ? 4 : 8);
        }
    }
}

TEST_P(SendingInBothPaces, ApiJobResultsGoToSmsserver) {
    static const struct {
        const char* what;
        std::vector<std::string> faults;
        std::vector<std::string> recipients;  // empty: no file
        bool bad_header;
        std::string result;
        std::string fifo_line;
    } cases[] = {
        {"all sent", {}, {"0170", "0171"}, false, "SMSGapi 77 0", "Msg_Modem:2:1:77"},
        {"all failed", {"send-result error count=3"}, {"0170"}, false, "SMSGapi 77 4", "Msg_Modem:2:1:77"},
        {"some failed", {"send-result error count=3"}, {"0170", "0171"}, false, "SMSGapi 77 1", "Msg_Modem:2:1:77"},
        {"missing file", {}, {}, false, "SMSGapi 77 4", "Msg_Modem:2:0:77"},
        {"header longer than the file", {}, {"0170"}, true, "SMSGapi 77 4", "Msg_Modem:2:0:77"},
    };
    start();
    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        std::string path = "/var/tmp/job-77-" + std::to_string(++n);
        if (!row.recipients.empty()) job_file(path, 0, "api text", row.recipients);
        if (row.bad_header) {
            std::string bytes = run.root().read(path);
            int32_t too_long = 1000;
            bytes.replace(8, 4, reinterpret_cast<const char*>(&too_long), 4);
            run.root().write(path, bytes);
        }
        for (const std::string& fault : row.faults) modem(fault);
        size_t lines_before = run.count_fifo_lines(row.fifo_line);
        datagram("api " + path);
        EXPECT_EQ(harness::receive_datagram(smsserver.get(), 60), row.result);
        EXPECT_TRUE(wait_fifo(row.fifo_line, lines_before + 1));
        ASSERT_TRUE(run.wait_enabled());
        // a job that ran is gone; a bad one is kept for a look
        EXPECT_EQ(run.root().exists(path), row.bad_header);
    }
}

TEST_F(Sending, DirectMessageWhileDisabledWaitsForTheModem) {
    start();
    modem("wind 1");
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    datagram("message 31^|^0170^|^0^|^161^|^" + std::string(161, 'w'));
    ASSERT_TRUE(wait_stderr("commbuf:[message 31"));
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_EQ(run.count_fifo_lines("Msg_Modem:2:1:31"), 0u);
    modem("wind 4");
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:31", 1, 60)) << run.daemon().stderr_text();
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"0170|(1of2)" + std::string(154, 'w'), "0170|(2of2)wwwwwww"}));
    EXPECT_EQ(run.fifo_lines().back(), "Msg_Modem:2:1:31");
}

TEST_F(Sending, LoopBackMessageAtStartUp) {
    static const struct {
        const char* what;
        std::vector<std::string> initstrings;
        std::vector<std::string> sequence;  // character-set commands and the send, in order
    } cases[] = {
        {"modem in code page 437", {}, {"AT+CMGS=+4917000"}},
        {"modem in GSM: switched for the message and back", {"AT+CSCS=\"GSM\""},
         {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\"", "AT+CMGS=+4917000", "AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        DaemonRun own;
        own.root().write("/var/config/mdm2_initstrings", "sim_number=+49 170 00\n");
        RunOptions options;
        options.initstrings = row.initstrings;
        own.start(options);
        ASSERT_TRUE(harness::wait_until([&] { return own.modem().sent_messages().size() == 1; }, 30));
        EXPECT_EQ(own.modem().sent_messages()[0].text, "TIMESETTINGS_LOOP_BACK_MSG");
        // the character-set commands and the send after the start-up query
        auto sequence = [&] {
            std::vector<std::string> seen;
            bool after_csq = false;
            for (const std::string& c : own.modem_commands()) {
                if (c == "AT+CSQ") after_csq = true;
                if (after_csq && (c.compare(0, 8, "AT+CSMP=") == 0 || c.compare(0, 8, "AT+CSCS=") == 0 ||
                                  c.compare(0, 8, "AT+CMGS=") == 0)) {
                    seen.push_back(c);
                }
            }
            return seen;
        };
        std::vector<std::string> seen;
        harness::wait_until([&] { return (seen = sequence()) == row.sequence; });
        EXPECT_EQ(seen, row.sequence);
    }
}

// An orderly stop while a message waits for a disabled modem: a direct
// message (held in memory only) is reported not sent; a job's recipient held
// in the middle of its send is sent by the next start, with the rest of the job.
TEST_F(Sending, WhatWaitsForADisabledModemAtAStop) {
    start();
    modem("wind 1");
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    datagram("message 31^|^0170^|^0^|^5^|^hello");
    ASSERT_TRUE(wait_stderr("commbuf:[message 31"));
    ASSERT_TRUE(run.signal_and_wait(SIGTERM, "calling exit(0)"));
    run.daemon().wait_exit();
    EXPECT_TRUE(wait_fifo("Msg_Modem:2:0:31")) << run.daemon().stderr_text();

    // the next start resets the modem (enabled again); the SIM goes with the
    // answer to the first part of the job: its second part waits
    const size_t queries = run.count_commands("AT+CSQ");
    run.start_daemon_again();
    // the start-up query is the last exchange before the main loop
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") > queries; }, 60))
        << run.daemon().stderr_text();
    modem("fault interleave wind 1");
    const std::string text(161, 'h');
    job_file("/var/tmp/job1", 0, text, {"0171", "0172"});
    datagram("/var/tmp/job1");
    ASSERT_TRUE(wait_stderr("Open filename:[/var/tmp/job1]")) << run.daemon().stderr_text();
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; })) << run.daemon().stderr_text();
    const std::string first = "(1of2)" + text.substr(0, 154), second = "(2of2)" + text.substr(154);
    EXPECT_EQ(sent_summary(), std::vector<std::string>{"0171|" + first});
    ASSERT_TRUE(run.signal_and_wait(SIGTERM, "calling exit(0)"));
    run.daemon().wait_exit();
    EXPECT_EQ(run.count_fifo_lines("Msg_Modem:2:1:0"), 0u);

    // the next start sends the job from its first recipient not done
    run.start_daemon_again();
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:0", 1, 60)) << run.daemon().stderr_text();
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"0171|" + first, "0171|" + first, "0171|" + second,
                                                        "0172|" + first, "0172|" + second}));
    EXPECT_FALSE(run.root().exists("/var/tmp/job1"));
    EXPECT_EQ(run.count_fifo_lines("Msg_Modem:2:0:31"), 1u);
}

TEST_F(Sending, SuspendedApiJobIsReopenedUnderItsApiName) {
    start();
    // slow answers: the suspension lands after the first recipient
    modem("fault delay 10");
    job_file("/var/tmp/job-55-1", 0, "suspended", {"0171", "0172", "0173"});
    datagram("api /var/tmp/job-55-1");
    ASSERT_TRUE(wait_sent(1));
    ASSERT_TRUE(run.toggle_suspension());
    ASSERT_TRUE(wait_fifo("Msg_Modem:2:1:4294967295"));
    EXPECT_EQ(sent().size(), 1u);
    modem("fault clear");
    ASSERT_TRUE(run.toggle_suspension());
    EXPECT_EQ(harness::receive_datagram(smsserver.get(), 60), "SMSGapi 55 0");
    EXPECT_EQ(sent_summary(), (std::vector<std::string>{"0171|suspended", "0172|suspended", "0173|suspended"}));
    EXPECT_EQ(run.stderr_count("Open filename:[/var/tmp/job-55-1]"), 2u);
    EXPECT_FALSE(run.root().exists("/var/tmp/job-55-1"));
}

}  // namespace

namespace {

// A daemon that ends while the modem waits for a message text (its prompt is
// late), by an orderly stop or killed: the next start comes up as a clean one
// does, and nothing it writes becomes a message.
class StopInsideTextEntry : public Sending {
protected:
    void stop_and_start_again(int signal_number) {
        start();
        size_t resets_before = run.count_commands("AT+CFUN=0");
        modem("fault delay 3 count=1");
        datagram("message 5^|^+4917^|^0^|^2^|^hi");
        ASSERT_TRUE(harness::wait_until([&] { return in_text_mode(); }));
        run.daemon().signal(signal_number);
        run.daemon().wait_exit(20);
        if (signal_number == SIGTERM) {
            // the orderly stop closed the text entry itself, and reported the message not sent
            EXPECT_TRUE(harness::wait_until([&] { return !in_text_mode(); }));
            EXPECT_TRUE(wait_fifo("Msg_Modem:2:0:5"));
        }
        // the late prompt has gone out, to nobody
        ASSERT_TRUE(harness::wait_until([&] { return run.transcript_position("out", "> ") != std::string::npos; }));
        const size_t queries_before = run.count_commands("AT+CSQ");
        run.daemon() = harness::Child(harness::built_program("gsmlinkd"), {"-x", "/dev/ttyMU1c"},
                                      run.root().environment(0.05), run.root().path());
        // through the start-up's reset and sweep: its signal query follows them
        ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") > queries_before; }))
            << run.daemon().stderr_text();
        EXPECT_EQ(run.status_byte(), '1');
        // one reset, as at every start; no command typed into a text
        EXPECT_EQ(run.count_commands("AT+CFUN=0"), resets_before + 1);
        EXPECT_FALSE(in_text_mode());
        for (const auto& message : sent()) EXPECT_EQ(message.text.find("AT+"), std::string::npos) << message.text;
    }
    bool in_text_mode() { return run.modem().command("status").find("text-mode=1") != std::string::npos; }
};

TEST_F(StopInsideTextEntry, AfterAnOrderlyStop) { stop_and_start_again(SIGTERM); }
TEST_F(StopInsideTextEntry, AfterAKill) { stop_and_start_again(SIGKILL); }

}  // namespace
