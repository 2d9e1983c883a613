// How fast msgvault stores received messages with the inbox near its pruning
// threshold, against a bare loop of the same autocommit inserts on the same
// kind of database, in the same run.
//
//   build/bench/bench_msgvault_store [messages per round] [rounds]
//
// Each round copies one pre-filled inbox (a few thousand rows, a little under
// 600 KiB, so the run never reaches pruning), then
//   daemon: starts the built msgvault on it and feeds the records through the
//           message socket as the forwarder does (header datagram, then the
//           record), timing until /var/run/inbox_count shows the last one;
//   bare:   runs the insert statement msgvault's store is equivalent to,
//           through sqlite3_exec, once per message, on a second copy.
// The median round of each is reported. Everything lives under a temporary
// root in /tmp, removed at the end.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kPruneThreshold = 614400;
constexpr long kRowBytesAllowance = 200;  // generous on-disk size of one benchmark row
const char kCreate[] = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                       "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long size_of(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void exec_or_die(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench: SQL error: %s\n", error ? error : "?");
        std::exit(1);
    }
}

std::string message_text(int i) {
    char text[128];
    std::snprintf(text, sizeof text, "Benchmark message %06d: the quick brown fox jumps over the lazy dog, "
                  "It's fine.", i);
    return text;
}

