// gsmlinkd receives end to end: the daemon as a child process against the
// simulated modem, with this test bound at /var/run/UNIXSOCKET as smsserver.
#include "daemon_run.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;

// The smsserver sink: the socket that every gsmlinkd sends its records to.
struct Sink {
    platform::UniqueFd fd = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    std::string next(double seconds = 30) { return harness::receive_datagram(fd.get(), seconds); }
};

// The commands the modem heard after the last stored-message listing began.
std::vector<std::string> after_last_listing(const std::vector<std::string>& commands) {
    auto last = std::find(commands.rbegin(), commands.rend(), "AT+CMGL=\"REC UNREAD\"");
    if (last == commands.rend()) return {};
    return std::vector<std::string>(last.base(), commands.end());
}

bool ok(const std::string& reply) { return reply.compare(0, 2, "OK") == 0; }

// Starts the daemon on a device and waits until it serves the modem.
void start(DaemonRun& run, const std::string& device) {
    RunOptions options;
    options.device = device;
    run.start(options);
    ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();
    // the sweep of start-up has ended: the start-up's signal query follows it
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
}

// A reset by re-register request, which ends in a sweep of the store.
void sweep_by_reregister(DaemonRun& run) {
    run.root().write("/var/run/reregister_now." + std::to_string(run.modem_index()), "");
}

TEST(DirectReception, AMessageReachesSmsserverAsTheExactRecord) {
    static const struct {
        const char* device;
        std::string index_byte;
    } cases[] = {
        {"/dev/ttyMU1a", ""},
        {"/dev/ttyMU1c", "\x02"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.device);
        DaemonRun run;
        Sink sink;
        ASSERT_TRUE(sink.fd.valid());
        start(run, row.device);
        // ISO 8859-1 text: the modem writes it in code page 437, the record has it back
        EXPECT_TRUE(ok(run.modem().command(
            "cmt from=+4917012345 time=\"26/12/20,10:00:00+04\" text=\"Gr\\xfc\\xdfe, Welt\"")));
        EXPECT_EQ(harness::visible(sink.next()),
                  harness::visible("SMSG" + row.index_byte +
                                   "^|^+4917012345^|^26/12/20^|^10:00:00^|^Gr\xfc\xdf" "e, Welt^|^0^|^"));
        EXPECT_TRUE(harness::wait_until(
            [&] { return run.logged("recvlog: [RECV FROM] : +4917012345 : [MSG] : Gr\xfc\xdf" "e, Welt"); }));
        // nothing is acknowledged or deleted for a direct message
        EXPECT_EQ(run.count_commands("AT+CNMA"), 0u);
    }
}

TEST(StoredReception, ThreeStoredMessagesAreReadHandedOnAndDeletedInListingOrder) {
    DaemonRun run;
    Sink sink;
    start(run, "/dev/ttyMU1b");
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_TRUE(ok(run.modem().command(std::string("store from=+4917 time=\"26/12/20,09:30:00-08\" text=") + text)));
    }
    sweep_by_reregister(run);
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_EQ(harness::visible(sink.next()),
                  harness::visible(std::string("SMSG\x01^|^+4917^|^26/12/20^|^09:30:00^|^") + text + "^|^0^|^"));
    }
    ASSERT_TRUE(harness::wait_until([&] { return run.modem().command("status").find(" stored=0 ") != std::string::npos; }));
    ASSERT_TRUE(harness::wait_until([&] { return after_last_listing(run.modem_commands()).size() >= 7; }));
    EXPECT_EQ(after_last_listing(run.modem_commands()),
              (std::vector<std::string>{"AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2", "AT+CMGR=3", "AT+CMGD=3",
                                        "AT+CNMI=2,2,0,0,0"}));
}

