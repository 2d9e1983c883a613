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
// every record cost before msgvault committed them in groups).
//
//   build/bench/bench_msgvault_ingest [messages per modem, default 250] [rounds, default 3]
//
// BENCH_MSGVAULT_BEFORE=<a msgvault built before group commit> also measures
// that program the same way, for the ratio against it.
#include "bench_support.h"

#include <atomic>
#include <thread>

namespace {

using namespace bench;

constexpr int kModems = 8;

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

// The daemon's round: a fresh inbox, eight senders at once.
DaemonRun run_daemon(const std::string& root, const std::string& program, int per_modem, bool push) {
    platform::remove_file("/var/Inbox/Inbox.db");
    platform::remove_file("/var/Inbox/Undelivered.db");
    platform::remove_file("/var/run/inbox_count");
    platform::write_file("/var/config/http_server_conf",
                         push ? "timeout=600\nprotocol=1\nstatus=enable\n" : "status=disable\n");
    platform::write_file("/gsmgw.log", "");
    // an empty inbox database to start from: msgvault makes its table in it
    const std::string empty_inbox = "/empty.db";
    platform::write_file(empty_inbox, "");
    pid_t pid = start_msgvault(root, program, empty_inbox);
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
    const long total = static_cast<long>(kModems) * per_modem;
    Clock::time_point start = Clock::now();
    go = true;
    const bool done = wait_for([&] { return counted() == total; }, 600);
    DaemonRun run;
    run.seconds = seconds_since(start);
    for (auto& sender : senders) sender.join();
    stop_msgvault(forwarder);
    platform::remove_file("/var/run/UNIXSOCKET");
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
    sqlite3* db = nullptr;
    if (sqlite3_open(platform::host_path("/bare.db").c_str(), &db) != SQLITE_OK) fail("open bare.db");
    for (const std::string& sql : daemon.inbox_schema) exec_or_die(db, sql);
    if (push) {
        exec_or_die(db, "attach database '" + platform::host_path("/bare-queue.db") + "' as queue");
        for (std::string sql : daemon.queue_schema) {
            // the same tables and indexes, in the attached database
            const size_t at = sql.find(" undelivered");
            if (at != std::string::npos) sql.insert(at + 1, "queue.");
            exec_or_die(db, sql);
        }
    }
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
    const int per_modem = argc > 1 ? std::max(1, std::atoi(argv[1])) : 250;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* before = std::getenv("BENCH_MSGVAULT_BEFORE");
    // on the disk, not in RAM: synced means the commit waited for it
    const std::string root = make_root();
    const double total = static_cast<double>(kModems) * per_modem;
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::printf("load average at the start: %.1f\n", load[0]);

    for (bool push : {false, true}) {
        const char* mode = push ? "push mode on" : "push mode off";
        std::vector<double> daemon_rates, group_rates, single_rates, before_rates, batches;
        for (int round = 0; round < rounds; ++round) {
            const DaemonRun run = run_daemon(root, MSGVAULT_PROGRAM, per_modem, push);
            const int batch = static_cast<int>(run.rows_per_commit + 0.5);
            daemon_rates.push_back(total / run.seconds);
            batches.push_back(run.rows_per_commit);
            group_rates.push_back(total / run_bare(run, per_modem, push, batch));
            single_rates.push_back(total / run_bare(run, per_modem, push, 1));
            if (before != nullptr) before_rates.push_back(total / run_daemon(root, before, per_modem, push).seconds);
            std::printf("%s, round %d: msgvault %.0f msg/s (%.1f rows a commit), bare in batches of %d %.0f msg/s, "
                        "bare one transaction each %.0f msg/s%s\n",
                        mode, round + 1, daemon_rates.back(), run.rows_per_commit, batch, group_rates.back(),
                        single_rates.back(),
                        before != nullptr ? (", before group commit " + std::to_string(static_cast<int>(before_rates.back())) + " msg/s").c_str() : "");
            std::fflush(stdout);
        }
        const double daemon = median(daemon_rates), group = median(group_rates), single = median(single_rates);
        std::printf("result: ingest, %s, 8 senders (%.0f rows a commit)\t%.0f\tmsg/s\t-\n", mode, median(batches),
                    daemon);
        std::printf("result: ingest, %s, vs bare SQLite in the same batches\t%.2f\tx\t>= 0.8\n", mode, daemon / group);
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
