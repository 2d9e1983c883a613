// gsmlinkd end to end: the daemon as a child process against the simulated
// modem, with the appliance stand-in around it.
#include "contract.h"
#include "daemon_run.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;

const std::vector<std::string> kInitList = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                            "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};

// True when the wanted commands occur in this order (others may come between).
bool in_order(const std::vector<std::string>& commands, const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (const std::string& c : commands) {
        if (next < wanted.size() && c == wanted[next]) ++next;
    }
    return next == wanted.size();
}

std::string joined(const std::vector<std::string>& commands) {
    std::string out;
    for (const std::string& c : commands) out += c + " | ";
    return out;
}

TEST(StartUp, ResetsInitialisesAndReportsTheModem) {
    static const struct {
        const char* what;
        RunOptions options;
        std::vector<std::string> extra_commands;  // after the init list, before the query
        std::string ident;
        std::string statistics;
        bool waits_for_ready;  // rounds of 20 seconds before the second command
    } cases[] = {
        {"ready at once, earlier statistics kept",
         [] {
             RunOptions o;
             o.previous_stats = "sigVal=3\nsmsCount=42\nsend_rate=5\nrecv_rate=6\nsim_status=Disabled - No SIM\n";
             return o;
         }(),
         {}, "gsmlinkd2-modem", "sigVal=23\nsmsCount=42\nsend_rate=5\nrecv_rate=6\nsim_status=Enabled\n", false},
        {"+WIND: 4 late",
         [] {
             RunOptions o;
             o.ready_at_start = false;
             o.restart_delay = 50;
             o.rssi = 9;
             return o;
         }(),
         {}, "gsmlinkd2-modem", "sigVal=9\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n", true},
        {"+WIND: 4 already in the answer to AT+CFUN=0",
         [] {
             RunOptions o;
             o.restart_delay = 0.4;
             return o;
         }(),
         {}, "gsmlinkd2-modem", "sigVal=23\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n", false},
        {"eighth modem of KVOCTA8, init strings saved with CR LF",
         [] {
             RunOptions o;
             o.device = "/dev/ttyMU1h";
             o.model = "KVOCTA8";
             o.initstrings = {"AT+CSCS=\"HEX\"\r", "AT+CSMP=17,167,0,8\r"};
             return o;
         }(),
         {"AT+CSCS=\"HEX\"", "AT+CSMP=17,167,0,8"}, "gsmlinkd7-modem",
         "sigVal=23\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        DaemonRun run;
        run.start(row.options);
        ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();
        // the query of start-up is the last step before the loop: after it the statistics are final
        const std::string answer = "livelog: [RECV] : \r\n+CSQ: " + std::to_string(row.options.rssi) + ",99\r\n";
        ASSERT_TRUE(harness::wait_until([&] { return run.logged(answer); }));
        EXPECT_EQ(run.statistics(), row.statistics);

        std::vector<std::string> commands = run.modem_commands();
        std::vector<std::string> expected = {"AT+CFUN=0"};
        expected.insert(expected.end(), kInitList.begin(), kInitList.end());
        expected.insert(expected.end(), row.extra_commands.begin(), row.extra_commands.end());
        expected.push_back("AT+CSQ");
        EXPECT_TRUE(in_order(commands, expected)) << joined(commands);
        EXPECT_EQ(commands.front(), "AT+CFUN=0");
        // the second command waits for the modem to say it is ready, and only as long as needed
        EXPECT_LT(run.transcript_position("out", "+WIND: 4"), run.transcript_position("in", "AT+CMEE=1"));
        double longest_pause = 0;
        auto timed = run.timed_commands();
        for (size_t i = 1; i < timed.size(); ++i) longest_pause = std::max(longest_pause, timed[i].first - timed[i - 1].first);
        if (row.waits_for_ready) EXPECT_GE(longest_pause, 20) << joined(commands);
        else EXPECT_LT(longest_pause, 10) << joined(commands);

        std::string free_line = "free:" + std::to_string(run.modem_index());
        EXPECT_EQ(run.count_fifo_lines(free_line), 1u);
        // without a send_pace key the wind family keeps the waits it always had
        EXPECT_EQ(run.stderr_count("send pace: fixed, gap between prompt and text: 0 ms"), 1u);
        bool ident_right = false, reset_logged = false;
        for (const auto& entry : harness::read_log(run.root().log_file())) {
            if (entry.message == "livelog: [SEND] : ATE0") ident_right = entry.ident == row.ident && entry.facility == "local0";
            if (entry.message == "livelog: [SEND] : Modem Reset unsuccessful") reset_logged = true;
        }
        EXPECT_TRUE(ident_right);
        EXPECT_TRUE(reset_logged);  // the driver's reset request fails on a pseudo-terminal
    }
}

TEST(PidFile, RecordOfTheEighthLineAtByte140) {
    DaemonRun run;
    RunOptions options;
    options.device = "/dev/ttyMU1h";
    options.with_modem = false;
    run.start(options);
    uint16_t pid16 = static_cast<uint16_t>(run.daemon().pid());
    std::string expected = std::string("/dev/ttyMU1h") + std::string(4, '\0');
    expected.append(reinterpret_cast<const char*>(&pid16), 2);
    expected.append(2, '\0');
    // the record is written at once; its pid bytes may be zero (a pid that is a multiple of 256),
    // so only the whole record tells that it was written
    std::string record;
    EXPECT_TRUE(harness::wait_until([&] {
        std::string file = run.root().read("/var/run/gsmlinkd_pid_file");
        record = file.size() >= 160 ? file.substr(140, 20) : "";
        return record == expected;
    }, 30));
    EXPECT_EQ(harness::visible(record), harness::visible(expected));
    EXPECT_EQ(run.root().read("/var/run/gsmlinkd_pid_file").substr(0, 140), std::string(140, '\0'));
    EXPECT_EQ(run.root().read("/var/run/gsmlinkd_pid_file").size(), 160u);
}

TEST(SimStatus, WindIndicationsEnableAndDisableTheModem) {
    static const struct {
        const char* modem_writes;  // one write, so the daemon reads it at once
        char status_byte;
        const char* sim_status;
        bool init_again;
    } steps[] = {
        {"\\r\\n+WIND: 1\\r\\n", '0', "Disabled - SIM Inactive", false},
        {"\\r\\n+WIND: 1\\r\\n\\r\\n+WIND: 4\\r\\n", '1', "Enabled", true},
        {"\\r\\n+WIND: 0\\r\\n", '0', "Disabled - No SIM", false},
        {"\\r\\n+WIND: 10\\r\\n", '0', "Disabled - SIM Inactive", false},
        {"\\r\\n+WIND: 4\\r\\n", '1', "Enabled", true},
        // modems put NUL bytes on the line when they restart
        {"\\0\\r\\n+WIND: 0\\r\\n", '0', "Disabled - No SIM", false},
        {"\\0\\r\\n+WIND: 4\\r\\n", '1', "Enabled", true},
    };
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.modem_writes);
        size_t init_before = run.count_commands("ATE0");
        std::string reply = run.modem().command(std::string("raw \"") + step.modem_writes + "\"");
        ASSERT_EQ(reply.compare(0, 2, "OK"), 0) << reply;
        std::string wanted = std::string("sim_status=") + step.sim_status + "\n";
        std::string text;
        EXPECT_TRUE(harness::wait_until([&] {
            text = run.statistics();
            return text.find(wanted) != std::string::npos;
        }, 20)) << text;
        EXPECT_EQ(run.status_byte(), step.status_byte);
        if (step.init_again) {
            EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CNMI=2,2,0,0,0") >= init_before + 1 &&
                                                         run.count_commands("ATE0") > init_before; }));
        }
    }
    // free is announced once per process, however often the modem comes back
    EXPECT_EQ(run.count_fifo_lines("free:2"), 1u);
}

