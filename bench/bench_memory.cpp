// Private memory of each daemon, idle and under load, and the size of each
// stripped program. Private memory is Private_Clean + Private_Dirty from
// /proc/PID/smaps, without the clean pages of shared libraries (see
// private_kib): what the process costs the board beyond the libraries.
//
//   build/bench/bench_memory [records] [sends]
//
// msgvault: idle after start, then after <records> received messages (20000 by
// default) fed through its message socket as the forwarder does.
// gsmlinkd: idle on a simulated modem once the modem is enabled, then after
// <sends> direct messages (1000 by default) through its command port.
// pushagent: idle in immediate mode, then after <sends> message records each
// posted to the loopback test server.
// Each figure is printed as a "result:" line for bench/run_all.sh.
#include "daemon_run.h"
#include "harness.h"
#include "platform.h"
#include "push_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sums the named fields of /proc/PID/smaps_rollup, in KiB; -1 when it cannot be read.
long smaps_kib(pid_t pid, std::initializer_list<const char*> fields) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return -1;
    long total = 0;
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
        bool wanted = false;
        for (const char* field : fields) wanted = wanted || key == field;
        if (wanted) {
            in >> value >> unit;
            total += value;
        } else {
            in.ignore(1 << 20, '\n');
        }
    }
    return total;
}

// Private_Clean + Private_Dirty of every mapping but the clean pages of shared
// libraries: what the process costs the board. A library's text counts as
// private only while no other process happens to map the same pages (msgvault
// alone using libsqlite3 shows 1.1 MiB more than msgvault beside any other
// SQLite user), so that part is reported apart, as the library's.
long private_kib(pid_t pid, long* library_clean_kib = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    if (!in) return -1;
    long total = 0, library_clean = 0;
    bool library = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            // a mapping's first line: address perms offset dev inode [path]
            std::string perms, offset, dev, inode, path;
            fields >> perms >> offset >> dev >> inode >> path;
            library = path.find(".so") != std::string::npos;
            continue;
        }
        long value = 0;
        fields >> value;
        if (first == "Private_Dirty:") total += value;
        if (first == "Private_Clean:") {
            if (library) library_clean += value;
            else total += value;
        }
    }
    if (library_clean_kib) *library_clean_kib = library_clean;
    return total;
}
long pss_kib(pid_t pid) { return smaps_kib(pid, {"Pss:"}); }

