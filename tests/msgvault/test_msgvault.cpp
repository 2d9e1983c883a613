// msgvault end to end: the built daemon under a temporary root, driven only
// through its sockets and files, its databases read back with SQLite.
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "vault_db.h"

namespace {

using vault_db::Rows;

const char kMessageSocket[] = "/var/run/INBOXSQL_SMS";
const char kInboxQuerySocket[] = "/var/run/INBOXSQL_HTML_CM";
const char kInboxQueryReply[] = "/var/run/INBOXSQL_HTML_CM_TEMP";
const char kRecvApiSocket[] = "/var/run/SQL_RECVAPI";
const char kPushSocket[] = "/var/run/TEMP_UNIXSOCKETHTTP";
const char kHttpServerConf[] = "/var/config/http_server_conf";
const char kInboxDb[] = "/var/Inbox/Inbox.db";
const char kUndeliveredDb[] = "/var/Inbox/Undelivered.db";
const char kInboxCount[] = "/var/run/inbox_count";

std::string word(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string header(int32_t type, int32_t value) { return word(type) + word(value); }

// A record as a modem daemon writes it: tag, index byte for modems 2 to 8, fields closed by "^|^".
std::string record(int modem, const std::string& number, const std::string& date, const std::string& time,
                   const std::string& text, const std::string& encoding = "0") {
    std::string tag = "SMSG";
    if (modem > 1) tag += static_cast<char>(modem - 1);
    return tag + "^|^" + number + "^|^" + date + "^|^" + time + "^|^" + text + "^|^" + encoding + "^|^";
}

using vault_db::execute;
using vault_db::query;

std::string clock_time(int seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::vector<std::vector<std::string>> decode_display_file(const std::string& bytes) {
    std::vector<std::vector<std::string>> records;
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        int32_t length;
        std::memcpy(&length, bytes.data() + pos, 4);
        pos += 4;
        std::string joined = bytes.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        std::vector<std::string> fields;
        size_t start = 0, found;
        while ((found = joined.find("^|^", start)) != std::string::npos) {
            fields.push_back(joined.substr(start, found - start));
            start = found + 3;
        }
        fields.push_back(joined.substr(start));
        records.push_back(fields);
    }
    return records;
}

// While it lives, processes started get a file-size limit, as a nearly full
// disk would give them: a write past it fails (EFBIG) instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    void (*saved_handler_)(int) = SIG_DFL;
};

// One daemon under its own root; a client socket for requests and a reply socket for display.
struct Sandbox {
    harness::TempRoot root;
    harness::Child daemon;
    platform::UniqueFd client = platform::unix_dgram_socket();
    platform::UniqueFd display_reply;

    Sandbox() {
        // a stand-in killall on the daemon's PATH notes each call
        ::mkdir(root.host("/bin").c_str(), 0755);
        root.write("/bin/killall", "#!/bin/sh\necho \"$*\" >> \"$GSMGW_ROOT/killall.calls\"\n");
        ::chmod(root.host("/bin/killall").c_str(), 0755);
    }

    void start(double time_scale = 1.0) {
        std::map<std::string, std::string> env = root.environment(time_scale);
        env["PATH"] = root.host("/bin") + ":" + std::getenv("PATH");
        daemon = harness::Child(harness::built_program("msgvault"), {}, env, root.path());
        ASSERT_TRUE(harness::wait_until([&] {
            return harness::log_contains(root.log_file(), "Calling process_request.") || !daemon.running();
        }));
        ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    }
    void start_polling(double time_scale = 1.0) {
        root.write(kHttpServerConf, "status=disable\n");
        start(time_scale);
    }

    void send(const char* socket, const std::string& bytes) {
        ASSERT_EQ(platform::send_unix_dgram(client.get(), socket, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()))
            << socket << ": " << std::strerror(errno);
    }
    // as the forwarder sends it: header, then the record
    void send_record(const std::string& bytes) {
        send(kMessageSocket, header(1, static_cast<int32_t>(bytes.size())));
        send(kMessageSocket, bytes);
    }

