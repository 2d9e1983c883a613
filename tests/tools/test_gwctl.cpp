// gwctl against the real daemons under a temporary root: one test per
// command family, each with the errors an operator meets.
#include "gateway_run.h"
#include "gwctl_text.h"
#include "job_file_format.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::count_of;
using testing_support::Gateway;
using testing_support::Result;

// Gives bare file names in whatever order readdir yields them, so a caller must tell them apart by
// name and not by position. A folder that cannot be opened gives an empty list.
std::vector<std::string> job_files(const harness::TempRoot& root) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(root.host("/var/tmp").c_str());
    while (dir != nullptr) {
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::string(entry->d_name).compare(0, 4, "job-") == 0) names.push_back(entry->d_name);
    }
    if (dir) ::closedir(dir);
    return names;
}

// The first columns of a modem's row in the status table, split at the blanks:
// number, device, index, log name, fifo, stats file, pid, daemon, byte. The
// columns are padded to a width that a pid may fill or overrun, so a check
// reads the words, not the spaces between them.
std::vector<std::string> modem_row(const std::string& status, int number) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        // Reading by words stops at the ninth column, so later columns of the row are left out of
        // the result.
        std::istringstream words(line);
        std::vector<std::string> columns;
        std::string word;
        while (columns.size() < 9 && words >> word) columns.push_back(word);
        // The modem number alone does not identify the row: the same output has a table of
        // families whose lines also begin with it ("1     wind     -"). A device path in the
        // second column tells the two apart.
        if (columns.size() == 9 && columns[0] == std::to_string(number) && columns[1].rfind("/dev/", 0) == 0)
            return columns;
    }
    // With no match the result is empty, so callers assert a size of 9 before they index into it.
    return {};
}

