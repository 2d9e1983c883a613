// How fast received messages are in the inbox, synced, when eight modems'
// worth of senders offer them as fast as they can: eight threads, each one
// modem's records, sent as gsmlinkd sends them to /var/run/UNIXSOCKET, where
// the smsserver forwarder hands each on to msgvault's message socket (header
// datagram, then the record), with push mode off and on; timed
// from the first datagram until /var/run/inbox_count counts every one (it is
// written after the commit). Beside it, in the same run and on the same disk,
// bare SQLite inserting the same rows (and in push mode their queued copies,
// in the attached queue database as msgvault does) in one transaction per
// batch of the size msgvault's commits had on average (counted from the
// database's change counter), and the same rows one transaction each (what
// every record cost before msgvault committed them in groups). And a bare
// receiver in msgvault's place on the same path (the same senders and
// forwarder): it reads each header and record, inserts the row with one
// prepared statement and commits every batch of the same size, so that the
// ratio against it is msgvault's own cost, the datagram path being on both
// sides.
//
//   build/bench/bench_msgvault_ingest [messages per modem, default 1000] [rounds, default 3]
//
// BENCH_MSGVAULT_BEFORE=<a msgvault built before group commit> also measures
// that program the same way, for the ratio against it.
#include "bench_support.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace bench;

constexpr int kModems = 8;
// The rows per modem that one transaction a row is timed on (its rate does not
// depend on how many there are, and each costs a sync).
constexpr int kMostSinglePerModem = 250;

std::string message_text(int modem, int i) {
    char text[128];
    std::snprintf(text, sizeof text, "Ingest message %d/%06d: the quick brown fox jumps over the lazy dog, It's fine.",
                  modem, i);
    return text;
}

std::string values_of(int modem, int i, bool push) {
    return "('" + std::to_string(modem) + "','+4917" + std::to_string(modem) + std::to_string(i % 1000) +
           "','26/12/20','" + clock_time(i) + "','" + sql_quoted(message_text(modem, i)) + "','" + (push ? "1" : "0") +
           "','0')";
}

const char kColumns[] = " (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values ";

// The sum of the eight counter slots of /var/run/inbox_count.
long counted() {
    std::string bytes;
    if (!platform::read_file("/var/run/inbox_count", bytes) || bytes.size() < 4 * kModems) return -1;
    long total = 0;
    for (int m = 0; m < kModems; ++m) {
        int32_t value = 0;
        std::memcpy(&value, bytes.data() + 4 * m, 4);
        total += value;
    }
    return total;
}

// The file change counter of a database in rollback-journal mode: one more per commit.
uint32_t change_counter(const std::string& host) {
    FILE* f = std::fopen(host.c_str(), "rb");
    if (f == nullptr) return 0;
    unsigned char header[28] = {};
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    if (got < sizeof header) return 0;
    return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) | header[27];
}

std::vector<std::string> schema_of(const std::string& host) {
    std::vector<std::string> statements;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open " + host);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select sql from sqlite_master where sql is not null order by rowid", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) statements.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return statements;
}

struct DaemonRun {
    double seconds = 0;
    double rows_per_commit = 0;
    std::vector<std::string> inbox_schema, queue_schema;
};

// Nanoseconds a process has run on a processor (/proc/PID/schedstat).
long long cpu_ns(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    long long ns = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
        std::fclose(f);
    }
    return ns;
}

// The fields of a record between its "^|^" separators.
std::vector<std::string> record_fields(const char* data, size_t length) {
    std::vector<std::string> fields;
    const std::string text(data, length);
    size_t start = 0, found;
    while ((found = text.find("^|^", start)) != std::string::npos) {
        fields.push_back(text.substr(start, found - start));
        start = found + 3;
    }
    return fields;
}