    Rows inbox(const std::string& sql) { return query(root.host(kInboxDb), sql); }
    Rows undelivered(const std::string& sql) { return query(root.host(kUndeliveredDb), sql); }
    std::string inbox_count(const std::string& where) {
        Rows rows = inbox("select count(*) from inbox " + where);
        return rows.empty() ? "<none>" : rows[0][0];
    }
    // The message socket is served in order: once this record is stored, all before it are handled.
    void barrier(const std::string& number = "barrier") {
        send_record(record(1, number, "26/12/20", "23:00:00", "last"));
        ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='" + number + "'") == "1"; }))
            << daemon.stderr_text();
    }

    int32_t counter(int modem) {
        std::string bytes = root.read(kInboxCount);
        if (bytes.size() < static_cast<size_t>(modem) * 4) return -1;
        int32_t value;
        std::memcpy(&value, bytes.data() + (modem - 1) * 4, 4);
        return value;
    }

    // Sends an inbox query and returns the reply ("<nothing>" when none came).
    std::string display(const std::string& request) {
        if (!display_reply) display_reply = platform::bind_unix_dgram(kInboxQueryReply);
        send(kInboxQuerySocket, request);
        return harness::receive_datagram(display_reply.get());
    }
    int killall_calls() {
        std::string calls = root.read("/killall.calls");
        int lines = 0;
        for (char c : calls) lines += c == '\n';
        return lines;
    }
};

class Vault : public ::testing::Test, protected Sandbox {};

TEST_F(Vault, RecordsAreStoredAsReceived) {
    static const struct {
        std::string record;
        std::string number;
        std::vector<std::string> row;  // modem_index, number, iDate, iTime, sms_txt, status, enc_type
    } cases[] = {
        {record(1, "n1", "26/12/20", "10:00:01", "tag alone"), "n1",
         {"1", "n1", "26/12/20", "10:00:01", "tag alone", "0", "0"}},
        {record(8, "n8", "26/12/20", "10:00:08", "byte 7"), "n8",
         {"8", "n8", "26/12/20", "10:00:08", "byte 7", "0", "0"}},
        {record(3, "n3", "26/12/20", "10:00:03", "a|b ^c| d^", "2"), "n3",
         {"3", "n3", "26/12/20", "10:00:03", "a|b ^c| d^", "0", "2"}},
        {record(2, "n'q", "26/12/20", "10:00:02", "It's"), "n''q",
         {"2", "n'q", "26/12/20", "10:00:02", "It's", "0", "0"}},
        {record(1, "n-latin", "26/12/20", "10:00:04", "caf\xe9 \xfc\x80\xff", "1"), "n-latin",
         {"1", "n-latin", "26/12/20", "10:00:04", "caf\xe9 \xfc\x80\xff", "0", "1"}},
        {"SMSG\x04^|^n5^|^26/12/20^|^10:00:05^|^no closing separator^|^0", "n5",
         {"5", "n5", "26/12/20", "10:00:05", "no closing separator", "0", "0"}},
        {"SMSG^|^n-inj^|^26/12/20^|^10:00:06^|^x'); delete from inbox; --^|^0^|^", "n-inj",
         {"1", "n-inj", "26/12/20", "10:00:06", "x'); delete from inbox; --", "0", "0"}},
    };
    start_polling();
    for (const auto& row : cases) send_record(row.record);
    barrier();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.number);
        Rows rows = inbox("select *, typeof(modem_index), typeof(enc_type) from inbox where number='" +
                          row.number + "'");
        ASSERT_EQ(rows.size(), 1u);
        std::vector<std::string> expected = row.row;
        expected.push_back("integer");
        expected.push_back("integer");
        EXPECT_EQ(rows[0], expected);
    }
    EXPECT_EQ(inbox_count(""), std::to_string(std::size(cases) + 1));
    EXPECT_EQ(counter(1), 4);  // tag alone, latin, injection attempt, barrier
    EXPECT_EQ(counter(8), 1);
}

TEST_F(Vault, BadRecordsAreDroppedAndLoseNothing) {
    // slot 3 holds a stale value that only a counter update can mend
    root.write(kInboxCount, word(0) + word(0) + word(99) + std::string(20, '\0'));
    start_polling();
    send_record(record(1, "kept", "26/12/20", "09:00:00", "stored before"));
    send_record("SMSG^|^five^|^26/12/20^|^10:00:00^|^text^|^");
    send_record(std::string("SMSG\x08^|^nine^|^26/12/20^|^10:00:00^|^text^|^0^|^"));
    send_record(std::string("SMSG^|^nul^|^26/12/20^|^10:00:00^|^te\0xt^|^0^|^", 43));
    send_record(record(3, "empty", "26/12/20", "10:00:00", ""));
    send_record("");
    barrier();
    EXPECT_EQ(inbox("select number from inbox order by rowid"), (Rows{{"kept"}, {"barrier"}}));
    EXPECT_EQ(counter(3), 0);
    EXPECT_EQ(counter(1), 2);
    EXPECT_TRUE(daemon.running());
}

