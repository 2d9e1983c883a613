// The AT exchange in process, against a scripted far end of a pseudo-terminal.
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "platform.h"
#include "scripted_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using testing_support::ScriptedLine;

using testing_support::Exchange;

// Exchange rows as data: each row against a scripted modem, with the answer
// it ends with, how often it was written and how long it took in logical time.
TEST_F(Exchange, RowsEndOnTheirAnswerTheirDeadlineOrTheirTries) {
    using gsmlinkd::EndState;
    using gsmlinkd::SendPace;
    const gsmlinkd::FamilyProfile& wind = gsmlinkd::kWindProfile;
    const gsmlinkd::FamilyProfile& standard = gsmlinkd::kStandardProfile;
    const gsmlinkd::InitCommand refusable = {"AT+CSMS=0", true, false};
    const gsmlinkd::InitCommand required = {"AT+CMEE=1", false, false};
    struct Row {
        const char* what;
        gsmlinkd::Exchange row;
        std::vector<std::string> modem;  // the answer to each write, in turn
        EndState state;
        int tries;
        double at_least;                 // logical seconds
        double at_most;
        // logical time runs slower where a row is to end on its answer alone,
        // so that a loaded machine still answers well within a second of it
        double time_scale = 0.1;
    } const rows[] = {
        {"one-shot command: one read a second later", wind.command("AT+CNMI=2,2,0,0,0", SendPace::Fixed),
         {"\r\nOK\r\n"}, EndState::Done, 1, 1, 3},
        {"one-shot command: three tries, none answered", wind.command("AT+CNMI=2,2,0,0,0", SendPace::Fixed),
         {"\r\nERROR\r\n", "\r\nERROR\r\n", "\r\nERROR\r\n"}, EndState::Open, 3, 3, 6},
        {"one-shot command in the answer pace: ends on its OK", wind.command("AT+CSCS=\"GSM\"", SendPace::Answer),
         {"\r\nOK\r\n"}, EndState::Done, 1, 0, 0.9},
        {"init command: one read three seconds later", wind.init_command("ATE0"), {"\r\nOK\r\n"}, EndState::Done, 1, 3,
         5},
        {"init command again: a refusal of a setting the module keeps is its answer",
         wind.init_command_again(refusable), {"\r\nERROR\r\n"}, EndState::Failed, 1, 1, 3},
        {"init command again: a required one is tried three times", wind.init_command_again(required),
         {"\r\nERROR\r\n", "\r\nERROR\r\n", "\r\nOK\r\n"}, EndState::Done, 3, 3, 6},
        {"stored read: the +CMGR line, then OK", wind.stored_read(3, SendPace::Fixed),
         {"\r\n+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\"\r\nhi\r\n\r\nOK\r\n"}, EndState::Done, 1,
         4, 6},
        {"stored read: an error result", wind.stored_read(3, SendPace::Fixed), {"\r\n+CMS ERROR: 321\r\n"},
         EndState::Failed, 1, 4, 6},
        {"stored delete: one waited read, whatever it says", wind.stored_delete(3), {"\r\nERROR\r\n"},
         EndState::Open, 1, 1, 3},
        {"listing: entries, then OK", wind.listing(SendPace::Fixed),
         {"\r\n+CMGL: 1,\"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\",145,5\r\nhello\r\n\r\nOK\r\n"},
         EndState::Done, 1, 2, 4},
        {"send command: the prompt", wind.send_command("+4917", SendPace::Fixed), {"\r\n> "}, EndState::Done, 1, 2, 4},
        {"send command: silence until the deadline", wind.send_command("+4917", SendPace::Fixed), {}, EndState::Open, 1,
         61, 64},
        // the standard family: each row ends on its answer, and is written once
        {"standard one-shot command: ends on its OK", standard.command("AT+CNMI=2,2,0,0,0", SendPace::Answer),
         {"\r\nOK\r\n"}, EndState::Done, 1, 0, 0.9, 0.5},
        {"standard one-shot command: an error is its answer, no second try",
         standard.command("AT+CNMI=2,2,0,0,0", SendPace::Answer), {"\r\n+CMS ERROR: 303\r\n"}, EndState::Failed, 1,
         0, 0.9, 0.5},
        {"standard init command: ends on its OK", standard.init_command("ATE0"), {"\r\nOK\r\n"}, EndState::Done, 1, 0,
         0.9, 0.5},
        {"standard stored read: ends on its OK", standard.stored_read(0, SendPace::Answer),
         {"\r\n+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\"\r\nhi\r\n\r\nOK\r\n"}, EndState::Done, 1,
         0, 0.9, 0.5},
        {"standard send command: the prompt", standard.send_command("+4917", SendPace::Answer), {"\r\n> "},
         EndState::Done, 1, 0, 0.9, 0.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::setenv("GSMGW_TIME_SCALE", std::to_string(row.time_scale).c_str(), 1);
        ScriptedLine line(row.modem);
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.channel.forget_line_state();
        double start = platform::logical_clock();
        gsmlinkd::Answer answer = gsmlinkd::run_exchange(d, row.row);
        double taken = platform::logical_clock() - start;
        EXPECT_EQ(answer.state, row.state);
        EXPECT_EQ(answer.tries, row.tries);
        EXPECT_EQ(line.commands().size(), static_cast<size_t>(row.tries));
        EXPECT_GE(taken, row.at_least);
        EXPECT_LE(taken, row.at_most);
        if (row.modem.size() >= static_cast<size_t>(row.tries) && row.tries > 0) {
            EXPECT_EQ(answer.raw, row.modem[static_cast<size_t>(row.tries) - 1]);
        }
    }
}

TEST_F(Exchange, IssueCommandTriesThreeTimesUntilAnAnswerHoldsOK) {
    static const struct {
        std::vector<std::string> answers;
        size_t commands_sent;
        gsmlinkd::Work in_flight;
        bool sweep_runs;
    } cases[] = {
        {{"\r\nOK\r\n"}, 1, gsmlinkd::Work::None, true},
        {{"\r\nERROR\r\n", "\r\nERROR\r\n", "\r\nERROR\r\n"}, 3, gsmlinkd::Work::None, true},
        {{"\r\nERROR\r\n", "\r\n+COPS: 0,0,\"TOKYO NET\"\r\n"}, 2, gsmlinkd::Work::None, true},  // "OK" inside other text
        {{}, 3, gsmlinkd::Work::None, true},                                                     // a silent modem
        {{"\r\nOK\r\n"}, 1, gsmlinkd::Work::Reset, false},  // inside a reset: the sweep is the reset's
    };
    // the answer is read one logical second after the command: 100 ms of real
    // time, so that a scripted line slowed by a loaded machine still makes it
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.answers.empty() ? "silent" : platform::escape_log_message(row.answers.back()));
        ::truncate(root.log_file().c_str(), 0);
        ScriptedLine line(row.answers);
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.channel.in_flight.clear();
        if (row.in_flight != gsmlinkd::Work::None) d.channel.in_flight.push_back(row.in_flight);
        d.channel.queue_sweep();
        gsmlinkd::issue_command_to_modem(d, "AT+CSCS=\"HEX\"");
        ASSERT_TRUE(harness::wait_until([&] { return line.commands().size() >= row.commands_sent; }));
        EXPECT_EQ(line.commands().size(), row.commands_sent);
        for (const std::string& command : line.commands()) EXPECT_EQ(command, "AT+CSCS=\"HEX\"");
        EXPECT_EQ(d.channel.current(), row.in_flight);
        EXPECT_EQ(gsmlinkd::sweep_due(d), !row.sweep_runs);
        EXPECT_EQ(logged("the sweep of stored messages"), row.sweep_runs);
        EXPECT_TRUE(logged("livelog: [SEND] : AT+CSCS=\"HEX\""));
    }
}

