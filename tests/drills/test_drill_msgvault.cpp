// Fault drills for the inbox store: what a power cut or a kill leaves behind.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

std::string counter_text(const harness::TempRoot& root) {
    return root.exists("/var/run/inbox_count") ? root.read("/var/run/inbox_count") : std::string();
}

// The first counter slot of /var/run/inbox_count: modem 1's rows, stored and committed.
int32_t committed_rows(const harness::TempRoot& root) {
    std::string text = counter_text(root);
    if (text.size() < 4) return 0;
    int32_t value = 0;
    std::memcpy(&value, text.data(), 4);
    return value;
}

// Read-write: a journal the kill left behind is rolled back first, as msgvault
// itself does at its next start.
std::string single_value(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value = "<none>";
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

harness::Child start_msgvault(const harness::TempRoot& root) {
    harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
    EXPECT_TRUE(harness::wait_until([&] {
        return harness::read_log(root.log_file()).size() > 0 &&
               harness::log_contains(root.log_file(), "Calling process_request.");
    }, 20));
    return daemon;
}

// Records stream in while msgvault is killed without warning; at the next
// start the inbox is intact and holds every row it had counted as stored.
TEST(DrillMsgvault, KilledWhileRecordsStreamInKeepsEveryCommittedRow) {
    harness::TempRoot root;
    root.write("/var/config/http_server_conf", "status=disable\n");
    harness::Child daemon = start_msgvault(root);
    ASSERT_TRUE(daemon.running()) << daemon.stderr_text();

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        platform::UniqueFd client = platform::unix_dgram_socket();
        for (int i = 0; i < 2000 && !stop; ++i) {
            std::string record = "SMSG^|^+49170" + std::to_string(100000 + i) +
                                 "^|^26/12/20^|^10:00:00^|^drill message^|^0^|^";
            int32_t header[2] = {1, static_cast<int32_t>(record.size())};
            // a dead receiver refuses the datagram: the stream simply ends
            if (platform::send_unix_dgram(client.get(), "/var/run/INBOXSQL_SMS", header, sizeof header) != 8) break;
            if (platform::send_unix_dgram(client.get(), "/var/run/INBOXSQL_SMS", record.data(), record.size()) < 0)
                break;
        }
    });
    ASSERT_TRUE(harness::wait_until([&] { return committed_rows(root) >= 200; }, 60));
    daemon.signal(SIGKILL);
    daemon.wait_exit();
    const int32_t committed = committed_rows(root);
    stop = true;
    sender.join();

    const std::string db = root.host("/var/Inbox/Inbox.db");
    EXPECT_EQ(single_value(db, "pragma integrity_check"), "ok");
    // numbers were sent in order, so the committed ones are the first rows
    for (int i : {0, committed / 2, committed - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(single_value(db, "select count(*) from inbox where number='+49170" +
                                       std::to_string(100000 + i) + "'"),
                  "1");
    }
    EXPECT_GE(std::stoi(single_value(db, "select count(*) from inbox")), committed);

    harness::Child again = start_msgvault(root);
    ASSERT_TRUE(again.running()) << again.stderr_text();
    EXPECT_EQ(single_value(db, "pragma integrity_check"), "ok");
    EXPECT_GE(committed_rows(root), committed);
}

// The size of a file in bytes (-1 when it cannot be read).
long file_bytes(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : -1;
}