TEST(Termination, OrderlyEndOnSigtermAndSigsegv) {
    static const struct {
        int signal_number;
        const char* extra_line;
    } cases[] = {{SIGTERM, nullptr}, {SIGSEGV, "segment violation"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(strsignal(row.signal_number));
        DaemonRun run;
        run.start(RunOptions());
        ASSERT_TRUE(run.wait_enabled());
        ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
        run.daemon().signal(row.signal_number);
        EXPECT_EQ(run.daemon().wait_exit(20), 0);
        EXPECT_EQ(run.status_byte(), '0');
        EXPECT_EQ(run.root().read("/var/run/sms_stats_modem2"),
                  "sigVal=0\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - SIM Inactive\n");
        EXPECT_NE(run.daemon().stderr_text().find("calling exit(0)"), std::string::npos);
        if (row.extra_line) {
            EXPECT_NE(run.daemon().stderr_text().find(row.extra_line), std::string::npos);
        }
    }
}

TEST(ReRegister, RequestFileResetsTheModemWithCfun1AndGoes) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    EXPECT_EQ(run.count_commands("AT+CFUN=1"), 0u);
    // another modem's request is not ours
    run.root().write("/var/run/reregister_now.1", "");
    run.root().write("/var/run/reregister_now.2", "");
    ASSERT_TRUE(harness::wait_until([&] { return !run.root().exists("/var/run/reregister_now.2"); }));
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CNMI=2,2,0,0,0") >= 1 &&
                                                 run.count_commands("AT+CFUN=1") == 1; }));
    EXPECT_TRUE(run.root().exists("/var/run/reregister_now.1"));
    EXPECT_TRUE(run.wait_enabled());
}