TEST_F(Exchange, InitModemSendsTheListAndAllowsThreeFailuresInAll) {
    const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
    const std::vector<std::string> list = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                           "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};
    static const struct {
        const char* what;
        std::vector<int> errors_before_ok;  // per command of the list
        int result;
    } cases[] = {
        {"every command answered OK", {0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"third command twice ERROR, then OK", {0, 0, 2, 0, 0, 0, 0, 0}, 1},
        {"a third failure elsewhere in the list", {0, 1, 2, 0, 0, 0, 0, 0}, -1},
    };
    // each answer is read three logical seconds after its command: 150 ms of
    // real time, so that a scripted line slowed by a loaded machine still makes it
    ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ::truncate(root.log_file().c_str(), 0);
        std::vector<std::string> answers, expected_commands;
        for (size_t i = 0; i < list.size(); ++i) {
            for (int e = 0; e < row.errors_before_ok[i]; ++e) {
                answers.push_back(error);
                expected_commands.push_back(list[i]);
            }
            answers.push_back(ok);
            expected_commands.push_back(list[i]);
        }
        // ATE0, AT+CMEE=1 failing once, then AT+CMGF=1 failing twice: the third failure ends it
        if (row.result < 0) expected_commands.resize(5);
        ScriptedLine line(answers);
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        // the modem said it is ready during this reset: no rounds of waiting
        d.health.ready_mark = 0;
        d.health.ready_indications = 1;
        EXPECT_EQ(gsmlinkd::init_modem(d), row.result);
        EXPECT_EQ(line.commands(), expected_commands);

        const std::string first = "debug: utilities: init_modem(ttyfd:" + std::to_string(d.channel.ttyfd) + ")";
        bool first_logged = false;
        for (const auto& entry : harness::read_log(root.log_file())) {
            if (entry.message == first) first_logged = entry.priority == "debug";
        }
        EXPECT_TRUE(first_logged) << first;
        EXPECT_TRUE(logged("debug: utilities: init_modem: Sent at_commands[0]:[ATE0]"));
        EXPECT_TRUE(logged("debug: utilities: init_modem: modem response:[\r\nOK\r\n]"));
    }
}

