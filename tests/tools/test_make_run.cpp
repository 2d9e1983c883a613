// make run (scripts/run-gateway.sh) from outside: a setting it cannot use
// or a set-up step that fails stops it at once with the reason and a
// non-zero status; a program that ends while it runs is named in one line;
// the last run's sandbox is kept beside the new one.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kScript = std::string(GSMGW_SOURCE_DIR) + "/scripts/run-gateway.sh";

// The settings of the run come from each test alone, not from the shell
// that started ctest.
void clear_run_settings() {
    for (const char* name : {"GSMGW_MODEL", "GSMGW_TIME_SCALE", "GSMGW_PUSH", "GSMGW_PUSH_PORT", "GSMGW_MQTT_PORT",
                             "GSMGW_LIVE_DEBUG", "MODEMSIM_RESTART_DELAY", "GSMGW_RUN_BUILT", "GSMGW_RESTART", "GSMGW_RESTART_DELAY", "DEMO", "MODEM",
                             "MODEM_FAMILY", "MODEM_PROFILE", "SEND_PACE", "SIM_PIN", "MESSAGE_MODE",
                             "DELIVERY_REPORTS"})
        ::unsetenv(name);
}

// A run of the script; stopped with SIGTERM (which stops what it started)
// when the test ends, whatever happened.
struct ScriptRun {
    harness::Child script;
    ScriptRun(const std::string& build, const std::string& sandbox, const std::map<std::string, std::string>& env,
        const std::string& capture)
        : script("/bin/bash", {kScript, build, sandbox}, env, capture) {}
    ~ScriptRun() { script.stop(20); }
    bool shows(const std::string& text, double seconds = 10) {
        return harness::wait_until([&] { return script.stdout_text().find(text) != std::string::npos; }, seconds);
    }
    // The pid the run printed for a program in its "started" list.
    long pid_of(const std::string& program) {
        std::istringstream lines(script.stdout_text());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            long pid = 0;
            std::string name;
            if ((words >> pid) && std::getline(words >> std::ws, name) && name == program) return pid;
        }
        return 0;
    }
};

const char kMessageSocket[] = "/var/run/INBOXSQL_SMS";

// Kills the run's msgvault with SIGKILL, noting first its pid and what its
// message socket is: the killed one leaves its socket file behind and the new
// one binds another (the file system may give it the same inode number, not
// the same change time).
void kill_msgvault(ScriptRun& run, const std::string& sandbox, long& vault, struct stat& socket_before) {
    vault = run.pid_of("msgvault");
    ASSERT_GT(vault, 0) << run.script.stdout_text();
    ASSERT_EQ(::stat((sandbox + kMessageSocket).c_str(), &socket_before), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(vault), SIGKILL), 0);
}

