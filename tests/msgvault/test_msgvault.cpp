// msgvault end to end: the built daemon under a temporary root, driven only
// through its sockets and files, its databases read back with SQLite.
#include "contract.h"
#include "harness.h"
#include "inbox_message_header.h"
#include "platform.h"
#include "platform_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vault_db.h"

namespace {

using vault_db::Rows;

// These are paths as the daemon knows them. The platform functions and root.read(), root.write()
// and root.exists() take them as they stand, while SQLite, stat, mkdir and chmod need the real
// path that root.host() gives.
const char kMessageSocket[] = "/var/run/INBOXSQL_SMS";
const char kInboxQuerySocket[] = "/var/run/INBOXSQL_HTML_CM";
// The daemon sends its answers to this fixed path, not to the sender of the request, so the test
// has to bind it before asking.
const char kInboxQueryReply[] = "/var/run/INBOXSQL_HTML_CM_TEMP";
const char kRecvApiSocket[] = "/var/run/SQL_RECVAPI";
const char kRecvApiReply[] = "/var/run/SQL_RECVAPI_TEMP";
const char kPushSocket[] = "/var/run/TEMP_UNIXSOCKETHTTP";
const char kHttpServerConf[] = "/var/config/http_server_conf";
const char kInboxDb[] = "/var/Inbox/Inbox.db";
const char kUndeliveredDb[] = "/var/Inbox/Undelivered.db";
const char kInboxCount[] = "/var/run/inbox_count";

// Four bytes in the byte order of this machine, which the daemon shares because it runs on the
// same one.
std::string word(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
// Eight bytes, type first. With type 1 the value is the length of the record sent as the next
// datagram; with type 4 no record follows and the value switches push mode off (0) or on (the
// tests use 5 and 1).
std::string header(int32_t type, int32_t value) { return word(type) + word(value); }

// A record as a modem daemon writes it: tag, index byte for modems 2 to 8, fields closed by "^|^".
std::string record(int modem, const std::string& number, const std::string& date, const std::string& time,
                   const std::string& text, const std::string& encoding = "0") {
    std::string tag = "SMSG";
    // Modem 3 gives "SMSG" and byte 2, modem 8 gives byte 7, and modem 1 has the bare tag. The
    // other fields go in unescaped, so a test can send quotes and raw bytes as a modem would.
    if (modem > 1) tag += static_cast<char>(modem - 1);
    return tag + "^|^" + number + "^|^" + date + "^|^" + time + "^|^" + text + "^|^" + encoding + "^|^";
}

using vault_db::execute;
using vault_db::query;

// 36001 becomes "10:00:01". The zero padding makes text order equal time order for the seconds of
// one day, which the newest-first pages and min(iTime) in the pruning tests depend on.
std::string clock_time(int seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// Turns a display file back into records and fields: a 32-bit length, then that many bytes joined
// by "^|^". A record with six separators yields seven fields, so a stray separator at the end
// would show up as an additional empty field and fail the comparison.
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
            // The separator is three bytes long, so the next field starts three bytes after the
            // match.
            start = found + 3;
        }
        // The last field has no separator behind it and is therefore added after the loop, even
        // when it is empty.
        fields.push_back(joined.substr(start));
        records.push_back(fields);
    }
    return records;
}

// While it lives, processes started get a file-size limit, as a nearly full
// disk would give them: a write past it fails (EFBIG) instead of ending the process.
class FileSizeLimit {
public:
    // Lowers the soft limit alone and leaves the hard one, so the destructor may raise it again
    // without privileges. Limits and ignored signals are inherited across fork and exec: a daemon
    // started while this object lives keeps both after it is gone.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process that writes past the limit. Ignored, it lets the
        // write return an error, which is the case the daemon has to handle.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Restores this process alone; daemons already started stay limited. Keep the scope short,
    // because the test's own writes to files are limited too while it lasts.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    // A copy would restore the saved values a second time, possibly in the middle of another
    // object's scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    void (*saved_handler_)(int) = SIG_DFL;
};

// One daemon under its own root; a client socket for requests and a reply socket for display.
struct Sandbox {
    // Declared first and so destroyed last: the directory tree outlives the daemon object and the
    // sockets that work inside it.
    harness::TempRoot root;
    harness::Child daemon;
    // This socket has no address of its own, so the daemon sees requests sent through it as coming
    // from an unbound socket. Tests that need a sender's path in the log bind sockets themselves.
    platform::UniqueFd client = platform::unix_dgram_socket();
    // Both reply sockets stay unbound until display() or poll() first needs them. A test that
    // wants a reader who does not read can therefore bind the same path itself, as long as it
    // calls neither helper.
    platform::UniqueFd display_reply;
    platform::UniqueFd recvapi_reply;

    Sandbox() {
        // a stand-in killall on the daemon's PATH notes each call
        ::mkdir(root.host("/bin").c_str(), 0755);
        // The script adds its arguments as one line to killall.calls below the root, where
        // killall_calls() counts them. It depends on GSMGW_ROOT being set in the daemon's
        // environment.
        root.write("/bin/killall", "#!/bin/sh\necho \"$*\" >> \"$GSMGW_ROOT/killall.calls\"\n");
        ::chmod(root.host("/bin/killall").c_str(), 0755);
    }

    // Starts the daemon and returns once it serves requests. Files it reads at startup, such as
    // settings, the model file or a prepared database, must be in place before this call. A
    // time_scale below 1 shortens the daemon's waits: at 0.05 two logical seconds take 0.1 s.
    void start(double time_scale = 1.0) {
        std::map<std::string, std::string> env = root.environment(time_scale);
        // The sandbox directory comes first, so the recording script is found before a real
        // killall and no process of the test machine gets the signal.
        env["PATH"] = root.host("/bin") + ":" + std::getenv("PATH");
        // dates of the receive API are bounded by the epoch in local time
        env["TZ"] = "UTC0";
        daemon = harness::Child(harness::built_program("msgvault"), {}, env, root.path());
        // Also stops waiting when the daemon has exited, so a failed start is reported at once
        // along with its error output instead of after the full timeout.
        ASSERT_TRUE(harness::wait_until([&] {
            return harness::log_contains(root.log_file(), "Calling process_request.") || !daemon.running();
        }));
        ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    }
    // The file has to be written before the start, since this is what makes the daemon begin in
    // polling mode: messages are stored with status 0 and do not enter the undelivered table.
    // Plain start() without the file gives push mode.
    void start_polling(double time_scale = 1.0) {
        root.write(kHttpServerConf, "status=disable\n");
        start(time_scale);
    }