TEST_F(Exchange, InitStringsAreSentInFileOrderAndSetTheCharacterSet) {
    static const struct {
        const char* file;  // nullptr: no init strings file
        int32_t enctype_switch_before, enctype_before;
        std::vector<std::string> commands;
        int32_t modem_enctype, enctype;
    } cases[] = {
        {"initstring1=AT+CSCS=\"HEX\"\ninitstring2=AT+CSMP=17,167,0,8\n", 0, 0,
         {"AT+CSCS=\"HEX\"", "AT+CSMP=17,167,0,8"}, 2, 2},
        // the same file saved with carriage returns: both sent, the set unknown
        {"initstring1=AT+CSCS=\"HEX\"\r\ninitstring2=AT+CSMP=17,167,0,8\r\n", 0, 0,
         {"AT+CSCS=\"HEX\"", "AT+CSMP=17,167,0,8"}, 0, 0},
        // a message switched the set: its encoding stays
        {"initstring1=AT+CSCS=\"GSM\"\n", 1, 2, {"AT+CSCS=\"GSM\""}, 1, 2},
        {"sim_number=+491701234567\ninitstring1=\ninitstring2=AT+CSCS=\"PCCP437\"\n", 0, 1,
         {"AT+CSCS=\"PCCP437\""}, 0, 0},
        {nullptr, 0, 0, {}, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file ? platform::escape_log_message(row.file) : "no file");
        if (row.file) root.write("/var/config/mdm0_initstrings", row.file);
        else platform::remove_file("/var/config/mdm0_initstrings");
        ScriptedLine line(std::vector<std::string>(4, "\r\nOK\r\n"));
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.character_set.modem_enctype = 0;
        d.character_set.enctype_switch = row.enctype_switch_before;
        d.character_set.enctype = row.enctype_before;
        gsmlinkd::send_initstrings(d);
        ASSERT_TRUE(harness::wait_until([&] { return line.commands().size() >= row.commands.size(); }));
        EXPECT_EQ(line.commands(), row.commands);
        EXPECT_EQ(d.character_set.modem_enctype, row.modem_enctype);
        EXPECT_EQ(d.character_set.enctype, row.enctype);
        EXPECT_EQ(d.character_set.enctype_switch, 0);
    }
}

TEST_F(Exchange, SignalStrengthQuerySetsSigVal) {
    static const struct {
        const char* command;
        const char* answer;
        const char* sigVal;
    } cases[] = {
        {"AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "17"},
        {"AT+CSQ", "\r\n+CSQ: ,99\r\n\r\nOK\r\n", "-1"},
        {"AT+CSQ", "\r\nERROR\r\n", "5"},  // no reply: the old value stays
        {"ATCSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "5"},
        // echo still on, an indication before the reply
        {"AT+CSQ", "AT+CSQ\r\n\r\n+WIND: 7\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "17"},
    };
    // the query waits up to ten logical seconds for its reply: one second of
    // real time, so that a scripted line slowed by a loaded machine still makes it
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command + std::string(" ") + platform::escape_log_message(row.answer));
        ScriptedLine line({row.answer});
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        std::strcpy(d.health.sig_strength_cmd, row.command);
        std::strcpy(d.health.sigVal, "5");
        gsmlinkd::query_signal_strength(d);
        EXPECT_STREQ(d.health.sigVal, row.sigVal);
        EXPECT_EQ(line.commands(), std::vector<std::string>{row.command});
    }
}

TEST_F(Exchange, DatagramsToSmsserverCarryTheTextWithoutItsTerminator) {
    d.report.smsserver_fd = gsmlinkd::start_unix_domain(d, d.report, "/var/run/UNIXSOCKET");
    ASSERT_GE(d.report.smsserver_fd, 0);
    platform::UniqueFd owned(d.report.smsserver_fd);
    // nobody listens: the datagram is lost, and the caller told so
    EXPECT_EQ(gsmlinkd::sendmessagetosmsserver(d, d.report, "SMSGapi 77 0"), -1);
    EXPECT_TRUE(logged("debug: gsmlinkd: sendmessagetosmsserver: sendto failed"));

    platform::UniqueFd server = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(server);
    EXPECT_EQ(gsmlinkd::sendmessagetosmsserver(d, d.report, "SMSGapi 77 0"), 0);
    char buffer[64];
    ssize_t n = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "SMSGapi 77 0");
    EXPECT_TRUE(logged("debug: gsmlinkd: sendmessagetosmsserver: sms_msg_buf:[SMSGapi 77 0]"));
}

}  // namespace