// Waits until the private memory has not changed for a second (start-up work done).
void settle(pid_t pid) {
    long last = -2;
    int quiet = 0;
    harness::wait_until([&] {
        long now = private_kib(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        return quiet >= 100;  // polled every 10 ms
    }, 30);
}

void result(const char* name, double value, const char* unit, const char* goal) {
    std::printf("result: %s\t%.0f\t%s\t%s\n", name, value, unit, goal);  // for bench/run_all.sh
    std::fflush(stdout);
}

long stripped_size(const std::string& program) {
    std::string copy = "/tmp/gsmgw-strip." + std::to_string(::getpid());
    std::string command = "strip -o '" + copy + "' '" + program + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return -1;
    struct stat st;
    long size = ::stat(copy.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    ::unlink(copy.c_str());
    return size;
}

std::string inbox_count(const harness::TempRoot& root) {
    return root.exists("/var/run/inbox_count") ? root.read("/var/run/inbox_count") : std::string();
}

void send_record(int client, int i) {
    std::string record = "SMSG^|^+4917" + std::to_string(i % 1000) +
                         "^|^26/12/20^|^10:00:00^|^memory benchmark message " + std::to_string(i) +
                         " with a text of a usual length^|^0^|^";
    int32_t header[2] = {1, static_cast<int32_t>(record.size())};
    // a full queue blocks this sender, as it does the forwarder
    if (platform::send_unix_dgram(client, "/var/run/INBOXSQL_SMS", header, sizeof header) != 8 ||
        platform::send_unix_dgram(client, "/var/run/INBOXSQL_SMS", record.data(), record.size()) !=
            static_cast<ssize_t>(record.size())) {
        std::fprintf(stderr, "bench: send to msgvault: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

// Done once the counter file has stopped changing for a while.
void wait_until_stored(const harness::TempRoot& root) {
    std::string last = inbox_count(root);
    int quiet_rounds = 0;
    harness::wait_until([&] {
        std::string now = inbox_count(root);
        quiet_rounds = now == last ? quiet_rounds + 1 : 0;
        last = now;
        return quiet_rounds >= 50;  // polled every 10 ms
    }, 600);
}

void measure_msgvault(int records) {
    harness::TempRoot root;
    root.write("/var/config/http_server_conf", "status=disable\n");
    harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
    if (!harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); },
                             30)) {
        std::fprintf(stderr, "bench: msgvault did not start: %s\n", daemon.stderr_text().c_str());
        std::exit(1);
    }
    settle(daemon.pid());
    result("msgvault private memory, idle", private_kib(daemon.pid()), "KiB", "-");
    platform::UniqueFd client = platform::unix_dgram_socket();
    // Pss after each quarter of the records: a leak shows as growth that
    // goes on once SQLite's page cache has filled
    std::vector<long> pss;
    for (int quarter = 0; quarter < 4; ++quarter) {
        for (int i = quarter * records / 4; i < (quarter + 1) * records / 4; ++i) send_record(client.get(), i);
        wait_until_stored(root);
        pss.push_back(pss_kib(daemon.pid()));
    }
    std::printf("msgvault Pss after each quarter of %d records: %ld %ld %ld %ld KiB\n", records, pss[0], pss[1],
                pss[2], pss[3]);
    // pruning and VACUUM move it up and down by a page cache's worth: a figure to watch, not a goal
    result("msgvault Pss growth, second to last quarter", static_cast<double>(pss[3] - pss[1]), "KiB", "-");
    settle(daemon.pid());
    std::string name = "msgvault private memory, after " + std::to_string(records) + " records";
    long library_clean = 0;
    result(name.c_str(), private_kib(daemon.pid(), &library_clean), "KiB", "<= 2048");
    result("msgvault clean library pages mapped by it alone", library_clean, "KiB", "-");
    daemon.stop();
}

void measure_gsmlinkd(int sends) {
    testing_support::DaemonRun run;
    testing_support::RunOptions options;
    run.start(options);
    if (!run.wait_enabled(60)) {
        std::fprintf(stderr, "bench: gsmlinkd did not enable its modem\n");
        std::exit(1);
    }
    const pid_t pid = run.daemon().pid();
    settle(pid);
    result("gsmlinkd private memory, idle", private_kib(pid), "KiB", "<= 512");

    // direct messages through the command port, one after the other, each
    // waited for on the LD FIFO; Pss at each quarter shows whether it grows
    platform::UniqueFd port(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(40403 + run.modem_index() + run.root().port_offset()));
    std::vector<long> pss;
    for (int i = 1; i <= sends; ++i) {
        std::string id = std::to_string(100000 + i);
        std::string datagram = "message " + id + "^|^+4917012345^|^0^|^5^|^hello";
        ::sendto(port.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
        bool done = harness::wait_until([&] {
            for (const std::string& line : run.fifo_lines()) {
                if (line.size() > id.size() && line.compare(line.size() - id.size() - 1, std::string::npos,
                                                            ":" + id) == 0) {
                    return true;
                }
            }
            return false;
        }, 60);
        if (!done) {
            std::fprintf(stderr, "bench: direct message %s got no result line\n", id.c_str());
            std::exit(1);
        }
        if (i % (sends / 4 > 0 ? sends / 4 : 1) == 0) pss.push_back(pss_kib(pid));
    }
    settle(pid);
    std::string name = "gsmlinkd private memory, after " + std::to_string(sends) + " sends";
    result(name.c_str(), private_kib(pid), "KiB", "<= 512");
    if (pss.size() >= 4) {
        std::printf("gsmlinkd Pss after each quarter of %d sends: %ld %ld %ld %ld KiB\n", sends, pss[0], pss[1],
                    pss[2], pss[3]);
        result("gsmlinkd Pss growth, second to last quarter", static_cast<double>(pss[3] - pss[1]), "KiB", "-");
    }
}

void measure_pushagent(int posts) {
    harness::TempRoot root;
    pushserver::Server server(pushserver::Protocol::Http, "200");
    if (!server.start()) {
        std::fprintf(stderr, "bench: the push server did not start\n");
        std::exit(1);
    }
    // immediate mode: every message record is posted as it comes
    root.write("/var/config/http_server_conf", "protocol=1\nstatus=enable\n");
    root.write("/var/config/http_server_conf_1",
               "hostname=127.0.0.1\nport=" + std::to_string(server.port()) + "\ndefault-page=/push\n");
    harness::Child daemon(harness::built_program("pushagent"), {}, root.environment(0.1), root.path());
    if (!harness::wait_until([&] { return root.exists("/var/run/UNIXSOCKETHTTP") || !daemon.running(); }, 30) ||
        !daemon.running()) {
        std::fprintf(stderr, "bench: pushagent did not start: %s\n", daemon.stderr_text().c_str());
        std::exit(1);
    }
    settle(daemon.pid());
    result("pushagent private memory, idle", private_kib(daemon.pid()), "KiB", "<= 512");
    platform::UniqueFd client = platform::unix_dgram_socket();
    for (int i = 1; i <= posts; ++i) {
        std::string request = "post-sms-modem 1 1^|^+4917012345^|^26/12/20^|^10:00:00^|^push benchmark " +
                              std::to_string(i) + "^|^]|[";
        platform::send_unix_dgram(client.get(), "/var/run/UNIXSOCKETHTTP", request.data(), request.size());
        if (!harness::wait_until([&] { return server.request_count() >= static_cast<size_t>(i); }, 60)) {
            std::fprintf(stderr, "bench: post %d did not reach the server\n", i);
            std::exit(1);
        }
    }
    settle(daemon.pid());
    std::string name = "pushagent private memory, after " + std::to_string(posts) + " posts";
    result(name.c_str(), private_kib(daemon.pid()), "KiB", "<= 512");
    daemon.stop();
}

void measure_sizes() {
    const char* programs[] = {"gsmlinkd", "msgvault", "pushagent"};
    for (const char* program : programs) {
        std::string path = harness::built_program(program);
        if (::access(path.c_str(), X_OK) != 0) continue;
        std::string name = std::string(program) + " stripped size";
        result(name.c_str(), static_cast<double>(stripped_size(path)) / 1000.0, "kB", "<= 150");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    int sends = argc > 2 ? std::atoi(argv[2]) : 1000;
    measure_sizes();
    measure_gsmlinkd(sends);
    measure_pushagent(sends);
    measure_msgvault(records);
    return 0;
}