    // ASSERT_EQ returns from this helper, not from the calling test. The failure is recorded, but
    // the test goes on to its next step.
    void send(const char* socket, const std::string& bytes) {
        ASSERT_EQ(platform::send_unix_dgram(client.get(), socket, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()))
            << socket << ": " << std::strerror(errno);
    }
    // as the forwarder sends it: header, then the record
    void send_record(const std::string& bytes) {
        // The header must arrive directly before its record on the same socket, and it announces
        // exactly the record's size. An empty record gives a header with length 0 and then an
        // empty datagram.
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
    // The daemon rewrites modem 1's counter only after the row is in the inbox, so the barrier is
    // passed once that counter counts the rows too.
    void barrier(const std::string& number = "barrier") {
        // Leaves one more row of modem 1 behind, which later totals and counter(1) have to
        // include. The wait is for exactly one row with this number, so a second call in the same
        // test needs a different number.
        send_record(record(1, number, "26/12/20", "23:00:00", "last"));
        ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='" + number + "'") == "1"; }))
            << daemon.stderr_text();
        // The counter is compared with a fresh count of the table, so this works whatever rows the
        // test had prepared for modem 1.
        auto counted = [&] { return std::to_string(counter(1)) == inbox_count("where modem_index=1"); };
        ASSERT_TRUE(harness::wait_until(counted))
            << "counter " << counter(1) << ", rows " << inbox_count("where modem_index=1");
    }

    // The file holds one 32-bit slot per modem, with modem n at byte (n - 1) * 4; modem 3 is at
    // offset 8. A file too short for the slot gives -1, which matches no row count and keeps wait
    // loops waiting.
    int32_t counter(int modem) {
        std::string bytes = root.read(kInboxCount);
        if (bytes.size() < static_cast<size_t>(modem) * 4) return -1;
        int32_t value;
        std::memcpy(&value, bytes.data() + (modem - 1) * 4, 4);
        return value;
    }

    // Sends an inbox query and returns the reply ("<nothing>" when none came).
    std::string display(const std::string& request) {
        // Bound before the request goes out, so that the answer finds its receiver, and kept for
        // later calls. A reply has the form "<count> <path>" with a NUL at the end.
        if (!display_reply) display_reply = platform::bind_unix_dgram(kInboxQueryReply);
        send(kInboxQuerySocket, request);
        return harness::receive_datagram(display_reply.get());
    }
    // One receive-API request and its bodies up to the one of status 3; a body
    // that did not come, or whose frame gives another length, ends the list
    // with status -1.
    struct Body {
        // 2 says that another body follows and 3 marks the last one. The value -1 is set by poll()
        // itself and does not come from the daemon.
        int32_t status;
        std::string text;
    };
    // Returns a value, and ASSERT macros work in void functions only, so failures travel to the
    // caller as a body of status -1 with an explanation.
    std::vector<Body> poll(const std::string& request) {
        if (!recvapi_reply) recvapi_reply = platform::bind_unix_dgram(kRecvApiReply);
        std::vector<Body> bodies;
        if (platform::send_unix_dgram(client.get(), kRecvApiSocket, request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            bodies.push_back({-1, "send failed"});
            return bodies;
        }
        for (;;) {
            std::string frame = harness::receive_datagram(recvapi_reply.get());
            // A body comes as two datagrams, an 8-byte frame of status and length and then the
            // text. The "<nothing>" of a timeout is 9 characters long, so it fails this check as
            // well.
            if (frame.size() != 8) {
                bodies.push_back({-1, "frame: " + harness::visible(frame)});
                return bodies;
            }
            int32_t status, length;
            std::memcpy(&status, frame.data(), 4);
            std::memcpy(&length, frame.data() + 4, 4);
            std::string text = harness::receive_datagram(recvapi_reply.get());
            // a count reply carries its NUL beyond the length
            if (text.size() == static_cast<size_t>(length) + 1 && text.back() == '\0') text.pop_back();
            if (text.size() != static_cast<size_t>(length)) {
                bodies.push_back({-1, "length " + std::to_string(length) + ": " + harness::visible(text)});
                return bodies;
            }
            bodies.push_back({status, text});
            // A status other than 2 ends the reply. Reading on after the last body would wait for
            // a datagram that does not come.
            if (status != 2) return bodies;
        }
    }
    // The reply of a request answered in one body.
    std::string poll_one(const std::string& request) {
        // A reply of several bodies, or a failed one, becomes a text that no expected answer
        // equals. The comparison in the test then fails and prints the statuses and texts that did
        // arrive.
        std::vector<Body> bodies = poll(request);
        if (bodies.size() != 1 || bodies[0].status != 3) {
            std::string all;
            for (const Body& body : bodies) all += std::to_string(body.status) + " " + body.text + "|";
            return "<not one last body: " + all + ">";
        }
        return bodies[0].text;
    }
    int killall_calls() {
        std::string calls = root.read("/killall.calls");
        int lines = 0;
        for (char c : calls) lines += c == '\n';
        return lines;
    }
};

// A TEST_F gets its own root with no daemon running, so it can prepare files before it calls
// start() or start_polling(). Tests that loop over several daemons create a Sandbox per case
// instead.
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
    // a batch's counters are rewritten in modem order after its commit: modem 8's may come
    // just after the barrier saw modem 1's
    EXPECT_TRUE(harness::wait_until([&] { return std::to_string(counter(8)) == inbox_count("where modem_index=8"); }));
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
    // a batch's counters are rewritten in modem order after its commit: modem 3's
    // (its empty text in the barrier's batch) may come just after the barrier saw modem 1's
    EXPECT_TRUE(harness::wait_until([&] { return counter(3) == 0; })) << "counter " << counter(3);
    EXPECT_EQ(counter(1), 2);
    EXPECT_TRUE(daemon.running());
}

// A check constraint makes the insert fail for one sender while the database stays usable for the
// next, so the failure path is tested apart from a broken or missing database.
TEST_F(Vault, InsertThatFailsIsNeitherReportedNorCountedAsStored) {
    // an inbox of the current layout (and one column more) that refuses one sender
    execute(root.host(kInboxDb),
            "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
            "sms_txt varchar(281), status varchar(4),enc_type INTEGER, check (number <> 'refused'))");
    // The check survives the start because the daemon leaves an inbox of this layout alone. A
    // rebuild would create the table from its own column list, without the constraint.
    start_polling();
    send_record(record(1, "refused", "26/12/20", "10:00:00", "not taken"));
    barrier();
    EXPECT_EQ(inbox("select number from inbox"), (Rows{{"barrier"}}));
    // The 1 is the barrier's row; the refused message must not raise the counter.
    EXPECT_EQ(counter(1), 1);
    EXPECT_NE(daemon.stderr_text().find("SQL error: "), std::string::npos);
    EXPECT_TRUE(harness::log_contains(root.log_file(), "message of modem 1 from refused not stored"));
    // Checked besides the "not stored" line, because a daemon that logged both would still tell a
    // reader of the log that the message had been kept.
    EXPECT_FALSE(harness::log_contains(root.log_file(), "stored message of modem 1 from refused"));
}

TEST_F(Vault, HeaderDecidesHowMuchOfTheRecordIsRead) {
    // a record of exactly n bytes whose text is padding
    auto sized = [](const std::string& number, size_t n) {
        std::string head = "SMSG^|^" + number + "^|^26/12/20^|^10:00:00^|^", tail = "^|^0^|^";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    const std::string r300 = sized("h300", 300), r700 = sized("h700", 300) + std::string(400, 'y');
    // the most of a record msgvault reads (a joined concatenated message can be that long), and more
    const size_t most = contract::kInboxRecordReadSize;
    const std::string r600 = sized("h600", most) + "EXTRA" + std::string(83, 'z');
    start_polling();
    send(kMessageSocket, header(1, 300));
    send(kMessageSocket, r300);
    send(kMessageSocket, header(1, 300));
    send(kMessageSocket, r700);
    send(kMessageSocket, header(1, static_cast<int32_t>(r600.size())));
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
        {"h300", 300 - 43}, {"h700", 300 - 43}, {"h600", most - 43}, {"h12", 19}, {"zero", 0},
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
    // The daemon waits a while for the record that a header announces; the small time scale keeps
    // that wait short.
    start_polling(0.05);
    send(kMessageSocket, header(1, 60));
    // the inbox pages are still answered once the record is given up
    std::string reply = display("display 1 1");
    EXPECT_EQ(reply.substr(0, 2), "0 ");
    // After the header is given up the next datagram counts as a header again, so the barrier's
    // pair is read in step and stored.
    barrier();
    EXPECT_EQ(inbox_count(""), "1");
}

// During a burst the batch of one commit stays open for the records right
// behind it (commit_wait_ms). Nothing is lost, doubled or reordered by that:
// with the wait off, short and at its longest, over more than one full batch
// and across a push-mode switch, whose records before it are stored unread
// and after it read and queued.
TEST(VaultBurst, ABurstIsStoredWholeAndInOrderWhateverTheCommitWait) {
    for (const char* wait : {"0", "20", "1000"}) {
        SCOPED_TRACE(std::string("commit_wait_ms=") + wait);
        Sandbox box;
        box.root.write("/var/config/msgvault.conf", std::string("commit_wait_ms=") + wait + "\n");
        box.start_polling();
        const int before_switch = 300, after_switch = 60;
        auto burst_record = [](int i) {
            return record(1 + i % 8, "b" + std::to_string(i), "26/12/20", clock_time(i), "burst " + std::to_string(i));
        };
        for (int i = 0; i < before_switch; ++i) box.send_record(burst_record(i));
        box.send(kMessageSocket, header(4, 1));
        for (int i = before_switch; i < before_switch + after_switch; ++i) box.send_record(burst_record(i));
        const std::string total = std::to_string(before_switch + after_switch);
        ASSERT_TRUE(harness::wait_until([&] { return box.inbox_count("") == total; }))
            << box.inbox_count("") << " stored; " << box.daemon.stderr_text();
        Rows rows = box.inbox("select number, status, sms_txt from inbox order by rowid");
        ASSERT_EQ(rows.size(), static_cast<size_t>(before_switch + after_switch));
        for (int i = 0; i < before_switch + after_switch; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[static_cast<size_t>(i)],
                      (std::vector<std::string>{"b" + std::to_string(i), i < before_switch ? "0" : "1",
                                                "burst " + std::to_string(i)}));
        }
        Rows queued = box.undelivered("select number from undelivered order by rowid");
        ASSERT_EQ(queued.size(), static_cast<size_t>(after_switch));
        for (int i = 0; i < after_switch; ++i) EXPECT_EQ(queued[static_cast<size_t>(i)][0], "b" + std::to_string(before_switch + i));
    }
}

// An open batch is stored before any other request is served: a page asked
// for right behind a burst counts every record of it, although the batch
// could still wait (here 100 real seconds, 0.2 s between two records).
TEST(VaultBurst, ARequestBehindABurstSeesEveryRecordOfIt) {
    Sandbox box;
    box.root.write("/var/config/msgvault.conf", "commit_wait_ms=1000\n");
    box.start_polling(100.0);
    for (int i = 0; i < 6; ++i) box.send_record(record(2, "p" + std::to_string(i), "26/12/20", clock_time(i), "page"));
    const std::string reply = box.display("display 2 1");
    EXPECT_EQ(reply.substr(0, 2), "6 ") << harness::visible(reply);
    EXPECT_EQ(box.inbox_count("where modem_index=2"), "6");
}

// A header carries nothing that ties it to its record, so the daemon takes whatever datagram comes
// next. Here the stray header takes the forwarder's header as its record; the forwarder's record
// is then read as a header of unknown type and dropped too. After that the stream is in step
// again.
TEST_F(Vault, StrayHeaderCostsTheNextMessageButTheLossIsLogged) {
    start_polling();
    // Bound to paths of their own so that the log can name both senders.
    platform::UniqueFd stray = platform::bind_unix_dgram("/var/run/stray");
    platform::UniqueFd forwarder = platform::bind_unix_dgram("/var/run/forwarder");
    const std::string lost = record(1, "lost", "26/12/20", "10:00:00", "the next message");
    // a lone header, then a message as the forwarder sends it
    ASSERT_EQ(platform::send_unix_dgram(stray.get(), kMessageSocket, header(1, 60).data(), 8), 8);
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket,
                                        header(1, static_cast<int32_t>(lost.size())).data(), 8),
              8);
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket, lost.data(), lost.size()),
              static_cast<ssize_t>(lost.size()));
    // Also shows that the confusion ends with one message: the barrier's own header and record are
    // paired correctly.
    barrier();
    EXPECT_EQ(inbox_count("where number='lost'"), "0");
    // the forwarder's header went as the stray header's record, its record as a header
    EXPECT_TRUE(harness::log_contains(root.log_file(),
                                      "debug: msgvault: handle_message_socket: datagram of 8 bytes from "
                                      "/var/run/forwarder taken as the record of a header from /var/run/stray "
                                      "and dropped: it is no message record"));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "datagram of " + std::to_string(lost.size()) +
                                                           " bytes from /var/run/forwarder dropped: type"));
    // an honest stream drops nothing
    EXPECT_FALSE(harness::log_contains(root.log_file(), "from an unbound socket"));
}

TEST_F(Vault, DisplayListsTenNewestFromTheFirstRowWanted) {
    start_polling();
    // Sent oldest first with times from 10:00:01 to 10:00:25, so row 1 of the display is the last
    // one sent.
    for (int i = 1; i <= 25; ++i) {
        send_record(record(2, "+4900", "08/06/01", clock_time(36000 + i), "text " + std::to_string(i)));
    }
    // These have a later date than the rows of modem 2. A page that ignored the modem would list
    // them first.
    for (int i = 1; i <= 3; ++i) send_record(record(3, "+4903", "08/06/02", clock_time(i), "other modem"));
    // Waits for the total of 25 + 3 rows instead of using barrier(), which would add a row to the
    // inbox.
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "28"; }));

    // The request is "display <modem> <first row>", counted from 1. First row 11 skips the ten
    // newest of 25 and lists seconds 15 down to 6; 21 leaves the last five. Row 26 is past the
    // end: the count is still 25, but there is no file. A missing or zero first row, or modem 9,
    // gives count 0.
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
        // The NUL is part of the datagram and has to come off before the path is used.
        ASSERT_EQ(reply.back(), '\0') << reply;
        reply.pop_back();
        size_t space = reply.find(' ');
        ASSERT_NE(space, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(0, space), row.count);
        std::string path = reply.substr(space + 1);
        EXPECT_EQ(path.compare(0, 9, "/var/tmp/"), 0) << path;
        // A path is named even when there is nothing to list, so a reader cannot conclude from the
        // reply alone that the file exists.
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