namespace {

// A modem that holds the line (flow control, or a far end that stops reading)
// blocks the daemon's next command write; SIGTERM must still end the daemon.
TEST_F(Exchange, StopIsServedWhileAHeldLineBlocksTheCommandWrite) {
    int ready_pipe[2];
    ASSERT_EQ(::pipe(ready_pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(10);
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave < 0) ::_exit(11);
        struct termios raw;
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        // nobody reads the far end: fill the line until a write would block
        char filler[256];
        std::memset(filler, 'x', sizeof filler);
        while (::write(slave, filler, sizeof filler) > 0) {
        }
        ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) & ~O_NONBLOCK);
        d.channel.ttyfd = slave;
        gsmlinkd::install_termination_handlers(d);
        char ready = 'r';
        if (::write(ready_pipe[1], &ready, 1) != 1) ::_exit(12);
        gsmlinkd::issue_command_to_modem(d, "AT+CSQ");
        // as the main loop would: its next wait serves the stop
        gsmlinkd::nap(d, 1);
        ::_exit(13);
    }
    ::close(ready_pipe[1]);
    char ready = 0;
    ASSERT_EQ(::read(ready_pipe[0], &ready, 1), 1);
    ::close(ready_pipe[0]);
    int status = -1;
    bool ended = harness::wait_until(
        [&] {
            ::kill(child, SIGTERM);
            return ::waitpid(child, &status, WNOHANG) == child;
        },
        20.0);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the orderly end, not the default action of SIGTERM
}

}  // namespace

namespace {

using testing_support::count_of;
using testing_support::kInitList;

// Waits for a forked child to end; its wait status, or -1 when it did not end
// in time (it is killed then).
int wait_for_child(pid_t child, double seconds) {
    int status = -1;
    if (harness::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, seconds)) return status;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

TEST_F(Exchange, InitListIsNeverSentFromInsideItself) {
    // a modem that repeats its ready indication after each OK, for two runs of the list
    ScriptedLine line(std::vector<std::string>(2 * kInitList.size(), "\r\nOK\r\n\r\n+WIND: 4\r\n"));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    const std::string indication = "\r\n+WIND: 4\r\n";
    gsmlinkd::dispatch_output(d, indication.data(), indication.size());
    // once, not once more from inside each answer
    EXPECT_EQ(line.commands(), kInitList);
    EXPECT_EQ(d.health.modem_enabled, 1);
    EXPECT_TRUE(d.channel.queued(gsmlinkd::FollowUp::Kind::InitList));
    EXPECT_FALSE(d.channel.within(gsmlinkd::Work::InitList));

    // not from the end of another exchange: it waits for the main loop
    gsmlinkd::serve_follow_ups(d, false);
    EXPECT_EQ(line.commands(), kInitList);

    // the main loop's turn: the list once more, after which the modem asks again
    gsmlinkd::serve_follow_ups(d, true);
    std::vector<std::string> twice = kInitList;
    twice.insert(twice.end(), kInitList.begin(), kInitList.end());
    EXPECT_EQ(line.commands(), twice);
    EXPECT_TRUE(d.channel.queued(gsmlinkd::FollowUp::Kind::InitList));
}

// A deep recursion that only a stack overflow ends.
__attribute__((noinline)) int overflow_the_stack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (frame[0] == 'x' && depth > 2000000000) return 0;
    return overflow_the_stack(depth + 1) + frame[0];
}