TEST_F(Vault, InsertThatFailsIsNeitherReportedNorCountedAsStored) {
    // an inbox of the current layout (and one column more) that refuses one sender
    execute(root.host(kInboxDb),
            "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
            "sms_txt varchar(281), status varchar(4),enc_type INTEGER, check (number <> 'refused'))");
    start_polling();
    send_record(record(1, "refused", "26/12/20", "10:00:00", "not taken"));
    barrier();
    EXPECT_EQ(inbox("select number from inbox"), (Rows{{"barrier"}}));
    EXPECT_EQ(counter(1), 1);
    EXPECT_NE(daemon.stderr_text().find("SQL error: "), std::string::npos);
    EXPECT_TRUE(harness::log_contains(root.log_file(), "message of modem 1 from refused not stored"));
    EXPECT_FALSE(harness::log_contains(root.log_file(), "stored message of modem 1 from refused"));
}

TEST_F(Vault, HeaderDecidesHowMuchOfTheRecordIsRead) {
    // a record of exactly n bytes whose text is padding
    auto sized = [](const std::string& number, size_t n) {
        std::string head = "SMSG^|^" + number + "^|^26/12/20^|^10:00:00^|^", tail = "^|^0^|^";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    const std::string r300 = sized("h300", 300), r700 = sized("h700", 300) + std::string(400, 'y');
    const std::string r600 = sized("h600", 512) + "EXTRA" + std::string(83, 'z');
    start_polling();
    send(kMessageSocket, header(1, 300));
    send(kMessageSocket, r300);
    send(kMessageSocket, header(1, 300));
    send(kMessageSocket, r700);
    send(kMessageSocket, header(1, 600));
    send(kMessageSocket, r600);
    send(kMessageSocket, header(1, 60) + "junk");  // 12 bytes: the last four are lost
    send(kMessageSocket, record(1, "h12", "26/12/20", "10:00:00", "after a long header"));
    send(kMessageSocket, header(1, 0));
    send(kMessageSocket, record(1, "zero", "26/12/20", "10:00:00", "announced as 0 bytes"));
    send(kMessageSocket, header(1, 60).substr(0, 5));  // too short to be a header
    send(kMessageSocket, header(9, 60));               // a type nobody knows stands alone
    barrier();

    static const struct {
        const char* number;
        size_t text_length;  // 0: not stored
    } cases[] = {
        // 43 bytes of each record are tag, fields and separators
        {"h300", 300 - 43}, {"h700", 300 - 43}, {"h600", 512 - 43}, {"h12", 19}, {"zero", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.number);
        Rows rows = inbox(std::string("select length(sms_txt), enc_type from inbox where number='") +
                          row.number + "'");
        if (row.text_length == 0) {
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_EQ(rows, (Rows{{std::to_string(row.text_length), "0"}}));
        }
    }
    EXPECT_EQ(inbox_count(""), "5");
}

TEST_F(Vault, HeaderWithoutItsRecordDoesNotHoldUpTheDaemon) {
    start_polling(0.05);
    send(kMessageSocket, header(1, 60));
    // the inbox pages are still answered once the record is given up
    std::string reply = display("display 1 1");
    EXPECT_EQ(reply.substr(0, 2), "0 ");
    barrier();
    EXPECT_EQ(inbox_count(""), "1");
}

TEST_F(Vault, DisplayListsTenNewestFromTheFirstRowWanted) {
    start_polling();
    for (int i = 1; i <= 25; ++i) {
        send_record(record(2, "+4900", "08/06/01", clock_time(36000 + i), "text " + std::to_string(i)));
    }
    for (int i = 1; i <= 3; ++i) send_record(record(3, "+4903", "08/06/02", clock_time(i), "other modem"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "28"; }));

    static const struct {
        const char* request;
        const char* count;
        std::vector<int> seconds;  // iTime of the listed rows, newest first; empty: no file
    } cases[] = {
        {"display 2 1", "25", {25, 24, 23, 22, 21, 20, 19, 18, 17, 16}},
        {"display 2 11", "25", {15, 14, 13, 12, 11, 10, 9, 8, 7, 6}},
        {"display 2 21", "25", {5, 4, 3, 2, 1}},
        {"display  2  26", "25", {}},
        {"display 4 1", "0", {}},
        {"display 2", "0", {}},
        {"display 9 1", "0", {}},
        {"display 2 0", "0", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        std::string reply = display(row.request);
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply.back(), '\0') << reply;
        reply.pop_back();
        size_t space = reply.find(' ');
        ASSERT_NE(space, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(0, space), row.count);
        std::string path = reply.substr(space + 1);
        EXPECT_EQ(path.compare(0, 9, "/var/tmp/"), 0) << path;
        if (row.seconds.empty()) {
            EXPECT_FALSE(root.exists(path));
            continue;
        }
        auto records = decode_display_file(root.read(path));
        ASSERT_EQ(records.size(), row.seconds.size());
        for (size_t i = 0; i < records.size(); ++i) {
            int n = row.seconds[i];
            EXPECT_EQ(records[i], (std::vector<std::string>{"2", "+4900", "08/06/01", clock_time(36000 + n),
                                                            "text " + std::to_string(n), "0", "0"}));
        }
    }
}