TEST(GwctlModemDaemon, StatusStatisticsSignalsReregisterAndAnEnd) {
    Gateway gw;
    gw.setup();
    // the files of credentials and SIM PINs are the owner's alone
    for (const char* secret : {"/var/config/http_server_conf_1", "/var/config/mdm0_initstrings"}) {
        struct stat st;
        ASSERT_EQ(::stat(gw.root().host(secret).c_str(), &st), 0) << secret;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
    }
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    EXPECT_EQ(gw.gwctl({"stats", "1"}).status, 1);  // no daemon yet
    harness::Child& daemon = gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0  (modem 1, /dev/ttyMU1a)")) << gw.setup_view();
    ASSERT_TRUE(gw.setup_shows("status bytes: 1"));

    Result second = gw.gwctl({"setup"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already serves"), std::string::npos) << second.err;
    EXPECT_TRUE(gw.setup_shows("status bytes: 1"));  // the first one still serves

    Result status = gw.gwctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("/dev/ttyMU1a  0     modem"), std::string::npos) << status.out;
    std::vector<std::string> row = modem_row(status.out, 1);
    ASSERT_EQ(row.size(), 9u) << status.out;
    EXPECT_EQ(row[6], std::to_string(daemon.pid())) << status.out;
    EXPECT_EQ(row[7], "running") << status.out;
    EXPECT_NE(status.out.find("Enabled"), std::string::npos) << status.out;
    // the family in use (no modem_family key: the one the daemon was written for)
    EXPECT_NE(status.out.find("\n1     wind     -"), std::string::npos) << status.out;

    Result stats = gw.gwctl({"stats", "1"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("sim_status=Enabled\n"), std::string::npos) << stats.out;

    // a relative root names the same daemon as the absolute one
    std::string relative;
    {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        for (const char* c = here; *c; ++c) relative += *c == '/' && c[1] != '\0' ? "../" : "";
        relative += gw.root().path().substr(1);
    }
    Result by_relative = gw.gwctl({"--root", relative, "status"});
    EXPECT_EQ(by_relative.status, 0) << by_relative.err;
    row = modem_row(by_relative.out, 1);
    ASSERT_EQ(row.size(), 9u) << by_relative.out;
    EXPECT_EQ(row[6], std::to_string(daemon.pid())) << by_relative.out;
    EXPECT_EQ(row[7], "running") << by_relative.out;
    EXPECT_NE(by_relative.out.find("root " + gw.root().path() + " "), std::string::npos) << by_relative.out;

    // suspend and resume say what the daemon is now; the toggle is sent only when it changes something
    static const struct {
        const char* command;
        const char* says;
    } toggles[] = {
        {"suspend", "is suspended now"},
        {"suspend", "is suspended already; nothing sent"},
        {"resume", "is not suspended now"},
        {"resume", "is not suspended (nothing to resume); nothing sent"},
    };
    for (const auto& row : toggles) {
        SCOPED_TRACE(std::string(row.command) + ": " + row.says);
        Result r = gw.gwctl({row.command, "ttyMU1a"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
        if (&row == &toggles[0]) {
            EXPECT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:1:4294967295  (modem 1, /dev/ttyMU1a, job suspended)"))
                << gw.setup_view();
        }
    }
    EXPECT_EQ(count_of(gw.setup_view(), "job suspended"), 1u) << gw.setup_view();

    Result reregister = gw.gwctl({"reregister", "1"});
    EXPECT_EQ(reregister.status, 0) << reregister.err;
    EXPECT_FALSE(gw.root().exists("/var/run/reregister_now.0"));
    EXPECT_TRUE(harness::wait_until([&] {
        for (const std::string& c : modem.received_commands())
            if (c == "AT+CFUN=1") return true;
        return false;
    }));
    auto resets = [&] {
        size_t n = 0;
        for (const std::string& c : modem.received_commands()) n += c == "AT+CFUN=0";
        return n;
    };
    size_t before = resets();
    EXPECT_EQ(gw.gwctl({"cmd", "1", "reset_modem"}).status, 0);
    EXPECT_TRUE(harness::wait_until([&] { return resets() > before; }));  // the command port resets the modem

    static const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } wrong[] = {
        {{"stats", "2"}, 2, "not one of the 1 modem(s)"},
        {{"stats"}, 2, "which modem"},
        {{"stats", "1", "2"}, 2, "too many"},
        {{"cmd", "1", "reset_modem", "now"}, 2, "takes nothing more"},
        {{"cmd", "1", "reboot"}, 2, "unknown command 'reboot'"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"--timeout", "x", "status"}, 2, "--timeout needs a value of 1 to 3600 seconds, not 'x'"},
        {{"--timeout"}, 2, "--timeout needs a value"},
        {{"--root"}, 2, "--root needs a value"},
        {{"status", "extra"}, 2, "takes no arguments"},
    };
    for (const auto& row : wrong) {
        SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : ""));
        Result r = gw.gwctl(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }

    // Ctrl-C on the daemon ends it as SIGTERM does
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(10), 0);
    EXPECT_NE(gw.root().read("/var/run/sms_stats_modem0").find("sim_status=Disabled - SIM Inactive"),
              std::string::npos);
    EXPECT_TRUE(gw.setup_shows("status bytes: 0"));
    Result gone = gw.gwctl({"stats", "1"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("is not running"), std::string::npos) << gone.err;
    Result marked = gw.gwctl({"status"});  // gwctl setup still runs: a table, the modem marked
    EXPECT_EQ(marked.status, 0) << marked.err;
    // a gone daemon is known only by its pid file record, which holds the low 16 bits of its pid
    const std::string recorded = std::to_string(daemon.pid() & 0xFFFF);
    row = modem_row(marked.out, 1);
    ASSERT_EQ(row.size(), 9u) << marked.out;
    EXPECT_EQ(row[6], recorded) << marked.out;
    EXPECT_EQ(row[7], "GONE") << marked.out;
    EXPECT_NE(marked.out.find("modem 1: its gsmlinkd (pid " + recorded + " in the pid file) is not running"),
              std::string::npos)
        << marked.out;
}

TEST(GwctlInboxStore, PagesClearPushModeAndAMissingDaemon) {
    Gateway gw;
    gw.setup({"--model", "KVQUAD4"});
    EXPECT_NE(gw.root().read("/var/config/http_server_conf").find("status=disable"), std::string::npos);
    Result none = gw.gwctl({"inbox", "2"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("msgvault is not running"), std::string::npos) << none.err;

    gw.daemon("msgvault");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/SQL_RECVAPI"); }));
    for (int i = 1; i <= 12; ++i) {
        char record[128];
        std::snprintf(record, sizeof record, "SMSG\x01^|^+4917%02d^|^26/12/20^|^10:%02d:00^|^message %d^|^0^|^", i,
                      i, i);
        gw.store_record(record);
    }
    ASSERT_TRUE(harness::wait_until([&] {
        std::string counts = gw.root().read("/var/run/inbox_count");
        return counts.size() >= 8 && gwctl::parse_inbox_counts(counts)[1] == 12;
    }));

    Result all = gw.gwctl({"inbox", "2"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("modem 2: 12 message(s)"), std::string::npos) << all.out;
    EXPECT_EQ(count_of(all.out, "  unread  ASCII: message "), 12u) << all.out;
    EXPECT_NE(all.out.find("  1  26/12/20 10:12:00  from +491712"), std::string::npos) << all.out;  // newest first
    Result page = gw.gwctl({"inbox", "2", "--page", "2"});
    EXPECT_EQ(count_of(page.out, "ASCII: message "), 2u) << page.out;
    EXPECT_NE(page.out.find(" 12  26/12/20 10:01:00"), std::string::npos) << page.out;
    EXPECT_EQ(count_of(gw.gwctl({"inbox", "1"}).out, "ASCII"), 0u);

    // the receive API with filters: a count, a fetch of two, in plain form
    Result count = gw.gwctl({"poll", "count", "--date-from", "26/12/20", "--time-to", "10:05:00"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_NE(count.out.find("Count:5"), std::string::npos) << count.out;
    Result fetch = gw.gwctl({"poll", "fetch", "--raw", "--limit", "2", "--from", "+491703"});
    EXPECT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_EQ(fetch.out.compare(0, 18, "From: Corvane/1.41"), 0) << fetch.out;
    EXPECT_NE(fetch.out.find("\n01\nMsg_index_1\n+491703\n"), std::string::npos) << fetch.out;
    Result labelled = gw.gwctl({"poll", "fetch", "--from", "+491704"});
    EXPECT_EQ(labelled.status, 0) << labelled.err;
    EXPECT_NE(labelled.out.find("Msg_Count:        01\nMsg_index_1: from +491704  26/12/20 10:04:00  ASCII\n  message 4\n"),
              std::string::npos)
        << labelled.out;
    EXPECT_EQ(gw.gwctl({"poll", "count", "--limit", "2"}).status, 2);  // a limit is for fetch
    EXPECT_EQ(gw.gwctl({"poll", "peek"}).status, 2);

    // a record injected as a modem daemon sends it reaches the inbox through the forwarder
    Result lost = gw.gwctl({"inject", "3", "hi"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find("smsserver is not running"), std::string::npos) << lost.err;
    gw.daemon("smsserver");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKET"); }));
    Result injected = gw.gwctl({"inject", "3", "--from", "+4930", "Gr\xC3\xBC\xC3\x9F" "e"});
    EXPECT_EQ(injected.status, 0) << injected.err;
    EXPECT_NE(injected.out.find("SMSG\\x02^|^+4930^|^"), std::string::npos) << injected.out;
    EXPECT_TRUE(harness::wait_until([&] { return gw.gwctl({"inbox", "3"}).out.find("from +4930  unread  ASCII: Gr\xC3\xBC\xC3\x9F" "e") != std::string::npos; }));

    // each modem's own jobs file is counted
    gw.root().write("/var/run/unfinished_jobs", "/var/tmp/job-a\n");
    gw.root().write("/var/run/unfinished_jobs.2", "/var/tmp/job-b\napi /var/tmp/job-7-c\n/var/tmp/job-d\n");
    Result queued = gw.gwctl({"status"});
    // names whose files are not there have no recipients
    EXPECT_NE(queued.out.find("push mode off  jobs queued 4 (each modem's own jobs file), recipients waiting 0"),
              std::string::npos) << queued.out;
    static const struct {
        const char* row;
        const char* jobs;
    } per_modem[] = {{"\n1     /dev/ttyMU1a", "1"}, {"\n2     /dev/ttyMU1b", "-"}, {"\n3     /dev/ttyMU1c", "3"}};
    for (const auto& m : per_modem) {
        size_t at = queued.out.find(m.row);
        ASSERT_NE(at, std::string::npos) << queued.out;
        std::istringstream line(queued.out.substr(at + 1, queued.out.find('\n', at + 1) - at - 1));
        std::vector<std::string> words;
        for (std::string w; line >> w;) words.push_back(w);
        ASSERT_GE(words.size(), 4u);
        EXPECT_EQ(words[words.size() - 4], m.jobs) << m.row;  // before waiting, inbox and undelivered
    }
    EXPECT_NE(gw.gwctl({"status"}).out.find("push mode off"), std::string::npos);
    Result on = gw.gwctl({"push", "on"});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(gw.gwctl({"status"}).out.find("push mode on"), std::string::npos);
    EXPECT_EQ(gw.gwctl({"push", "off"}).status, 0);
    Result agent = gw.gwctl({"push", "set", "hostname", "push.example"});
    EXPECT_EQ(agent.status, 1);
    EXPECT_NE(agent.err.find("pushagent is not running"), std::string::npos) << agent.err;
    EXPECT_EQ(gw.gwctl({"push", "set", "colour", "red"}).status, 2);

    EXPECT_EQ(gw.gwctl({"clear", "2"}).status, 0);
    EXPECT_TRUE(harness::wait_until([&] { return gwctl::parse_inbox_counts(gw.root().read("/var/run/inbox_count"))[1] == 0; }));
    EXPECT_NE(gw.gwctl({"inbox", "2"}).out.find("modem 2: 0 message(s)"), std::string::npos);
}

TEST(GwctlSend, JobFilesUnderVarTmpAndTheTextsThatAreRefused) {
    Gateway gw;
    gw.setup();
    // a modem that never comes up: the job stays queued and its file untouched
    gw.modem("/dev/ttyMU1a", false, 100000);
    Result early = gw.gwctl({"send", "1", "hi", "+4917"});
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("no gsmlinkd"), std::string::npos) << early.err;
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(harness::wait_until([&] { return gw.gwctl({"stats", "1"}).status == 0; }));

    Result job = gw.gwctl({"send", "1", "Gr\xC3\xBC\xC3\x9F" "e", "+4917012345", "555", "+4930"});
    EXPECT_EQ(job.status, 0) << job.err;
    Result api = gw.gwctl({"send", "1", "--encoding", "2", "--api", "77", "\xE2\x82\xAC", "+4917"});
    EXPECT_EQ(api.status, 0) << api.err;
    EXPECT_NE(api.out.find("api /var/tmp/job-77-"), std::string::npos) << api.out;
    // without --encoding the text picks it; an emoji is a surrogate pair
    Result picked = gw.gwctl({"send", "1", "--api", "78", "5 \xE2\x82\xAC \xF0\x9F\x98\x80", "+4917"});
    EXPECT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.out.find("encoding 2, 1 message"), std::string::npos) << picked.out;
    std::vector<std::string> files = job_files(gw.root());
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string bytes = gw.root().read("/var/tmp/" + name);
        if (name.compare(0, 7, "job-77-") == 0) EXPECT_EQ(bytes, job_file::job_file_bytes(2, "20AC", {"+4917"}));
        else if (name.compare(0, 7, "job-78-") == 0)
            EXPECT_EQ(bytes, job_file::job_file_bytes(2, "0035002020AC0020D83DDE00", {"+4917"}));
        else EXPECT_EQ(bytes, job_file::job_file_bytes(0, "Gr\xFC\xDF" "e", {"+4917012345", "555", "+4930"}));
    }
    EXPECT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "5", "hello", "+4917"}).status, 0);

    static const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"send", "1", "--encoding", "0", "5 \xE2\x82\xAC", "+4917"},
         "U+20AC '\xE2\x82\xAC' (character 3) cannot be written in ISO 8859-1"},
        {{"send", "1", "--direct", "hi", "+4917", "+4918"}, "one number"},
        {{"send", "1", "--direct", "--api", "3", "hi", "+4917"}, "--api is for jobs"},
        {{"send", "1", "hi", "49-17"}, "not a phone number"},
        {{"send", "1", "--encoding", "3", "hi", "+4917"}, "--encoding is 0, 1 or 2"},
        {{"send", "1", "hi"}, "at least one NUMBER"},
        {{"send", "1", "", "+4917"}, "empty"},
        {{"send", "1", "hi", "+4917", "--api"}, "--api needs a value"},
        {{"send", "1", "--direct", "run cmd reset_modem", "+4917"}, "taken for a command"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.says);
        Result r = gw.gwctl(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(job_files(gw.root()).size(), 3u);  // a refused text leaves no file behind
}

