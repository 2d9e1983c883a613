// Fault drills for the modem daemon: the built gsmlinkd, with the appliance
// stand-in and a simulated modem around it, loses one of its peers on purpose
// (the LD FIFO reader, the serial line, smsserver) and must live through it.
#include "daemon_run.h"
#include "job_file_layout.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;

// /dev/ttyMU1c, the default device of a run: modem index 2, the third record
// byte, command port 40405.
const std::string kFreeLine = "free:2";
constexpr int kCommandPort = 40405;

// What smsserver gets: this test bound at /var/run/UNIXSOCKET.
struct SmsserverSink {
    platform::UniqueFd fd = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    std::string next(double seconds = 30) { return harness::receive_datagram(fd.get(), seconds); }
};

std::string record(const std::string& from, const std::string& text) {
    return "SMSG\x02^|^" + from + "^|^26/12/20^|^10:00:00^|^" + text + "^|^0^|^";
}

void modem_control(DaemonRun& run, const std::string& line) {
    std::string reply = run.modem().command(line);
    ASSERT_EQ(reply.compare(0, 2, "OK"), 0) << line << ": " << reply;
}

// A field of the simulator's status reply, such as "stored=1".
bool modem_status_has(DaemonRun& run, const std::string& field) {
    return (run.modem().command("status") + " ").find(" " + field + " ") != std::string::npos;
}

// The daemon's UDP command port, as the web interface uses it.
struct CommandPort {
    platform::UniqueFd fd = platform::udp_socket();
    void send(const std::string& text) {
        ASSERT_EQ(platform::send_udp_loopback(fd.get(), platform::udp_port(kCommandPort), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
};

// "number|text" of every message the modem sent.
std::vector<std::string> sent_summary(DaemonRun& run) {
    std::vector<std::string> out;
    for (const auto& m : run.modem().sent_messages()) out.push_back(m.number + "|" + m.text);
    return out;
}

// Started and through its start-up: enabled, queried, the store swept once.
void start_served(DaemonRun& run, const RunOptions& options = RunOptions()) {
    run.start(options);
    ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();
    // the start-up's signal query follows its sweep
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
}

// The statistics answer to SIGUSR1 holds the wanted line within the deadline.
bool statistics_say(DaemonRun& run, const std::string& line, double seconds = 20) {
    std::string text;
    bool found = harness::wait_until([&] {
        text = run.statistics();
        return text.find(line) != std::string::npos;
    }, seconds);
    if (!found) ADD_FAILURE() << "statistics: " << text;
    return found;
}

// The CPU seconds the daemon burns while the condition comes true, beside the
// real seconds it took; false when it never did.
bool cpu_while(DaemonRun& run, const std::function<bool()>& condition, double seconds, double* cpu,
               double* real) {
    double cpu_before = run.cpu_seconds();
    auto real_before = std::chrono::steady_clock::now();
    if (!harness::wait_until(condition, seconds)) return false;
    *real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    *cpu = run.cpu_seconds() - cpu_before;
    return true;
}

TEST(DrillLdFifo, ReaderThatLeavesStopsNeitherReceivingNorSending) {
    DaemonRun run;
    SmsserverSink sink;
    ASSERT_TRUE(sink.fd.valid());
    start_served(run);
    ASSERT_EQ(run.status_byte(), '1');

    // the reader goes; the next line for it (a suspension) meets no reader
    run.outside().close_fifo_reader();
    // the suspension file is written right after the line's write, which found no reader
    ASSERT_TRUE(run.toggle_suspension());
    EXPECT_GE(run.stderr_count("Write FIFO Error"), 1u);
    ASSERT_TRUE(run.toggle_suspension());  // and the job queue resumes

    EXPECT_TRUE(run.daemon().running()) << run.daemon().stderr_text();
    EXPECT_EQ(run.status_byte(), '1');
    statistics_say(run, "sim_status=Enabled\n");
    // the modem is still served: a message delivered now reaches smsserver
    modem_control(run, "cmt from=+4917012345 time=\"26/12/20,10:00:00+04\" text=\"after the reader\"");
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917012345", "after the reader")));

    // sending goes on: a direct message and a job named on the command port reach the modem
    CommandPort port;
    const size_t write_errors = run.stderr_count("Write FIFO Error");
    port.send("message 42^|^+4917012345^|^0^|^5^|^hello");
    ASSERT_TRUE(harness::wait_until([&] { return sent_summary(run).size() == 1; }, 60))
        << run.daemon().stderr_text();
    run.root().write("/var/tmp/job-77-1", gsmlinkd::job_file_bytes(0, "to both", {"+4911", "+4922"}));
    port.send("/var/tmp/job-77-1");
    ASSERT_TRUE(harness::wait_until(
        [&] { return sent_summary(run).size() == 3 && !run.root().exists("/var/tmp/job-77-1"); }, 60))
        << run.daemon().stderr_text();
    EXPECT_EQ(sent_summary(run), (std::vector<std::string>{"+4917012345|hello", "+4911|to both", "+4922|to both"}));
    // the results found no reader, and said so
    EXPECT_TRUE(harness::wait_until([&] { return run.stderr_count("Write FIFO Error") >= write_errors + 2; }));
    EXPECT_EQ(run.status_byte(), '1');
    EXPECT_TRUE(run.daemon().running());

    // a reader that comes back gets the next result
    ASSERT_TRUE(run.outside().open_fifo_reader());
    port.send("message 43^|^+4917012345^|^0^|^4^|^back");
    EXPECT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:43") == 1; }, 60))
        << run.daemon().stderr_text();
    EXPECT_EQ(run.status_byte(), '1');
}

TEST(DrillSerialLine, PtyThatVanishesIsWaitedForQuietlyAndResetWhenItReturns) {
    DaemonRun run;
    SmsserverSink sink;
    ASSERT_TRUE(sink.fd.valid());
    RunOptions options;
    // +WIND: 4 comes 50 logical seconds (1 real second) after each restart,
    // so a message stored just after the modem came back is there before the
    // reset's sweep
    options.ready_at_start = false;
    options.restart_delay = 50;
    start_served(run, options);

    run.stop_modem();
    ASSERT_TRUE(harness::wait_until([&] { return run.logged("livelog: [RECV] : serial line hung up"); }, 30))
        << run.daemon().stderr_text();
    EXPECT_EQ(run.stderr_count("hung up"), 1u);
    // the daemon says so before it clears the status byte
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '0'; }));
    statistics_say(run, "sim_status=Disabled - SIM Inactive\n");