TEST_F(Vault, ClearEmptiesOneModemAndItsCounterSlot) {
    start_polling();
    for (int modem : {2, 2, 3, 3, 3}) send_record(record(modem, "n", "08/06/01", "10:00:00", "m"));
    ASSERT_TRUE(harness::wait_until([&] { return counter(3) == 3 && counter(2) == 2; }));
    send(kInboxQuerySocket, "clear 3' or '1'='1");
    send(kInboxQuerySocket, "clear 9");
    send(kInboxQuerySocket, "clear 3");
    // clear sends nothing back: the first reply to come is this display's
    std::string reply = display("display 2 1");
    EXPECT_EQ(reply.substr(0, 2), "2 ");
    EXPECT_EQ(inbox("select modem_index, count(*) from inbox group by modem_index"), (Rows{{"2", "2"}}));
    EXPECT_EQ(counter(3), 0);
    EXPECT_EQ(counter(2), 2);
    // counting goes on from the cleared state
    send_record(record(3, "n", "08/06/01", "10:00:01", "after clear"));
    send_record(record(2, "n", "08/06/01", "10:00:01", "after clear"));
    ASSERT_TRUE(harness::wait_until([&] { return counter(2) == 3; }));
    EXPECT_EQ(counter(3), 1);
    EXPECT_EQ(display("display 3 1").substr(0, 2), "1 ");
}

TEST_F(Vault, SixColumnInboxIsRebuiltWithEveryRow) {
    execute(root.host(kInboxDb),
            "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
            "sms_txt varchar(281), status varchar(4));"
            "insert into inbox values ('2','+49','08/06/01','10:00:00','It''s','1');"
            "insert into inbox values ('1',NULL,'08/06/02','11:00:00','x','0');"
            "insert into inbox values ('1','+50','08/06/03',NULL,NULL,NULL);");
    start_polling();
    EXPECT_EQ(inbox("select * from inbox order by rowid"),
              (Rows{{"2", "+49", "08/06/01", "10:00:00", "It's", "1", "0"},
                    {"1", "none", "08/06/02", "11:00:00", "x", "0", "0"},
                    {"1", "+50", "08/06/03", "00:00:00", "none", "0", "0"}}));
    EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    EXPECT_EQ(counter(1), 2);
    barrier();  // and it takes new messages
    EXPECT_EQ(inbox_count(""), "4");
}