TEST_F(Exchange, StackOverflowStillEndsInOrder) {
    void* shared = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    volatile char* status_byte = static_cast<volatile char*>(shared);
    *status_byte = '1';
    const std::string stderr_path = root.host("/var/tmp/stderr");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(10);
        // a small stack, so the overflow comes soon
        struct rlimit limit = {2 << 20, 2 << 20};
        ::setrlimit(RLIMIT_STACK, &limit);
        d.report.status_shm = status_byte;
        d.report.status_shm_size = 1;
        std::snprintf(d.report.stats_host_path, sizeof d.report.stats_host_path, "%s",
                      root.host("/var/run/sms_stats_modem0").c_str());
        gsmlinkd::install_termination_handlers(d);
        ::_exit(overflow_the_stack(0) == 0 ? 11 : 12);
    }
    int status = wait_for_child(child, 20);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::string err = root.read("/var/tmp/stderr");
    EXPECT_NE(err.find("segment violation"), std::string::npos) << err;
    EXPECT_NE(err.find("calling exit(0)"), std::string::npos) << err;
    EXPECT_EQ(*status_byte, '0');
    EXPECT_EQ(root.read("/var/run/sms_stats_modem0"),
              "sigVal=0\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - SIM Inactive\n");
    ::munmap(shared, 1);
}

TEST_F(Exchange, InitListsTakeAnswersWithNulBytesOrLfLineEnds) {
    static const struct {
        const char* what;
        std::string ok;
    } cases[] = {
        {"the usual answer", "\r\nOK\r\n"},
        {"a NUL byte first, as modems put on the line when they restart", std::string("\0\r\nOK\r\n", 7)},
        {"line ends LF only", "\nOK\n"},
    };
    // a single command's answer is read one logical second after it: 100 ms of
    // real time, so that a scripted line slowed by a loaded machine still makes it
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        {
            ScriptedLine line(std::vector<std::string>(kInitList.size(), row.ok));
            ASSERT_TRUE(line.ok());
            d.channel.ttyfd = line.daemon_fd();
            d.health.ready_mark = 0;
            d.health.ready_indications = 1;  // the modem said it is ready: no rounds of waiting
            EXPECT_EQ(gsmlinkd::init_modem(d), 1);
            EXPECT_EQ(line.commands(), kInitList);
        }
        {
            ScriptedLine line(std::vector<std::string>(kInitList.size(), row.ok));
            ASSERT_TRUE(line.ok());
            d.channel.ttyfd = line.daemon_fd();
            EXPECT_EQ(gsmlinkd::issue_init_commands(d), 1);
            EXPECT_EQ(line.commands(), kInitList);
        }
        {
            ScriptedLine line({row.ok});
            ASSERT_TRUE(line.ok());
            d.channel.ttyfd = line.daemon_fd();
            gsmlinkd::issue_command_to_modem(d, "AT+CMGF=1");
            EXPECT_EQ(line.commands(), std::vector<std::string>{"AT+CMGF=1"});
        }
    }
}

TEST_F(Exchange, ResetGivesUpOnAModemThatRefusesAnInitCommandAndTriesAgainLater) {
    // the reset command's answer is read one logical second after it: 50 ms
    // of real time, so that a scripted line slowed by a loaded machine still makes it
    ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
    std::atomic<bool> knows_wuss{false};
    // a modem without the AT+WUSS extension, which restarts quickly
    ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command.rfind("AT+CFUN=", 0) == 0) return {{0, "\r\nOK\r\n\r\n+WIND: 4\r\n"}};
        if (command == "AT+WUSS=1" && !knows_wuss) return {{0, "\r\nERROR\r\n"}};
        return {{0, "\r\nOK\r\n"}};
    });
    ASSERT_TRUE(line.ok());
    volatile char status_byte = '0';
    d.report.status_shm = &status_byte;
    d.report.status_shm_size = 1;
    d.modem_count = 1;
    d.channel.ttyfd = line.daemon_fd();

    // what the reset reports after so many rounds; the sweep follows only a success
    auto expect_after_rounds = [&](size_t rounds, char byte, uint8_t enabled, const char* sim_status) {
        EXPECT_EQ(count_of(line.commands(), "AT+CFUN=0"), rounds);
        EXPECT_EQ(status_byte, byte);
        EXPECT_EQ(d.health.modem_enabled, enabled);
        EXPECT_STREQ(d.health.sim_status, sim_status);
        EXPECT_TRUE(d.channel.in_flight.empty());
        EXPECT_EQ(logged("the sweep of stored messages"), enabled == 1);
    };
    gsmlinkd::resetmodem(d);
    // the truth: the modem is not initialised, whatever "+WIND: 4" said meanwhile
    expect_after_rounds(3, '0', 0, "Disabled - SIM Inactive");

    // not due yet: nothing happens
    size_t sent = line.commands().size();
    gsmlinkd::retry_modem_reset(d);
    EXPECT_EQ(line.commands().size(), sent);

    // five minutes later, from the main loop, the reset is tried again; the
    // test does not wait them out
    EXPECT_NEAR(d.health.reset_retry_at - platform::logical_clock(), 300, 10);
    knows_wuss = true;
    d.health.reset_retry_at = platform::logical_clock();
    gsmlinkd::retry_modem_reset(d);
    expect_after_rounds(4, '1', 1, "Enabled");
    EXPECT_EQ(d.health.reset_retry_at, 0);
}