std::string clock_time(int seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string quoted(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

// The statement whose effect one stored message has on the inbox.
std::string insert_statement(int i) {
    return "insert into inbox (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values ('1','+4917"
           + std::to_string(i % 1000) + "','26/12/20','" + clock_time(i) + "','" + quoted(message_text(i)) +
           "','0','0')";
}

// An inbox of modem 1 filled in one transaction until it is just under the threshold
// less the room the rounds need. Returns its row count.
int prefill(const std::string& host, int messages) {
    sqlite3* db = nullptr;
    if (sqlite3_open(host.c_str(), &db) != SQLITE_OK) fail("open " + host);
    exec_or_die(db, kCreate);
    const long target = kPruneThreshold - kRowBytesAllowance * messages - 16384;
    int rows = 0;
    exec_or_die(db, "begin");
    for (;;) {
        for (int k = 0; k < 100; ++k, ++rows) {
            exec_or_die(db, "insert into inbox values ('1','+49170000','08/06/01','" + clock_time(rows) +
                                "','" + std::string(150, 'p') + "','1','0')");
        }
        exec_or_die(db, "commit");
        if (size_of(host) >= target) break;
        exec_or_die(db, "begin");
    }
    sqlite3_close(db);
    return rows;
}

void copy_file(const std::string& from, const std::string& to) {
    std::string bytes;
    if (!platform::read_file(from, bytes)) fail("read " + from);
    if (platform::write_file(to, bytes) != 0) fail("write " + to);
}

int32_t counter_of_modem_1(const std::string& logical) {
    std::string bytes;
    int32_t value = -1;
    if (platform::read_file(logical, bytes) && bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
    return value;
}

bool wait_for(const std::function<bool()>& condition, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_daemon_round(const std::string& root, const std::string& prefilled, int rows, int messages) {
    platform::remove_file("/var/Inbox/Inbox.db");
    platform::remove_file("/var/Inbox/Undelivered.db");
    platform::remove_file("/var/run/inbox_count");
    copy_file(prefilled, "/var/Inbox/Inbox.db");
    platform::write_file("/gsmgw.log", "");

    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        int out = ::open((root + "/msgvault.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execl(MSGVAULT_PROGRAM, MSGVAULT_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string log;
    if (!wait_for([&] { return platform::read_file("/gsmgw.log", log) &&
                               log.find("Calling process_request.") != std::string::npos; }, 20)) {
        ::kill(pid, SIGKILL);
        fail("msgvault did not start (see " + root + "/msgvault.out)");
    }

    platform::UniqueFd client = platform::unix_dgram_socket();
    std::vector<std::string> records;
    for (int i = 0; i < messages; ++i) {
        records.push_back("SMSG^|^+4917" + std::to_string(i % 1000) + "^|^26/12/20^|^" + clock_time(i) + "^|^" +
                          message_text(i) + "^|^0^|^");
    }
    Clock::time_point start = Clock::now();
    for (const std::string& record : records) {
        int32_t header[2] = {1, static_cast<int32_t>(record.size())};
        // a full socket queue blocks the sender, as it does the forwarder
        if (platform::send_unix_dgram(client.get(), "/var/run/INBOXSQL_SMS", header, sizeof header) != 8 ||
            platform::send_unix_dgram(client.get(), "/var/run/INBOXSQL_SMS", record.data(), record.size()) !=
                static_cast<ssize_t>(record.size())) {
            fail("send to msgvault");
        }
    }
    bool done = wait_for([&] { return counter_of_modem_1("/var/run/inbox_count") == rows + messages; }, 600);
    double elapsed = seconds_since(start);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!done) {
        std::fprintf(stderr, "bench: msgvault stored %d of %d messages\n",
                     counter_of_modem_1("/var/run/inbox_count") - rows, messages);
        std::exit(1);
    }
    return elapsed;
}

double run_bare_round(const std::string& prefilled, int messages) {
    copy_file(prefilled, "/bare.db");
    sqlite3* db = nullptr;
    if (sqlite3_open(platform::host_path("/bare.db").c_str(), &db) != SQLITE_OK) fail("open bare.db");
    std::vector<std::string> statements;
    for (int i = 0; i < messages; ++i) statements.push_back(insert_statement(i));
    Clock::time_point start = Clock::now();
    for (const std::string& sql : statements) exec_or_die(db, sql);
    double elapsed = seconds_since(start);
    sqlite3_close(db);
    platform::remove_file("/bare.db");
    return elapsed;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (static_cast<long>(messages) * kRowBytesAllowance > kPruneThreshold / 4) {
        std::fprintf(stderr, "bench: at most %ld messages per round keep the inbox below its threshold\n",
                     kPruneThreshold / 4 / kRowBytesAllowance);
        return 2;
    }

    char root_template[] = "/tmp/gwbench.XXXXXX";
    if (::mkdtemp(root_template) == nullptr) fail("mkdtemp");
    const std::string root = root_template;
    ::setenv("GSMGW_ROOT", root.c_str(), 1);
    ::setenv("GSMGW_LOG_FILE", (root + "/gsmgw.log").c_str(), 1);
    for (const char* dir : {"/var/run", "/var/config", "/var/Inbox", "/var/tmp"}) platform::make_dirs(dir);
    // polling mode: a stored message is one insert and its counter update
    platform::write_file("/var/config/http_server_conf", "status=disable\n");

    const int rows = prefill(platform::host_path("/prefilled.db"), messages);
    std::printf("inbox: %d rows, %ld bytes (pruning at %ld); %d messages per round, %d rounds\n", rows,
                size_of(platform::host_path("/prefilled.db")), kPruneThreshold, messages, rounds);

    std::vector<double> daemon_times, bare_times;
    for (int round = 0; round < rounds; ++round) {
        daemon_times.push_back(run_daemon_round(root, "/prefilled.db", rows, messages));
        bare_times.push_back(run_bare_round("/prefilled.db", messages));
        std::printf("round %d: msgvault %.0f msg/s, bare sqlite3 %.0f msg/s\n", round + 1,
                    messages / daemon_times.back(), messages / bare_times.back());
    }
    const double daemon_rate = messages / median(daemon_times), bare_rate = messages / median(bare_times);
    std::printf("median: msgvault through its socket %.0f msg/s (%.3f ms each), bare autocommit insert "
                "%.0f msg/s (%.3f ms each), ratio %.2f\n",
                daemon_rate, 1000.0 / daemon_rate, bare_rate, 1000.0 / bare_rate, daemon_rate / bare_rate);
    // the line bench/run_all.sh collects
    std::printf("result: inbox ingest vs bare SQLite\t%.2f\tx\t>= 0.95\n", daemon_rate / bare_rate);

    ::nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