TEST(VaultStartup, RebuildThatCannotCopyEveryRowKeepsTheOldInbox) {
    harness::TempRoot root;
    root.write(kHttpServerConf, "status=disable\n");
    // an older six-column inbox of about 400 KiB
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                      "sms_txt varchar(281), status varchar(4)); begin;";
    const std::string text(400, 'o');
    for (int i = 0; i < 1000; ++i) {
        sql += "insert into inbox values ('1','+1','08/06/01','" + clock_time(i) + "','" + text + "','0');";
    }
    execute(root.host(kInboxDb), sql + "commit;");
    const std::string before = root.read(kInboxDb);
    ASSERT_GT(before.size(), 256u * 1024);

    int status;
    std::string errors;
    {
        // room for the temporary database's first pages, not for all the rows
        FileSizeLimit disk_nearly_full(128 * 1024);
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        status = daemon.wait_exit();
        errors = daemon.stderr_text();
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("Can't rebuild database: "), std::string::npos) << errors;
    EXPECT_TRUE(root.read(kInboxDb) == before) << "Inbox.db was changed";
    EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    EXPECT_FALSE(root.exists(kMessageSocket));
}

TEST(VaultStartup, InboxThatCannotBeReadIsNeverRebuilt) {
    static const struct {
        const char* what;
        bool locked;  // else the file is not a database at all
    } cases[] = {
        {"locked by another program", true},
        {"not a database", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        harness::TempRoot root;
        root.write(kHttpServerConf, "status=disable\n");
        if (row.locked) {
            execute(root.host(kInboxDb),
                    "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                    "sms_txt varchar(281), status varchar(4),enc_type INTEGER);"
                    "insert into inbox values ('1','+1','08/06/01','10:00:00','kept','0','0');");
        } else {
            root.write(kInboxDb, std::string(4096, 'g'));
        }
        const std::string before = root.read(kInboxDb);
        sqlite3* holder = nullptr;
        if (row.locked) {
            ASSERT_EQ(sqlite3_open(root.host(kInboxDb).c_str(), &holder), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        // msgvault waits 2 s for a lock before it gives up
        EXPECT_EQ(daemon.wait_exit(20.0), 1);
        sqlite3_close(holder);
        EXPECT_NE(daemon.stderr_text().find("Can't open database: "), std::string::npos) << daemon.stderr_text();
        EXPECT_FALSE(harness::log_contains(root.log_file(), "rebuilding"));
        EXPECT_TRUE(root.read(kInboxDb) == before) << "Inbox.db was changed";
        EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    }
}

// A .dat import file: each record its 32-bit length, then its fields joined by "^|^".
std::string dat(const std::vector<std::string>& joined_records) {
    std::string bytes;
    for (const std::string& r : joined_records) bytes += word(static_cast<int32_t>(r.size())) + r;
    return bytes;
}

TEST(VaultImport, DatFilesAreImportedUnreadAndRemoved) {
    static const struct {
        const char* what;
        const char* model;  // nullptr: no model file
        std::vector<std::pair<std::string, std::vector<std::string>>> files;
        Rows rows;  // modem_index, number, sms_txt, status, enc_type in rowid order
        std::vector<int32_t> counters;
    } cases[] = {
        {"one modem",
         nullptr,
         {{"/var/Inbox/smsinbox.dat",
           {"+1^|^08/06/01^|^10:00:00^|^It's", "+2^|^08/06/01^|^10:00:01", "+3^|^08/06/01^|^10:00:02^|^x^|^more"}},
          {"/var/Inbox/smsinbox_modem2.dat", {"+9^|^08/06/01^|^10:00:00^|^not for one modem"}}},
         {{"1", "+1", "It's", "0", "0"}, {"1", "+3", "x", "0", "0"}},
         {2, 0, 0, 0, 0, 0, 0, 0}},
        {"eight modems",
         "KVOCTA8\n",
         {{"/var/Inbox/smsinbox_modem3.dat", {"+3^|^08/06/01^|^10:00:00^|^a", "+4^|^08/06/01^|^10:00:01^|^b"}},
          {"/var/Inbox/smsinbox_modem8.dat", {"+8^|^08/06/01^|^10:00:00^|^h"}},
          {"/var/Inbox/smsinbox.dat", {"+1^|^08/06/01^|^10:00:00^|^not for eight modems"}}},
         {{"3", "+3", "a", "0", "0"}, {"3", "+4", "b", "0", "0"}, {"8", "+8", "h", "0", "0"}},
         {0, 0, 2, 0, 0, 0, 0, 1}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        harness::TempRoot root;
        root.write(kHttpServerConf, "status=disable\n");
        if (row.model) root.write("/var/run/model-no", row.model);
        for (const auto& file : row.files) root.write(file.first, dat(file.second));
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); }))
            << daemon.stderr_text();
        EXPECT_EQ(query(root.host(kInboxDb), "select modem_index, number, sms_txt, status, enc_type from inbox order by rowid"),
                  row.rows);
        for (const auto& file : row.files) EXPECT_FALSE(root.exists(file.first)) << file.first;
        std::string counters = root.read(kInboxCount);
        ASSERT_EQ(counters.size(), 32u);
        for (int modem = 1; modem <= 8; ++modem) {
            int32_t value;
            std::memcpy(&value, counters.data() + (modem - 1) * 4, 4);
            EXPECT_EQ(value, row.counters[modem - 1]) << "modem " << modem;
        }
    }
}

