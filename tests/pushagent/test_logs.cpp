// The delivery log entries, the password masking, the judging of response
// heads as it shows in the logs, and the settings lookup.
#include "harness.h"
#include "pushagent.h"

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using harness::LogEntry;
using pushagent::State;

// Keeps only the message text, in log order, so that a whole log can be compared with a list of
// strings; ident, facility and priority have to be checked on the entries themselves.
std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) out.push_back(e.message);
    return out;
}

// A state whose message record was filled with these fields.
State with_message(const char* sender, const char* date, const char* time, const char* message) {
    // The fields come back unchanged in the faillog summary, so with "+1", "d", "t" and "m" a test
    // expects "FROM:+1\nDATE:d\nTIME:t\nSMS:m". Everything else in the state keeps its default.
    State state;
    state.record.sender = sender;
    state.record.date = date;
    state.record.time = time;
    state.record.message = message;
    return state;
}

// The cases sit on both sides of the limit: 799 characters give a single entry, while 800 already
// give the notice, one piece at position 0 and the whole text. With 1700 characters the pieces
// start at 0, 800 and 1600.
TEST(PushLog, LongEntriesAreWrittenInPiecesOf800AndWhole) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;  // positions
    } cases[] = {{799, {}}, {800, {0}}, {1700, {0, 800, 1600}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        harness::TempRoot root;
        State state;
        std::string text;
        // The letters repeat every 26 characters, which does not divide 800, so a piece cut at a
        // wrong position shows: the piece at 800 has to begin with 'u' (800 % 26 = 20) and the one
        // at 1600 with 'o' (1600 % 26 = 14).
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        // The text is handed over as two arguments, and the log must show them joined with nothing
        // in between. The limit therefore applies to their sum, not to either part.
        pushagent::recv_log(state, text.substr(0, 10), text.substr(10), pushagent::kLiveOnly);
        std::vector<std::string> expected;
        if (!c.pieces.empty()) {
            // The reported length is one more than the number of characters: 801 for 800 and 1701
            // for 1700.
            expected.push_back("recvlivelog: Message too long for a single log entry. Message displayed in multiple "
                               "entries. Message length: " + std::to_string(c.length + 1));
            for (size_t position : c.pieces) {
                expected.push_back("recvlivelog: position: " + std::to_string(position) + ": " + text.substr(position, 800));
            }
        }
        // The complete text is expected as the last entry in each case, also after it has been
        // written in pieces.
        expected.push_back("recvlivelog: " + text);
        std::vector<LogEntry> entries = harness::read_log(root.log_file());
        EXPECT_EQ(messages(entries), expected);
        for (const LogEntry& e : entries) {
            EXPECT_EQ(e.ident, "boa");
            EXPECT_EQ(e.facility, "local0");
            EXPECT_EQ(e.priority, "info");
        }
        // This checks the expectation itself: after the notice and two full pieces, index 3 is the
        // piece at 1600, where substr stops at the end of the text and leaves 100 characters.
        if (c.length == 1700) {
            EXPECT_EQ(expected[3].size(), std::string("recvlivelog: position: 1600: ").size() + 100);
        }
    }
}