// make run picks its port and IPC key offsets with this: a bound port or an
// existing segment makes an offset taken.
TEST(GwctlFreeOffsets, TakenPortsAndSegmentsAreSeen) {
    harness::TempRoot root;
    int ports = root.port_offset(), keys = root.ipc_key_offset();
    // Runs the real program and returns its exit status: 0 when both offsets are free, 1 when
    // either is taken, 2 when an argument is not acceptable.
    auto free = [&](int port_offset, int key_offset) {
        harness::Child run(harness::built_program("gwctl"),
                           {"free-offsets", std::to_string(port_offset), std::to_string(key_offset)}, {}, root.path());
        return run.wait_exit(20);
    };
    EXPECT_EQ(free(ports, keys), 0);
    {
        bool bind_failed = false;
        // The descriptor closes at the end of this block and frees the port, so the next check
        // sees the segment as the only thing taken.
        platform::UniqueFd taken = platform::bind_udp_loopback(40411 + ports, &bind_failed);
        ASSERT_TRUE(taken.valid());
        EXPECT_EQ(free(ports, keys), 1);  // modem 8's port
    }
    int segment = platform::shm_create(platform::ipc_key(9), 5, 0600);
    ASSERT_GE(segment, 0);
    EXPECT_EQ(free(ports, keys), 1);
    platform::shm_remove(segment);
    // With the segment gone the same offsets are free again, which shows that the 1 above came
    // from the segment.
    EXPECT_EQ(free(ports, keys), 0);
    // A negative offset is a wrong argument, not a taken one.
    EXPECT_EQ(free(-1, keys), 2);
}