TEST(VaultImport, DatFileWhoseImportFailedStaysForTheNextStart) {
    harness::TempRoot root;
    root.write(kHttpServerConf, "status=disable\n");
    root.write("/var/run/model-no", "KVOCTA8\n");
    // an inbox of the current layout (and one column more) that refuses one sender
    execute(root.host(kInboxDb),
            "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
            "sms_txt varchar(281), status varchar(4),enc_type INTEGER, check (number <> 'refused'))");
    const std::string failing = dat({"+5^|^08/06/01^|^10:00:00^|^before", "refused^|^08/06/01^|^10:00:01^|^x",
                                     "+6^|^08/06/01^|^10:00:02^|^after"});
    root.write("/var/Inbox/smsinbox_modem5.dat", failing);
    root.write("/var/Inbox/smsinbox_modem3.dat", dat({"+3^|^08/06/01^|^10:00:00^|^a"}));
    root.write("/var/Inbox/smsinbox.dat", dat({"+1^|^08/06/01^|^10:00:00^|^other layout"}));
    harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
    ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); }))
        << daemon.stderr_text();
    // none of the failed file's messages is stored, so a later import stores each once
    EXPECT_EQ(query(root.host(kInboxDb), "select modem_index, number from inbox order by rowid"),
              (Rows{{"3", "+3"}}));
    EXPECT_TRUE(root.read("/var/Inbox/smsinbox_modem5.dat") == failing);
    EXPECT_FALSE(root.exists("/var/Inbox/smsinbox_modem3.dat"));
    EXPECT_FALSE(root.exists("/var/Inbox/smsinbox.dat"));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "import of /var/Inbox/smsinbox_modem5.dat failed"));
    std::string counters = root.read(kInboxCount);
    ASSERT_EQ(counters.size(), 32u);
    EXPECT_EQ(counters.substr(8, 4), word(1));
    EXPECT_EQ(counters.substr(16, 4), word(0));
}

TEST(VaultPrune, FullInboxIsPrunedOldestFirst) {
    static const struct {
        const char* what;
        size_t text_length;
        int rows_left;   // of the 3000, after the new message is stored
        int oldest_left; // iTime (seconds) of the oldest remaining row
    } cases[] = {
        {"still above 300 KiB after the first step: a fifth more goes", 400, 720, 2280},
        {"below 300 KiB after the first step", 230, 900, 2100},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Sandbox vault;
        std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                          "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
        const std::string text(row.text_length, 't');
        // inserted newest first, so that age and rowid disagree
        for (int i = 2999; i >= 0; --i) {
            sql += "insert into inbox values ('1','+1','08/06/01','" + clock_time(i) + "','" + text + "','0','0');";
        }
        execute(vault.root.host(kInboxDb), sql + "commit;");
        struct stat before;
        ASSERT_EQ(::stat(vault.root.host(kInboxDb).c_str(), &before), 0);
        ASSERT_GE(before.st_size, 614400);
        vault.start_polling();
        vault.barrier();
        EXPECT_EQ(vault.inbox_count("where number='+1'"), std::to_string(row.rows_left));
        EXPECT_EQ(vault.inbox("select min(iTime) from inbox where number='+1'"), (Rows{{clock_time(row.oldest_left)}}));
        struct stat after;
        ASSERT_EQ(::stat(vault.root.host(kInboxDb).c_str(), &after), 0);
        EXPECT_LT(after.st_size, 614400);
        EXPECT_EQ(vault.counter(1), row.rows_left + 1);
    }
}