// A fresh bare.db with the inbox's tables and indexes as msgvault made them,
// and in push mode bare-queue.db attached as "queue" with the queue's.
sqlite3* open_bare(const DaemonRun& daemon, bool push) {
    sqlite3* db = nullptr;
    if (sqlite3_open(platform::host_path("/bare.db").c_str(), &db) != SQLITE_OK) fail("open bare.db");
    for (const std::string& sql : daemon.inbox_schema) exec_or_die(db, sql);
    if (push) {
        exec_or_die(db, "attach database '" + platform::host_path("/bare-queue.db") + "' as queue");
        for (std::string sql : daemon.queue_schema) {
            const size_t at = sql.find(" undelivered");
            if (at != std::string::npos) sql.insert(at + 1, "queue.");
            exec_or_die(db, sql);
        }
    }
    return db;
}

sqlite3_stmt* prepare_or_die(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail("prepare " + sql);
    return statement;
}

// The bare receiver, in a process of its own in msgvault's place: binds the
// message socket, takes each header and the record after it, inserts the row
// (and in push mode its queued copy, in the attached database) and commits
// every `batch` rows and after the last one, synced as msgvault's are; then ends.
pid_t start_bare_receiver(const DaemonRun& daemon, bool push, int batch, long total) {
    platform::remove_file("/bare.db");
    platform::remove_file("/bare-queue.db");
    platform::remove_file("/var/run/INBOXSQL_SMS");
    platform::UniqueFd socket = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    if (!socket) fail("bind the message socket");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid > 0) return pid;
    sqlite3* db = open_bare(daemon, push);
    std::vector<sqlite3_stmt*> inserts;
    if (push) inserts.push_back(prepare_or_die(db, std::string("insert into queue.undelivered") + kColumns + "(?,?,?,?,?,?,?)"));
    inserts.push_back(prepare_or_die(db, std::string("insert into inbox") + kColumns + "(?,?,?,?,?,?,?)"));
    const std::string status = push ? "1" : "0";
    char bytes[1024];
    long stored = 0;
    int in_batch = 0;
    while (stored < total) {
        if (::recv(socket.get(), bytes, 8, 0) != 8) ::_exit(4);  // the header (its numbering is not needed here)
        uint32_t type = 0;
        std::memcpy(&type, bytes, sizeof type);
        if (type == 0) continue;  // the forwarder's opening datagram: no record follows
        const ssize_t n = ::recv(socket.get(), bytes, sizeof bytes, 0);
        if (n < 5) ::_exit(5);
        const std::vector<std::string> fields = record_fields(bytes, static_cast<size_t>(n));
        if (fields.size() < 6) ::_exit(6);
        const std::string modem = std::to_string(fields[0].size() > 4 ? bytes[4] + 1 : 1);
        const std::string* values[] = {&modem, &fields[1], &fields[2], &fields[3], &fields[4], &status, &fields[5]};
        if (in_batch == 0) exec_or_die(db, "begin immediate");
        for (sqlite3_stmt* insert : inserts) {
            for (int i = 0; i < 7; ++i) {
                sqlite3_bind_text(insert, i + 1, values[i]->data(), static_cast<int>(values[i]->size()), SQLITE_STATIC);
            }
            if (sqlite3_step(insert) != SQLITE_DONE) ::_exit(7);
            sqlite3_reset(insert);
        }
        ++stored;
        if (++in_batch >= batch || stored == total) {
            exec_or_die(db, "commit");
            in_batch = 0;
        }
    }
    for (sqlite3_stmt* insert : inserts) sqlite3_finalize(insert);
    sqlite3_close(db);
    ::_exit(0);
}