// For kLiveAndFail the live entry has to come before the fail entry, since the entries are
// compared by position.
TEST(PushLog, ModesChooseTheLogsAndTheIdentityComesBack) {
    struct Case {
        int mode;
        std::vector<std::string> entries;
    } cases[] = {
        {pushagent::kLiveOnly, {"recvlivelog: text"}},
        {pushagent::kLiveAndFail, {"recvlivelog: text", "recvfaillog: text"}},
        {pushagent::kFailOnly, {"recvfaillog: text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        harness::TempRoot root;
        State state;
        pushagent::recv_log(state, "text", c.mode);
        // This entry is written right after recv_log, which logs as "boa" to local0. If recv_log
        // left that identity in place, the debug entry would carry it instead of "recvapi" and
        // "user".
        pushagent::debug_log(state, pushagent::kUtilitiesUnit, "f", "after");
        std::vector<LogEntry> entries = harness::read_log(root.log_file());
        // The one extra entry is the debug line. The count must be fatal when wrong, because the
        // lines below index the entries and call back().
        ASSERT_EQ(entries.size(), c.entries.size() + 1);
        for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(entries[i].message, c.entries[i]);
        EXPECT_EQ(entries.back().ident, "recvapi");
        EXPECT_EQ(entries.back().facility, "user");
        EXPECT_EQ(entries.back().priority, "debug");
        EXPECT_EQ(entries.back().message, "debug: utilities: f: after");
    }
}

TEST(PushLog, PasswordIsMaskedInEveryKindOfEntry) {
    EXPECT_EQ(pushagent::mask_password("username=u&password=s3cret&XMLDATA=", "s3cret"),
              "username=u&password=********&XMLDATA=");
    // A password with a reserved character has to be masked in its percent-encoded form too: both
    // "p&w" and "p%26w" become eight asterisks, so the mask does not show the password's length.
    EXPECT_EQ(pushagent::mask_password("u\r\np&w\r\nx p%26w p&w", "p&w"), "u\r\n********\r\nx ******** ********");
    EXPECT_EQ(pushagent::mask_password("nothing to hide", ""), "nothing to hide");

    harness::TempRoot root;
    State state;
    // The log functions get no password from their caller; they have to find it in the settings
    // held by the state.
    state.modems[1].password = "s3cret";
    // The summary written by faillog_summary quotes the message record, so a password inside a
    // message has to be masked there as well.
    state.record.message = "the s3cret";
    // The 900 added characters push the text over the limit of 800, so the masking is also checked
    // in the pieces and not just in the whole entry.
    pushagent::recv_log(state, "POST\r\n\r\nusername=u&password=s3cret&XMLDATA=", std::string(900, 'x'),
                        pushagent::kLiveAndFail);
    pushagent::faillog_summary(state, "FAILED DUE TO:s3cret");
    pushagent::info_log(state, "livelog: s3cret");
    pushagent::debug_log(state, pushagent::kMainUnit, "f", "s3cret");
    pushagent::debug_call(state, pushagent::kMainUnit, "f", "s3cret)");
    std::vector<LogEntry> entries = harness::read_log(root.log_file());
    // The loop below would pass on an empty log, so a minimum number of entries is required first.
    ASSERT_GT(entries.size(), 8u);
    bool asterisks = false;
    for (const LogEntry& e : entries) {
        EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
        // The absence of the password alone would also hold if the request text were dropped. One
        // entry with the asterisks in the password's place shows that it was logged and masked.
        asterisks = asterisks || e.message.find("password=********&") != std::string::npos;
    }
    EXPECT_TRUE(asterisks);
}

// Each call writes two entries, the summary and then the given reason. The interval decides what
// the summary names: at 0 it is built from the message record with "\n" between the fields, at 60
// it is the batch summary with its own "\r\n" kept.
TEST(PushLog, FaillogSummaryNamesTheMessageOrTheBatch) {
    harness::TempRoot root;
    State state = with_message("+4917", "26/12/20", "10:00:00", "hi");
    state.batch_summary = "FROM:+1\r\nDATE:d\r\nTIME:t\r\nSMS:s\r\n";
    pushagent::faillog_summary(state, "first");
    state.set_interval(60);
    pushagent::faillog_summary(state, "second");
    state.set_interval(0);
    std::vector<LogEntry> entries = harness::read_log(root.log_file());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].message, "faillog: FROM:+4917\nDATE:26/12/20\nTIME:10:00:00\nSMS:hi");
    EXPECT_EQ(entries[1].message, "first");
    EXPECT_EQ(entries[2].message, "faillog: FROM:+1\r\nDATE:d\r\nTIME:t\r\nSMS:s\r\n");
    EXPECT_EQ(entries[3].message, "second");
    for (const LogEntry& e : entries) {
        EXPECT_EQ(e.ident, "recvapi");
        EXPECT_EQ(e.priority, "info");
    }
}