TEST_F(Vault, PruneRewritesTheCounterOfEveryModem) {
    root.write("/var/run/model-no", "KVQUAD4\n");
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                      "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
    const std::string text(900, 't');
    // 750 rows of each of the four modems, their ages interleaved
    for (int i = 2999; i >= 0; --i) {
        sql += "insert into inbox values ('" + std::to_string(i % 4 + 1) + "','+1','08/06/01','" + clock_time(i) +
               "','" + text + "','0','0');";
    }
    execute(root.host(kInboxDb), sql + "commit;");
    struct stat before;
    ASSERT_EQ(::stat(root.host(kInboxDb).c_str(), &before), 0);
    ASSERT_GE(before.st_size, 4 * 614400);
    start_polling();
    EXPECT_EQ(counter(2), 750);
    barrier();  // a message of modem 1: the 2100 oldest go, 225 of each modem stay
    EXPECT_EQ(inbox("select modem_index, count(*) from inbox where number='+1' group by modem_index"),
              (Rows{{"1", "225"}, {"2", "225"}, {"3", "225"}, {"4", "225"}}));
    EXPECT_EQ(counter(1), 226);
    for (int modem = 2; modem <= 4; ++modem) EXPECT_EQ(counter(modem), 225) << "modem " << modem;
    for (int modem = 5; modem <= 8; ++modem) EXPECT_EQ(counter(modem), 0) << "modem " << modem;
}

TEST_F(Vault, PushModeSwitchBindsQueuesAndTellsTheWebServerOncePerChange) {
    start_polling();
    EXPECT_FALSE(root.exists(kPushSocket));
    send(kMessageSocket, header(4, 5));
    send_record(record(2, "pushed", "26/12/20", "10:00:00", "It's queued"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='pushed'") == "1"; }));
    EXPECT_TRUE(root.exists(kPushSocket));
    EXPECT_EQ(killall_calls(), 1);
    EXPECT_EQ(root.read("/killall.calls"), "-USR2 boa\n");

    send(kMessageSocket, header(4, 1));  // already on: nothing happens
    send(kMessageSocket, header(4, 0));
    send_record(record(2, "polled", "26/12/20", "10:00:01", "stays here"));
    barrier();
    EXPECT_EQ(killall_calls(), 2);
    EXPECT_EQ(inbox("select number, status from inbox order by rowid"),
              (Rows{{"pushed", "1"}, {"polled", "0"}, {"barrier", "0"}}));
    EXPECT_EQ(undelivered("select msg_key, modem_index, number, iDate, iTime, sms_txt, status, enc_type from undelivered"),
              (Rows{{"1", "2", "pushed", "26/12/20", "10:00:00", "It's queued", "1", "0"}}));
}

TEST_F(Vault, PushModeSwitchWhoseSocketCannotBeBoundStillQueues) {
    // a directory at the path cannot be removed before the bind, so the bind fails
    ASSERT_EQ(::mkdir(root.host(kPushSocket).c_str(), 0755), 0);
    start_polling();
    send(kMessageSocket, header(4, 1));
    send_record(record(1, "queued", "26/12/20", "10:00:00", "no pushagent socket"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='queued'") == "1"; }))
        << daemon.stderr_text();
    EXPECT_EQ(inbox("select status from inbox where number='queued'"), (Rows{{"1"}}));
    EXPECT_EQ(undelivered("select number, status from undelivered"), (Rows{{"queued", "1"}}));
    EXPECT_EQ(killall_calls(), 1);
    EXPECT_TRUE(harness::log_contains(root.log_file(),
                                      "debug: msgvault: switch_push_mode: bind: /var/run/TEMP_UNIXSOCKETHTTP: "));
    EXPECT_TRUE(daemon.running());
}

TEST(VaultStartup, PushModeUnlessStatusIsExactlyDisable) {
    static const struct {
        const char* conf;  // nullptr: no file
        bool push;
    } cases[] = {
        {nullptr, true},
        {"status=disable\n", false},
        {"protocol=1\nstatus=disable", false},
        {"status=enable\n", true},
        {"status=disabled\n", true},
        {"status=disable\r\n", true},
        {"status =disable\n", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.conf ? row.conf : "(no file)");
        harness::TempRoot root;
        if (row.conf) root.write(kHttpServerConf, row.conf);
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); }))
            << daemon.stderr_text();
        EXPECT_EQ(root.exists(kPushSocket), row.push);
        EXPECT_EQ(harness::log_contains(root.log_file(), "Connected to Pushagent Socket."), row.push);
        // a first start: the counters file of eight zero slots and the inbox table
        // (SQLite keeps the leading keywords of a create statement in upper case)
        EXPECT_EQ(root.read(kInboxCount), std::string(32, '\0'));
        EXPECT_EQ(query(root.host(kInboxDb), "select sql from sqlite_master where name='inbox'"),
                  (Rows{{"CREATE TABLE inbox (modem_index INTEGER, number varchar(60),iDate datetime, "
                         "iTime datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)"}}));

        platform::UniqueFd client = platform::unix_dgram_socket();
        std::string r = record(1, "+1", "26/12/20", "10:00:00", "hello");
        std::string h = header(1, static_cast<int32_t>(r.size()));
        platform::send_unix_dgram(client.get(), kMessageSocket, h.data(), h.size());
        platform::send_unix_dgram(client.get(), kMessageSocket, r.data(), r.size());
        ASSERT_TRUE(harness::wait_until([&] {
            return !query(root.host(kInboxDb), "select status from inbox").empty();
        }));
        EXPECT_EQ(query(root.host(kInboxDb), "select status from inbox"), (Rows{{row.push ? "1" : "0"}}));
        EXPECT_EQ(query(root.host(kUndeliveredDb), "select count(*) from undelivered"),
                  (Rows{{row.push ? "1" : "0"}}));
        EXPECT_EQ(daemon.stop(), 128 + SIGTERM);
    }
}

