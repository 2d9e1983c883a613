// Fault drills for the inbox store: what a power cut or a kill leaves behind.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sqlite3.h>
#include <string>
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

}  // namespace
