// How fast msgvault answers a poller that fetches every unread message,
// against the bare SQLite select and update of the same rows, in the same run.
//
//   build/bench/bench_msgvault_recvmsg [unread messages, default 1000] [rounds, default 5]
//
// Each round copies one prepared inbox of unread messages, then
//   daemon: starts the built msgvault on it, sends one recvmsg request with
//           every filter "Nil" in XML form through the receive API socket and
//           times until the last body (status 3) has been read by the poller;
//   bare:   on a second copy, runs the select that request makes and reads
//           every column of every row, then the update that marks them read;
//   wire:   the same datagrams (frames and bodies of the sizes the daemon
//           sent) from a second process to the poller, with nothing else: the
//           floor that the reply's transport sets.
// The median round of each is reported. Everything lives under a temporary
// root in /tmp, removed at the end.
#include "bench_support.h"

#include <sys/socket.h>

namespace {

using namespace bench;

const char kCreate[] = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                       "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)";
const char kConditions[] = "AND iDate <='70/01/01' AND iTime <='23:59:00' ";

// Unread messages of four modems; their texts have blanks and reserved characters to encode.
void prepare(const std::string& host, int messages) {
    sqlite3* db = nullptr;
    if (sqlite3_open(host.c_str(), &db) != SQLITE_OK) fail("open " + host);
    exec_or_die(db, kCreate);
    exec_or_die(db, "begin");
    for (int i = 0; i < messages; ++i) {
        exec_or_die(db, "insert into inbox values ('" + std::to_string(i % 4 + 1) + "','+4917" + std::to_string(i) +
                            "','08/06/01','" + clock_time(i) +
                            "','Benchmark message " + std::to_string(i) +
                            ": the quick brown fox & the lazy dog, 100% sure?','0','0')");
    }
    exec_or_die(db, "commit");
    sqlite3_close(db);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The sizes of the bodies of the last daemon round.
std::vector<size_t> body_sizes;

double run_daemon_round(const std::string& root, const std::string& prepared, int messages) {
    pid_t pid = start_msgvault(root, MSGVAULT_PROGRAM, prepared);
    platform::UniqueFd poller = platform::bind_unix_dgram("/var/run/SQL_RECVAPI_TEMP");
    if (!poller) fail("bind /var/run/SQL_RECVAPI_TEMP");
    const std::string request = "http^|^recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";
    std::vector<char> buffer(1 << 20);
    // the poller reads as fast as it can and looks at what it got afterwards,
    // so the timing is msgvault's and the transport's, not the poller's
    std::string received;
    received.reserve(4 << 20);
    body_sizes.clear();

    Clock::time_point start = Clock::now();
    if (platform::send_unix_dgram(poller.get(), "/var/run/SQL_RECVAPI", request.data(), request.size()) !=
        static_cast<ssize_t>(request.size())) {
        fail("send to msgvault");
    }
    for (int32_t status = 2; status == 2;) {
        int32_t frame[2];
        if (::recv(poller.get(), frame, sizeof frame, 0) != sizeof frame) fail("frame");
        status = frame[0];
        ssize_t n = ::recv(poller.get(), buffer.data(), buffer.size(), 0);
        if (n != frame[1]) fail("body");
        received.append(buffer.data(), static_cast<size_t>(n));
        body_sizes.push_back(static_cast<size_t>(n));
    }
    double elapsed = seconds_since(start);
    const size_t entries = occurrences(received, "<MessageNotification>");
    stop_msgvault(pid);
    if (entries != static_cast<size_t>(messages)) {
        std::fprintf(stderr, "bench: msgvault returned %zu of %d messages\n", entries, messages);
        std::exit(1);
    }
    std::printf(" %zu bodies, ", body_sizes.size());
    return elapsed;
}

double run_bare_round(const std::string& prepared, int messages) {
    copy_file(prepared, "/bare.db");
    sqlite3* db = nullptr;
    if (sqlite3_open(platform::host_path("/bare.db").c_str(), &db) != SQLITE_OK) fail("open bare.db");
    const std::string select = std::string("select * from inbox where status='0' ") + kConditions;
    const std::string update =
        std::string("update inbox SET status='1' where rowid in (select rowid from inbox where status='0' ") +
        kConditions + ")";
    size_t bytes = 0;
    int rows = 0;

    Clock::time_point start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail("prepare");
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < 7; ++column) {
            if (sqlite3_column_text(statement, column) != nullptr) {
                bytes += static_cast<size_t>(sqlite3_column_bytes(statement, column));
            }
        }
        ++rows;
    }
    sqlite3_finalize(statement);
    exec_or_die(db, update);
    double elapsed = seconds_since(start);