TEST(StoredReception, AnswerWithMoreThan280CharactersIsNeitherHandedOnNorDeleted) {
    DaemonRun run;
    Sink sink;
    start(run, "/dev/ttyMU1b");
    EXPECT_TRUE(ok(run.modem().command("store from=+4917 data=" + std::string(300, 'A'))));
    EXPECT_TRUE(ok(run.modem().command("store from=+4918 time=\"26/12/20,09:30:00+00\" text=after")));
    sweep_by_reregister(run);
    EXPECT_EQ(harness::visible(sink.next()), harness::visible("SMSG\x01^|^+4918^|^26/12/20^|^09:30:00^|^after^|^0^|^"));
    ASSERT_TRUE(harness::wait_until([&] { return after_last_listing(run.modem_commands()).size() >= 4; }));
    EXPECT_EQ(after_last_listing(run.modem_commands()),
              (std::vector<std::string>{"AT+CMGR=1", "AT+CMGR=2", "AT+CMGD=2", "AT+CNMI=2,2,0,0,0"}));
    EXPECT_NE(run.modem().command("status").find(" stored=1 "), std::string::npos);
    EXPECT_EQ(sink.next(0), "<nothing>");
}

TEST(StoredReception, AnIndicationIsFollowedAtOnce) {
    DaemonRun run;
    Sink sink;
    start(run, "/dev/ttyMU1b");
    std::string reply = run.modem().command("store from=MyBank time=\"26/12/20,09:30:00+04\" text=\"code 1234\" notify");
    ASSERT_TRUE(ok(reply)) << reply;
    EXPECT_EQ(harness::visible(sink.next()), harness::visible("SMSG\x01^|^MyBank^|^26/12/20^|^09:30:00^|^code 1234^|^0^|^"));
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CMGD=1") == 1; }));
    std::vector<std::string> commands = run.modem_commands();
    auto read = std::find(commands.begin(), commands.end(), "AT+CMGR=1");
    ASSERT_NE(read, commands.end());
    EXPECT_EQ(*(read + 1), "AT+CMGD=1");
    // followed straight away, not by a sweep
    EXPECT_EQ(run.count_commands("AT+CMGL=\"REC UNREAD\""), 1u);
}

TEST(StoredReception, TheTimerSweepsTheStoreAtItsFourteenthTick) {
    // the first tick comes after 180 seconds, then one every 120: a sweep
    // every 15 ticks, the first at the 14th (1740 seconds)
    DaemonRun run;
    Sink sink;
    start(run, "/dev/ttyMU1b");
    EXPECT_TRUE(ok(run.modem().command("store from=+4917 time=\"26/12/20,09:30:00+00\" text=late")));
    EXPECT_EQ(harness::visible(sink.next(90)), harness::visible("SMSG\x01^|^+4917^|^26/12/20^|^09:30:00^|^late^|^0^|^"));
    // each tick queues a signal query: the ticks are told by the AT+CSQ that come well after
    // those of start-up (the first tick is 180 seconds after the timer starts). The start-up
    // listing is no measure of the timer: on a loaded machine the exchanges between it and
    // the timer's start take many logical seconds
    std::vector<double> listings, queries;
    for (const auto& timed : run.timed_commands()) {
        if (timed.second == "AT+CMGL=\"REC UNREAD\"") listings.push_back(timed.first);
        if (timed.second == "AT+CSQ") queries.push_back(timed.first);
    }
    ASSERT_EQ(listings.size(), 2u);
    std::vector<double> ticks;
    for (double query : queries) {
        if (query > queries[0] + 90 && query < listings[1]) ticks.push_back(query);
    }
    ASSERT_EQ(ticks.size(), 14u);
    // 13 periods of 120 seconds from the first tick to the sweep
    EXPECT_GE(listings[1] - ticks[0], 1560 - 60);
    EXPECT_LE(listings[1] - ticks[0], 1560 + 60);
}