// One round on the whole path: eight senders at once, the forwarder, and
// msgvault on a fresh inbox (program) or, when bare is given, the bare
// receiver committing in batches of that many rows.
DaemonRun run_daemon(const std::string& root, const std::string& program, int per_modem, bool push,
                     const DaemonRun* bare = nullptr, int bare_batch = 0) {
    const long total = static_cast<long>(kModems) * per_modem;
    platform::remove_file("/var/Inbox/Inbox.db");
    platform::remove_file("/var/Inbox/Undelivered.db");
    platform::remove_file("/var/run/inbox_count");
    platform::write_file("/var/config/http_server_conf",
                         push ? "timeout=600\nprotocol=1\nstatus=enable\n" : "status=disable\n");
    platform::write_file("/gsmgw.log", "");
    // an empty inbox database to start from: msgvault makes its table in it
    const std::string empty_inbox = "/empty.db";
    platform::write_file(empty_inbox, "");
    pid_t pid = bare != nullptr ? start_bare_receiver(*bare, push, bare_batch, total)
                                : start_msgvault(root, program, empty_inbox);
    pid_t forwarder = ::fork();
    if (forwarder == 0) {
        // its line per record would be most of the work
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execl(SMSSERVER_PROGRAM, SMSSERVER_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!wait_for([] { return ::access(platform::host_path("/var/run/UNIXSOCKET").c_str(), F_OK) == 0; }, 20)) {
        fail("the smsserver forwarder did not start");
    }
    const uint32_t commits_before = change_counter(platform::host_path("/var/Inbox/Inbox.db"));

    std::vector<std::vector<std::string>> records(kModems);
    for (int m = 0; m < kModems; ++m) {
        for (int i = 0; i < per_modem; ++i) {
            // "SMSG" and the modem index byte (none for the first modem)
            const std::string kind = m == 0 ? std::string("SMSG") : std::string("SMSG") + static_cast<char>(m);
            records[static_cast<size_t>(m)].push_back(kind + "^|^+4917" + std::to_string(m + 1) +
                                                       std::to_string(i % 1000) + "^|^26/12/20^|^" + clock_time(i) +
                                                       "^|^" + message_text(m + 1, i) + "^|^0^|^");
        }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int m = 0; m < kModems; ++m) {
        senders.emplace_back([&, m] {
            platform::UniqueFd client = platform::unix_dgram_socket();
            while (!go) std::this_thread::yield();
            for (const std::string& record : records[static_cast<size_t>(m)]) {
                // a full socket queue blocks the sender
                if (platform::send_unix_dgram(client.get(), "/var/run/UNIXSOCKET", record.data(), record.size()) !=
                    static_cast<ssize_t>(record.size())) {
                    fail("send to the forwarder");
                }
            }
        });
    }
    const long long receiver_cpu = cpu_ns(pid), forwarder_cpu = cpu_ns(forwarder);
    Clock::time_point start = Clock::now();
    go = true;
    int bare_status = -1;
    const bool done = bare != nullptr
                          ? wait_for([&] { return ::waitpid(pid, &bare_status, WNOHANG) == pid; }, 600)
                          : wait_for([&] { return counted() == total; }, 600);
    DaemonRun run;
    run.seconds = seconds_since(start);
    if (std::getenv("BENCH_CPU") != nullptr) {
        std::fprintf(stderr, "on cpu: receiver %.1f ms, forwarder %.1f ms, of %.1f ms\n",
                     (cpu_ns(pid) - receiver_cpu) / 1e6, (cpu_ns(forwarder) - forwarder_cpu) / 1e6, run.seconds * 1e3);
    }
    for (auto& sender : senders) sender.join();
    stop_msgvault(forwarder);
    platform::remove_file("/var/run/UNIXSOCKET");
    if (bare != nullptr) {
        if (!done) stop_msgvault(pid);
        if (!done || !WIFEXITED(bare_status) || WEXITSTATUS(bare_status) != 0) {
            std::fprintf(stderr, "bench: the bare receiver failed (status %d)\n", bare_status);
            std::exit(1);
        }
        return run;
    }
    stop_msgvault(pid);
    if (!done) {
        std::fprintf(stderr, "bench: msgvault stored %ld of %ld messages (see %s/msgvault.out)\n", counted(), total,
                     root.c_str());
        std::exit(1);
    }
    const uint32_t commits = change_counter(platform::host_path("/var/Inbox/Inbox.db")) - commits_before;
    run.rows_per_commit = commits > 0 ? static_cast<double>(total) / commits : total;
    run.inbox_schema = schema_of(platform::host_path("/var/Inbox/Inbox.db"));
    if (push) run.queue_schema = schema_of(platform::host_path("/var/Inbox/Undelivered.db"));
    return run;
}

// The bare round: the same rows, batch rows to a transaction (1: autocommit each).
double run_bare(const DaemonRun& daemon, int per_modem, bool push, int batch) {
    platform::remove_file("/bare.db");
    platform::remove_file("/bare-queue.db");
    sqlite3* db = open_bare(daemon, push);
    // the rows in the order they come: the modems' senders take turns
    std::vector<std::string> statements;
    for (int i = 0; i < per_modem; ++i) {
        for (int m = 1; m <= kModems; ++m) {
            std::string row = values_of(m, i, push);
            if (push) statements.push_back(std::string("insert into queue.undelivered") + kColumns + row);
            statements.push_back(std::string("insert into inbox") + kColumns + row);
        }
    }
    const size_t per_row = push ? 2 : 1;
    const size_t per_batch = static_cast<size_t>(std::max(1, batch)) * per_row;
    Clock::time_point start = Clock::now();
    for (size_t at = 0; at < statements.size(); at += per_batch) {
        exec_or_die(db, "begin immediate");
        for (size_t k = at; k < std::min(statements.size(), at + per_batch); ++k) exec_or_die(db, statements[k]);
        exec_or_die(db, "commit");
    }
    const double elapsed = seconds_since(start);
    sqlite3_close(db);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_modem = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* before = std::getenv("BENCH_MSGVAULT_BEFORE");
    // on the disk, not in RAM: synced means the commit waited for it
    const std::string root = make_root();
    // an appliance of eight modems: its inbox is pruned only at 8 x 600 KiB
    platform::write_file("/var/run/model-no", "KVOCTA8\n");
    const double total = static_cast<double>(kModems) * per_modem;
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::printf("load average at the start: %.1f\n", load[0]);

    for (bool push : {false, true}) {
        const char* mode = push ? "push mode on" : "push mode off";
        std::vector<double> daemon_rates, group_rates, single_rates, receiver_rates, before_rates, batches;
        for (int round = 0; round < rounds; ++round) {
            const DaemonRun run = run_daemon(root, MSGVAULT_PROGRAM, per_modem, push);
            const int batch = static_cast<int>(run.rows_per_commit + 0.5);
            daemon_rates.push_back(total / run.seconds);
            batches.push_back(run.rows_per_commit);
            group_rates.push_back(total / run_bare(run, per_modem, push, batch));
            // one sync a row: the first rows are enough for its rate
            const int single_per_modem = std::min(per_modem, kMostSinglePerModem);
            single_rates.push_back(kModems * single_per_modem / run_bare(run, single_per_modem, push, 1));
            receiver_rates.push_back(total / run_daemon(root, MSGVAULT_PROGRAM, per_modem, push, &run, batch).seconds);
            if (before != nullptr) before_rates.push_back(total / run_daemon(root, before, per_modem, push).seconds);
            std::printf("%s, round %d: msgvault %.0f msg/s (%.1f rows a commit), bare in batches of %d %.0f msg/s, "
                        "bare one transaction each %.0f msg/s, bare receiver on the same path %.0f msg/s%s\n",
                        mode, round + 1, daemon_rates.back(), run.rows_per_commit, batch, group_rates.back(),
                        single_rates.back(), receiver_rates.back(),
                        before != nullptr ? (", before group commit " + std::to_string(static_cast<int>(before_rates.back())) + " msg/s").c_str() : "");
            std::fflush(stdout);
        }
        const double daemon = median(daemon_rates), group = median(group_rates), single = median(single_rates);
        std::printf("result: ingest, %s, 8 senders (%.0f rows a commit)\t%.0f\tmsg/s\t-\n", mode, median(batches),
                    daemon);
        std::printf("result: ingest, %s, vs bare SQLite in the same batches\t%.2f\tx\t>= 0.8\n", mode, daemon / group);
        std::printf("result: ingest, %s, vs a bare receiver on the same path, same batches\t%.2f\tx\t>= 0.8\n", mode,
                    daemon / median(receiver_rates));
        std::printf("result: ingest, %s, vs one transaction a record\t%.1f\tx\t>= 20\n", mode, daemon / single);
        if (!before_rates.empty()) {
            std::printf("result: ingest, %s, vs msgvault before group commit\t%.1f\tx\t>= 20\n", mode,
                        daemon / median(before_rates));
        }
        std::fflush(stdout);
    }
    if (::getloadavg(load, 3) > 0) std::printf("load average at the end: %.1f\n", load[0]);
    remove_root(root);
    return 0;
}