// A failure writes the summary and reason first, then the same reason to the live and the fail
// log. A status line without a reason phrase, such as "HTTP/1.1 500", is reported as "Invalid
// Response" but still returns 500. A head that is not HTTP is reported twice, once with its first
// line and once with "220 ready", and its number is still returned.
TEST(PushLog, ResponseJudgementEntries) {
    struct Case {
        const char* head;
        int code;
        std::vector<std::string> entries;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200, {"recvlivelog: HTTP message sent"}},
        {"HTTP/1.1 404 Not Found\r\n\r\n",
         404,
         {"faillog: FROM:+1\nDATE:d\nTIME:t\nSMS:m", "FAILED DUE TO:404 Not Found\r\n",
          "recvlivelog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 404 Not Found",
          "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 404 Not Found"}},
        {"HTTP/1.1 500\r\n\r\n",
         500,
         {"faillog: FROM:+1\nDATE:d\nTIME:t\nSMS:m", "FAILED DUE TO:Invalid Response\r\n",
          "recvlivelog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response",
          "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Invalid Response"}},
        {"SMTP 220 ready\r\n\r\n",
         220,
         {"faillog: FROM:+1\nDATE:d\nTIME:t\nSMS:m", "FAILED DUE TO:Got a non-HTTP response. The first line was:SMTP 220 ready\r",
          "recvlivelog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED:  Got a non-HTTP response. The first line was:SMTP 220 ready\r",
          "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED:  Got a non-HTTP response. The first line was:SMTP 220 ready\r",
          "faillog: FROM:+1\nDATE:d\nTIME:t\nSMS:m", "FAILED DUE TO:220 ready\r\n",
          "recvlivelog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 220 ready",
          "recvfaillog: HTTP NON-POLLING RECEIVE API DELIVERY FAILED: 220 ready"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(harness::visible(c.head));
        harness::TempRoot root;
        State state = with_message("+1", "d", "t", "m");
        EXPECT_EQ(pushagent::check_http_response(state, c.head), c.code);
        // Comparing the complete list also fixes the order and rules out extra entries, so a 200
        // must leave nothing but its one live entry.
        EXPECT_EQ(messages(harness::read_log(root.log_file())), c.entries);
    }
}

// The key is compared as a prefix of the line, so "port" finds "portal=9000" and the later
// "port=80" is not reached. The first matching line settles the result even when it has no value,
// which then counts as not found.
TEST(PushSettings, ReadConfigValueTakesTheFirstLineThatBeginsWithTheKey) {
    struct Case {
        const char* name;
        std::string content;
        const char* key;
        bool found;
        std::string value;
    } cases[] = {
        {"plain", "timeout=60\nprotocol=0\n", "protocol", true, "0"},
        {"prefix match", "portal=9000\nport=80\n", "port", true, "9000"},
        {"first line decides, even empty", "status=\nstatus=enable\n", "status", false, ""},
        {"no equals sign", "timeout\ntimeout=5\n", "timeout", false, ""},
        {"value after the first equals", "hostname=a=b\n", "hostname", true, "a=b"},
        {"last line without newline", "x=1\nstatus=enable", "status", true, "enable"},
        {"cut to the capacity", "status=" + std::string(40, 'v') + "\n", "status", true, std::string(23, 'v')},
        {"an overlong line does not continue as a line", "x=" + std::string(300, 'y') + "status=off\nstatus=ok\n",
         "status", true, "ok"},
        {"missing key", "timeout=60\n", "status", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempRoot root;
        root.write("/var/config/http_server_conf", c.content);
        std::string value;
        // The capacity of 24 includes room for a terminator, so 40 characters are cut to 23.
        EXPECT_EQ(pushagent::read_config_value("/var/config/http_server_conf", c.key, value, 24), c.found);
        EXPECT_EQ(value, c.value);
    }
    harness::TempRoot root;
    // With no file at all the output must stay as it was, so a caller can put a default there
    // beforehand.
    std::string value = "kept";
    EXPECT_FALSE(pushagent::read_config_value("/var/config/none", "status", value, 24));
    EXPECT_EQ(value, "kept");
}

TEST(PushSettings, ModemSettingsAndTheirDefaults) {
    harness::TempRoot root;
    State state;
    // Loading has to reset fields that the settings do not name; otherwise a value from an earlier
    // load would survive.
    state.modems[1].username = "stale";
    pushagent::load_modem_settings(state, 1);
    EXPECT_EQ(state.modems[1].hostname, "");
    EXPECT_EQ(state.modems[1].port, "80");
    EXPECT_EQ(state.modems[1].username, "");

    // The key is "default-page" with a hyphen. The line with the underscore comes last and must
    // have no effect.
    root.write("/var/config/http_server_conf_1",
               "hostname=push.example\nport=8080\ndefault-page=in/recv.php\nsend-enc=1\nauthentication=1\n"
               "username=u\npassword=p w\ndefault_page=ignored\n");
    pushagent::load_modem_settings(state, 1);
    const pushagent::ModemSettings& m = state.modems[1];
    EXPECT_EQ(m.hostname, "push.example");
    EXPECT_EQ(m.port, "8080");
    EXPECT_EQ(m.default_page, "in/recv.php");
    EXPECT_EQ(m.send_enc, 1);
    EXPECT_EQ(m.authentication, 1);
    EXPECT_EQ(m.username, "u");
    // The space inside the value must survive the reading.
    EXPECT_EQ(m.password, "p w");
}

}  // namespace