TEST(Reception, MalformedModemOutputLeavesTheDaemonServing) {
    DaemonRun run;
    Sink sink;
    start(run, "/dev/ttyMU1b");
    // 17 bytes a unit, as control-line escapes; all the outputs together stay
    // below the 2047 bytes of one read, so the last message is never split
    std::string garbage;
    for (int unit = 0; unit < 58; ++unit) garbage += "+CMT:\\x00+CMTI:,\\\"\\r\\n\\xff";
    const std::string outputs[] = {
        "raw \"\\r\\n+CMT: \\\"+4917\"",
        "raw \"\\r\\n+CMT: +4917,,26/12/20,10:00:00+04,145,4,0,0,+1555,145,5\\r\\nhi\\r\\n\"",
        "raw \"\\r\\n+CMT: \\\"+49\\0\\\",,\\\"26/12/20\\0\\r\\n\\0\\r\\n\"",
        "raw \"\\r\\n+CMTI: \\\"SM\\\",-1\\r\\n+CMTI: \\\"SM\\\",99999999999\\r\\n+CMTI: \\\"SM\\\"\\r\\n\"",
        "raw \"\\r\\n+CMGL: 1,\\\"REC UNREAD\\\"\\r\\n+CMGR: \\\"REC\\r\\n+CMT:\"",
        "raw \"" + garbage + "\"",
        "cmt from=+4917 time=\"26/12/20,10:00:00+04\" text=fine",
    };
    auto reads = [&] {
        size_t count = 0;
        for (const auto& entry : harness::read_log(run.root().log_file())) {
            count += entry.message.compare(0, 15, "livelog: [RECV]") == 0;
        }
        return count;
    };
    // mostly one output a read: the daemon has read something before the next comes
    for (const std::string& output : outputs) {
        size_t before = reads();
        EXPECT_TRUE(ok(run.modem().command(output))) << output;
        EXPECT_TRUE(harness::wait_until([&] { return reads() > before; })) << output;
    }
    EXPECT_EQ(harness::visible(sink.next()), harness::visible("SMSG\x01^|^+4917^|^26/12/20^|^10:00:00^|^fine^|^0^|^"));
    EXPECT_EQ(sink.next(0), "<nothing>");
    EXPECT_TRUE(run.daemon().running());
    for (const std::string& command : run.modem_commands()) EXPECT_NE(command.compare(0, 7, "AT+CMGR"), 0) << command;
}

}  // namespace

namespace {

// A modem that writes its output one byte at a time, 50 bytes a second:
// every answer and every message comes cut over many reads.
TEST(ByteByByte, AModemThatWritesOneByteAtATimeStartsSendsAndReceivesBothWays) {
    DaemonRun run;
    Sink sink;
    ASSERT_TRUE(sink.fd.valid());
    RunOptions options;
    options.device = "/dev/ttyMU1b";
    options.time_scale = 0.05;
    options.modem_setup = {"fault trickle 1 0.02"};
    run.start(options);
    ASSERT_TRUE(run.wait_enabled(60)) << run.daemon().stderr_text();
    // the sweep of start-up has ended: the start-up's signal query follows it
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }, 60));

    // delivered to the line
    EXPECT_TRUE(ok(run.modem().command("cmt from=+4917012345 time=\"26/12/20,10:00:00+04\" text=\"one byte\\r\\nat a time\"")));
    EXPECT_EQ(harness::visible(sink.next(60)),
              harness::visible("SMSG\x01^|^+4917012345^|^26/12/20^|^10:00:00^|^one byte\r\nat a time^|^0^|^"));

    // stored and swept
    for (const char* text : {"two", "three"}) {
        EXPECT_TRUE(ok(run.modem().command(std::string("store from=+4917 time=\"26/12/20,09:30:00-08\" text=") + text)));
    }
    sweep_by_reregister(run);
    for (const char* text : {"two", "three"}) {
        EXPECT_EQ(sink.next(60), std::string("SMSG\x01^|^+4917^|^26/12/20^|^09:30:00^|^") + text + "^|^0^|^");
    }

    // sent through the command port of modem 1
    platform::UniqueFd port = platform::udp_socket();
    const std::string message = "message 7^|^+4917^|^0^|^5^|^hello";
    ASSERT_EQ(platform::send_udp_loopback(port.get(), platform::udp_port(40404), message.data(), message.size()),
              static_cast<ssize_t>(message.size()));
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:1:1:7") >= 1; }, 60))
        << run.daemon().stderr_text();
    std::vector<modemsim::SentMessage> sent = run.modem().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "hello");
    EXPECT_EQ(run.count_commands("AT+CMGS=+4917"), 1u);
}

}  // namespace