TEST_F(Exchange, SignalStrengthQueryWaitsForTheRestOfASplitReply) {
    // 1 logical second = 50 ms: the rest comes two logical seconds after the first part
    ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
    ScriptedLine line([](const std::string&) -> std::vector<ScriptedLine::Piece> {
        return {{0, "\r\n+CSQ: 2"}, {0.1, "3,99\r\n\r\nOK\r\n"}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::query_signal_strength(d);
    EXPECT_STREQ(d.health.sigVal, "23");
    EXPECT_TRUE(logged("livelog: [RECV] : \r\n+CSQ: 23,99\r\n\r\nOK\r\n"));
}

TEST_F(Exchange, SmsserverThatStopsReadingLosesDatagramsButNeverStallsTheDaemon) {
    platform::UniqueFd server = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(server);
    d.report.smsserver_fd = gsmlinkd::start_unix_domain(d, d.report, "/var/run/UNIXSOCKET");
    ASSERT_GE(d.report.smsserver_fd, 0);
    platform::UniqueFd owned(d.report.smsserver_fd);
    const int kSent = 30;  // smsserver's queue holds fewer
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int lost = 0;
        for (int i = 0; i < kSent; ++i) lost += gsmlinkd::sendmessagetosmsserver(d, d.report, "SMSGapi 77 0") != 0;
        ::_exit(lost);
    }
    int status = wait_for_child(child, 20);
    ASSERT_NE(status, -1) << "the sends blocked";
    ASSERT_TRUE(WIFEXITED(status));
    int lost = WEXITSTATUS(status);
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, kSent);
    EXPECT_TRUE(logged("debug: gsmlinkd: sendmessagetosmsserver: sendto failed"));

    // what was taken arrives whole; once smsserver reads again, so do new datagrams
    int taken = 0;
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "SMSGapi 77 0");
        ++taken;
    }
    EXPECT_EQ(taken, kSent - lost);
    EXPECT_EQ(gsmlinkd::sendmessagetosmsserver(d, d.report, "SMSGapi 78 1"), 0);
    EXPECT_EQ(harness::receive_datagram(server.get()), "SMSGapi 78 1");
}

}  // namespace

// The statistics file is read by the web pages and gwctl the moment it
// changes: a new text replaces the file whole, never empties it first.
TEST_F(Exchange, StatisticsFileIsReplacedWholeNeverEmptiedInPlace) {
    const std::string path = root.host("/var/run/sms_stats_modem0");
    std::snprintf(d.report.stats_host_path, sizeof d.report.stats_host_path, "%s", path.c_str());
    std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", "Enabled");
    gsmlinkd::write_stats_file(d.health, d.report);
    const std::string first = root.read("/var/run/sms_stats_modem0");
    ASSERT_NE(first.find("sim_status=Enabled\n"), std::string::npos) << first;

    // a reader that opened the file just before the next write still reads all of the old text
    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", "Disabled - No SIM");
    gsmlinkd::write_stats_file(d.health, d.report);
    char buffer[512];
    ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), first);
    EXPECT_NE(root.read("/var/run/sms_stats_modem0").find("sim_status=Disabled - No SIM\n"), std::string::npos);
    EXPECT_FALSE(root.exists("/var/run/.sms_stats_modem0.new"));
}

namespace {

// The daemon's side of the channel, played by the test: the waits without
// signals to serve, the wind family's framing, and every event written down.
class RecordedEvents : public gsmlinkd::ChannelEvents {
public:
    std::vector<std::string> said;
    int handed_on = 0;

