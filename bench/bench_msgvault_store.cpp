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
#include "bench_support.h"

namespace {

using namespace bench;

constexpr long kPruneThreshold = 614400;
constexpr long kRowBytesAllowance = 200;  // generous on-disk size of one benchmark row
const char kCreate[] = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                       "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)";

std::string message_text(int i) {
    char text[128];
    std::snprintf(text, sizeof text, "Benchmark message %06d: the quick brown fox jumps over the lazy dog, "
                  "It's fine.", i);
    return text;
}

// The statement whose effect one stored message has on the inbox.
std::string insert_statement(int i) {
    return "insert into inbox (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values ('1','+4917"
           + std::to_string(i % 1000) + "','26/12/20','" + clock_time(i) + "','" + sql_quoted(message_text(i)) +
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

int32_t counter_of_modem_1(const std::string& logical) {
    std::string bytes;
    int32_t value = -1;
    if (platform::read_file(logical, bytes) && bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
    return value;
}

double run_daemon_round(const std::string& root, const std::string& prefilled, int rows, int messages) {
    pid_t pid = start_msgvault(root, MSGVAULT_PROGRAM, prefilled);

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
    stop_msgvault(pid);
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

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (static_cast<long>(messages) * kRowBytesAllowance > kPruneThreshold / 4) {
        std::fprintf(stderr, "bench: at most %ld messages per round keep the inbox below its threshold\n",
                     kPruneThreshold / 4 / kRowBytesAllowance);
        return 2;
    }

    // polling mode: a stored message is one insert and its counter update
    const std::string root = make_root();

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

    remove_root(root);
    return 0;
}