TEST(VaultStartup, FailuresEndWithTheirStatus) {
    static const struct {
        const char* what;
        const char* removed_dir;
        int status;
        const char* stderr_text;
    } cases[] = {
        {"no inbox database can be made", "/var/Inbox", 1, "Can't open database: "},
        {"no socket can be bound", "/var/run", 0, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        harness::TempRoot root;
        ASSERT_EQ(::rmdir(root.host(row.removed_dir).c_str()), 0);
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        EXPECT_EQ(daemon.wait_exit(), row.status);
        EXPECT_NE(daemon.stderr_text().find(row.stderr_text), std::string::npos) << daemon.stderr_text();
    }
}

TEST_F(Vault, FullUndeliveredTableLosesItsOldestTenth) {
    std::string sql = "create table undelivered (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number "
                      "varchar(60),iDate datetime, iTime datetime, sms_txt varchar(281), status varchar(4),"
                      "enc_type INTEGER); begin;";
    const std::string text(2100, 'u');
    for (int i = 0; i < 200; ++i) {
        sql += "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values "
               "('1','+1','08/06/01','10:00:00','" + text + "','1','0');";
    }
    execute(root.host(kUndeliveredDb), sql + "commit;");
    start();  // no settings file: push mode
    send_record(record(1, "new", "26/12/20", "10:00:00", "queued"));
    ASSERT_TRUE(harness::wait_until([&] {
        return undelivered("select count(*) from undelivered where number='new'") == Rows{{"1"}};
    })) << daemon.stderr_text();
    EXPECT_EQ(undelivered("select count(*), min(msg_key), max(msg_key) from undelivered"),
              (Rows{{"181", "21", "201"}}));
}

TEST_F(Vault, ReceiveApiRequestsAndNoticesReachTheirHandlers) {
    start();  // push mode, so the push socket is there
    static const struct {
        const char* socket;
        const char* request;
        const char* logged;
    } cases[] = {
        {kRecvApiSocket, "http^|^querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", "handle_querycount: "},
        {kRecvApiSocket, "recvmsg^|^2^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", "handle_recvmsg: "},
        {kRecvApiSocket, "recvmsg^|^2^|^", "recvmsg request with only 1 fields ignored"},
        {kPushSocket, "req_sms_data 60", "nonpolling_deliver_unread: "},
        {kPushSocket, "np_delivery_success", "Received NP_DELIVERY_SUCCESS"},
        {kPushSocket, "np_delivery_failed", "Received NP_DELIVERY_FAILED"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        send(row.socket, row.request);
        EXPECT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), row.logged); }));
    }
    EXPECT_TRUE(daemon.running());
}

}  // namespace