void make_link(const std::string& target, const std::string& link) {
    std::string dir = link.substr(0, link.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void write_program(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(MakeRun, ASettingThatCannotBeUsedStopsItBeforeAnythingStarts) {
    clear_run_settings();
    static const struct {
        const char* name;
        const char* value;
        const char* says;
    } settings[] = {
        {"GSMGW_MODEL", "FOO", "GSMGW_MODEL=FOO is not a model: KV-MONO"},
        {"GSMGW_PUSH_PORT", "99999", "GSMGW_PUSH_PORT=99999 cannot be used: it is a TCP port from 1 to 65535"},
        {"GSMGW_TIME_SCALE", "abc", "GSMGW_TIME_SCALE=abc cannot be used: it is a number above 0"},
        {"GSMGW_TIME_SCALE", "0", "GSMGW_TIME_SCALE=0 cannot be used"},
        {"MODEMSIM_RESTART_DELAY", "soon", "MODEMSIM_RESTART_DELAY=soon cannot be used"},
        {"GSMGW_RESTART_DELAY", "0", "GSMGW_RESTART_DELAY=0 cannot be used: it is a number of seconds above 0"},
        {"GSMGW_RESTART", "yes", "GSMGW_RESTART=yes cannot be used: it is 0 or 1"},
        {"GSMGW_LIVE_DEBUG", "yes", "GSMGW_LIVE_DEBUG=yes cannot be used: it is 0 or 1"},
        {"MODEM_FAMILY", "vendor", "MODEM_FAMILY=vendor cannot be used: it is auto, standard or wind"},
        {"SEND_PACE", "slow", "SEND_PACE=slow cannot be used: it is fixed or answer"},
        {"MESSAGE_MODE", "binary", "MESSAGE_MODE=binary cannot be used: it is text or pdu"},
        {"DELIVERY_REPORTS", "yes", "DELIVERY_REPORTS=yes cannot be used: it is 0 or 1"},
        {"MODEM_PROFILE", "Std Qind", "MODEM_PROFILE=Std Qind cannot be used: it is the name of a simulator profile"},
    };
    for (const auto& row : settings) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        harness::TempRoot root;  // stands for the build folder: nothing is built there
        harness::Child run("/bin/bash", {kScript, root.path()}, {{row.name, row.value}}, root.path());
        EXPECT_EQ(run.wait_exit(20), 1);
        std::string out = run.stdout_text();
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        EXPECT_NE(out.find("nothing was started"), std::string::npos) << out;
        EXPECT_EQ(out.find("building"), std::string::npos) << out;
        EXPECT_FALSE(root.exists("/sandbox"));
    }
}

// A build folder whose programs are the built ones, but for one that fails
// at its start as the real one would.
TEST(MakeRun, ASetUpStepThatFailsStopsTheRunWithItsReason) {
    clear_run_settings();
    static const struct {
        const char* failing;  // the program replaced
        const char* script;   // what it does instead
        const char* line;     // the run's line about it
        const char* log;      // where its message is kept, in the sandbox
        const char* message;
    } steps[] = {
        {"tools/gwctl/gwctl",
         "#!/bin/sh\n"
         "if [ \"$1\" = setup ]; then echo 'gwctl setup: cannot create the segment of key 99: File exists' >&2; exit 1; fi\n"
         "exec REAL \"$@\"\n",
         "gwctl setup (pid ", "/setup.log", "cannot create the segment of key 99"},
        {"msgvault/msgvault",
         "#!/bin/sh\necho \"Can't open database: /var/Inbox/Inbox.db is read-only\" >&2\nexit 1\n",
         "msgvault (pid ", "/msgvault.stderr", "Can't open database"},
    };
    static const struct {
        const char* path;
        const char* program;
    } programs[] = {{"tools/gwctl/gwctl", "gwctl"},         {"tools/modemsim/modemsim", "modemsim"},
                    {"msgvault/msgvault", "msgvault"},      {"tools/smsserver/smsserver", "smsserver"},
                    {"gsmlinkd/gsmlinkd", "gsmlinkd"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.failing);
        harness::TempRoot root;
        std::string build = root.path() + "/build", sandbox = root.path() + "/sandbox";
        for (const auto& p : programs) {
            std::string real = harness::built_program(p.program);
            if (std::string(p.path) != step.failing) {
                make_link(real, build + "/" + p.path);
                continue;
            }
            std::string text = step.script;
            size_t at = text.find("REAL");
            if (at != std::string::npos) text.replace(at, 4, real);
            write_program(build + "/" + p.path, text);
        }
        ScriptRun run(build, sandbox, {{"GSMGW_RUN_BUILT", "1"}, {"GSMGW_TIME_SCALE", "0.02"}}, root.path());
        EXPECT_EQ(run.script.wait_exit(30), 1) << run.script.stdout_text();
        std::string out = run.script.stdout_text();
        size_t line = out.find(std::string("make run: ") + step.line);
        ASSERT_NE(line, std::string::npos) << out;
        std::string said = out.substr(line, out.find('\n', line) - line);
        EXPECT_NE(said.find("ended during set-up: exit status 1; its standard error: " + sandbox + step.log),
                  std::string::npos) << said;
        EXPECT_TRUE(harness::wait_until([&] { return root.read("/sandbox" + std::string(step.log)).find(step.message) != std::string::npos; }));
        EXPECT_EQ(out.find("started (pid, program)"), std::string::npos) << out;  // nothing further was started
        EXPECT_NE(out.find("stopped; the sandbox stays in " + sandbox), std::string::npos) << out;
    }
}

TEST(MakeRun, AProgramThatEndsIsNamedAndTheLastSandboxIsKept) {
    clear_run_settings();
    harness::TempRoot root;
    std::string sandbox = root.path() + "/sandbox";
    // what the last two runs left
    root.write("/sandbox.previous/older", "two runs back");
    ASSERT_EQ(::mkdir(sandbox.c_str(), 0755), 0);
    root.write("/sandbox/last", "the last run's");

    // the daemons killed here come back only after a minute, when the test is over
    ScriptRun run(GSMGW_BUILD_DIR, sandbox,
            {{"GSMGW_RUN_BUILT", "1"}, {"GSMGW_TIME_SCALE", "0.02"}, {"MODEMSIM_RESTART_DELAY", "2"}, {"LC_ALL", "C.UTF-8"},
             {"GSMGW_RESTART_DELAY", "60"}},
            root.path());
    ASSERT_TRUE(run.shows("======== ready: 1 modem(s) set up", 90)) << run.script.stdout_text();
    EXPECT_EQ(root.read("/sandbox.previous/last"), "the last run's");
    EXPECT_FALSE(root.exists("/sandbox.previous/older"));
    EXPECT_NE(run.script.stdout_text().find("kept in " + sandbox + ".previous"), std::string::npos);

    // a text typed in a UTF-8 terminal reaches the modem, and the live view shows it so
    harness::Child deliver(harness::built_program("modemsim"),
                           {"--control", "/var/run/modemsim.ctl", "--command",
                            "@1 deliver from=+4917012345 text=\"Gr\xC3\xBC\xC3\x9F" "e\""},
                           {{"GSMGW_ROOT", sandbox}}, root.path());
    EXPECT_EQ(deliver.wait_exit(20), 0) << deliver.stdout_text() << deliver.stderr_text();
    EXPECT_TRUE(run.shows("[MSG] : Gr\xC3\xBC\xC3\x9F" "e\n", 10)) << run.script.stdout_text();

    long vault = 0;
    struct stat before {};
    kill_msgvault(run, sandbox, vault, before);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(run.shows("======== msgvault (pid " + std::to_string(vault) +
                              ") ended unexpectedly: killed by signal 9 (SIGKILL); its standard error: " + sandbox +
                              "/msgvault.stderr ========",
                          5))
        << run.script.stdout_text();

    // gwctl status marks the modem whose daemon is gone
    std::string env = root.read("/sandbox/sandbox.env");
    auto value = [&](const std::string& key) {
        size_t at = env.find(key + "=");
        return env.substr(at + key.size() + 1, env.find('\n', at) - at - key.size() - 1);
    };
    std::map<std::string, std::string> gwctl_env = {{"GSMGW_ROOT", sandbox},
                                                    {"GSMGW_PORT_OFFSET", value("GSMGW_PORT_OFFSET")},
                                                    {"GSMGW_IPC_KEY_OFFSET", value("GSMGW_IPC_KEY_OFFSET")}};
    long daemon = run.pid_of("gsmlinkd ttyMU1a");
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
    EXPECT_TRUE(run.shows("======== gsmlinkd ttyMU1a (pid " + std::to_string(daemon) + ") ended unexpectedly", 5));
    harness::Child status(harness::built_program("gwctl"), {"status"}, gwctl_env, root.path());
    EXPECT_EQ(status.wait_exit(30), 0) << status.stderr_text();
    EXPECT_NE(status.stdout_text().find("msgvault not running"), std::string::npos) << status.stdout_text();
    EXPECT_NE(status.stdout_text().find(" GONE "), std::string::npos) << status.stdout_text();
    // the pid file record holds the low 16 bits of the pid
    EXPECT_NE(status.stdout_text().find("modem 1: its gsmlinkd (pid " + std::to_string(daemon & 0xFFFF) +
                                        " in the pid file) is not running"),
              std::string::npos)
        << status.stdout_text();

    run.script.signal(SIGTERM);
    EXPECT_EQ(run.script.wait_exit(20), 0);
    EXPECT_NE(run.script.stdout_text().find("stopped; the sandbox stays in " + sandbox), std::string::npos);
}

// A daemon that ends comes back after its back-off, each restart said in the
// form of the line that named its end; after five restarts within ten
// minutes it is left ended, and the run says so and goes on.
TEST(MakeRun, ADaemonThatEndsIsRestartedUntilItEndedFiveTimes) {
    clear_run_settings();
    harness::TempRoot root;
    std::string sandbox = root.path() + "/sandbox";
    ScriptRun run(GSMGW_BUILD_DIR, sandbox,
                  {{"GSMGW_RUN_BUILT", "1"}, {"GSMGW_TIME_SCALE", "0.02"}, {"GSMGW_RESTART_DELAY", "0.1"}},
                  root.path());
    ASSERT_TRUE(run.shows("======== ready: 1 modem(s) set up", 90)) << run.script.stdout_text();
    long vault = 0;
    struct stat before {};
    kill_msgvault(run, sandbox, vault, before);
    if (HasFatalFailure()) return;
    const std::string message_socket = sandbox + kMessageSocket;
    ASSERT_TRUE(run.shows("======== msgvault (pid " + std::to_string(vault) + ") ended unexpectedly: killed by signal 9", 5));
    ASSERT_TRUE(run.shows(") restarted after 0.1 s (restart 1 of 5 within ten minutes); its standard error: " + sandbox +
                              "/msgvault.stderr ========",
                          10))
        << run.script.stdout_text();
    // it serves again: its socket is bound anew (so it has its inbox open,
    // which it opens before it binds)
    ASSERT_TRUE(harness::wait_until([&] {
        struct stat status {};
        return ::stat(message_socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
               (status.st_ino != before.st_ino || status.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                status.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
    }));

    // an inbox it cannot open ends every start: four more restarts, each after twice the wait, then no more.
    // A folder in the file's place: bytes written into the open file could be
    // written over by the running msgvault before it is killed.
    const std::string inbox = sandbox + "/var/Inbox/Inbox.db";
    ASSERT_EQ(::unlink(inbox.c_str()), 0);
    ASSERT_EQ(::mkdir(inbox.c_str(), 0755), 0);
    const std::string out = run.script.stdout_text();
    const size_t at = out.find(") restarted after 0.1 s");
    const size_t pid_at = out.rfind("(pid ", at) + 5;
    const long again = std::stol(out.substr(pid_at, at - pid_at));
    ASSERT_EQ(::kill(static_cast<pid_t>(again), SIGKILL), 0);
    ASSERT_TRUE(run.shows("======== msgvault ended after 5 restarts within ten minutes: not restarted again; its standard "
                          "error: " + sandbox + "/msgvault.stderr ========",
                          30))
        << run.script.stdout_text();
    const std::string all = run.script.stdout_text();
    for (const char* line : {"restarted after 0.2 s (restart 2 of 5", "restarted after 0.4 s (restart 3 of 5",
                             "restarted after 0.8 s (restart 4 of 5", "restarted after 1.6 s (restart 5 of 5"}) {
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    }
    EXPECT_NE(all.find("ended unexpectedly: exit status 1; its standard error: " + sandbox + "/msgvault.stderr"),
              std::string::npos);
    // the run goes on without it, and stops as ever
    EXPECT_TRUE(run.script.running());
    run.script.signal(SIGTERM);
    EXPECT_EQ(run.script.wait_exit(20), 0);
}

}  // namespace

// A profile name the simulator does not have is refused once the programs
// are there, still before anything starts.
TEST(MakeRun, AnUnknownSimulatorProfileStopsItBeforeAnythingStarts) {
    clear_run_settings();
    harness::TempRoot root;
    harness::Child run("/bin/bash", {kScript, GSMGW_BUILD_DIR, root.path() + "/sandbox"},
                       {{"GSMGW_RUN_BUILT", "1"}, {"MODEM_PROFILE", "std-nope"}}, root.path());
    EXPECT_EQ(run.wait_exit(20), 1);
    std::string out = run.stdout_text();
    EXPECT_NE(out.find("MODEM_PROFILE=std-nope is not a profile of the simulator: wind std-qind std-smsready"),
              std::string::npos) << out;
    EXPECT_NE(out.find("nothing was started"), std::string::npos) << out;
    EXPECT_EQ(out.find("started (pid, program)"), std::string::npos) << out;
}

// MODEM_PROFILE=std-qind: the simulated modem plays that module, gsmlinkd
// speaks the standard family to it (the setting written for it), and the
// modem comes up; the live view's debug lines carry one "debug: " each.
TEST(MakeRun, AStandardModuleProfileTakesTheStandardFamily) {
    clear_run_settings();
    harness::TempRoot root;
    std::string sandbox = root.path() + "/sandbox";
    ScriptRun run(GSMGW_BUILD_DIR, sandbox,
                  {{"GSMGW_RUN_BUILT", "1"}, {"GSMGW_TIME_SCALE", "0.05"}, {"MODEM_PROFILE", "std-qind"},
                   {"SEND_PACE", "answer"}, {"MESSAGE_MODE", "pdu"}, {"GSMGW_LIVE_DEBUG", "1"}},
                  root.path());
    ASSERT_TRUE(run.shows("======== ready: 1 modem(s) set up", 120)) << run.script.stdout_text();
    std::string out = run.script.stdout_text();
    EXPECT_NE(out.find("simulated modems: profile std-qind, modem_family=standard, send_pace=answer, message_mode=pdu"),
              std::string::npos)
        << out;
    std::string settings = root.read("/sandbox/var/config/mdm0_initstrings");
    EXPECT_NE(settings.find("modem_family=standard\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("send_pace=answer\nmessage_mode=pdu\n"), std::string::npos) << settings;
    EXPECT_NE(root.read("/sandbox/gsmlinkd.a.stderr").find("send pace: answer"), std::string::npos);
    EXPECT_NE(root.read("/sandbox/var/run/modem_state_modem0").find("family=standard"), std::string::npos);
    EXPECT_NE(out.find("] debug: "), std::string::npos) << out;
    EXPECT_EQ(out.find("debug: debug:"), std::string::npos) << out;
}

// A push port some other program listens on would take pushagent's posts:
// the run stops with the reason before it says push mode is on.
TEST(MakeRun, APushPortThatIsTakenStopsTheRunBeforePushModeIsOn) {
    clear_run_settings();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &size), 0);
    std::string port = std::to_string(ntohs(address.sin_port));

    harness::TempRoot root;
    ScriptRun run(GSMGW_BUILD_DIR, root.path() + "/sandbox",
                  {{"GSMGW_RUN_BUILT", "1"}, {"GSMGW_PUSH", "1"}, {"GSMGW_PUSH_PORT", port}}, root.path());
    EXPECT_EQ(run.script.wait_exit(30), 1) << run.script.stdout_text();
    std::string out = run.script.stdout_text();
    EXPECT_NE(out.find("make run: the push port 127.0.0.1:" + port + " is taken by another program"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("push mode on"), std::string::npos) << out;
    EXPECT_EQ(out.find("started (pid, program)"), std::string::npos) << out;
    ::close(listener);
}