// The files under /var/tmp, as logical paths.
std::vector<std::string> display_files() {
    // Sorted, because a directory is listed in no particular order and the result is compared with
    // a sorted list of names.
    std::vector<std::string> names;
    platform::list_directory("/var/tmp", names);
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back("/var/tmp/" + name);
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(Vault, PageThatDoesNotReadItsRepliesHoldsUpNothing) {
    start_polling();
    for (int i = 1; i <= 3; ++i) send_record(record(2, "+4900", "08/06/01", clock_time(i), "page"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "3"; }));
    // the page binds its reply socket and sends request after request without reading
    platform::UniqueFd unread_replies = platform::bind_unix_dgram(kInboxQueryReply);
    ASSERT_TRUE(unread_replies.valid());
    // More requests than the unread reply socket can queue, so that some replies find no room. The
    // checks at the end make sure that this really happened.
    const int requests = 40;
    // a daemon held up by the page stops reading its own socket: give up then, do not hang
    struct timeval bounded = {5, 0};
    // A blocking send to a socket whose queue is full waits without end. With the timeout it fails
    // after 5 s, and the test reports which request got stuck.
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded), 0);
    const std::string request = "display 2 1";
    for (int i = 0; i < requests; ++i) {
        ASSERT_EQ(platform::send_unix_dgram(client.get(), kInboxQuerySocket, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()))
            << "request " << i << ": msgvault no longer reads its inbox query socket";
    }
    barrier();  // messages are still stored meanwhile
    // requests on one socket are served in order: once this one is, every display is done
    send(kInboxQuerySocket, "clear 9");
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "clear request without a modem 1-8 ignored"); }));

    std::vector<std::string> named;
    for (;;) {
        // No waiting here: the requests have been dealt with by now, so whatever was sent is
        // already in the queue.
        std::string reply = harness::receive_datagram(unread_replies.get(), 0);
        if (reply == "<nothing>") break;
        ASSERT_EQ(reply.substr(0, 2), "3 ") << harness::visible(reply);
        ASSERT_EQ(reply.back(), '\0');
        // A reply is "3 ", the path and a NUL. Leaving off two characters in front and one at the
        // end makes three.
        named.push_back(reply.substr(2, reply.size() - 3));
    }
    EXPECT_GE(named.size(), 1u);
    // Fewer replies than requests proves that some could not be sent. Without this the comparison
    // of the files below would show nothing about the undelivered ones.
    EXPECT_LT(named.size(), static_cast<size_t>(requests));
    // the display file of every reply that could not be sent is gone
    std::sort(named.begin(), named.end());
    // Equal lists work both ways: a reply that was delivered still has its file, and no file is
    // left that nobody was told about and nobody would fetch.
    EXPECT_EQ(display_files(), named);
    EXPECT_TRUE(harness::log_contains(root.log_file(), "send to /var/run/INBOXSQL_HTML_CM_TEMP: "));
}

TEST_F(Vault, DisplayFileThatCannotBeWrittenWholeIsNeverNamed) {
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                      "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER);"
                      "create index idx on inbox (iDate desc,iTime desc); begin;";
    // Ten texts of 900 bytes come to more than 9000 bytes and cannot fit below the limit of 8192,
    // while the two rows of the page starting at row 11 can.
    for (int i = 1; i <= 12; ++i) {
        sql += "insert into inbox values ('2','+4900','08/06/01','" + clock_time(i) + "','" +
               std::string(900, 'd') + "','0','0');";
    }
    // Both databases, tables and index included, are made before the limit applies, so that the
    // daemon does not have to create them under it. The failure is meant to hit the display file.
    execute(root.host(kInboxDb), sql + "commit;");
    execute(root.host(kUndeliveredDb),
            "create table undelivered (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number varchar(60),"
            "iDate datetime, iTime datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)");
    {
        // a nearly full /var/tmp: room for 8 KiB of the 9 KiB of a page of ten
        FileSizeLimit tmp_nearly_full(8192);
        // Started inside the scope so that the daemon inherits the limit; the test process is free
        // of it again right after.
        start_polling();
    }
    std::string reply = display("display 2 1");
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply.back(), '\0');
    // The count is 0 although twelve rows match. With "12 " the page would go looking for a file
    // that does not hold the whole list.
    EXPECT_EQ(reply.substr(0, 2), "0 ") << harness::visible(reply);
    EXPECT_FALSE(root.exists(reply.substr(2, reply.size() - 3)));
    EXPECT_TRUE(display_files().empty());
    // a page that fits is still listed
    reply = display("display 2 11");
    ASSERT_EQ(reply.substr(0, 3), "12 ") << harness::visible(reply);
    // Here the count takes two digits and a space, so the path starts at 3 and the length loses
    // four with the NUL.
    EXPECT_EQ(decode_display_file(root.read(reply.substr(3, reply.size() - 4))).size(), 2u);
}

TEST_F(Vault, ClearEmptiesOneModemAndItsCounterSlot) {
    start_polling();
    for (int modem : {2, 2, 3, 3, 3}) send_record(record(modem, "n", "08/06/01", "10:00:00", "m"));
    // The two counters end the wait, and they also prove that the slots were filled before the
    // clear is expected to empty one.
    ASSERT_TRUE(harness::wait_until([&] { return counter(3) == 3 && counter(2) == 2; }));
    // If the request text reached the SQL unchecked, this condition would be true for each row and
    // empty the inbox. The two rows of modem 2 must survive it.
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
    // The record of modem 2 was sent last, so its counter reaching 3 means that the one for modem
    // 3 has been handled as well.
    ASSERT_TRUE(harness::wait_until([&] { return counter(2) == 3; }));
    // 1 and not 4: after the clear the slot starts from the emptied table, not from the old count.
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
    // The missing seventh column makes the daemon copy the rows into a new table during the start,
    // so the result can be checked without sending a message.
    start_polling();
    // NULLs are replaced on the way: number and text become "none", the time 00:00:00 and the
    // status 0, and enc_type is filled with 0. The row order is kept, and the quote in It's comes
    // through the copy as one quote.
    EXPECT_EQ(inbox("select * from inbox order by rowid"),
              (Rows{{"2", "+49", "08/06/01", "10:00:00", "It's", "1", "0"},
                    {"1", "none", "08/06/02", "11:00:00", "x", "0", "0"},
                    {"1", "+50", "08/06/03", "00:00:00", "none", "0", "0"}}));
    EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    // The counters are taken from the rebuilt table: two of the three rows belong to modem 1.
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
    // A thousand rows of 400 bytes need far more than the 128 KiB allowed below, so the copy has
    // to fail partway and not at its first write.
    const std::string text(400, 'o');
    for (int i = 0; i < 1000; ++i) {
        sql += "insert into inbox values ('1','+1','08/06/01','" + clock_time(i) + "','" + text + "','0');";
    }
    execute(root.host(kInboxDb), sql + "commit;");
    // The whole file is kept for comparison, since a failed rebuild must leave the old inbox byte
    // for byte as it was.
    const std::string before = root.read(kInboxDb);
    ASSERT_GT(before.size(), 256u * 1024);

    int status;
    std::string errors;
    {
        // room for the temporary database's first pages, not for all the rows
        FileSizeLimit disk_nearly_full(128 * 1024);
        // Uses harness::Child directly because this daemon is expected to exit; Sandbox::start()
        // would count that as a failure.
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        status = daemon.wait_exit();
        errors = daemon.stderr_text();
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("Can't rebuild database: "), std::string::npos) << errors;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both database files.
    EXPECT_TRUE(root.read(kInboxDb) == before) << "Inbox.db was changed";
    EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    // The daemon gives up before it binds the message socket, so no sender can hand it messages
    // that it has nowhere to store.
    EXPECT_FALSE(root.exists(kMessageSocket));
}

// An inbox that cannot be read tells nothing about its columns. Taking that for the old six-column
// layout would replace a good file that was merely busy, or destroy what might be recovered from a
// damaged one.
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
        // Read before the lock is taken. SQLite uses POSIX record locks on Unix, and a process
        // loses these when it closes any descriptor of the file, so reading the file here later
        // would release the holder's lock.
        const std::string before = root.read(kInboxDb);
        sqlite3* holder = nullptr;
        if (row.locked) {
            ASSERT_EQ(sqlite3_open(root.host(kInboxDb).c_str(), &holder), SQLITE_OK);
            // An exclusive transaction keeps readers out too, not just writers, so the daemon
            // cannot even look at the table's layout.
            ASSERT_EQ(sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        // msgvault waits 2 s for a lock before it gives up
        EXPECT_EQ(daemon.wait_exit(20.0), 1);
        // Closing gives up the lock without changing the file. In the second case holder is still
        // null, which sqlite3_close accepts as a no-op.
        sqlite3_close(holder);
        EXPECT_NE(daemon.stderr_text().find("Can't open database: "), std::string::npos) << daemon.stderr_text();
        // The unchanged file alone would not show a rebuild that was begun and then failed, so the
        // log is checked too.
        EXPECT_FALSE(harness::log_contains(root.log_file(), "rebuilding"));
        EXPECT_TRUE(root.read(kInboxDb) == before) << "Inbox.db was changed";
        EXPECT_FALSE(root.exists("/var/Inbox/Inbox_temp.db"));
    }
}

// SQLite can open such a file and read it without an error, so the trouble would otherwise appear
// with the first message. The daemon is expected to notice at startup and to say why.
TEST(VaultStartup, InboxThatSqliteWouldOnlyReadEndsTheDaemon) {
    static const struct {
        const char* what;
        bool write_version_3;  // else the file loses its write permission
    } cases[] = {
        {"a file format this SQLite may only read", true},
        {"a file without write permission", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // root writes whatever the permissions say
        if (!row.write_version_3 && ::geteuid() == 0) continue;
        harness::TempRoot root;
        root.write(kHttpServerConf, "status=disable\n");
        execute(root.host(kInboxDb),
                "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                "sms_txt varchar(281), status varchar(4),enc_type INTEGER);"
                "insert into inbox values ('1','+1','08/06/01','10:00:00','kept','0','0');");
        if (row.write_version_3) {
            // byte 18 of the header, the file format write version: above 2, SQLite only reads
            std::string bytes = root.read(kInboxDb);
            bytes[18] = 3;
            root.write(kInboxDb, bytes);
        } else {
            // Takes the write permission from the owner as well, which is why the case is left out
            // for root.
            ASSERT_EQ(::chmod(root.host(kInboxDb).c_str(), 0444), 0);
        }
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        EXPECT_EQ(daemon.wait_exit(20.0), 1);
        EXPECT_NE(daemon.stderr_text().find("Can't open database: /var/Inbox/Inbox.db is read-only"),
                  std::string::npos)
            << daemon.stderr_text();
        // No socket means that senders see a failure at once instead of handing over messages that
        // would be lost.
        EXPECT_FALSE(root.exists(kMessageSocket));
    }
}