    int wait_readable(int fd, double seconds, bool) override {
        fd_set readable;
        FD_ZERO(&readable);
        if (fd >= 0) FD_SET(fd, &readable);
        return platform::select_wait(fd >= 0 ? fd + 1 : 0, &readable, nullptr, seconds);
    }
    void nap(double seconds) override { wait_readable(-1, seconds, false); }
    gsmlinkd::LineFraming framing() const override {
        return {&gsmlinkd::kWindProfile, gsmlinkd::TextCharset::CodePage437, false, 1};
    }
    const char* line_name() const override { return "/dev/ttyMU1a"; }
    int open_line() override {
        said.push_back("open");
        return line_to_open;
    }
    void line_closed() override { said.push_back("line closed"); }
    void acknowledge_due() override { said.push_back("acknowledge"); }
    void send_init_list() override { said.push_back("init list"); }
    void read_stored(const char* store, int index) override {
        said.push_back("read " + std::string(store) + " " + std::to_string(index));
    }
    bool sweep_has_its_first_store() const override { return first_store; }
    bool first_store = true;
    int line_to_open = -1;
    void sim_indication(gsmlinkd::UnsolicitedKind, const char* prefix) override {
        said.push_back(std::string("sim ") + prefix);
    }
    bool direct_message(const gsmlinkd::Frame& frame, char*) override {
        said.push_back("message " + frame.message());
        return false;
    }
    void status_report(const std::string& line, const std::string&) override { said.push_back("report " + line); }
    bool stored_report_to_read(const std::string&, std::string&, int&) override { return false; }
    void standard_events(const gsmlinkd::StandardEvents&) override { said.push_back("standard"); }
    void output_handed_on(bool ready_seen) override {
        ++handed_on;
        said.push_back(ready_seen ? "handed on, ready seen" : "handed on");
    }
};

}  // namespace

// The channel runs a row on a line of its own with no daemon behind it: the
// answer ends on its OK, and the indications that came with it reach the
// events in the order the modem said them, their follow-up work queued.
TEST(ChannelWithoutDaemon, RunsARowAndHandsItsIndicationsToTheEvents) {
    harness::TempRoot root;
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    const std::string message = "+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+4917\",145,5\r\nhello\r\n";
    ScriptedLine line({"\r\n+WIND: 4\r\n\r\n+CSQ: 20,0\r\n\r\n" + message + "\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n"});
    ASSERT_TRUE(line.ok());
    gsmlinkd::AtChannel channel;
    channel.ttyfd = line.daemon_fd();
    channel.forget_line_state();
    RecordedEvents events;
    channel.events = &events;
    gsmlinkd::Answer answer = channel.run(gsmlinkd::kWindProfile.command("AT+CSQ", gsmlinkd::SendPace::Answer));
    ::unsetenv("GSMGW_TIME_SCALE");

    EXPECT_EQ(answer.state, gsmlinkd::EndState::Done);
    EXPECT_EQ(answer.tries, 1);
    EXPECT_EQ(line.commands(), std::vector<std::string>{"AT+CSQ"});
    EXPECT_NE(answer.text().find("+CSQ: 20,0"), std::string::npos);
    const std::vector<std::string> said = {"sim +WIND: 4", "message " + message,
                                           "handed on, ready seen"};
    EXPECT_EQ(events.said, said);
    // the modem restarted: its settings again, and the stored message to read
    EXPECT_TRUE(channel.queued(gsmlinkd::FollowUp::Kind::InitList));
    ASSERT_TRUE(channel.queued(gsmlinkd::FollowUp::Kind::StoredRead));
    EXPECT_EQ(channel.first_queued(gsmlinkd::FollowUp::Kind::StoredRead)->index, 3);
    EXPECT_TRUE(harness::log_contains(root.log_file(), "livelog: [SEND] : AT+CSQ"));
}