TEST(StartUp, MissingSharedMemorySegmentEndsTheStart) {
    static const struct {
        bool status_segment, enctype_segment;
        int exit_status;
    } cases[] = {{false, true, 0}, {true, false, 1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.status_segment ? "no encoding segment" : "no status segment");
        DaemonRun run;
        RunOptions options;
        options.status_segment = row.status_segment;
        options.enctype_segment = row.enctype_segment;
        run.start(options);
        EXPECT_EQ(run.daemon().wait_exit(20), row.exit_status);
        // it never created the missing segment, and never touched the modem
        EXPECT_EQ(run.modem_commands().size(), 0u);
    }
}

TEST(LdFifo, SuspendLinesAndAReaderThatGoesAway) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    const std::string suspended_line = "Msg_Modem:2:1:4294967295";

    ASSERT_TRUE(run.toggle_suspension());  // suspends: one line
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines(suspended_line) == 1; }));
    ASSERT_TRUE(run.toggle_suspension());  // resumes: nothing

    run.outside().close_fifo_reader();
    // the suspension file is written right after the line's write, which found no reader
    ASSERT_TRUE(run.toggle_suspension());
    EXPECT_EQ(run.stderr_count("Write FIFO Error"), 1u);
    EXPECT_TRUE(run.daemon().running());
    ASSERT_TRUE(run.toggle_suspension());

    // a new reader gets the lines again
    ASSERT_TRUE(run.outside().open_fifo_reader());
    ASSERT_TRUE(run.toggle_suspension());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines(suspended_line) == 2; }));
    ASSERT_TRUE(run.toggle_suspension());

    // a disabled modem is reported busy instead
    ASSERT_EQ(run.modem().command("wind 1").compare(0, 2, "OK"), 0);
    ASSERT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    ASSERT_TRUE(run.toggle_suspension());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("busy:2") == 1; }));
    EXPECT_EQ(run.fifo_lines(), (std::vector<std::string>{"free:2", suspended_line, suspended_line, "busy:2"}));
}

TEST(LdFifo, StopServedWhileAReaderThatStoppedReadingBlocksTheWrite) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    // the reader keeps the FIFO open but reads nothing more: fill the pipe
    platform::UniqueFd filler(::open(run.root().host("/var/run/LD_FIFO").c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(filler);
    const std::string chunk(4096, 'x');
    while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
    }
    while (::write(filler.get(), "x", 1) > 0) {
    }
    // the suspension line now blocks the daemon in its write
    ASSERT_TRUE(run.signal_and_wait(SIGUSR2, "sigusr2 was triggered"));
    // a stop request that came before the write began does not interrupt it,
    // so ask until the daemon is gone
    int status = -1;
    EXPECT_TRUE(harness::wait_until([&] {
        run.daemon().signal(SIGTERM);
        status = run.daemon().wait_exit(0.2);
        return status != -1;
    }, 10));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run.status_byte(), '0');
    EXPECT_NE(run.root().read("/var/run/sms_stats_modem2").find("sim_status=Disabled - SIM Inactive\n"),
              std::string::npos);
}

