// The readings of common/modem_status.h that gwctl status and the fleet's
// MQTT status share: signal words, recipients waiting, the command port's
// unread bytes and the JSON object.
#include "job_file_format.h"
#include "modem_status.h"

#include <gtest/gtest.h>

namespace {

// The level is -113 + 2 * csq dBm, so 17 gives -79. The rows sit on the edges of the words: 15 is
// the lowest good, 10 the lowest fair, 1 the lowest weak. A measured 0 keeps its -113 dBm, while
// 99, an empty value, a negative one or one with trailing characters becomes csq -1 with dbm 0.
// Callers must therefore test csq, not dbm, to learn whether there is a reading.
TEST(ModemStatus, SignalLevelInDbmAndWords) {
    static const struct {
        const char* sig_val;
        int csq, dbm;
        const char* word;
        const char* text;
    } cases[] = {
        {"17", 17, -79, "good", "17 (-79 dBm, good)"}, {"31", 31, -51, "good", "31 (-51 dBm, good)"},
        {"15", 15, -83, "good", "15 (-83 dBm, good)"}, {"14", 14, -85, "fair", "14 (-85 dBm, fair)"},
        {"10", 10, -93, "fair", "10 (-93 dBm, fair)"}, {"9", 9, -95, "weak", "9 (-95 dBm, weak)"},
        {"1", 1, -111, "weak", "1 (-111 dBm, weak)"},  {"0", 0, -113, "none", "0 (-113 dBm, none)"},
        {"99", -1, 0, "none", "none"},                 {"", -1, 0, "none", "none"},
        {"-1", -1, 0, "none", "none"},                 {"17x", -1, 0, "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig_val);
        modem_status::SignalLevel level = modem_status::signal_level(c.sig_val);
        EXPECT_EQ(level.csq, c.csq);
        EXPECT_EQ(level.dbm, c.dbm);
        EXPECT_STREQ(level.word, c.word);
        EXPECT_EQ(modem_status::signal_text(level), c.text);
    }
}

TEST(ModemStatus, RecipientsWaitingInTheJobsFiles) {
    // Job a has three recipients and job-7-b two, so the expected sums show which file was counted
    // and how far into it the position reached.
    std::string three = job_file::job_file_bytes(0, "abc", {"+1", "+2", "+3"});
    std::string two = job_file::job_file_bytes(2, "00410042", {"+4", "+5"});
    // The offset just behind the first recipient of job a: the header, the 3 bytes of "abc" and 50
    // bytes for one recipient. Adding 100 more passes the other two, which leaves 0 of a and 2 of
    // job-7-b.
    long after_first = static_cast<long>(job_file::kJobHeaderSize) + 3 + 50;
    std::map<std::string, std::string> files = {{"/var/tmp/a", three}, {"/var/tmp/job-7-b", two}, {"/var/tmp/bad", "xy"}};
    static const struct {
        const char* jobs;
        std::string position;
        long jobs_counted, recipients;
    } cases[] = {
        {"", "0\n", 0, 0},
        {"/var/tmp/a\n", "0\n", 1, 3},
        {"/var/tmp/a\n", std::to_string(after_first) + "\n", 1, 2},               // the first one done
        {"/var/tmp/a\napi /var/tmp/job-7-b\n", std::to_string(after_first + 100) + "\n", 2, 2},  // all of a done
        {"/var/tmp/gone\n/var/tmp/a\n", std::to_string(after_first) + "\n", 2, 2},  // the head is the first that is a job
        {"/var/tmp/bad\n/var/tmp/a\n", "0\n", 2, 3},
        {"/var/tmp/a\n\n/var/tmp/job-7-b\n", "0\n", 1, 3},  // an empty line ends the list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobs);
        // The position applies only to the first listed file that can be read as a job; later jobs
        // count in full. A missing or unreadable file still counts as a job but adds no
        // recipients, so gone and a with one recipient done give 2 jobs and 2 recipients.
        modem_status::Waiting w = modem_status::waiting_recipients(c.jobs, c.position, files);
        EXPECT_EQ(w.jobs, c.jobs_counted);
        EXPECT_EQ(w.recipients, c.recipients);
    }
    EXPECT_EQ(modem_status::job_path_of_line("api /var/tmp/job-7-b"), "/var/tmp/job-7-b");
}

TEST(ModemStatus, UnreadBytesOnACommandPort) {
    // /proc/net/udp as Linux writes it: 40403 is 0x9DD3
    const std::string udp =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  101: 0100007F:9DD3 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n"
        "  102: 0100007F:9DD4 00000000:0000 07 00000000:00000300 00:00000000 00000000     0        0 1 2 0 0\n";
    // The port is matched in hexadecimal and the unread bytes are the part after the colon in
    // tx_queue:rx_queue. Port 40403 has 0 there, 40404 (0x9DD4) has 0x300, or 768 bytes, and 40405
    // has no line, which counts as nothing unread.
    EXPECT_FALSE(modem_status::udp_port_has_unread(udp, 40403));
    EXPECT_TRUE(modem_status::udp_port_has_unread(udp, 40404));
    EXPECT_FALSE(modem_status::udp_port_has_unread(udp, 40405));
    EXPECT_FALSE(modem_status::udp_port_has_unread("", 40404));
}

TEST(ModemStatus, OneJsonObjectOnOneLine) {
    modem_status::ModemStatus s;
    s.number = 2;
    s.daemon = "running";
    s.enabled = true;
    s.status_byte = '1';
    s.sim_status = "Enabled";
    s.signal = modem_status::signal_level("12");
    s.family = "standard";
    s.registration = "registered, home";
    // The byte E4 is not valid UTF-8 by itself, so the JSON must carry it as C3 A4, with the
    // quotes and the line feed escaped to keep the object on one line.
    s.sim = "SIM \"PIN\"\n\xE4";  // what a module said: quotes, a line feed, ISO 8859-1
    s.sent = 3;
    s.have_jobs_file = true;
    s.waiting.jobs = 1;
    s.waiting.recipients = 2;
    s.last_failure = "27/01/04 10:00:00 +4917: +CMS ERROR: 500";
    // The second argument is ready-made JSON members, placed unchanged before the closing brace.
    // Rates that were not set appear as null rather than 0, and signal 12 becomes -113 + 24 = -89
    // dBm.
    EXPECT_EQ(modem_status::status_json(s, "\"version\":\"x\""),
              "{\"modem\":2,\"daemon\":\"running\",\"enabled\":true,\"suspended\":false,\"status_byte\":\"1\","
              "\"sim_status\":\"Enabled\",\"signal\":{\"csq\":12,\"dbm\":-89,\"quality\":\"fair\"},"
              "\"family\":\"standard\",\"registration\":\"registered, home\",\"sim\":\"SIM \\\"PIN\\\"\\n\xC3\xA4\","
              "\"sent\":3,\"send_per_minute\":null,\"receive_per_minute\":null,\"jobs\":1,\"recipients_waiting\":2,"
              "\"unread_on_command_port\":false,\"last_failure\":\"27/01/04 10:00:00 +4917: +CMS ERROR: 500\","
              "\"version\":\"x\"}");
}

TEST(ModemStatus, FilesOfKeysJobsAndPids) {
    auto values = modem_status::parse_key_values("sigVal=17\nsim_status=Enabled\nsigVal=3\n=x\nnone\n");
    // Of five lines two keys remain: the second sigVal does not replace the first, and a line with
    // an empty key or without "=" is dropped. The size is checked before values["sigVal"], since
    // operator[] would add a missing key.
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values["sigVal"], "17");
    // The empty line ends the list, so /var/tmp/c is not counted.
    EXPECT_EQ(modem_status::parse_jobs_file("/var/tmp/a\napi /var/tmp/job-7-b\n\n/var/tmp/c\n").size(), 2u);
}

}  // namespace