// A line that hung up is closed and the events told; its follow-up work goes
// with it, and the next open is asked for only once its interval has passed.
TEST(ChannelWithoutDaemon, ALostLineIsClosedAndOpenedAgainOnlyAfterItsInterval) {
    harness::TempRoot root;
    ::setenv("GSMGW_TIME_SCALE", "0.01", 1);
    gsmlinkd::AtChannel channel;
    RecordedEvents events;
    channel.events = &events;
    channel.ttyfd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(channel.ttyfd, 0);
    channel.request_init_list();
    channel.serial_line_lost();
    EXPECT_EQ(channel.ttyfd, -1);
    EXPECT_EQ(events.said, std::vector<std::string>{"line closed"});
    EXPECT_FALSE(channel.queued(gsmlinkd::FollowUp::Kind::InitList));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "livelog: [RECV] : serial line hung up"));

    // too early: not even an attempt
    EXPECT_FALSE(channel.reopen_serial_line());
    EXPECT_EQ(events.said.size(), 1u);
    ASSERT_TRUE(harness::wait_until([&] { return platform::logical_clock() >= channel.serial_retry_at; }, 10));
    // the device is still gone: one attempt, and the next one 30 logical seconds on
    EXPECT_FALSE(channel.reopen_serial_line());
    EXPECT_EQ(events.said, (std::vector<std::string>{"line closed", "open"}));
    EXPECT_FALSE(channel.reopen_serial_line());
    EXPECT_EQ(events.said.size(), 2u);
    ASSERT_TRUE(harness::wait_until([&] { return platform::logical_clock() >= channel.serial_retry_at; }, 10));
    events.line_to_open = ::open("/dev/null", O_RDWR);
    ASSERT_GE(events.line_to_open, 0);
    EXPECT_TRUE(channel.reopen_serial_line());
    EXPECT_EQ(channel.ttyfd, events.line_to_open);
    EXPECT_TRUE(channel.fresh_line);
    ::unsetenv("GSMGW_TIME_SCALE");
    ::close(channel.ttyfd);
}

// The follow-up queue as the channel serves it, with no daemon behind it:
// acknowledgements first, then the init list, then the stored reads in the
// order asked; each waits while the work that holds it back runs.
TEST(ChannelWithoutDaemon, FollowUpsAreServedInOrderOnceNothingHoldsThemBack) {
    using gsmlinkd::FollowUp;
    gsmlinkd::AtChannel channel;
    RecordedEvents events;
    channel.events = &events;
    channel.ttyfd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(channel.ttyfd, 0);
    auto stored_read = [&](const char* store, int index) {
        FollowUp read = {FollowUp::Kind::StoredRead, {}, index, false};
        std::snprintf(read.store, sizeof read.store, "%s", store);
        channel.follow_ups.push_back(read);
    };
    auto served = [&](bool from_main_loop) {
        events.said.clear();
        channel.serve_follow_ups(from_main_loop);
        return events.said;
    };

    stored_read("SM", 3);
    channel.request_init_list();
    stored_read("ME", 5);
    {
        // a sweep's listing is under way: the reads wait for its end
        gsmlinkd::WorkInFlight listing(channel, gsmlinkd::Work::Listing);
        EXPECT_EQ(served(false), (std::vector<std::string>{"acknowledge", "init list"}));
    }
    EXPECT_EQ(served(false), (std::vector<std::string>{"acknowledge", "read SM 3", "read ME 5"}));
    EXPECT_TRUE(channel.follow_ups.empty());

    // asked while the list is being sent: once more after it, by the main loop only
    {
        gsmlinkd::WorkInFlight list(channel, gsmlinkd::Work::InitList);
        channel.request_init_list();
        stored_read("SM", 4);
        EXPECT_EQ(served(false), std::vector<std::string>{"acknowledge"});
    }
    EXPECT_EQ(served(false), (std::vector<std::string>{"acknowledge", "read SM 4"}));
    EXPECT_EQ(served(true), (std::vector<std::string>{"acknowledge", "init list"}));

    // a sweep with another store selected holds the reads; its first store lets them through
    {
        gsmlinkd::WorkInFlight sweep(channel, gsmlinkd::Work::SweepStores);
        stored_read("SM", 6);
        events.first_store = false;
        EXPECT_EQ(served(false), std::vector<std::string>{"acknowledge"});
        events.first_store = true;
        EXPECT_EQ(served(false), (std::vector<std::string>{"acknowledge", "read SM 6"}));
    }
    // one stored message is read at a time: not inside a read, nor inside a
    // reset that came inside a read
    stored_read("SM", 8);
    {
        gsmlinkd::WorkInFlight read(channel, gsmlinkd::Work::Read);
        EXPECT_EQ(served(false), std::vector<std::string>{"acknowledge"});
        gsmlinkd::WorkInFlight reset(channel, gsmlinkd::Work::Reset);
        EXPECT_EQ(served(false), std::vector<std::string>{"acknowledge"});
    }
    EXPECT_EQ(served(false), (std::vector<std::string>{"acknowledge", "read SM 8"}));
    // no line: nothing at all
    stored_read("SM", 7);
    ::close(channel.ttyfd);
    channel.ttyfd = -1;
    EXPECT_EQ(served(true), std::vector<std::string>{});
    EXPECT_TRUE(channel.queued(FollowUp::Kind::StoredRead));
}