// An inbox of older messages, written as msgvault's own table, of about the given size.
void prefill_inbox(const std::string& db_path, long bytes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
        "sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
    const std::string text(100, 'o');
    for (long row = 0; row < bytes / 140; ++row) {
        sql += "insert into inbox values ('1','+4916" + std::to_string(row) + "','20/01/01','08:00:00','" + text +
               "','1','0');";
    }
    sql += "commit;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A disk that fills: every file the daemon writes stops growing at a size
// (RLIMIT_FSIZE, its writes fail with EFBIG as on a full file system, since
// SIGXFSZ is ignored); room comes back when the limit goes.
class FillingDisk {
public:
    FillingDisk() { saved_handler_ = std::signal(SIGXFSZ, SIG_IGN); }  // the child inherits the ignore
    ~FillingDisk() { std::signal(SIGXFSZ, saved_handler_); }
    FillingDisk(const FillingDisk&) = delete;
    FillingDisk& operator=(const FillingDisk&) = delete;

    static bool limit(pid_t pid, rlim_t bytes) {
        struct rlimit current {};
        if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
        current.rlim_cur = bytes;
        return ::prlimit(pid, RLIMIT_FSIZE, &current, nullptr) == 0;
    }
    static bool room_again(pid_t pid) { return limit(pid, RLIM_INFINITY); }

private:
    void (*saved_handler_)(int) = SIG_DFL;
};

std::string drill_record(const std::string& number) {
    return "SMSG^|^" + number + "^|^26/12/20^|^10:00:00^|^" + std::string(100, 'n') + "^|^0^|^";
}

void send_record(int client, const std::string& record) {
    int32_t header[2] = {1, static_cast<int32_t>(record.size())};
    ASSERT_EQ(platform::send_unix_dgram(client, "/var/run/INBOXSQL_SMS", header, sizeof header), 8);
    ASSERT_EQ(platform::send_unix_dgram(client, "/var/run/INBOXSQL_SMS", record.data(), record.size()),
              static_cast<ssize_t>(record.size()));
}

size_t log_lines_with(const harness::TempRoot& root, const std::string& text) {
    size_t count = 0;
    for (const auto& entry : harness::read_log(root.log_file())) count += entry.message.find(text) != std::string::npos;
    return count;
}

// The inbox's disk fills while records stream in: the messages that find no
// room are held (none refused), the database stays whole, msgvault goes on
// serving, and once there is room every held message is stored, once.
TEST(DrillMsgvault, FullDiskHoldsEveryMessageUntilThereIsRoom) {
    harness::TempRoot root;
    root.write("/var/config/http_server_conf", "status=disable\n");
    const std::string db = root.host("/var/Inbox/Inbox.db");
    prefill_inbox(db, 200 * 1024);
    const long prefilled = file_bytes(db);
    const int rows_before = std::stoi(single_value(db, "select count(*) from inbox"));
    // well below the first pruning (600 KiB) and far above what the log file reaches
    ASSERT_GT(prefilled, 150 * 1024);

    FillingDisk disk;
    harness::Child daemon = start_msgvault(root);
    ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    ASSERT_TRUE(FillingDisk::limit(daemon.pid(), static_cast<rlim_t>(prefilled + 16 * 1024)));

    // some 16 KiB of room: a few hundred records cannot all fit
    platform::UniqueFd client = platform::unix_dgram_socket();
    const int records = 400;
    for (int i = 0; i < records; ++i) send_record(client.get(), drill_record("+49171" + std::to_string(100000 + i)));
    const std::string last = "from +49171" + std::to_string(100000 + records - 1) + " ";
    ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), last) || !daemon.running(); },
                                    60));
    ASSERT_TRUE(daemon.running()) << daemon.stderr_text();

    const size_t stored = log_lines_with(root, "stored message of modem 1 from +49171");
    const size_t held = log_lines_with(root, "held: the inbox takes no writes");
    std::printf("full disk: %d offered, %zu stored at once, %zu held, %zu refused\n", records, stored, held,
                log_lines_with(root, "not stored"));
    EXPECT_GT(held, 0u);
    EXPECT_EQ(log_lines_with(root, "not stored"), 0u);
    EXPECT_EQ(stored + held, static_cast<size_t>(records));
    // said at error level, once, with SQLite's reason
    EXPECT_EQ(log_lines_with(root, "msgvault: the inbox takes no writes ("), 1u);
    EXPECT_NE(daemon.stderr_text().find("msgvault: the inbox takes no writes ("), std::string::npos);

    // no corruption: the database is whole and holds exactly what was reported stored
    EXPECT_EQ(single_value(db, "pragma integrity_check"), "ok");
    EXPECT_EQ(single_value(db, "select count(*) from inbox where number like '+49171%'"), std::to_string(stored));
    EXPECT_LE(file_bytes(db), prefilled + 16 * 1024);

    // serving while full: the inbox pages are still listed
    platform::UniqueFd reply = platform::bind_unix_dgram("/var/run/INBOXSQL_HTML_CM_TEMP");
    const std::string request = "display 1 1";
    ASSERT_EQ(platform::send_unix_dgram(client.get(), "/var/run/INBOXSQL_HTML_CM", request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer = harness::receive_datagram(reply.get(), 20);
    EXPECT_EQ(answer.compare(0, std::to_string(rows_before + stored).size() + 1,
                             std::to_string(rows_before + stored) + " "), 0)
        << harness::visible(answer);

    // room again: the held messages are stored, then the next one
    ASSERT_TRUE(FillingDisk::room_again(daemon.pid()));
    send_record(client.get(), drill_record("+4917299"));
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "stored message of modem 1 from +4917299 "); }));
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "msgvault: the inbox takes writes again"); }));
    EXPECT_EQ(single_value(db, "select count(*) from inbox where number like '+49171%'"), std::to_string(records));
    EXPECT_EQ(single_value(db, "select count(distinct number) from inbox where number like '+49171%'"),
              std::to_string(records));
    // in the order they came
    EXPECT_EQ(single_value(db, "select count(*) from inbox a join inbox b on a.rowid < b.rowid "
                               "where a.number like '+49171%' and b.number like '+49171%' and a.number > b.number"),
              "0");
    EXPECT_EQ(single_value(db, "select count(*) from inbox where number='+4917299'"), "1");
    EXPECT_EQ(single_value(db, "pragma integrity_check"), "ok");

    // and a restart finds nothing to mend
    daemon.stop();
    harness::Child again = start_msgvault(root);
    ASSERT_TRUE(again.running()) << again.stderr_text();
    EXPECT_EQ(committed_rows(root), rows_before + records + 1);
}

}  // namespace