// Overwrites `count` pages of a database file from page `first` (1 is the
// header page) with bytes no page holds, as a failing flash or a stray write would.
void damage_pages(const std::string& host_path, int first, int count) {
    FILE* file = std::fopen(host_path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const std::string junk(4096, '\xa5');
    for (int page = first; page < first + count; ++page) {
        ASSERT_EQ(std::fseek(file, static_cast<long>(page - 1) * 4096, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
    }
    std::fclose(file);
}

// An inbox of `rows` messages numbered +1000 upwards, some 60 to a page.
void fill_inbox(const std::string& host_path, int rows) {
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                      "sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
    for (int i = 0; i < rows; ++i) {
        sql += "insert into inbox values ('1','+" + std::to_string(1000 + i) + "','08/06/01','" + clock_time(i) +
               "','text of message " + std::to_string(i) + "','0','0');";
    }
    execute(host_path, sql + "commit;");
}

// What a recovery must give: a whole fresh inbox of genuine rows, each once,
// fewer than there were, the damaged file beside it and the status saying so.
void expect_recovered(const harness::TempRoot& root, int rows_before, const std::string& errors) {
    EXPECT_NE(errors.find("msgvault: /var/Inbox/Inbox.db was damaged ("), std::string::npos) << errors;
    EXPECT_TRUE(harness::log_contains(root.log_file(), "msgvault: /var/Inbox/Inbox.db was damaged ("));
    const std::string inbox = root.host(kInboxDb);
    EXPECT_EQ(query(inbox, "pragma integrity_check"), (Rows{{"ok"}}));
    Rows counts = query(inbox, "select count(*), count(distinct number) from inbox where number like '+%' and "
                               "sms_txt = 'text of message ' || (cast(substr(number, 2) as integer) - 1000)");
    ASSERT_EQ(counts.size(), 1u);
    const int recovered = std::stoi(counts[0][0]);
    std::printf("recovered %d of %d rows\n", recovered, rows_before);
    EXPECT_EQ(counts[0][0], counts[0][1]);
    EXPECT_GT(recovered, rows_before / 2);
    EXPECT_LT(recovered, rows_before);
    // every row of the fresh inbox is one of those
    EXPECT_EQ(query(inbox, "select count(*) from inbox where number like '+%'"), (Rows{{counts[0][0]}}));
    const std::string status = root.read("/var/run/msgvault_status");
    EXPECT_NE(status.find("recovered=/var/Inbox/Inbox.db was damaged ("), std::string::npos) << status;
    const std::string all = query(inbox, "select count(*) from inbox")[0][0];
    EXPECT_NE(status.find(", " + all + " rows recovered into a fresh /var/Inbox/Inbox.db"), std::string::npos) << status;
    // one line: the first fault quick_check found and how many more
    EXPECT_NE(status.find("was damaged (Page "), std::string::npos) << status;
    const size_t moved = status.find("moved to /var/Inbox/Inbox.db.damaged-");
    ASSERT_NE(moved, std::string::npos) << status;
    const std::string aside = status.substr(moved + 9, status.find(',', moved) - moved - 9);
    EXPECT_TRUE(root.exists(aside)) << aside;
}

TEST(VaultCheck, InboxDamagedBeforeTheStartIsMovedAsideAndItsReadableRowsRecovered) {
    harness::TempRoot root;
    root.write(kHttpServerConf, "status=disable\n");
    const int rows = 3000;
    fill_inbox(root.host(kInboxDb), rows);
    damage_pages(root.host(kInboxDb), 20, 8);
    harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::log_contains(root.log_file(), "Calling process_request.") || !daemon.running();
    }));
    ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    expect_recovered(root, rows, daemon.stderr_text());
    // the recovered inbox takes messages as before
    platform::UniqueFd client = platform::unix_dgram_socket();
    const std::string r = record(1, "after", "26/12/20", "10:00:00", "stored in the fresh inbox");
    ASSERT_EQ(platform::send_unix_dgram(client.get(), kMessageSocket, header(1, static_cast<int32_t>(r.size())).data(),
                                        8),
              8);
    ASSERT_EQ(platform::send_unix_dgram(client.get(), kMessageSocket, r.data(), r.size()),
              static_cast<ssize_t>(r.size()));
    EXPECT_TRUE(harness::wait_until(
        [&] { return query(root.host(kInboxDb), "select count(*) from inbox where number='after'") == Rows{{"1"}}; }));
}

// Damage while the daemon runs is found by the hourly check (an hour of
// 3.6 real seconds here), whatever the daemon's own page cache still holds.
TEST(VaultCheck, InboxDamagedWhileRunningIsFoundByTheHourlyCheck) {
    Sandbox vault;
    const int rows = 3000;
    fill_inbox(vault.root.host(kInboxDb), rows);
    vault.start_polling(0.001);
    EXPECT_EQ(vault.daemon.stderr_text().find("damaged"), std::string::npos);
    vault.barrier("before");
    damage_pages(vault.root.host(kInboxDb), 20, 8);
    // the recovery logs, tells its standard error, then writes the status: the status is waited for
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return vault.root.read("/var/run/msgvault_status").find("recovered=/var/Inbox/Inbox.db was damaged (") !=
                   std::string::npos;
        },
        30))
        << vault.daemon.stderr_text();
    expect_recovered(vault.root, rows + 1, vault.daemon.stderr_text());
    vault.barrier("after");
    EXPECT_TRUE(vault.daemon.running());
}

// A .dat import file: each record its 32-bit length, then its fields joined by "^|^".
std::string dat(const std::vector<std::string>& joined_records) {
    std::string bytes;
    // The length counts the separators but not its own four bytes. The caller joins the fields,
    // which lets a test leave one out or add one.
    for (const std::string& r : joined_records) bytes += word(static_cast<int32_t>(r.size())) + r;
    return bytes;
}

TEST(VaultImport, DatFilesAreImportedUnreadAndRemoved) {
    // Without a model file only smsinbox.dat is imported; on the eight-modem model it is
    // smsinbox_modem<n>.dat, whose number becomes modem_index. In the first case "+2" lacks its
    // text field and is skipped, while the additional field of "+3" is ignored.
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
        // The files have to be there before the daemon starts, because the import is done by the
        // time it begins to serve requests.
        for (const auto& file : row.files) root.write(file.first, dat(file.second));
        harness::Child daemon(harness::built_program("msgvault"), {}, root.environment(), root.path());
        ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); }))
            << daemon.stderr_text();
        // The quote in It's shows that imported texts are escaped like received ones. Status 0
        // means that the messages still count as unread for the receive API.
        EXPECT_EQ(query(root.host(kInboxDb), "select modem_index, number, sms_txt, status, enc_type from inbox order by rowid"),
                  row.rows);
        // Files of the layout that does not belong to the model are removed as well, although
        // nothing of them was imported.
        for (const auto& file : row.files) EXPECT_FALSE(root.exists(file.first)) << file.first;
        std::string counters = root.read(kInboxCount);
        // Eight slots of four bytes, even on a unit with a single modem.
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
    // The refused record stands in the middle: "+5" before it would be inserted without trouble
    // and has to be taken back, or the next import of the same file would store it a second time.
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
    // Left byte for byte as it was, so the next start can try the whole file again.
    EXPECT_TRUE(root.read("/var/Inbox/smsinbox_modem5.dat") == failing);
    EXPECT_FALSE(root.exists("/var/Inbox/smsinbox_modem3.dat"));
    EXPECT_FALSE(root.exists("/var/Inbox/smsinbox.dat"));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "import of /var/Inbox/smsinbox_modem5.dat failed"));
    std::string counters = root.read(kInboxCount);
    ASSERT_EQ(counters.size(), 32u);
    // Offset 8 is the slot of modem 3 with its one imported row. Offset 16 below is modem 5, whose
    // import was undone.
    EXPECT_EQ(counters.substr(8, 4), word(1));
    EXPECT_EQ(counters.substr(16, 4), word(0));
}

TEST(VaultPrune, FullInboxIsPrunedOldestFirst) {
    // 3000 x 0.7 = 2100 rows go first and leave 900. With texts of 400 bytes these still hold
    // 360000 bytes, above 300 KiB, so a further 900 x 0.2 = 180 go and 720 stay, the oldest at
    // second 2280. With 230 bytes the 900 rows fit, and the oldest is at second 2100.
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
        // Guards the setup: a smaller file would not be pruned, and the row counts below would
        // fail for a reason unrelated to the pruning.
        ASSERT_GE(before.st_size, 614400);
        vault.start_polling();
        // The barrier is the new message that sets off the pruning. Its number differs from "+1",
        // so the counts below leave it out.
        vault.barrier();
        EXPECT_EQ(vault.inbox_count("where number='+1'"), std::to_string(row.rows_left));
        EXPECT_EQ(vault.inbox("select min(iTime) from inbox where number='+1'"), (Rows{{clock_time(row.oldest_left)}}));
        struct stat after;
        ASSERT_EQ(::stat(vault.root.host(kInboxDb).c_str(), &after), 0);
        // Deleting rows alone leaves free pages in a SQLite file. The smaller size shows that the
        // file was compacted too, without which it would stay over the limit.
        EXPECT_LT(after.st_size, 614400);
        EXPECT_EQ(vault.counter(1), row.rows_left + 1);
    }
}

// Counts entries where harness::log_contains() merely finds one, which is needed to tell one
// stopped pruning from three.
int log_lines_with(const std::string& log_file, const std::string& text) {
    int lines = 0;
    for (const harness::LogEntry& entry : harness::read_log(log_file)) {
        lines += entry.message.find(text) != std::string::npos;
    }
    return lines;
}

