// How long a standard-family module takes to be of use after its daemon
// starts: gsmlinkd from exec to enabled (its "free:0" on the LD FIFO), against
// each of the simulator's standard profiles with the module itself ready 0, 3
// and 10 seconds after it was powered (started together with the daemon),
// beside gammu-smsd from its start to its first poll of the same module (the
// first time its loop asks the store's counts, AT+CPMS="SM","SM", or lists). Goal: the module's own time plus at most
// 2 seconds, and no slower than gammu-smsd.
//
//   build/bench/bench_startup                          every series, then the result lines
//   build/bench/bench_startup --series gsmlinkd|gammu PROFILE READY_SECONDS
//
// Each series runs in a process of its own (its own root, ports and IPC keys)
// at time scale 1.
#include "appliance.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProfiles[] = {"std-qind", "std-smsready"};
constexpr int kReadyAfter[] = {0, 3, 10};
const double kDeadline = std::getenv("BENCH_STARTUP_DEADLINE") ? std::atof(std::getenv("BENCH_STARTUP_DEADLINE")) : 120;  // seconds; a series that takes longer has failed

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

modemsim::Options module(const std::string& profile, int ready_after) {
    modemsim::Options sim;
    sim.device = "/dev/ttyMU1a";
    sim.profile = profile;
    // powered at the daemon's start, ready after its own time; a restart the
    // daemon asks for takes that long again
    sim.ready_at_start = ready_after == 0;
    sim.restart_delay = ready_after;
    return sim;
}

// Prints "startup: <seconds>" once the daemon has enabled the module.
int gsmlinkd_series(const std::string& profile, int ready_after) {
    ::setenv("GSMGW_TIME_SCALE", "1", 1);
    harness::TempRoot root;
    appliance::Appliance outside;
    std::string error;
    if (!outside.start(&error)) fail("appliance: " + error);
    root.write("/var/config/mdm0_initstrings", "modem_family=standard\n");
    modemsim::Simulator modem(module(profile, ready_after));
    const Clock::time_point start = Clock::now();
    if (!modem.start()) fail("modemsim: " + modem.error());
    harness::Child daemon(harness::built_program("gsmlinkd"), {"/dev/ttyMU1a"}, root.environment(1), root.path());
    for (;;) {
        const std::vector<std::string>& lines = outside.fifo_lines();
        if (std::find(lines.begin(), lines.end(), "free:0") != lines.end()) break;
        if (seconds_since(start) > kDeadline) fail("gsmlinkd never enabled the module: " + daemon.stderr_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("startup: %.3f\n", seconds_since(start));
    // BENCH_TRANSCRIPT=1: what was said on the line, with its times, to see where the time went
    if (std::getenv("BENCH_TRANSCRIPT")) std::fprintf(stderr, "%s", modem.transcript().c_str());
    daemon.stop();
    return 0;
}

// Prints "startup: <seconds>" once gammu-smsd first polls the module's store.
int gammu_series(const std::string& profile, int ready_after) {
    if (::access("/usr/bin/gammu-smsd", X_OK) != 0) fail("gammu-smsd is not installed (Debian package gammu-smsd)");
    ::setenv("GSMGW_TIME_SCALE", "1", 1);
    harness::TempRoot root;
    modemsim::Simulator modem(module(profile, ready_after));
    const std::string dir = root.path() + "/gammu";
    for (const char* sub : {"", "/inbox", "/outbox", "/sent", "/error"}) ::mkdir((dir + sub).c_str(), 0755);
    const Clock::time_point start = Clock::now();
    if (!modem.start()) fail("modemsim: " + modem.error());
    // its defaults but for where its folders and its log are
    platform::write_file("/gammu/smsdrc", "[gammu]\ndevice = " + modem.slave_path() +
                                              "\nconnection = at115200\n\n[smsd]\nservice = files\ninboxpath = " +
                                              dir + "/inbox/\noutboxpath = " + dir + "/outbox/\nsentsmspath = " +
                                              dir + "/sent/\nerrorsmspath = " + dir + "/error/\nlogfile = " + dir +
                                              "/smsd.log\ndebuglevel = 0\n");
    harness::Child smsd("/usr/bin/gammu-smsd", {"-c", dir + "/smsdrc"}, root.environment(1), root.path());
    for (;;) {
        bool polled = false;
        for (const std::string& command : modem.received_commands()) {
            // its loop asks the store's counts (AT+CPMS with two stores) and lists only what it counts
            polled = polled || command.compare(0, 7, "AT+CMGL") == 0 || command.compare(0, 7, "AT+CMGR") == 0 ||
                     command == "AT+CPMS=\"SM\",\"SM\"" || command == "AT+CPMS=\"ME\",\"ME\"";
        }
        if (polled) break;
        if (seconds_since(start) > kDeadline || !smsd.running()) {
            std::string log;
            platform::read_file("/gammu/smsd.log", log);
            smsd.stop();
            std::string heard;
            for (const std::string& command : modem.received_commands()) heard += " " + command;
            fail("gammu-smsd never polled the module; it sent" + heard + "\n" + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("startup: %.3f\n", seconds_since(start));
    smsd.stop();
    return 0;
}

// Runs one series in a child process; its seconds, or -1 when it failed.
double run_series(const std::string& self, const std::string& program, const std::string& profile, int ready_after) {
    const std::string command =
        "'" + self + "' --series " + program + " " + profile + " " + std::to_string(ready_after);
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    double seconds = -1;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) std::sscanf(line, "startup: %lf", &seconds);
    if (::pclose(out) != 0) return -1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--series") == 0) {
        const std::string program = argv[2];
        if (program == "gsmlinkd") return gsmlinkd_series(argv[3], std::atoi(argv[4]));
        if (program == "gammu") return gammu_series(argv[3], std::atoi(argv[4]));
        fail("--series gsmlinkd|gammu PROFILE READY_SECONDS");
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("readlink /proc/self/exe");
    self[n] = '\0';
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::fprintf(stderr, "load average at the start: %.1f\n", load[0]);
    for (const char* profile : kProfiles) {
        for (int ready_after : kReadyAfter) {
            const double ours = run_series(self, "gsmlinkd", profile, ready_after);
            const double gammu = run_series(self, "gammu", profile, ready_after);
            std::fprintf(stderr, "%s ready after %d s: gsmlinkd %.2f s, gammu-smsd %.2f s\n", profile, ready_after,
                         ours, gammu);
            char name[160];
            std::snprintf(name, sizeof name, "start-up %s ready after %d s, beyond it (gammu-smsd %.1f s)", profile,
                          ready_after, gammu);
            if (ours < 0) {
                std::printf("result: %s\tfailed\t-\t-\n", name);
            } else {
                std::printf("result: %s\t%.2f\ts\t<= 2\n", name, ours - ready_after);
                std::snprintf(name, sizeof name, "start-up %s ready after %d s vs gammu-smsd", profile, ready_after);
                if (gammu > 0) std::printf("result: %s\t%.2f\tx\t<= 1\n", name, ours / gammu);
            }
            std::fflush(stdout);
        }
    }
    if (::getloadavg(load, 3) > 0) std::fprintf(stderr, "load average at the end: %.1f\n", load[0]);
    return 0;
}