    // no line: one attempt to open it every 30 logical seconds, and an idle daemon between
    const size_t attempts = run.stderr_count("In - /dev/ttyMU1c");
    double cpu = 0, real = 0;
    ASSERT_TRUE(cpu_while(run, [&] { return run.stderr_count("In - /dev/ttyMU1c") >= attempts + 3; }, 60, &cpu,
                          &real))
        << run.daemon().stderr_text();
    EXPECT_LT(cpu, 0.1 * real + 0.05) << cpu << " CPU seconds in " << real << " s";
    EXPECT_TRUE(run.daemon().running());
    // a direct message meanwhile waits for the modem
    CommandPort port;
    port.send("message 50^|^+4917013333^|^0^|^7^|^waiting");
    ASSERT_TRUE(harness::wait_until([&] { return run.stderr_count("commbuf:[message 50") == 1; }))
        << run.daemon().stderr_text();

    // the modem comes back on the same device, with a message that arrived meanwhile
    ASSERT_TRUE(run.restart_modem());
    modem_control(run, "store from=+4917011111 time=\"26/12/20,10:00:00+00\" text=\"while the line was gone\"");
    EXPECT_EQ(harness::visible(sink.next(60)), harness::visible(record("+4917011111", "while the line was gone")));
    // recovery by reset: the new modem heard AT+CFUN=0 first, then the init list
    std::vector<std::string> commands = run.modem_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "AT+CFUN=0");
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CNMI=2,2,0,0,0") >= 1; }));
    EXPECT_TRUE(harness::wait_until([&] { return modem_status_has(run, "stored=0"); }));
    // enabled again as at start-up
    EXPECT_TRUE(harness::wait_until([&] { return run.status_byte() == '1'; }, 30));
    statistics_say(run, "sim_status=Enabled\n");
    EXPECT_EQ(run.count_fifo_lines(kFreeLine), 1u);  // free is announced once per process
    modem_control(run, "cmt from=+4917012222 time=\"26/12/20,10:00:00+04\" text=back");
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917012222", "back")));
    // and the message that waited went out once the modem was enabled
    EXPECT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:50") == 1; }, 30))
        << run.daemon().stderr_text();
    EXPECT_EQ(sent_summary(run), std::vector<std::string>{"+4917013333|waiting"});
}

TEST(DrillSmsserver, AbsentSmsserverLosesNoMessageAndStallsNothing) {
    DaemonRun run;
    // nothing is bound at /var/run/UNIXSOCKET
    start_served(run);

    // a message delivered to the line has nowhere to go yet: it waits in the spool
    modem_control(run, "cmt from=+4917010001 time=\"26/12/20,10:00:00+04\" text=\"to nobody\"");
    ASSERT_TRUE(harness::wait_until([&] {
        return run.root().read("/var/run/modem_state_modem2").find("spooled=1\n") != std::string::npos;
    })) << run.daemon().stderr_text();
    EXPECT_GE(run.stderr_count("smsserver takes no records"), 1u);

    // a stored one is read, spooled behind it, and only then deleted
    modem_control(run, "store from=+4917010002 time=\"26/12/20,10:00:00+00\" text=kept notify");
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CMGD=1") == 1; }))
        << run.daemon().stderr_text();
    EXPECT_TRUE(harness::wait_until([&] { return modem_status_has(run, "stored=0"); }));
    EXPECT_TRUE(harness::wait_until([&] {
        return run.root().read("/var/run/modem_state_modem2").find("spooled=2\n") != std::string::npos;
    })) << run.root().read("/var/run/modem_state_modem2");

    // not stalled: statistics on request, the modem still enabled
    EXPECT_TRUE(statistics_say(run, "sim_status=Enabled\n"));
    EXPECT_EQ(run.status_byte(), '1');
    EXPECT_TRUE(run.daemon().running());

    // smsserver comes up: the spooled records reach it in the order they came, each once
    SmsserverSink sink;
    ASSERT_TRUE(sink.fd.valid());
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917010001", "to nobody")));
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917010002", "kept")));
    EXPECT_TRUE(harness::wait_until([&] {
        return run.root().read("/var/run/modem_state_modem2").find("spooled=") == std::string::npos;
    })) << run.root().read("/var/run/modem_state_modem2");

    // the next messages reach it, each once; a stored one takes the freed index and is deleted
    modem_control(run, "store from=+4917010003 time=\"26/12/20,10:00:00+00\" text=later notify");
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917010003", "later")));
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CMGD=1") == 2; }));
    modem_control(run, "cmt from=+4917010004 time=\"26/12/20,10:00:00+04\" text=direct");
    EXPECT_EQ(harness::visible(sink.next()), harness::visible(record("+4917010004", "direct")));
    EXPECT_TRUE(modem_status_has(run, "stored=0"));
    EXPECT_EQ(sink.next(1), "<nothing>");
}

}  // namespace