// Rows of the inbox, read through a connection that may roll back what a failed write left.
int count_rows(const std::string& db_path, const std::string& where) {
    // Returns -1 when opening, preparing or stepping fails, so an unreadable database cannot pass
    // for an empty one.
    sqlite3* db = nullptr;
    int count = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, ("select count(*) from inbox " + where).c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    // The statement has to be finalized first, because sqlite3_close refuses a connection with
    // open statements. Both calls accept null, so the failure paths need no cases of their own.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

TEST(VaultPrune, DiskWithoutRoomForAStepStopsThePruning) {
    static const struct {
        const char* what;
        bool wal;             // the database keeps a write-ahead log, which grows with the VACUUM
        rlim_t file_limit;    // what the nearly full disk leaves
        int rows_left;        // of the 3000, after three new messages
        int stored;           // of the three new messages
        const char* stopped;  // the one log line of each pruning that stopped
        int stops;
    } cases[] = {
        // the delete of the 2100 oldest needs a journal of about 540 KiB; the one of 600 much less.
        // The first message finds no room and is held; the two after it are held behind it
        // without another attempt of their own, so the pruning stops once.
        {"no room for the delete", false, 500 * 1024, 3000, 0, "pruning stopped: the delete failed", 1},
        // what is left takes a quarter of the file: no later message prunes again
        {"no room for the VACUUM", true, 700 * 1024, 900, 3, "pruning stopped: VACUUM failed", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Sandbox vault;
        std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                          "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
        const std::string text(230, 't');
        for (int i = 0; i < 3000; ++i) {
            sql += "insert into inbox values ('1','+1','08/06/01','" + clock_time(i) + "','" + text + "','0','0');";
        }
        execute(vault.root.host(kInboxDb), sql + "commit;");
        if (row.wal) execute(vault.root.host(kInboxDb), "PRAGMA journal_mode=WAL");
        struct stat before;
        ASSERT_EQ(::stat(vault.root.host(kInboxDb).c_str(), &before), 0);
        ASSERT_GE(before.st_size, 614400);
        {
            FileSizeLimit disk_nearly_full(row.file_limit);
            vault.start_polling();
        }
        for (int i = 1; i <= 3; ++i) {
            const std::string number = "full" + std::to_string(i);
            vault.send_record(record(1, number, "26/12/20", "10:00:00", "while the disk is full"));
            // stored or held, the message has been dealt with
            ASSERT_TRUE(harness::wait_until(
                [&] { return harness::log_contains(vault.root.log_file(), "from " + number + " "); }))
                << vault.daemon.stderr_text();
        }
        // a write that failed may leave a journal only a writer can roll back
        vault.daemon.stop();
        EXPECT_EQ(count_rows(vault.root.host(kInboxDb), "where number='+1'"), row.rows_left);
        EXPECT_EQ(count_rows(vault.root.host(kInboxDb), "where number like 'full%'"), row.stored);
        EXPECT_EQ(log_lines_with(vault.root.log_file(), "pruning stopped: "), row.stops);
        EXPECT_EQ(log_lines_with(vault.root.log_file(), row.stopped), row.stops);
    }
}

// The pruning goes by age over the whole inbox and not by modem, so it also removes rows of modems
// that received nothing. Their slots would keep the old numbers if the daemon rewrote just the
// slot of the message it is storing.
TEST_F(Vault, PruneRewritesTheCounterOfEveryModem) {
    root.write("/var/run/model-no", "KVQUAD4\n");
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                      "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
    const std::string text(900, 't');
    // 750 rows of each of the four modems, their ages interleaved
    for (int i = 2999; i >= 0; --i) {
        // i % 4 + 1 deals the rows out to modems 1 to 4 in turn. The 2100 oldest are thus 525 of
        // each modem, and 750 - 525 = 225 stay.
        sql += "insert into inbox values ('" + std::to_string(i % 4 + 1) + "','+1','08/06/01','" + clock_time(i) +
               "','" + text + "','0','0');";
    }
    execute(root.host(kInboxDb), sql + "commit;");
    struct stat before;
    ASSERT_EQ(::stat(root.host(kInboxDb).c_str(), &before), 0);
    // On this four-modem setup the file has to reach four times the size used in the one-modem
    // pruning test.
    ASSERT_GE(before.st_size, 4 * 614400);
    start_polling();
    // Taken before any message is sent: the slots were filled from the prepared table at startup.
    EXPECT_EQ(counter(2), 750);
    barrier();  // a message of modem 1: the 2100 oldest go, 225 of each modem stay
    EXPECT_EQ(inbox("select modem_index, count(*) from inbox where number='+1' group by modem_index"),
              (Rows{{"1", "225"}, {"2", "225"}, {"3", "225"}, {"4", "225"}}));
    // The 225 remaining rows and the barrier itself.
    EXPECT_EQ(counter(1), 226);
    for (int modem = 2; modem <= 4; ++modem) EXPECT_EQ(counter(modem), 225) << "modem " << modem;
    for (int modem = 5; modem <= 8; ++modem) EXPECT_EQ(counter(modem), 0) << "modem " << modem;
}

TEST_F(Vault, PushModeSwitchBindsQueuesAndTellsTheWebServerOncePerChange) {
    start_polling();
    EXPECT_FALSE(root.exists(kPushSocket));
    // Type 4 switches push mode, and a value other than 0 turns it on; the 5 shows that it need
    // not be 1. No record follows this header.
    send(kMessageSocket, header(4, 5));
    send_record(record(2, "pushed", "26/12/20", "10:00:00", "It's queued"));
    // Messages are served in order, so once this row is there the switch before it is complete and
    // its effects can be checked without another wait.
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='pushed'") == "1"; }));
    EXPECT_TRUE(root.exists(kPushSocket));
    EXPECT_EQ(killall_calls(), 1);
    EXPECT_EQ(root.read("/killall.calls"), "-USR2 boa\n");

    send(kMessageSocket, header(4, 1));  // already on: nothing happens
    send(kMessageSocket, header(4, 0));
    send_record(record(2, "polled", "26/12/20", "10:00:01", "stays here"));
    barrier();
    // One call for switching on and one for switching off. The repeated "on" adds none, so the web
    // server is not signalled without a change.
    EXPECT_EQ(killall_calls(), 2);
    // Status 1 marks the message that was handed to the push queue; those stored after the switch
    // back keep 0 and stay available to polling.
    EXPECT_EQ(inbox("select number, status from inbox order by rowid"),
              (Rows{{"pushed", "1"}, {"polled", "0"}, {"barrier", "0"}}));
    // Only "pushed" is queued. The quote in its text shows that this second insert is escaped as
    // well.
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
    // The row counts as queued although there is no push socket: the mode decides the status, not
    // the success of the bind.
    EXPECT_EQ(inbox("select status from inbox where number='queued'"), (Rows{{"1"}}));
    EXPECT_EQ(undelivered("select number, status from undelivered"), (Rows{{"queued", "1"}}));
    // The web server is told of the new mode in spite of the failed bind.
    EXPECT_EQ(killall_calls(), 1);
    EXPECT_TRUE(harness::log_contains(root.log_file(),
                                      "debug: msgvault: switch_push_mode: bind: /var/run/TEMP_UNIXSOCKETHTTP: "));
    EXPECT_TRUE(daemon.running());
}

TEST(VaultStartup, PushModeUnlessStatusIsExactlyDisable) {
    // The whole line must read "status=disable". A missing newline at the end of the file is
    // accepted, but a carriage return, a further letter or a space before the equals sign leaves
    // push mode on, as does a missing file.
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

        // The results of these two sends are not checked here; a lost datagram shows as a timeout
        // in the wait that follows.
        platform::UniqueFd client = platform::unix_dgram_socket();
        std::string r = record(1, "+1", "26/12/20", "10:00:00", "hello");
        std::string h = header(1, static_cast<int32_t>(r.size()));
        platform::send_unix_dgram(client.get(), kMessageSocket, h.data(), h.size());
        platform::send_unix_dgram(client.get(), kMessageSocket, r.data(), r.size());
        ASSERT_TRUE(harness::wait_until([&] {
            return !query(root.host(kInboxDb), "select status from inbox").empty();
        }));
        EXPECT_EQ(query(root.host(kInboxDb), "select status from inbox"), (Rows{{row.push ? "1" : "0"}}));
        // Read without another wait, so this relies on the queue row being written by the time the
        // inbox row can be seen.
        EXPECT_EQ(query(root.host(kUndeliveredDb), "select count(*) from undelivered"),
                  (Rows{{row.push ? "1" : "0"}}));
        // 143 for signal 15, the number a shell reports for a process ended by SIGTERM.
        EXPECT_EQ(daemon.stop(), 128 + SIGTERM);
    }
}

TEST(VaultStartup, FailuresEndWithTheirStatus) {
    // The two failures end differently: a missing database directory gives status 1 and a message,
    // while sockets that cannot be bound give status 0. The empty expected text matches any
    // output, so the second case checks the status alone.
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
        // rmdir removes empty directories only, so the assertion also notices when the harness
        // begins to put files there.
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
    // 200 rows of 2100 bytes make the table large enough to be trimmed when the next message is
    // queued.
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
    // A tenth of 200 is 20, so keys 1 to 20 go. The 180 left and the new message make 181. The key
    // is SQLite's integer primary key, which continues after the largest one: 201.
    EXPECT_EQ(undelivered("select count(*), min(msg_key), max(msg_key) from undelivered"),
              (Rows{{"181", "21", "201"}}));
}

// Another program holds the inbox locked (BEGIN EXCLUSIVE) for a while: the
// messages that come meanwhile are held, the pages are still answered, and
// once the lock goes every message is stored once, in order, with its queued
// copy (the two rows go in one transaction).
TEST_F(Vault, MessagesThatComeUnderAHeldLockAreStoredOnceItGoes) {
    start();  // push mode: an inbox row and a queued copy per message
    send_record(record(1, "before", "26/12/20", "10:00:00", "stored at once"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='before'") == "1"; }));

    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(root.host(kInboxDb).c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    const int messages = 50;
    for (int i = 0; i < messages; ++i) {
        send_record(record(1 + i % 4, "locked" + std::to_string(100 + i), "26/12/20", "10:00:00", "under a lock"));
    }
    ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "from locked149 held"); }))
        << daemon.stderr_text();
    // said once the first batch is held, just after its held lines
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "msgvault: the inbox takes no writes (database is locked)"); }));
    // the daemon serves while it holds them: a page gets its answer
    EXPECT_NE(display("display 1 1"), "<nothing>");
    EXPECT_EQ(undelivered("select count(*) from undelivered where number like 'locked%'"), (Rows{{"0"}}));

    ASSERT_EQ(sqlite3_exec(locker, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    ASSERT_TRUE(harness::wait_until([&] {
        return inbox_count("where number like 'locked%'") == std::to_string(messages);
    })) << daemon.stderr_text();
    // the line comes once the transaction is committed, just after the rows show
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "msgvault: the inbox takes writes again"); }));
    EXPECT_EQ(inbox("select count(distinct number) from inbox where number like 'locked%'"),
              (Rows{{std::to_string(messages)}}));
    EXPECT_EQ(inbox("select min(number), max(number) from (select number from inbox where number like 'locked%' "
                    "order by rowid limit 1) union all select max(number), max(number) from (select number from "
                    "inbox where number like 'locked%' order by rowid desc limit 1)"),
              (Rows{{"locked100", "locked100"}, {"locked149", "locked149"}}));
    // every one of them queued once, beside its inbox row
    EXPECT_EQ(undelivered("select count(*), count(distinct number) from undelivered where number like 'locked%'"),
              (Rows{{std::to_string(messages), std::to_string(messages)}}));
    barrier();
    EXPECT_EQ(counter(2), messages / 4 + (messages % 4 > 1 ? 1 : 0));
}