TEST(Idle, QuietLoopTimerQueriesAndAModemThatDisappears) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));

    // the timer queues a signal-strength query after 180 and then every 120
    // seconds; between two of them the daemon only idles
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 2; }, 30));
    double cpu_before = run.cpu_seconds();
    auto real_before = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 3; }, 30));
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    EXPECT_LT(run.cpu_seconds() - cpu_before, 0.1 * real + 0.05);
    EXPECT_GE(run.stderr_count("Signal Strength Handler"), 2u);

    // the pty closes: no spinning on a dead line, and an attempt to open it
    // again every 30 logical seconds, which finds the modem once it is back
    run.stop_modem();
    ASSERT_TRUE(harness::wait_until([&] { return run.logged("livelog: [RECV] : serial line hung up"); }, 20));
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    ASSERT_TRUE(run.restart_modem());
    cpu_before = run.cpu_seconds();
    real_before = std::chrono::steady_clock::now();
    // the line is opened again and the modem reset (the commands the new modem heard)
    EXPECT_TRUE(harness::wait_until([&] {
        std::vector<std::string> heard = run.modem().received_commands();
        return std::count(heard.begin(), heard.end(), "AT+CNMI=2,2,0,0,0") >= 1;
    }, 30));
    real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    EXPECT_LT(run.cpu_seconds() - cpu_before, 0.1 * real + 0.05);
    EXPECT_TRUE(run.daemon().running());
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '1'; }));
}

TEST(HeldLine, StatisticsAreServedWhileTheModemHoldsACommandWrite) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
    // the modem holds the line, as with CTS low: the far end stops the daemon's output
    platform::UniqueFd far(::open(run.root().host("/dev/ttyMU1c").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(far);
    ASSERT_EQ(::tcflow(far.get(), TCOOFF), 0);
    // a re-register request makes the daemon write "AT+CFUN=1", which the line holds
    run.root().write("/var/run/reregister_now.2", "");
    // the request is taken (its file removed) right before the write
    ASSERT_TRUE(harness::wait_until([&] { return !run.root().exists("/var/run/reregister_now.2"); }));
    EXPECT_EQ(run.statistics(), "sigVal=23\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n");
    EXPECT_EQ(run.count_commands("AT+CFUN=1"), 0u);

    // the line opens again: the write and the reset go on
    ASSERT_EQ(::tcflow(far.get(), TCOON), 0);
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CFUN=1") == 1 &&
                                                 run.count_commands("AT+CNMI=2,2,0,0,0") >= 2; }, 30));
}

TEST(LostLine, NoLineAtStartUpIsNoModemWhateverTheLastStatisticsSaid) {
    DaemonRun run;
    RunOptions options;
    options.with_modem = false;
    options.previous_stats = "sigVal=3\nsmsCount=42\nsend_rate=5\nrecv_rate=6\nsim_status=Enabled\n";
    run.start(options);
    // start-up has passed the line and the family (whose choice writes the modem state file)
    ASSERT_TRUE(harness::wait_until([&] { return run.root().exists(contract::modem_state_path(run.modem_index())); }));
    EXPECT_EQ(run.statistics(), "sigVal=3\nsmsCount=42\nsend_rate=5\nrecv_rate=6\nsim_status=Disabled - SIM Inactive\n");
    EXPECT_EQ(run.status_byte(), '0');

    // the modem appears: the line is opened and the reset enables it
    ASSERT_TRUE(run.restart_modem());
    EXPECT_TRUE(run.wait_enabled(30));
    std::string text;
    EXPECT_TRUE(harness::wait_until([&] {
        text = run.statistics();
        return text.find("sim_status=Enabled\n") != std::string::npos;
    }, 30)) << text;
}

TEST(LostLine, ModemIsDisabledWhileTheLineIsGoneAndEnabledAgainByTheReset) {
    DaemonRun run;
    run.start(RunOptions());
    ASSERT_TRUE(run.wait_enabled());
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));

    run.stop_modem();
    ASSERT_TRUE(harness::wait_until([&] { return run.logged("livelog: [RECV] : serial line hung up"); }, 20));
    // the daemon says so before it clears the status byte
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    std::string text = run.statistics();
    EXPECT_NE(text.find("sim_status=Disabled - SIM Inactive\n"), std::string::npos) << text;

    // the line comes back: the reset enables the modem as at start-up
    ASSERT_TRUE(run.restart_modem());
    EXPECT_TRUE(harness::wait_until([&] {
        text = run.statistics();
        return text.find("sim_status=Enabled\n") != std::string::npos;
    }, 30)) << text;
    // the statistics may be served from inside the reset, before it sets the byte
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '1'; }));
    EXPECT_EQ(run.count_fifo_lines("free:2"), 1u);  // once per process
}

}  // namespace