// make run on a sandbox that a live run holds stops before it builds or
// removes anything, and names the pid that holds it.
TEST(MakeRun, ASecondRunOnALiveSandboxStops) {
    harness::TempRoot root;  // stands for the build folder here
    // The message has to repeat this pid, although no process of the test needs to have it.
    root.write("/sandbox.pid", "424242\n");
    ASSERT_EQ(::mkdir(root.host("/sandbox").c_str(), 0755), 0);
    root.write("/sandbox/keep", "the first run's file");
    int lock = ::open(root.host("/sandbox.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // The test itself plays the live run by holding the lock. An flock belongs to the open file,
    // so the script's own open of sandbox.lock meets it, and the descriptor stays open until the
    // script has ended. LOCK_NB makes the test fail at once instead of hanging if the lock cannot
    // be had.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    harness::Child run("/bin/bash", {std::string(GSMGW_SOURCE_DIR) + "/scripts/run-gateway.sh", root.path()}, {},
                       root.path());
    EXPECT_EQ(run.wait_exit(30), 1);
    EXPECT_NE(run.stdout_text().find("is in use by a live run (pid 424242"), std::string::npos) << run.stdout_text();
    // The script has to stop before it reaches the build step, and the file from the first run has
    // to survive.
    EXPECT_EQ(run.stdout_text().find("building"), std::string::npos);
    EXPECT_EQ(root.read("/sandbox/keep"), "the first run's file");
    ::close(lock);
}

// Each program refuses to start in a root that another user could write
// (a link put there would make it write a root-owned file), and on port or
// key offsets that wrap, each with one clear line.
TEST(CommandLines, AnOpenRootOrAWrappingOffsetStopsEveryProgramAtStart) {
    harness::TempRoot root;
    const struct {
        const char* program;
        std::vector<std::string> args;
    } programs[] = {
        {"gsmlinkd", {"/dev/ttyMU1a"}}, {"msgvault", {}}, {"pushagent", {}}, {"gwctl", {"setup"}},
    };
    const struct {
        const char* what;
        const char* folder;
        mode_t mode;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {"a root writable by all", "", 0777, {}, "can be written by another user"},
        {"a var/run writable by all", "/var/run", 0777, {}, "var/run (mode 0777"},
        {"a port offset that wraps", "", 0700, {{"GSMGW_PORT_OFFSET", "31000"}}, "GSMGW_PORT_OFFSET=31000 puts the command ports"},
        {"an IPC key offset below the keys", "", 0700, {{"GSMGW_IPC_KEY_OFFSET", "-50"}}, "GSMGW_IPC_KEY_OFFSET=-50"},
        {"an offset that is no number", "", 0700, {{"GSMGW_PORT_OFFSET", "12x"}}, "is not a whole number"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(root.host(c.folder).c_str(), c.mode), 0);
        for (const auto& program : programs) {
            SCOPED_TRACE(std::string(c.what) + ": " + program.program);
            harness::Child run(harness::built_program(program.program), program.args, c.env, root.path());
            EXPECT_EQ(run.wait_exit(20), 1);
            EXPECT_NE(run.stderr_text().find(c.says), std::string::npos) << run.stderr_text();
        }
        ASSERT_EQ(::chmod(root.host(c.folder).c_str(), c.folder[0] ? 0755 : 0700), 0);
    }
    // nothing was made in the root that was refused
    EXPECT_FALSE(root.exists("/var/run/gwctl_setup.ready"));
    EXPECT_FALSE(root.exists("/var/config/http_server_conf_1"));
}

TEST(CommandLines, HelpErrorsAndTheStandInsGuardTheRealRoot) {
    harness::TempRoot root;
    ::unsetenv("GSMGW_ROOT");  // the children below inherit no sandbox
    // Without a root, setup, modemsim and smsserver refuse with 2. status falls back to / and
    // reports with 1 that nothing runs there, and --help works with no root at all.
    static const struct {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* says;  // on stdout for status 0, else on stderr
    } cases[] = {
        {"gsmlinkd", {"--help"}, 0, "GSMGW_PORT_OFFSET"},
        {"gsmlinkd", {}, 2, "missing the serial device"},
        {"gsmlinkd", {"/dev/ttyMU1a", "--bogus"}, 2, "unknown option --bogus"},
        {"msgvault", {"--help"}, 0, "/var/run/SQL_RECVAPI"},
        {"msgvault", {"--bogus"}, 2, "takes none"},
        {"gwctl", {"--help"}, 0, "usage: gwctl"},
        {"gwctl", {"inbox", "--help"}, 0, "usage: gwctl inbox"},
        {"gwctl", {}, 2, "usage: gwctl"},
        {"gwctl", {"setup"}, 2, "GSMGW_ROOT is not set"},
        {"gwctl", {"status"}, 1, "nothing runs under / (GSMGW_ROOT is not set)"},
        {"gwctl", {"--root", "/nonexistent", "status"}, 1, "nothing runs under /nonexistent: there is no such folder"},
        {"modemsim", {"--device", "/dev/ttyMU1a"}, 2, "GSMGW_ROOT is not set"},
        {"smsserver", {}, 2, "GSMGW_ROOT is not set"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.program) + (row.args.empty() ? "" : " " + row.args[0]));
        harness::Child run(harness::built_program(row.program), row.args, {}, root.path());
        EXPECT_EQ(run.wait_exit(20), row.status);
        std::string shown = row.status == 0 ? run.stdout_text() : run.stderr_text();
        EXPECT_NE(shown.find(row.says), std::string::npos) << shown;
    }
    // nothing was made on the real root
    EXPECT_FALSE(platform::path_exists("/var/run/gwctl_setup.ready"));
}

}  // namespace