// Messages held under a lock are in msgvault's spool: a kill -9 loses none,
// and the next start stores each of them once, before anything newer.
TEST_F(Vault, HeldMessagesOutliveAKillAndAreStoredAtTheNextStart) {
    start_polling();
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(root.host(kInboxDb).c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    const int messages = 30;
    for (int i = 0; i < messages; ++i) {
        send_record(record(1, "spooled" + std::to_string(100 + i), "26/12/20", "10:00:00", "held, then killed"));
    }
    ASSERT_TRUE(harness::wait_until([&] { return harness::log_contains(root.log_file(), "from spooled129 held"); }))
        << daemon.stderr_text();
    EXPECT_TRUE(root.exists("/var/Inbox/Inbox.spool"));
    // the status file is rewritten just after the held line of the last message
    EXPECT_TRUE(harness::wait_until([&] {
        return root.read("/var/run/msgvault_status").find("held=30\nheld_because=database is locked\n") !=
               std::string::npos;
    })) << root.read("/var/run/msgvault_status");
    daemon.signal(SIGKILL);
    daemon.wait_exit();
    ASSERT_EQ(sqlite3_exec(locker, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    EXPECT_EQ(inbox_count("where number like 'spooled%'"), "0");

    // a fresh log, so that the start is told by the new daemon's lines
    ::truncate(root.log_file().c_str(), 0);
    start_polling();
    barrier();
    EXPECT_TRUE(harness::log_contains(root.log_file(), "msgvault: 30 messages held in /var/Inbox/Inbox.spool since an "
                                                       "earlier run; they are stored first"));
    EXPECT_EQ(inbox("select count(*), count(distinct number), min(number), max(number) from inbox where number like "
                    "'spooled%'"),
              (Rows{{"30", "30", "spooled100", "spooled129"}}));
    // before the barrier, which came after them
    EXPECT_EQ(inbox("select max(rowid) < (select rowid from inbox where number='barrier') from inbox where number "
                    "like 'spooled%'"),
              (Rows{{"1"}}));
    EXPECT_EQ(counter(1), messages + 1);
    EXPECT_NE(root.read("/var/run/msgvault_status").find("held=0\n"), std::string::npos);
    // and a third start stores nothing again
    daemon.stop();
    ::truncate(root.log_file().c_str(), 0);
    start_polling();
    barrier("again");
    EXPECT_EQ(inbox_count("where number like 'spooled%'"), "30");
}

// A sender bound to a path that numbers its records (the forwarder) hears
// of each once it is committed or held in the synced spool: the last of its
// numbers safe, and msgvault's run, another after a restart. An 8-byte
// header, or a sender without a path, gets nothing, as before.
TEST_F(Vault, NumberedRecordsFromABoundSenderAreAcknowledgedOnceSafe) {
    using inbox_message_header::RecordNumber;
    start_polling();
    platform::UniqueFd forwarder = platform::bind_unix_dgram("/var/run/UNIXSOCKET_STORED");
    ASSERT_TRUE(forwarder.valid());
    auto send_numbered = [&](int fd, const std::string& text, RecordNumber number) {
        const std::string head = inbox_message_header::encode_numbered(static_cast<int32_t>(text.size()), number);
        ASSERT_EQ(platform::send_unix_dgram(fd, kMessageSocket, head.data(), head.size()), 16);
        ASSERT_EQ(platform::send_unix_dgram(fd, kMessageSocket, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    };
    // the acknowledgements until one names `number`; its run, or 0 when none came
    auto acknowledged_run = [&](uint32_t number) -> uint32_t {
        for (;;) {
            const std::string got = harness::receive_datagram(forwarder.get());
            uint32_t run = 0;
            RecordNumber named;
            if (!inbox_message_header::parse_stored(got.data(), got.size(), &run, &named)) {
                ADD_FAILURE() << "not an acknowledgement: " << harness::visible(got);
                return 0;
            }
            if (named.series != 77u) continue;
            if (named.number >= number) return named.number == number ? run : 0;
        }
    };
    for (uint32_t i = 1; i <= 3; ++i) {
        send_numbered(forwarder.get(), record(1, "acked" + std::to_string(i), "26/12/20", "10:00:00", "x"), {77, i});
    }
    const uint32_t run = acknowledged_run(3);
    ASSERT_NE(run, 0u);
    // acknowledged only once committed
    EXPECT_EQ(inbox_count("where number like 'acked%'"), "3");
    // handed on again (a forwarder started again that had not heard of it): a repeat, acknowledged, not stored
    send_numbered(forwarder.get(), record(1, "acked2", "26/12/20", "10:00:00", "x"), {77, 2});
    EXPECT_EQ(acknowledged_run(3), run);
    EXPECT_EQ(inbox_count("where number like 'acked%'"), "3");

    // an 8-byte header from the bound sender, a numbered one from an unbound
    // socket: stored, and nothing comes back
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket, header(1, 10).data(), 8), 8);
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket, "SMSG^|^a^|^", 10), 10);
    send_numbered(client.get(), record(1, "unbound", "26/12/20", "10:00:00", "x"), {78, 1});
    barrier();
    EXPECT_EQ(inbox_count("where number='unbound'"), "1");
    EXPECT_EQ(harness::receive_datagram(forwarder.get(), 0.5), "<nothing>");

    // held under a lock: in the synced spool, so acknowledged before the inbox has it
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(root.host(kInboxDb).c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    send_numbered(forwarder.get(), record(1, "held", "26/12/20", "10:00:00", "x"), {77, 4});
    EXPECT_EQ(acknowledged_run(4), run);
    EXPECT_TRUE(root.exists("/var/Inbox/Inbox.spool"));
    ASSERT_EQ(sqlite3_exec(locker, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='held'") == "1"; }));

    // a forwarder killed between a header and its record: the next one opens
    // with a type-0 header, taken as that record and dropped; the number of
    // the header left waiting is not taken for stored
    const std::string left = inbox_message_header::encode_numbered(60, {77, 9});
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket, left.data(), left.size()), 16);
    ASSERT_EQ(platform::send_unix_dgram(forwarder.get(), kMessageSocket, header(0, 0).data(), 8), 8);
    send_numbered(forwarder.get(), record(1, "next", "26/12/20", "10:00:00", "x"), {79, 1});
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='next'") == "1"; }));
    const std::string got = harness::receive_datagram(forwarder.get());
    uint32_t next_run = 0;
    RecordNumber named;
    ASSERT_TRUE(inbox_message_header::parse_stored(got.data(), got.size(), &next_run, &named)) << got;
    EXPECT_EQ(named.series, 79u);
    EXPECT_EQ(named.number, 1u);
    // and a record 9 of series 77 that comes later is stored, not taken for a repeat
    send_numbered(forwarder.get(), record(1, "nine", "26/12/20", "10:00:00", "x"), {77, 9});
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("where number='nine'") == "1"; }));
    EXPECT_EQ(acknowledged_run(9), run);

    // a new start is another run (a fresh log, so that the start is told by the new daemon's lines)
    daemon.signal(SIGKILL);
    daemon.wait_exit();
    ::truncate(root.log_file().c_str(), 0);
    start_polling();
    send_numbered(forwarder.get(), record(1, "after", "26/12/20", "10:00:00", "x"), {77, 5});
    const uint32_t second = acknowledged_run(5);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, run);
}