    sqlite3_close(db);
    platform::remove_file("/bare.db");
    if (rows != messages || bytes == 0) fail("bare select");
    return elapsed;
}

double run_wire_round(const std::vector<size_t>& sizes) {
    platform::UniqueFd poller = platform::bind_unix_dgram("/var/run/bench_poller");
    platform::UniqueFd sender = platform::bind_unix_dgram("/var/run/bench_sender");
    if (!poller || !sender) fail("bind");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        char go;
        if (::recv(sender.get(), &go, 1, 0) != 1) ::_exit(1);
        const std::string body(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), 'w');
        for (size_t i = 0; i < sizes.size(); ++i) {
            int32_t frame[2] = {i + 1 == sizes.size() ? 3 : 2, static_cast<int32_t>(sizes[i])};
            if (platform::send_unix_dgram(sender.get(), "/var/run/bench_poller", frame, sizeof frame) < 0 ||
                platform::send_unix_dgram(sender.get(), "/var/run/bench_poller", body.data(), sizes[i]) < 0) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    std::vector<char> buffer(1 << 20);
    Clock::time_point start = Clock::now();
    if (platform::send_unix_dgram(poller.get(), "/var/run/bench_sender", "g", 1) != 1) fail("send go");
    for (size_t i = 0; i < sizes.size(); ++i) {
        int32_t frame[2];
        if (::recv(poller.get(), frame, sizeof frame, 0) != sizeof frame) fail("wire frame");
        if (::recv(poller.get(), buffer.data(), buffer.size(), 0) != frame[1]) fail("wire body");
    }
    double elapsed = seconds_since(start);
    ::waitpid(pid, nullptr, 0);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string root = make_root();
    prepare(platform::host_path("/prepared.db"), messages);
    std::printf("inbox: %d unread messages, %ld bytes; %d rounds\n", messages,
                size_of(platform::host_path("/prepared.db")), rounds);

    std::vector<double> daemon_times, bare_times, wire_times;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d:", round + 1);
        daemon_times.push_back(run_daemon_round(root, "/prepared.db", messages));
        bare_times.push_back(run_bare_round("/prepared.db", messages));
        wire_times.push_back(run_wire_round(body_sizes));
        std::printf("msgvault %.2f ms, bare select and update %.2f ms, wire %.2f ms\n", daemon_times.back() * 1000,
                    bare_times.back() * 1000, wire_times.back() * 1000);
    }
    const double daemon = median(daemon_times), bare = median(bare_times), wire = median(wire_times);
    std::printf("median: recvmsg of %d messages through the socket %.2f ms, bare select and update %.2f ms "
                "(ratio %.2f); the reply's datagrams alone %.2f ms (ratio to bare plus wire %.2f)\n",
                messages, daemon * 1000, bare * 1000, daemon / bare, wire * 1000, daemon / (bare + wire));
    // the lines bench/run_all.sh collects
    std::printf("result: recvmsg of %d vs bare select and update\t%.2f\tx\t<= 1.5\n", messages, daemon / bare);
    std::printf("result: recvmsg of %d vs bare plus its datagrams\t%.2f\tx\t-\n", messages, daemon / (bare + wire));
    remove_root(root);
    return 0;
}