namespace {

// The whole line of a modem's row in the status table.
std::string status_line(const std::string& status, int number) {
    std::string start = "\n" + std::to_string(number) + "     /dev/ttyMU1";
    size_t at = status.find(start);
    if (at == std::string::npos) return "";
    return status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

}  // namespace

// gwctl status tells how each modem is: live counters, a killed daemon
// marked GONE in its own row (not Enabled), a suspended one, the signal in
// words, and the recipients that wait in the jobs files; --json the same.
TEST(GwctlStatus, EveryModemAsItIsAndWhatWaits) {
    Gateway gw;
    gw.setup({"--model", "KVQUAD4"});
    gw.modem("/dev/ttyMU1a");
    gw.modem("/dev/ttyMU1b");
    // the wind family's registration, when asked for (AT+CREG? with each signal query)
    gw.root().write("/var/config/mdm0_initstrings", "registration_query=1\n");
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    harness::Child& two = gw.daemon("gsmlinkd", {"/dev/ttyMU1b"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0 ")) << gw.setup_view();
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:1 ")) << gw.setup_view();

    // the sent counter is the daemon's own, asked for by the status itself
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "9", "hello", "+4917000009"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:1:9")) << gw.setup_view();
    two.signal(SIGKILL);
    two.wait_exit(10);
    ASSERT_EQ(gw.gwctl({"suspend", "1"}).status, 0);
    // modem 3 has no daemon, but jobs in its files: three recipients of
    // which the first is done, two more, and a name whose file has gone
    gw.root().write("/var/tmp/job-q1", job_file::job_file_bytes(0, "x", {"+491", "+492", "+493"}));
    gw.root().write("/var/tmp/job-7-q2", job_file::job_file_bytes(0, "y", {"+494", "+495"}));
    gw.root().write("/var/run/unfinished_jobs.2", "/var/tmp/job-q1\napi /var/tmp/job-7-q2\n/var/tmp/job-gone\n");
    gw.root().write("/var/run/ftell_pos_of_jobs_file.2", std::to_string(job_file::kJobHeaderSize + 1 + 50) + "\n");

    Result status = gw.gwctl({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    std::vector<std::string> row = modem_row(status.out, 1);
    ASSERT_EQ(row.size(), 9u) << status.out;
    EXPECT_EQ(row[7], "SUSPENDED") << status.out;
    std::string one = status_line(status.out, 1);
    EXPECT_NE(one.find(" Enabled "), std::string::npos) << one;
    EXPECT_NE(one.find(" 17 (-79 dBm, good)  1 "), std::string::npos) << one;  // signal, then one sent
    EXPECT_NE(status.out.find("modem 1: suspended"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\n1     wind     registered, home "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\n2     wind     -  "), std::string::npos) << status.out;  // not asked for
    row = modem_row(status.out, 2);
    ASSERT_EQ(row.size(), 9u) << status.out;
    EXPECT_EQ(row[7], "GONE") << status.out;
    std::string gone = status_line(status.out, 2);
    EXPECT_NE(gone.find(" GONE "), std::string::npos) << gone;
    EXPECT_EQ(gone.find("Enabled"), std::string::npos) << gone;
    std::istringstream three(status_line(status.out, 3));
    std::vector<std::string> words;
    for (std::string w; three >> w;) words.push_back(w);
    ASSERT_GE(words.size(), 4u) << status.out;
    EXPECT_EQ(words[words.size() - 4], "3") << status.out;  // jobs
    EXPECT_EQ(words[words.size() - 3], "4") << status.out;  // recipients waiting
    EXPECT_NE(status.out.find("jobs queued 3 (each modem's own jobs file), recipients waiting 4"), std::string::npos)
        << status.out;

    Result json = gw.gwctl({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;  // one line
    for (const char* part :
         {"\"recipients_waiting\":4,\"modems\":[{\"modem\":1,\"daemon\":\"running\",\"enabled\":true,\"suspended\":true,",
          "\"sim_status\":\"Enabled\",\"signal\":{\"csq\":17,\"dbm\":-79,\"quality\":\"good\"},\"family\":\"wind\"",
          "\"sent\":1,", "{\"modem\":2,\"daemon\":\"gone\",\"enabled\":false,\"suspended\":false,",
          "\"sim_status\":\"GONE\",\"signal\":{\"csq\":null,\"dbm\":null,\"quality\":\"none\"}",
          "{\"modem\":3,\"daemon\":\"none\",", "\"jobs\":3,\"recipients_waiting\":4,\"unread_on_command_port\":false",
          "\"last_failure\":null,\"inbox\":", ",\"sent_last_hour\":"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    }
    EXPECT_EQ(gw.gwctl({"status", "--yaml"}).status, 2);
}

// inbox --all across the modems, newest first, with --since, --number and --json.
TEST(GwctlInboxStore, EveryModemSinceAMomentFromANumber) {
    Gateway gw;
    gw.setup({"--model", "KVQUAD4"});
    gw.daemon("msgvault");
    ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/SQL_RECVAPI"); }));
    gw.store_record("SMSG^|^+4917001^|^26/12/20^|^09:00:00^|^early on 1^|^0^|^");
    gw.store_record("SMSG\x02^|^+4917002^|^26/12/20^|^10:30:00^|^later on 3^|^0^|^");
    gw.store_record("SMSG\x01^|^+4917001^|^26/12/20^|^11:00:00^|^Gr\xFC\xDF" "e on 2^|^0^|^");
    ASSERT_TRUE(harness::wait_until([&] {
        std::vector<int32_t> counts = gwctl::parse_inbox_counts(gw.root().read("/var/run/inbox_count"));
        return counts.size() >= 3 && counts[0] + counts[1] + counts[2] == 3;
    }));
    Result all = gw.gwctl({"inbox", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("3 message(s)\n"
                           "modem 2  26/12/20 11:00:00  from +4917001  unread  ASCII: Gr\xC3\xBC\xC3\x9F" "e on 2\n"
                           "modem 3  26/12/20 10:30:00  from +4917002  unread  ASCII: later on 3\n"
                           "modem 1  26/12/20 09:00:00  from +4917001  unread  ASCII: early on 1\n"),
              std::string::npos)
        << all.out;
    Result since = gw.gwctl({"inbox", "--all", "--since", "2026-12-20T10:00", "--number", "+4917001"});
    ASSERT_EQ(since.status, 0) << since.err;
    EXPECT_NE(since.out.find("1 message(s) since 26/12/20 10:00:00 from +4917001\nmodem 2  26/12/20 11:00:00"),
              std::string::npos)
        << since.out;
    EXPECT_EQ(count_of(since.out, "\nmodem "), 1u) << since.out;
    // the messages are of 2026: none came in the last hour
    EXPECT_EQ(gw.gwctl({"inbox", "--all", "--since", "1h"}).out.compare(0, 19, "0 message(s) since "), 0);
    Result json = gw.gwctl({"inbox", "3", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "[{\"modem\":3,\"sender\":\"+4917002\",\"date\":\"26/12/20\",\"time\":\"10:30:00\","
                        "\"status\":\"unread\",\"encoding\":\"ASCII\",\"text\":\"later on 3\"}]\n");
    EXPECT_EQ(gw.gwctl({"inbox", "--all", "--since", "yesterday"}).status, 2);
    EXPECT_EQ(gw.gwctl({"inbox", "--all", "2"}).status, 2);
    EXPECT_EQ(gw.gwctl({"inbox", "2", "--page", "1", "--number", "+4917001"}).status, 2);
}

namespace {

// How many messages the modem sent to each number.
std::map<std::string, int> sent_per_number(const modemsim::Simulator& modem) {
    std::map<std::string, int> sent;
    for (const auto& m : modem.sent_messages()) ++sent[m.number];
    return sent;
}

}  // namespace

// gwctl cancel: a queued job leaves the queue and its file; the open job
// stops after the recipient in flight and the rest never goes out; the jobs
// and position files say so, so a restart brings neither back.
TEST(GwctlCancel, AQueuedJobAndTheOpenOneStayCancelledAcrossARestart) {
    Gateway gw;
    gw.setup();
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    harness::Child* daemon = &gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0 ")) << gw.setup_view();

    // job A has fifty recipients: it is still being sent when it is cancelled
    std::vector<std::string> job_a = {"send", "1", "--api", "31", "job A"};
    for (int i = 0; i < 50; ++i) job_a.push_back("+49110" + std::to_string(10 + i));
    ASSERT_EQ(gw.gwctl(job_a).status, 0);
    ASSERT_EQ(gw.gwctl({"send", "1", "job B", "+4921", "+4922"}).status, 0);
    ASSERT_EQ(gw.gwctl({"send", "1", "job C", "+4931", "+4932"}).status, 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(harness::wait_until([&] {
        lines = gwctl::parse_jobs_file(gw.root().read("/var/run/unfinished_jobs"));
        return lines.size() == 3;
    }, 20));
    ASSERT_TRUE(harness::wait_until([&] { return sent_per_number(modem).count("+4911010") == 1; }, 20));

    // job B by its file's name in the folder, job A by its message id
    std::string b = lines[1].substr(lines[1].rfind('/') + 1);
    Result cancel_b = gw.gwctl({"--timeout", "30", "cancel", b});
    EXPECT_EQ(cancel_b.status, 0) << cancel_b.err;
    // gwctl is done once the jobs file line goes; the daemon removes the job's file just after
    EXPECT_TRUE(harness::wait_until([&] { return !gw.root().exists(lines[1]); })) << lines[1];
    Result cancel_a = gw.gwctl({"--timeout", "30", "cancel", "31"});
    EXPECT_EQ(cancel_a.status, 0) << cancel_a.err;
    EXPECT_NE(cancel_a.out.find("job " + lines[0] + " cancelled on modem 1"), std::string::npos) << cancel_a.out;
    EXPECT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:0:31")) << gw.setup_view();
    EXPECT_TRUE(harness::wait_until([&] { return !gw.root().exists(lines[0].substr(4)); })) << lines[0];
    EXPECT_EQ(gw.gwctl({"cancel", "31"}).status, 1);  // not queued any more
    EXPECT_EQ(gw.gwctl({"cancel"}).status, 2);
    size_t a_sent = 0;
    for (const auto& sent : sent_per_number(modem)) a_sent += sent.first.compare(0, 6, "+49110") == 0 ? 1 : 0;
    EXPECT_GE(a_sent, 1u);
    EXPECT_LT(a_sent, 50u);

    // a stop, and a new start: C goes out, nothing of A or B
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(30), 0);
    std::map<std::string, int> before_restart = sent_per_number(modem);
    EXPECT_EQ(before_restart.count("+4921") + before_restart.count("+4922"), 0u);
    std::vector<std::string> left = gwctl::parse_jobs_file(gw.root().read("/var/run/unfinished_jobs"));
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{lines[2]}) << gw.root().read("/var/run/unfinished_jobs");
    daemon = &gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(harness::wait_until([&] {
        std::map<std::string, int> sent = sent_per_number(modem);
        // the position goes back to 0 just after the jobs file line goes
        return sent.count("+4931") && sent.count("+4932") && gw.root().read("/var/run/unfinished_jobs").empty() &&
               gw.root().read("/var/run/ftell_pos_of_jobs_file") == "0\n";
    }, 60)) << gw.setup_view();
    std::map<std::string, int> after = sent_per_number(modem);
    for (const auto& sent : after) {
        if (sent.first.compare(0, 6, "+49110") == 0 || sent.first.compare(0, 5, "+4921") == 0 ||
            sent.first.compare(0, 5, "+4922") == 0)
            EXPECT_EQ(sent.second, before_restart[sent.first]) << sent.first;  // nothing of A or B came back
    }
    EXPECT_EQ(after.count("+4921") + after.count("+4922"), 0u);
    EXPECT_EQ(gw.root().read("/var/run/ftell_pos_of_jobs_file"), "0\n");
}

// A job cancelled while its modem is disabled (its SIM went in the middle
// of a send) does not come back once the modem is enabled again.
TEST(GwctlCancel, AJobCancelledWhileItsModemIsDisabledDoesNotComeBack) {
    Gateway gw;
    gw.setup();
    modemsim::Simulator& modem = gw.modem("/dev/ttyMU1a");
    gw.daemon("gsmlinkd", {"/dev/ttyMU1a"});
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:0 ")) << gw.setup_view();
    std::vector<std::string> job = {"send", "1", "--api", "41", "held job"};
    for (int i = 0; i < 50; ++i) job.push_back("+49120" + std::to_string(10 + i));
    ASSERT_EQ(gw.gwctl(job).status, 0);
    ASSERT_TRUE(harness::wait_until([&] { return sent_per_number(modem).count("+4912010") == 1; }, 20));
    // the SIM goes in the middle of a send: the modem is disabled, the job waits open
    ASSERT_EQ(modem.command("fault interleave wind 1").compare(0, 2, "OK"), 0);
    ASSERT_TRUE(gw.setup_shows("status bytes: 0")) << gw.setup_view();
    size_t sent_before = modem.sent_messages().size();
    Result cancel = gw.gwctl({"--timeout", "30", "cancel", "41"});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:0:41")) << gw.setup_view();
    // the modem back (the simulator's SIM is there again at once): a direct
    // message goes out, and nothing more of the job
    ASSERT_TRUE(harness::wait_until([&] { return gw.gwctl({"status"}).out.find(" Enabled ") != std::string::npos; }, 30))
        << gw.setup_view();
    ASSERT_EQ(gw.gwctl({"send", "1", "--direct", "--id", "42", "after", "+4913"}).status, 0);
    ASSERT_TRUE(gw.setup_shows("LD_FIFO: Msg_Modem:0:1:42", 30)) << gw.setup_view();
    size_t after = 0;
    for (const auto& m : modem.sent_messages()) after += m.number.compare(0, 6, "+49120") == 0 ? 1 : 0;
    EXPECT_LE(after, sent_before);
    EXPECT_EQ(gw.root().read("/var/run/unfinished_jobs"), "");
}