// The test reads no answer to these notices, so the log line tells which handler got each one. The
// daemon must still run afterwards.
TEST_F(Vault, PushNoticesReachTheirHandlers) {
    start();  // push mode, so the push socket is there
    static const struct {
        const char* socket;
        const char* request;
        const char* logged;
    } cases[] = {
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

// ---------------------------------------------------------------- polling receive API

namespace {

// Six filters in this order: sender, first date, last date, first time, last time and text. "Nil"
// leaves a filter at its default, which for the last date and the last time is still a bound and
// not "no limit".
const std::string kNilFilters = "Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";

// response_end is '0' while further bodies follow and '1' in the last one. unread is '0' when no
// message was found. The count is passed as text because it is padded to two digits.
std::string xml_header(char response_end, char unread, const std::string& count) {
    return std::string("<Response_End>") + response_end + "</Response_End>\r\n<Unread_Available>" + unread +
           "</Unread_Available>\r\n<Msg_Count>" + count + "</Msg_Count>\r\n";
}

// Puts number and text in as given, so the caller writes them in the escaped form expected in the
// reply. The index starts at 1 in each body.
std::string xml_entry(int index, const std::string& modem, const std::string& number, const std::string& date,
                      const std::string& time, const std::string& encoding, const std::string& text) {
    return "<MessageNotification>\r\n<Message_Index>" + std::to_string(index) + "</Message_Index>\r\n<ModemNumber>" +
           modem + "</ModemNumber>\r\n<SenderNumber>" + number + "</SenderNumber>\r\n<Date>" + date +
           "</Date>\r\n<Time>" + time + "</Time>\r\n<EncodingFlag>" + encoding + "</EncodingFlag>\r\n<Message>" +
           text + "</Message>\r\n</MessageNotification>\r\n";
}

// The rows of a prepared inbox, all unread, in rowid order.
void prepare_inbox(const harness::TempRoot& root, const std::vector<std::vector<std::string>>& rows) {
    // A row is modem, number, date, time, text and encoding. The values are put into the SQL
    // unescaped and must hold no quote. Call this before the daemon starts, since it creates the
    // table itself. The one transaction keeps hundreds of inserts quick.
    std::string sql = "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime "
                      "datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER); begin;";
    for (const auto& row : rows) {
        sql += "insert into inbox values ('" + row[0] + "','" + row[1] + "','" + row[2] + "','" + row[3] + "','" +
               row[4] + "','0','" + row[5] + "');";
    }
    execute(root.host(kInboxDb), sql + "commit;");
}

// The numbers of the entries of a body, in order ("<SenderNumber>" in XML).
std::vector<std::string> sender_numbers(const std::string& body) {
    std::vector<std::string> numbers;
    size_t at = 0;
    while ((at = body.find("<SenderNumber>", at)) != std::string::npos) {
        // The opening tag has 14 characters. The closing one starts with "</" and so is not found
        // as the next match.
        at += 14;
        numbers.push_back(body.substr(at, body.find('<', at) - at));
    }
    return numbers;
}

}  // namespace

TEST_F(Vault, QueryCountCountsUnreadOfTheCenturyUpTo235900) {
    start_polling();
    // Each row tests one side of a default bound: 23:59:00 counts and 23:59:30 does not, the year
    // 69 counts and 75 does not. With the filters at Nil that leaves n1, n2, n4 and n6.
    static const struct {
        const char* number;
        const char* date;
        const char* time;
        bool counted;
    } rows[] = {
        {"n1", "26/12/20", "10:00:00", true},  {"n2", "26/12/20", "23:59:00", true},
        {"n3", "26/12/20", "23:59:30", false}, {"n4", "69/12/31", "12:00:00", true},
        {"n5", "75/01/01", "12:00:00", false}, {"n6", "00/01/01", "00:00:00", true},
    };
    for (const auto& row : rows) send_record(record(2, row.number, row.date, row.time, "m"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "6"; }));
    EXPECT_EQ(poll_one("querycount^|^" + kNilFilters), "Count:4");
    // the filters, each on its own
    static const struct {
        const char* fields;
        const char* reply;
    } filters[] = {
        {"n1^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", "Count:1"},
        {"Nil^|^26/12/20^|^Nil^|^Nil^|^Nil^|^Nil^|^", "Count:3"},
        {"Nil^|^Nil^|^75/12/31^|^Nil^|^Nil^|^Nil^|^", "Count:5"},
        {"Nil^|^Nil^|^Nil^|^12:00:00^|^Nil^|^Nil^|^", "Count:2"},
        {"Nil^|^Nil^|^Nil^|^Nil^|^23:59:59^|^Nil^|^", "Count:5"},
        {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^m^|^", "Count:4"},
        {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^n^|^", "Count:0"},
    };
    // A filter replaces one default while the others stay in force. First date 26/12/20 gives n1,
    // n2 and n4, but not n3, which is still past the default last time. Last time 23:59:59 lets n3
    // in and makes it five.
    for (const auto& row : filters) {
        SCOPED_TRACE(row.fields);
        EXPECT_EQ(poll_one(std::string("querycount^|^") + row.fields), row.reply);
    }
}

TEST_F(Vault, RecvMsgThatCannotMarkItsRowsReadSaysSoAndReturnsThemAgain) {
    // an inbox that refuses every update, as a disk without a free byte does
    execute(root.host(kInboxDb),
            "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
            "sms_txt varchar(281), status varchar(4),enc_type INTEGER);"
            "create trigger full before update on inbox begin select raise(abort, 'database or disk is full'); end");
    start_polling();
    // The inserts pass, since the trigger fires on updates alone.
    for (int i = 1; i <= 3; ++i) send_record(record(1, "n" + std::to_string(i), "26/12/20", "10:00:0" + std::to_string(i), "m"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "3"; }));
    const std::string reply = poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters);
    // The first 30 characters are the greeting line, the end flag, the unread flag and the count:
    // 20 + 3 + 3 + 4.
    EXPECT_EQ(reply.substr(0, 30), "From: Corvane/1.41\r\n1\r\n1\r\n03\r\n");
    // The reply can arrive before the daemon has logged the outcome of the update, so this line is
    // waited for.
    EXPECT_TRUE(harness::wait_until([&] {
        return harness::log_contains(root.log_file(), "3 messages returned but not marked read (the update failed)");
    }));
    EXPECT_FALSE(harness::log_contains(root.log_file(), "3 messages returned and marked read"));
    EXPECT_NE(daemon.stderr_text().find("SQL error: database or disk is full"), std::string::npos);
    // The update failed as a whole: no row was marked while others were not.
    EXPECT_EQ(inbox_count("where status='0'"), "3");
    // at least once: the next poll has them again
    EXPECT_EQ(poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters), reply);
}

TEST_F(Vault, RecvMsgReturnsAtMostTheLimitAndMarksExactlyThoseRead) {
    start_polling();
    // Five messages and a limit of 2 make replies of 2, 2, 1 and 0 messages. Nothing comes twice,
    // because each request marks what it returned.
    for (int i = 1; i <= 5; ++i) {
        send_record(record(1, "n" + std::to_string(i), "08/06/0" + std::to_string(i), "10:00:00", "text"));
    }
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "5"; }));
    const std::string request = "http^|^recvmsg^|^2^|^" + kNilFilters;
    EXPECT_EQ(poll_one(request), xml_header('1', '1', "02") +
                                     xml_entry(1, "1:", "n1", "08/06/01", "10:00:00", "ASCII", "text") +
                                     xml_entry(2, "1:", "n2", "08/06/02", "10:00:00", "ASCII", "text"));
    // Exactly the two returned rows are marked. Marking more would hide messages the client has
    // not seen.
    EXPECT_EQ(inbox("select number from inbox where status='1' order by rowid"), (Rows{{"n1"}, {"n2"}}));
    EXPECT_EQ(sender_numbers(poll_one(request)), (std::vector<std::string>{"n3", "n4"}));
    EXPECT_EQ(inbox("select number from inbox where status='0'"), (Rows{{"n5"}}));
    std::string last = poll_one(request);
    // The last message still comes with the unread flag at 1, which says that this reply holds
    // messages, not that more are waiting. The flag is 0 in the empty reply below.
    EXPECT_EQ(last.substr(0, xml_header('1', '1', "01").size()), xml_header('1', '1', "01"));
    EXPECT_EQ(sender_numbers(last), (std::vector<std::string>{"n5"}));
    EXPECT_EQ(poll_one(request), xml_header('1', '0', "00"));
    EXPECT_EQ(inbox_count("where status='1'"), "5");
    EXPECT_EQ(poll_one("querycount^|^" + kNilFilters), "Count:0");
}

// The matching rows are 1 to 3 and 5 to 8. An update over one rowid range from 1 to 8 would also
// mark row 4 of sender "b", a message that was not returned and would then be lost to polling.
TEST_F(Vault, RecvMsgMarksReadTheRowsOnBothSidesOfOneItSkipped) {
    start_polling();
    const char* numbers[] = {"a", "a", "a", "b", "a", "a", "a", "a"};
    for (const char* number : numbers) send_record(record(1, number, "08/06/01", "10:00:00", "text"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "8"; }));
    const std::string reply = poll_one("http^|^recvmsg^|^Nil^|^a^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
    EXPECT_EQ(sender_numbers(reply), (std::vector<std::string>(7, "a")));
    EXPECT_EQ(inbox("select rowid, number from inbox where status='0'"), (Rows{{"4", "b"}}));
    EXPECT_EQ(inbox_count("where status='1'"), "7");
}

TEST_F(Vault, EntriesInXmlAndPlainForm) {
    // The number in this file shows up in the reply for modem 3, so the file's index is the modem
    // number less one. The modems without such a file get nothing after the colon.
    root.write("/var/config/mdm2_initstrings", "AT+CSCS=\"GSM\"\nsim_number=5550100\n");
    start_polling();
    send_record(record(3, "+4917", "08/06/01", "10:00:01", "a&b c", "0"));
    send_record(record(2, "+4918", "08/06/01", "10:00:02", "x", "5"));
    send_record(record(1, "+4919", "08/06/01", "10:00:03", "caf\xe9\r\n\"<ok>\"", "2"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "3"; }));
    // Encoding 0 is shown as ASCII and 2 as Unicode, and the unknown 5 leaves the field empty. The
    // text is percent-encoded, but the byte 0xE9 goes through as it is.
    EXPECT_EQ(poll_one("http^|^recvmsg^|^Nil^|^" + kNilFilters),
              xml_header('1', '1', "03") +
                  xml_entry(1, "3:5550100", "+4917", "08/06/01", "10:00:01", "ASCII", "a%26b%20c") +
                  xml_entry(2, "2:", "+4918", "08/06/01", "10:00:02", "", "x") +
                  xml_entry(3, "1:", "+4919", "08/06/01", "10:00:03", "Unicode", "caf\xe9%0D%0A%22%3Cok%3E%22"));
    // The first request marked the rows read. Resetting them lets the plain form be checked on the
    // same messages.
    execute(root.host(kInboxDb), "update inbox set status='0'");
    // The plain form ends fields with line breaks, so it encodes only CR and LF in the text; "&",
    // quotes and angle brackets stay.
    EXPECT_EQ(poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters),
              "From: Corvane/1.41\r\n1\r\n1\r\n03\r\n"
              "Msg_index_1\r\n+4917\r\n08/06/01\r\n10:00:01\r\nASCII\r\na&b c\r\n"
              "Msg_index_2\r\n+4918\r\n08/06/01\r\n10:00:02\r\n\r\nx\r\n"
              "Msg_index_3\r\n+4919\r\n08/06/01\r\n10:00:03\r\nUnicode\r\ncaf\xe9%0D%0A\"<ok>\"\r\n");
    // without messages
    EXPECT_EQ(poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters), "From: Corvane/1.41\r\n1\r\n0\r\n00\r\n");
}

TEST_F(Vault, SenderFromTheNetworkCannotBreakTheReply) {
    // an alphanumeric sender of the default alphabet, and a text that carries a plain entry of its own
    const std::string forged = "hi\r\nMsg_index_2\r\n+4999\r\n26/01/01\r\n00:00:00\r\nASCII\r\nforged";
    start_polling();
    send_record(record(1, "A&B<x>", "08/06/01", "10:00:01", forged));
    send_record(record(1, "+4917", "08/06/01", "10:00:02", "honest"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "2"; }));
    // The sender gets XML entities while the text gets percent encoding, so neither can close its
    // element or open a new one.
    EXPECT_EQ(poll_one("http^|^recvmsg^|^Nil^|^" + kNilFilters),
              xml_header('1', '1', "02") +
                  xml_entry(1, "1:", "A&amp;B&lt;x&gt;", "08/06/01", "10:00:01", "ASCII",
                            "hi%0D%0AMsg_index_2%0D%0A%2B4999%0D%0A26%2F01%2F01%0D%0A00%3A00%3A00%0D%0AASCII%0D%0Aforged") +
                  xml_entry(2, "1:", "+4917", "08/06/01", "10:00:02", "ASCII", "honest"));
    execute(root.host(kInboxDb), "update inbox set status='0'");
    // plain: two entries, the sender as stored, the text on one line
    EXPECT_EQ(poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters),
              "From: Corvane/1.41\r\n1\r\n1\r\n02\r\n"
              "Msg_index_1\r\nA&B<x>\r\n08/06/01\r\n10:00:01\r\nASCII\r\n"
              "hi%0D%0AMsg_index_2%0D%0A+4999%0D%0A26/01/01%0D%0A00:00:00%0D%0AASCII%0D%0Aforged\r\n"
              "Msg_index_2\r\n+4917\r\n08/06/01\r\n10:00:02\r\nASCII\r\nhonest\r\n");
}