namespace {

// The logical seconds from the last listing command to the next command.
double last_listing_seconds(DaemonRun& run) {
    std::vector<std::pair<double, std::string>> commands = run.timed_commands();
    for (size_t i = commands.size(); i-- > 0;) {
        if (commands[i].second != "AT+CMGL=\"REC UNREAD\"") continue;
        return i + 1 < commands.size() ? commands[i + 1].first - commands[i].first : -1;
    }
    return -1;
}

TEST(LineEnds, AnLfOnlyModemsSweepTakesAsLongAsACrLfModems) {
    for (const char* line_ends : {"crlf", "lf"}) {
        SCOPED_TRACE(line_ends);
        DaemonRun run;
        Sink sink;
        ASSERT_TRUE(sink.fd.valid());
        RunOptions options;
        options.device = "/dev/ttyMU1b";
        options.modem_setup = {std::string("line-ends ") + line_ends};
        run.start(options);
        ASSERT_TRUE(run.wait_enabled()) << run.daemon().stderr_text();
        // the sweep of start-up has ended: the start-up's signal query follows it
        ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }));
        for (const char* text : {"one", "two"}) {
            EXPECT_TRUE(ok(run.modem().command(std::string("store from=+4917 time=\"26/12/20,09:30:00-08\" text=") + text)));
        }
        sweep_by_reregister(run);
        for (const char* text : {"one", "two"}) {
            EXPECT_EQ(sink.next(), std::string("SMSG\x01^|^+4917^|^26/12/20^|^09:30:00^|^") + text + "^|^0^|^");
        }
        // the listing ends on its final result, not on the 60-second time-out
        double listing = last_listing_seconds(run);
        EXPECT_GT(listing, 0);
        EXPECT_LT(listing, 10);
    }
}

}  // namespace

namespace {

// receive_mode=store: the modem is told to store each message and say
// +CMTI; a delivered message is read, handed on and deleted, and the store
// is empty again.
TEST(StoredReception, ReceiveModeStoreKeepsNewMessagesInTheStoreUntilTheyAreHandedOn) {
    DaemonRun run;
    Sink sink;
    ASSERT_TRUE(sink.fd.valid());
    run.root().write("/var/config/mdm2_initstrings", "receive_mode=store\n");
    start(run, "/dev/ttyMU1c");
    EXPECT_GE(run.count_commands("AT+CNMI=2,1,0,0,0"), 1u);
    EXPECT_EQ(run.count_commands("AT+CNMI=2,2,0,0,0"), 0u);
    EXPECT_TRUE(ok(run.modem().command("deliver from=+4917012345 time=\"26/12/20,10:00:00+04\" text=kept")));
    EXPECT_EQ(harness::visible(sink.next()),
              harness::visible("SMSG\x02^|^+4917012345^|^26/12/20^|^10:00:00^|^kept^|^0^|^"));
    EXPECT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CMGD=1") == 1; }))
        << run.daemon().stderr_text();
    EXPECT_TRUE(harness::wait_until([&] {
        return (run.modem().command("status") + " ").find(" stored=0 ") != std::string::npos;
    }));
    // the note of its read goes once the delete was answered OK
    EXPECT_TRUE(harness::wait_until([&] { return run.root().read("/var/spool/gsmlinkd/stored_indexes_modem2").empty(); }))
        << run.root().read("/var/spool/gsmlinkd/stored_indexes_modem2");
}

}  // namespace