// The form is state the daemon keeps between requests, not a property of a single one: a prefix on
// querycount changes how a later recvmsg without a prefix is answered. The count reply itself
// looks as it does elsewhere.
TEST_F(Vault, PrefixSetsTheFormOfLaterRequestsToo) {
    start_polling();
    const std::string plain_empty = "From: Corvane/1.41\r\n1\r\n0\r\n00\r\n";
    EXPECT_EQ(poll_one("recvmsg^|^Nil^|^" + kNilFilters), plain_empty);  // plain until a prefix says otherwise
    EXPECT_EQ(poll_one("http^|^querycount^|^" + kNilFilters), "Count:0");
    EXPECT_EQ(poll_one("recvmsg^|^Nil^|^" + kNilFilters), xml_header('1', '0', "00"));
    EXPECT_EQ(poll_one("tcp^|^recvmsg^|^Nil^|^" + kNilFilters), plain_empty);
    EXPECT_EQ(poll_one("recvmsg^|^Nil^|^" + kNilFilters), plain_empty);
}

TEST_F(Vault, LongRepliesComeInPartsThatRestartTheirIndex) {
    // Two limits end a body, its size and its number of entries, and each case is made to reach
    // one of them first.
    static const struct {
        const char* what;
        const char* prefix;
        std::string text;
        int messages;
        std::vector<int> counts;  // entries of each body
    } cases[] = {
        // 21 bytes of fields and 500 of text: the sixth entry would pass 4095 with its allowance
        {"xml", "http^|^", std::string(500, 'x'), 8, {5, 3}},
        // rows of one byte: a body stops at 99 entries
        {"plain", "tcp^|^", "y", 120, {99, 21}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Sandbox vault;
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < row.messages; ++i) {
            // For the one-byte text the other fields are left empty too, so the entries are small
            // enough for the limit of 99 to come before the size limit.
            if (row.text.size() > 1) {
                rows.push_back({"1", "+4917", "08/06/01", clock_time(i), row.text, "0"});
            } else {
                rows.push_back({"1", "", "", "", row.text, "0"});
            }
        }
        prepare_inbox(vault.root, rows);
        vault.start_polling();
        // Collects the bodies up to the one of status 3, so a last body marked wrongly would
        // change the list's length or end it in status -1.
        std::vector<Sandbox::Body> bodies = vault.poll(std::string(row.prefix) + "recvmsg^|^Nil^|^" + kNilFilters);
        ASSERT_EQ(bodies.size(), row.counts.size());
        for (size_t b = 0; b < bodies.size(); ++b) {
            SCOPED_TRACE("body " + std::to_string(b + 1));
            const bool last = b + 1 == bodies.size();
            EXPECT_EQ(bodies[b].status, last ? 3 : 2);
            char count[8];
            std::snprintf(count, sizeof count, "%02d", row.counts[b]);
            const std::string& text = bodies[b].text;
            if (std::string(row.what) == "xml") {
                EXPECT_EQ(text.substr(0, xml_header('0', '0', "00").size()), xml_header(last ? '1' : '0', '1', count));
                EXPECT_LE(text.size(), 4095u);
                for (int i = 1; i <= row.counts[b]; ++i) {
                    EXPECT_NE(text.find("<Message_Index>" + std::to_string(i) + "</Message_Index>"), std::string::npos);
                }
                // The index after the last one must be missing, or the body would hold more
                // entries than its header counts.
                EXPECT_EQ(text.find("<Message_Index>" + std::to_string(row.counts[b] + 1) + "<"), std::string::npos);
            } else {
                EXPECT_EQ(text.substr(0, 30), std::string("From: Corvane/1.41\r\n") + (last ? "1" : "0") + "\r\n1\r\n" +
                                                  count + "\r\n");
                EXPECT_NE(text.find("\r\nMsg_index_" + std::to_string(row.counts[b]) + "\r\n"), std::string::npos);
                EXPECT_EQ(text.find("\r\nMsg_index_" + std::to_string(row.counts[b] + 1) + "\r\n"), std::string::npos);
            }
        }
        // The marking covers the rows of each body, not just those of the last.
        EXPECT_EQ(vault.inbox_count("where status='1'"), std::to_string(row.messages));
    }
}

TEST_F(Vault, DateRangeSelectsOneMonth) {
    start_polling();
    for (const char* date : {"08/05/31", "08/06/01", "08/06/15", "08/06/30", "08/07/01"}) {
        // The sender is set to the date, so the list of senders in a reply shows directly which
        // days were selected.
        send_record(record(1, date, date, "12:00:00", "m"));
    }
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "5"; }));
    const std::string june = "Nil^|^08/06/01^|^08/06/30^|^Nil^|^Nil^|^Nil^|^";
    EXPECT_EQ(poll_one("querycount^|^" + june), "Count:3");
    // Both bounds belong to the range: the 1st and the 30th are in, the day before and the day
    // after are not.
    EXPECT_EQ(sender_numbers(poll_one("http^|^recvmsg^|^Nil^|^" + june)),
              (std::vector<std::string>{"08/06/01", "08/06/15", "08/06/30"}));
    EXPECT_EQ(inbox("select number from inbox where status='0' order by rowid"), (Rows{{"08/05/31"}, {"08/07/01"}}));
}

TEST_F(Vault, RequestFieldsChangeNothingButTheirFilter) {
    start_polling();
    send_record(record(1, "+49", "08/06/01", "12:00:00", "It's"));
    send_record(record(1, "+50", "08/06/01", "12:00:00", "other"));
    ASSERT_TRUE(harness::wait_until([&] { return inbox_count("") == "2"; }));
    const std::string attack = "x' or '1'='1";
    const std::string drop = "'; delete from inbox; --";
    const std::string nothing = "From: Corvane/1.41\r\n1\r\n0\r\n00\r\n";
    // The recvmsg rows are chosen to match nothing, so that both messages are still unread for the
    // next case. As a first date "'; delete" sorts before the digits and lets both rows through,
    // while "z" sorts after them and excludes both; for a last date or time it is the other way
    // round.
    static const struct {
        std::string request;
        std::string reply;  // dates and times compare as text: "08/06/01" comes after "'"
    } cases[] = {
        {"querycount^|^" + attack + "^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", "Count:0"},
        {"querycount^|^Nil^|^" + drop + "^|^Nil^|^Nil^|^Nil^|^Nil^|^", "Count:2"},
        {"querycount^|^Nil^|^Nil^|^" + attack + "^|^Nil^|^Nil^|^Nil^|^", "Count:2"},
        {"querycount^|^Nil^|^Nil^|^Nil^|^" + drop + "^|^Nil^|^Nil^|^", "Count:2"},
        {"querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^" + attack + "^|^Nil^|^", "Count:2"},
        {"querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^" + drop + "^|^", "Count:0"},
        {"querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^It') or ('1'='1^|^", "Count:0"},
        {"recvmsg^|^" + drop + "^|^" + kNilFilters, nothing},
        {"recvmsg^|^1 or 1=1^|^" + kNilFilters, nothing},
        {"recvmsg^|^-1^|^" + kNilFilters, nothing},
        {"recvmsg^|^1' or '1'='1^|^" + kNilFilters, nothing},
        {"recvmsg^|^Nil^|^" + attack + "^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", nothing},
        {"recvmsg^|^Nil^|^Nil^|^z" + drop + "^|^Nil^|^Nil^|^Nil^|^Nil^|^", nothing},
        {"recvmsg^|^Nil^|^Nil^|^Nil^|^" + drop + "^|^Nil^|^Nil^|^Nil^|^", nothing},
        {"recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^z" + attack + "^|^Nil^|^Nil^|^", nothing},
        {"recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^" + drop + "^|^Nil^|^", nothing},
        {"recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^" + attack + "^|^", nothing},
        // too few fields: the answer of a request that matches nothing
        {"querycount^|^Nil^|^", "Count:0"},
        {"querycount^|^", "Count:0"},
        {"recvmsg^|^2^|^", nothing},
        {"recvmsg^|^", nothing},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(poll_one("tcp^|^" + row.request), row.reply);
        // Checked after each request: both rows still exist and are unread, so no field reached
        // the database as SQL.
        EXPECT_EQ(inbox_count("where status='0'"), "2");
    }
    // a quote in a value is matched as itself
    EXPECT_EQ(poll_one("querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^It's^|^"), "Count:1");
    EXPECT_EQ(poll_one("recvmsg^|^Nil^|^+49^|^Nil^|^Nil^|^Nil^|^Nil^|^It's^|^"),
              "From: Corvane/1.41\r\n1\r\n1\r\n01\r\nMsg_index_1\r\n+49\r\n08/06/01\r\n12:00:00\r\nASCII\r\nIt's\r\n");
    // The one message that matched sender and text is marked, and the other is untouched.
    EXPECT_EQ(inbox("select number, status from inbox order by rowid"), (Rows{{"+49", "1"}, {"+50", "0"}}));
}

TEST_F(Vault, PollerThatStopsReadingGetsOnlyWhatItTookMarkedRead) {
    std::vector<std::vector<std::string>> rows;
    // 200 texts of 400 characters fill far more bodies than the unread socket can queue. The
    // numbers n0 to n199 identify the rows in the replies.
    for (int i = 0; i < 200; ++i) rows.push_back({"1", "n" + std::to_string(i), "08/06/01", clock_time(i), std::string(400, 'r'), "0"});
    prepare_inbox(root, rows);
    start_polling(0.05);  // a send waits 2 logical seconds for room, 0.1 s here
    // the poller binds its reply socket, asks, and reads nothing
    platform::UniqueFd unread = platform::bind_unix_dgram(kRecvApiReply);
    send(kRecvApiSocket, "http^|^recvmsg^|^Nil^|^" + kNilFilters);
    // the daemon gives up on the bodies that find no room and goes on
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(root.log_file(), "messages returned and marked read"); }));
    // Shows that the daemon serves messages again after giving up on the poller. It adds one row,
    // which the query below leaves out.
    barrier();
    std::vector<std::string> returned;
    for (;;) {
        // The daemon has finished sending, so an empty queue means the end and there is no need to
        // wait.
        std::string frame = harness::receive_datagram(unread.get(), 0);
        if (frame == "<nothing>") break;
        ASSERT_EQ(frame.size(), 8u);
        std::string body = harness::receive_datagram(unread.get(), 0);
        for (const std::string& number : sender_numbers(body)) returned.push_back(number);
    }
    // At least one body fitted and at least one did not; otherwise the comparison below would not
    // separate the sent rows from the unsent ones.
    EXPECT_GT(returned.size(), 0u);
    EXPECT_LT(returned.size(), 200u);
    Rows read = inbox("select number from inbox where status='1' and number <> 'barrier' order by rowid");
    // The rows marked read must be those of the received bodies, in the same order. One row too
    // many would be a message lost to the poller, and one too few would be delivered again.
    ASSERT_EQ(read.size(), returned.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i][0], returned[i]);
}
