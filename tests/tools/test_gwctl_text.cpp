// The pure half of gwctl on byte strings: what it accepts, what it writes
// to the daemons and how it reads their replies.
#include "gwctl_outcome_text.h"
#include "gwctl_text.h"
#include "job_file_format.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Calls gwctl's parsing and formatting functions directly on byte strings and compares what comes
// back, so no daemon or modem has to run. Most tests walk a table whose row holds an input and the
// expected output, with a null, empty, zero or false entry standing for a refusal. A refused input
// is then judged by its return value and often by its error text. The requests to the daemons come
// first, then their replies, stored texts and status lines as a user sees them. The tests share no
// state and can run in any order; int32_bytes gives them integers in the machine's own byte order,
// as the binary layouts hold them.
std::string int32_bytes(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

TEST(GwctlModems, EveryNumberingNamesTheSameModem) {
    static const struct {
        const char* text;
        int number;  // 0: refused
    } cases[] = {
        {"1", 1}, {"8", 8}, {"ttyMU1b", 2}, {"/dev/ttyMU1h", 8}, {"0", 0}, {"9", 0},
        {"12", 0}, {"ttyMU1i", 0}, {"/dev/ttyS0", 0}, {"", 0}, {"-1", 0},
    };
    // The number is compared just for accepted rows, since a refusal promises no value. A refusal
    // has to quote the rejected text in its error, so that a user sees which argument was wrong.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        int number = 0;
        std::string error;
        EXPECT_EQ(gwctl::parse_modem(row.text, number, error), row.number != 0);
        if (row.number != 0) EXPECT_EQ(number, row.number);
        else EXPECT_NE(error.find(row.text), std::string::npos);
    }
    // The device letter counts from a, so modem 2 ends in b, the same pair that parse_modem reads
    // the other way round in the table above.
    EXPECT_EQ(gwctl::device_of(2), "/dev/ttyMU1b");
    // The bases rise by one from modem 1 to modem 7, so 40402 plus the number holds up to 40409.
    // Modem 8 breaks that rule: the sum would give 40410, and the expected base is 40411.
    EXPECT_EQ(gwctl::command_port_base(1), 40403);
    EXPECT_EQ(gwctl::command_port_base(7), 40409);
    EXPECT_EQ(gwctl::command_port_base(8), 40411);  // 40410 is not used
}

// Encodings 0 and 1 yield one ISO 8859-1 byte for a character, encoding 2 yields four hex digits
// for each UTF-16 unit. U+1F600 lies past 16 bits: less 0x10000 it leaves 0xF600, whose upper ten
// bits give D83D and lower ten DE00. Positions in refusals count from 1, so the euro sign after
// the seven characters of "price 5" is character 8. Literals are split before a letter such as e
// because a hex escape would otherwise swallow it as another digit.
TEST(GwctlText, Utf8BecomesLatin1OrUcs2HexAndTheCharacterThatDoesNotFitIsNamed) {
    static const struct {
        const char* utf8;
        int encoding;
        const char* out;    // nullptr: refused
        const char* named;  // part of the refusal
    } cases[] = {
        {"hello", 0, "hello", ""},
        {"Gr\xC3\xBC\xC3\x9F" "e", 0, "Gr\xFC\xDF" "e", ""},
        {"\xC3\xBF", 1, "\xFF", ""},
        {"price 5\xE2\x82\xAC", 0, nullptr, "U+20AC '\xE2\x82\xAC' (character 8)"},
        {"\xE2\x82\xAC", 1, nullptr, "U+20AC"},
        {"A\xE2\x82\xAC", 2, "004120AC", ""},
        {"\xC3\xBC", 2, "00FC", ""},
        {"smile \xF0\x9F\x98\x80", 2, "0073006D0069006C00650020D83DDE00", ""},  // a surrogate pair
        {"bad \xC3", 0, nullptr, "not valid UTF-8 at byte 5"},
        {"\xC0\xAF", 0, nullptr, "not valid UTF-8"},        // an overlong '/'
        {"\xED\xA0\x80", 2, nullptr, "not valid UTF-8"},    // a lone surrogate
        {"x", 3, nullptr, "encoding must be"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.utf8) + " encoding " + std::to_string(row.encoding));
        std::string out, error;
        // Both outputs start empty for each row, so a text or an error left by an earlier row
        // cannot satisfy the checks below.
        bool ok = gwctl::message_text(row.encoding, row.utf8, out, error);
        EXPECT_EQ(ok, row.out != nullptr) << error;
        if (row.out) EXPECT_EQ(out, row.out);
        else EXPECT_NE(error.find(row.named), std::string::npos) << error;
    }
}

// encoding_for works on the UTF-8 the user typed, while parts_for takes the converted text, so for
// encoding 2 it has to count hex digits in fours: D83DDE00 is two units, not eight characters.
TEST(GwctlText, TheTextPicksItsEncodingAndCountsItsParts) {
    EXPECT_EQ(gwctl::encoding_for("Gr\xC3\xBC\xC3\x9F" "e"), 0);
    // Omega has no place in ISO 8859-1, so the text moves to encoding 2. The umlaut and sharp s in
    // the line before do have one, and that text stays at 0.
    EXPECT_EQ(gwctl::encoding_for("\xCE\xA9mega"), 2);
    EXPECT_EQ(gwctl::encoding_for("\xF0\x9F\x98\x80"), 2);
    EXPECT_EQ(gwctl::encoding_for("bad \xC3"), 0);  // message_text names the fault
    static const struct {
        std::string text;  // as message_text wrote it
        int encoding;
        bool pdu_mode;
        int parts;
    } cases[] = {
        {std::string(160, 'a'), 0, true, 1},
        {std::string(161, 'a'), 0, true, 2},
        {std::string(1530, 'a'), 0, true, 10},
        {std::string(1531, 'a'), 0, true, 0},  // past max_parts
        // in PDU mode a text ISO 8859-1 holds but the default alphabet does not goes as UTF-16
        {std::string(71, '\xE2'), 0, true, 2},
        {"D83DDE00", 2, true, 1},
        {std::string(141, 'x'), 1, true, 2},
        // text mode: the numbered parts of the split rule
        {std::string(160, 'a'), 0, false, 1},
        {std::string(161, 'a'), 0, false, 2},
    };
    // The limit of 10 parts is what turns a count into 0. A split text of the default alphabet
    // carries 153 characters in a part, so 1530 fill exactly 10 and 1531 would need an eleventh.
    // Unsplit, one message holds 160 such characters, 140 bytes of encoding 1 or 70 UTF-16 units,
    // which is why 161, 141 and 71 each give 2.
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.text.size()) + " encoding " + std::to_string(row.encoding));
        EXPECT_EQ(gwctl::parts_for(row.text, row.encoding, row.pdu_mode, 10), row.parts);
    }
}

// A job file starts with three 4-byte integers, the last being the text length, here 4. The text
// follows without a terminator, then one 50-byte slot for each number, filled up with zero bytes:
// 11 characters plus 39 zeros, then 3 plus 47.
TEST(GwctlCommandPort, JobFileAndDirectMessageLayouts) {
    std::string job = job_file::job_file_bytes(2, "0041", {"+4917012345", "555"});
    std::string expected = int32_bytes(2) + int32_bytes(2) + int32_bytes(4) + "0041" + "+4917012345" +
                           std::string(50 - 11, '\0') + "555" + std::string(47, '\0');
    EXPECT_EQ(job, expected);
    // 12 bytes of integers, 4 of text and two slots of 50 make 116. A reader finds the first slot
    // from the text length, so padding or a terminator after the text would shift the numbers.
    EXPECT_EQ(job.size(), 12u + 4 + 2 * 50);

    // the text may itself hold the separator: the length says where it ends
    EXPECT_EQ(gwctl::direct_datagram(77, "+4917", 0, "a^|^b"), "message 77^|^+4917^|^0^|^5^|^a^|^b");

    static const struct {
        const char* number;
        bool ok;
    } numbers[] = {{"+4917012345", true}, {"555", true}, {"+", false}, {"49-17", false},
                   {"", false}, {"1234567890123456789012345678901234567890123456789", true},
                   {"12345678901234567890123456789012345678901234567890", false}};
    // A plus sign is accepted in front but needs digits after it. The longest accepted number has
    // 49 characters and one of 50 is refused, which leaves at least one zero byte at the end of a
    // 50-byte job file slot.
    for (const auto& row : numbers) {
        SCOPED_TRACE(row.number);
        std::string error;
        EXPECT_EQ(gwctl::valid_number(row.number, error), row.ok);
    }
}

// The words are checked before they are joined with spaces behind "cmd", so a wrong command is
// refused here and not sent. Each command has its own rule for arguments: reset_modem takes none,
// the timer wants a number, the status takes disable but not on, and the signal command wants a
// single AT query, which rules out the assignment AT+CFUN=4.
TEST(GwctlCommandPort, SettingsAndResetCommands) {
    static const struct {
        std::vector<std::string> words;
        const char* datagram;  // nullptr: refused
    } cases[] = {
        {{"reset_modem"}, "cmd reset_modem"},
        {{"signal_strength_cmd", "AT+CSQ"}, "cmd signal_strength_cmd AT+CSQ"},
        {{"signal_strength_cmd", "AT+CSQ;", "+CREG?"}, nullptr},  // one query command only
        {{"signal_strength_cmd", "AT+CFUN=4"}, nullptr},
        {{"set_international_num_dial", "12"}, "cmd set_international_num_dial 12"},
        {{"set-sms-timer", "45"}, "cmd set-sms-timer 45"},
        {{"set-sms-status", "disable"}, "cmd set-sms-status disable"},
        {{"reset_modem", "now"}, nullptr},
        {{"signal_strength_cmd"}, nullptr},
        {{"signal_strength_cmd", "csq"}, nullptr},  // the daemon would ignore it
        {{"set-sms-timer"}, nullptr},
        {{"set-sms-timer", "soon"}, nullptr},
        {{"set-sms-status", "on"}, nullptr},
        {{"reboot"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& row : cases) {
        // The words are joined for the failure message alone; the datagram is built from the
        // separate words, so the trailing space has no effect on the test.
        std::string shown;
        for (const std::string& w : row.words) shown += w + " ";
        SCOPED_TRACE(shown);
        std::string datagram, error;
        bool ok = gwctl::command_datagram(row.words, datagram, error);
        EXPECT_EQ(ok, row.datagram != nullptr) << error;
        if (row.datagram) EXPECT_EQ(datagram, row.datagram);
        else EXPECT_FALSE(error.empty());
    }
}

TEST(GwctlInboxStore, RequestsAndReplies) {
    // modem 1 has no index byte; modem 3 has the byte 2
    EXPECT_EQ(gwctl::received_record(1, "+4917", "26/12/20", "10:00:00", "hi", 0),
              "SMSG^|^+4917^|^26/12/20^|^10:00:00^|^hi^|^0^|^");
    // The index byte is the modem number less one and sits directly behind SMSG, before the first
    // separator. The caller's last argument, 2 here, is the encoding and becomes the closing
    // field.
    EXPECT_EQ(gwctl::received_record(3, "+4917", "26/12/20", "10:00:00", "hi", 2),
              std::string("SMSG\x02^|^+4917^|^26/12/20^|^10:00:00^|^hi^|^2^|^"));
    EXPECT_EQ(gwctl::display_request(2, 11), "display 2 11");
    EXPECT_EQ(gwctl::clear_request(3), "clear 3");
    // Switching on or off changes the second integer alone; the first stays 4 in both headers.
    EXPECT_EQ(gwctl::push_switch_header(true), int32_bytes(4) + int32_bytes(1));
    EXPECT_EQ(gwctl::push_switch_header(false), int32_bytes(4) + int32_bytes(0));

    static const struct {
        std::string reply;
        bool ok;
        long count;
        const char* path;
    } replies[] = {
        {std::string("25 /var/tmp/fileAbc123\0", 23), true, 25, "/var/tmp/fileAbc123"},
        {"0 /var/tmp/x", true, 0, "/var/tmp/x"},
        {"25", false, 0, ""},
        {"x /var/tmp/y", false, 0, ""},
        {"3 relative", false, 0, ""},
        {"", false, 0, ""},
    };
    // The first reply is built with an explicit length of 23, 22 visible characters and the zero
    // byte a daemon may send along, and that zero must not end up in the path. A count without a
    // path, a count that is no number and a path that does not start with a slash are refused. A
    // count of 0 is still a good reply.
    for (const auto& row : replies) {
        SCOPED_TRACE(harness::visible(row.reply));
        long count = -1;
        std::string path;
        EXPECT_EQ(gwctl::parse_display_reply(row.reply, count, path), row.ok);
        if (row.ok) {
            EXPECT_EQ(count, row.count);
            EXPECT_EQ(path, row.path);
        }
    }
    // stored texts shown on a UTF-8 screen: ISO 8859-1, or UCS2 digits decoded
    EXPECT_EQ(gwctl::format_inbox_row(3, "2^|^+4917^|^26/12/20^|^10:00:00^|^two\r\nl\xFC" "ne^|^0^|^0"),
              "  3  26/12/20 10:00:00  from +4917  unread  ASCII: two\\r\\nl\xC3\xBC" "ne");
    // The last field chooses how the text is read: 2 means UCS2 digits, so 0041 becomes A and 20AC
    // the euro sign, and the label says Unicode. The field before it is the read flag, where 0
    // shows as unread.
    EXPECT_EQ(gwctl::format_inbox_row(4, "2^|^+4917^|^26/12/20^|^10:00:00^|^004120AC^|^0^|^2"),
              "  4  26/12/20 10:00:00  from +4917  unread  Unicode: A\xE2\x82\xAC");
    // A record can be marked 2 and still hold text that is not hex digits. It is then shown as it
    // stands under the Unicode label, so the message is not lost from the list.
    EXPECT_EQ(gwctl::format_inbox_row(5, "2^|^+4917^|^26/12/20^|^10:00:00^|^hello^|^0^|^2"),
              "  5  26/12/20 10:00:00  from +4917  unread  Unicode: hello");
    EXPECT_EQ(gwctl::format_inbox_row(1, "1^|^+1^|^26/12/20^|^10:00:00^|^hi^|^1"),  // a NULL enc_type ends the record
              "  1  26/12/20 10:00:00  from +1  read    ASCII: hi");
    // a sender's terminal controls (a title, a screen clear, OSC 52 to the clipboard) are shown, never obeyed
    EXPECT_EQ(gwctl::format_inbox_row(6, "1^|^\x1b]0;pwned\x07\x1b[2J\x1b]52;c;ZWNobw==\x07^|^26/12/20^|^10:00:00^|^"
                                         "\x9b" "31m\x1b[0m^|^0^|^0"),
              "  6  26/12/20 10:00:00  from \\x1B]0;pwned\\x07\\x1B[2J\\x1B]52;c;ZWNobw==\\x07  unread  ASCII: "
              "\\x9B31m\\x1B[0m");
}

TEST(GwctlInboxStore, PollRequestsCloseEveryFieldAndReadTheReplyHeader) {
    gwctl::PollFilter none;
    // An unset filter still takes its place as Nil, because the fields are known by position
    // alone. In the fuller request below, two Nil fields stand between the first date and 12:00:00
    // and keep that time from being taken for another filter.
    EXPECT_EQ(gwctl::poll_request(false, false, none), "tcp^|^querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
    gwctl::PollFilter some;
    some.limit = "2";
    some.sender = "+4917";
    some.first_date = "26/12/01";
    some.last_time = "12:00:00";
    EXPECT_EQ(gwctl::poll_request(true, true, some),
              "http^|^recvmsg^|^2^|^+4917^|^26/12/01^|^Nil^|^Nil^|^12:00:00^|^Nil^|^");

    int32_t status = 0, length = 0;
    // The header is two integers, first the status and then the length of what follows. Statuses 2
    // and 3 pass, 1 does not, and a negative length is refused before it could be used as a size.
    // "Count:1" has 7 bytes, one short of the 8 a header needs.
    EXPECT_TRUE(gwctl::parse_reply_header(int32_bytes(3) + int32_bytes(7), status, length));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(length, 7);
    EXPECT_TRUE(gwctl::parse_reply_header(int32_bytes(2) + int32_bytes(4000), status, length));
    EXPECT_FALSE(gwctl::parse_reply_header(int32_bytes(1) + int32_bytes(7), status, length));
    EXPECT_FALSE(gwctl::parse_reply_header(int32_bytes(3) + int32_bytes(-1), status, length));
    EXPECT_FALSE(gwctl::parse_reply_header("Count:1", status, length));
}

TEST(GwctlPushClient, SetSmsRequests) {
    static const struct {
        const char* name;
        const char* value;
        const char* request;  // nullptr: refused
    } cases[] = {
        {"hostname", "push.example", "set-sms 1 hostname push.example^|^"},
        {"port", "8080", "set-sms 1 port 8080^|^"},
        {"default_page", "]NULL[", "set-sms 1 default_page ]NULL[^|^"},
        {"status", "enable", "set-sms 1 status enable^|^"},
        {"mqtt_topic", "fleet/<appliance>/<N>", "set-sms 1 mqtt_topic fleet/<appliance>/<N>^|^"},
        {"mqtt_tls", "1", "set-sms 1 mqtt_tls 1^|^"},
        {"colour", "red", nullptr},
        {"hostname", "", nullptr},
        {"password", "a^|^b", nullptr},
    };
    // A request goes out when the name is a known setting and the value is neither empty nor holds
    // the ^|^ separator, which would close the field early. Other markers pass unchanged: ]NULL[
    // and the placeholders in the topic are sent as typed.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string request, error;
        EXPECT_EQ(gwctl::set_sms_request(1, row.name, row.value, request, error), row.request != nullptr);
        if (row.request) EXPECT_EQ(request, row.request);
        else EXPECT_FALSE(error.empty());
    }
    // The timer request carries no modem number, unlike the settings above, and 0 is an accepted
    // value.
    EXPECT_EQ(gwctl::set_sms_timer_request(0), "set-sms-timer 0^|^");
}

TEST(GwctlPushClient, ASettingLineIsReplacedOrAdded) {
    // The value is replaced where its line stands, so the order of the other settings is kept.
    EXPECT_EQ(gwctl::with_setting("timeout=30\nprotocol=1\nstatus=enable\n", "protocol", "3"),
              "timeout=30\nprotocol=3\nstatus=enable\n");
    // The last line has no line end here. One has to be added before the new setting, or the two
    // would run together as timeout=30protocol=3.
    EXPECT_EQ(gwctl::with_setting("timeout=30", "protocol", "3"), "timeout=30\nprotocol=3\n");
    EXPECT_EQ(gwctl::with_setting("", "protocol", "3"), "protocol=3\n");
    // only the key itself, not a key it begins
    EXPECT_EQ(gwctl::with_setting("protocols=x\n", "protocol", "0"), "protocols=x\nprotocol=0\n");
}

TEST(GwctlPushClient, PostRecordRequests) {
    std::string request, error;
    ASSERT_TRUE(gwctl::post_record_request(1, "+4917", "26/12/20", "10:00:00", "hi there", request, error));
    EXPECT_EQ(request, "post-sms-modem 1 1^|^+4917^|^26/12/20^|^10:00:00^|^hi there^|^]|[");
    // A text holding ^|^ would look like two fields, and one holding ]|[ would end the record
    // early. The request has no way to escape either, so both are refused.
    EXPECT_FALSE(gwctl::post_record_request(1, "+4917", "26/12/20", "10:00:00", "a^|^b", request, error));
    EXPECT_FALSE(gwctl::post_record_request(1, "+4917", "26/12/20", "10:00:00", "a]|[b", request, error));
    // The size limit is on the whole request, not on the text. Command, fields and separators take
    // 57 bytes here, so a text of 480 makes 537, past the 512 that the error has to mention.
    EXPECT_FALSE(gwctl::post_record_request(1, "+4917", "26/12/20", "10:00:00", std::string(480, 'x'), request,
                                            error));
    EXPECT_NE(error.find("512"), std::string::npos) << error;
}

TEST(GwctlFiles, StatisticsCountersJobsAndPidRecords) {
    auto stats = gwctl::parse_key_values("sigVal=17\nsmsCount=3\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n");
    EXPECT_EQ(stats["sigVal"], "17");
    EXPECT_EQ(stats["sim_status"], "Enabled");

    // The counts are read as 4-byte integers until fewer than four bytes remain. Of these 10 bytes
    // the first 8 give the counts 5 and 0, and the last two are dropped.
    std::vector<int32_t> counts = gwctl::parse_inbox_counts(int32_bytes(5) + int32_bytes(0) + "\x01\x02");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 5);

    // the modem daemon stops reading at an empty line, and so does the count
    EXPECT_EQ(gwctl::parse_jobs_file("/var/tmp/a\napi /var/tmp/job-7-b\n\n/var/tmp/c\n").size(), 2u);
    EXPECT_TRUE(gwctl::parse_jobs_file("").empty());

    // The file is eight records of 20 bytes, one for each modem: the device name from byte 0 and a
    // 16-bit process id at byte 16. Modem 8 therefore starts at 20 * 7 = 140 and its id lies at
    // 156.
    std::string pid_file(160, '\0');
    uint16_t pid = 4321;
    std::memcpy(&pid_file[20 * 7], "/dev/ttyMU1h", 12);
    std::memcpy(&pid_file[20 * 7 + 16], &pid, 2);
    EXPECT_EQ(gwctl::pid_of_record(pid_file, 8), 4321);
    EXPECT_EQ(gwctl::pid_of_record(pid_file, 1), 0);             // an empty record
    // 100 bytes hold five whole records, so the one for modem 8 lies beyond the end. The result is
    // 0, the same as for an empty record, and a caller cannot tell the two apart.
    EXPECT_EQ(gwctl::pid_of_record(pid_file.substr(0, 100), 8), 0);  // a short file
}

// Stored texts are ISO 8859-1 (or UCS2 digits); the terminal gets them in its
// own character set, and an escape for what it cannot show or what would
// steer it (control bytes).
TEST(GwctlTerminal, TextsInTheTerminalsCharacterSet) {
    using gwctl::Charset;
    EXPECT_EQ(gwctl::charset_named("UTF-8"), Charset::kUtf8);
    EXPECT_EQ(gwctl::charset_named("utf8"), Charset::kUtf8);
    EXPECT_EQ(gwctl::charset_named("ISO-8859-1"), Charset::kLatin1);
    EXPECT_EQ(gwctl::charset_named("ANSI_X3.4-1968"), Charset::kAscii);  // the C locale
    // The two sets differ in a few places: byte 0xA4 is the euro sign in ISO 8859-15 and the
    // currency sign in ISO 8859-1. Passing stored bytes through would show wrong characters, so
    // the name falls back to ASCII.
    EXPECT_EQ(gwctl::charset_named("ISO-8859-15"), Charset::kAscii);     // not the daemons' set: escapes

    static const struct {
        const char* latin1;
        Charset charset;
        const char* shown;
    } texts[] = {
        {"Gr\xFC\xDF" "e", Charset::kUtf8, "Gr\xC3\xBC\xC3\x9F" "e"},
        {"Gr\xFC\xDF" "e", Charset::kLatin1, "Gr\xFC\xDF" "e"},
        {"Gr\xFC\xDF" "e", Charset::kAscii, "Gr\\xFC\\xDF" "e"},
        {"a\x1B[2Jb", Charset::kUtf8, "a\\x1B[2Jb"},  // an escape sequence does not reach the terminal
        {"\x85\x9F\xA0", Charset::kUtf8, "\\x85\\x9F\xC2\xA0"},  // C1 controls escaped, NBSP shown
        {"\x85", Charset::kLatin1, "\\x85"},
        {"two\r\nlines\tand a tab", Charset::kUtf8, "two\\r\\nlines\\tand a tab"},
    };
    for (const auto& row : texts) {
        SCOPED_TRACE(row.shown);
        // Bytes 0x80 to 0x9F are control codes in ISO 8859-1, so they are escaped even on a
        // terminal that could take them as they are. 0xA0 is the first one past that range and is
        // shown, on a UTF-8 screen as the pair C2 A0.
        EXPECT_EQ(gwctl::latin1_for_terminal(row.latin1, row.charset), row.shown);
    }
    // The true argument lets tabs and line ends through unescaped; without it, the last row of the
    // table shows them as \t and \n.
    EXPECT_EQ(gwctl::latin1_for_terminal("a\tb\nc", Charset::kAscii, true), "a\tb\nc");  // a line of the live view

    // UCS2 digits: beyond ISO 8859-1 only a UTF-8 terminal shows them
    EXPECT_EQ(gwctl::message_for_terminal("004120AC", true, Charset::kUtf8), "A\xE2\x82\xAC");
    // Each character is decided on its own: the euro sign does not exist in ISO 8859-1 and becomes
    // an escape, while 00FC does and goes out as the single byte FC.
    EXPECT_EQ(gwctl::message_for_terminal("004120AC00FC", true, Charset::kLatin1), "A\\u20AC\xFC");
    EXPECT_EQ(gwctl::message_for_terminal("004120AC00FC", true, Charset::kAscii), "A\\u20AC\\xFC");
    // a surrogate pair is one character; a lone half is shown as its unit
    EXPECT_EQ(gwctl::message_for_terminal("D83DDE00", true, Charset::kUtf8), "\xF0\x9F\x98\x80");
    EXPECT_EQ(gwctl::message_for_terminal("D83DDE00", true, Charset::kAscii), "\\u1F600");
    // D83D opens a pair, but 0041 is no second half. The lone unit is escaped and reading goes on
    // right behind it, so the A is not lost.
    EXPECT_EQ(gwctl::message_for_terminal("D83D0041", true, Charset::kUtf8), "\\uD83DA");
    // With false the text is not UCS2, so digits that happen to look like hex are an ordinary
    // message and stay as they are.
    EXPECT_EQ(gwctl::message_for_terminal("00AC", false, Charset::kUtf8), "00AC");
    EXPECT_EQ(gwctl::format_inbox_row(2, "1^|^+4917^|^26/12/20^|^10:00:00^|^Gr\xFC\xDF" "e^|^0^|^0", Charset::kAscii),
              "  2  26/12/20 10:00:00  from +4917  unread  ASCII: Gr\\xFC\\xDF" "e");
}

// A plain recvmsg body, labelled: the header values, then each message with
// its text shown for the terminal (a text may hold line ends of its own).
TEST(GwctlInboxStore, APlainFetchReplyIsLabelled) {
    // Four header lines come first, then for each message its index line, number, date, time,
    // encoding and text. A text runs on until the next index line or the end of the body, which is
    // how "zwei" stays part of message 1. The line end that closes a text belongs to the layout
    // and is not shown.
    std::string body =
        "From: Corvane/1.41\r\n1\r\n1\r\n02\r\n"
        "Msg_index_1\r\n+4917012345\r\n08/06/15\r\n10:11:12\r\nASCII\r\nGr\xFC\xDF" "e\r\nzwei\r\n"
        "Msg_index_2\r\n+4930\r\n08/06/16\r\n09:00:00\r\nUnicode\r\n20AC\r\n";
    std::string out;
    ASSERT_TRUE(gwctl::label_plain_reply(body, gwctl::Charset::kUtf8, out));
    EXPECT_EQ(out,
              "From: Corvane/1.41\n"
              "Response_End:     1 (the last part of the reply)\n"
              "Unread_Available: 1\n"
              "Msg_Count:        02\n"
              "Msg_index_1: from +4917012345  08/06/15 10:11:12  ASCII\n"
              "  Gr\xC3\xBC\xC3\x9F" "e\\r\\nzwei\n"
              "Msg_index_2: from +4930  08/06/16 09:00:00  Unicode\n"
              "  \xE2\x82\xAC\n");
    // an empty reply, and a middle part of a long one
    ASSERT_TRUE(gwctl::label_plain_reply("From: Corvane/1.41\r\n1\r\n0\r\n00\r\n", gwctl::Charset::kUtf8, out));
    EXPECT_NE(out.find("Unread_Available: 0\nMsg_Count:        00\n"), std::string::npos) << out;
    // The second header line tells whether the reply is complete. With 0 the label says that more
    // parts follow, even though this part holds no messages.
    ASSERT_TRUE(gwctl::label_plain_reply("From: Corvane/1.41\r\n0\r\n1\r\n00\r\n", gwctl::Charset::kUtf8, out));
    EXPECT_NE(out.find("Response_End:     0 (more parts follow)"), std::string::npos) << out;
    // anything else is shown as it came
    for (const char* other : {"Count:3", "From: Corvane/1.41\r\n1\r\n1\r\n01\r\nMsg_index_1\r\n+49\r\n",
                              "From: x\r\n1\r\n1\r\n01\r\nMsg_index_2\r\na\r\nb\r\nc\r\nd\r\ne\r\n"}) {
        SCOPED_TRACE(other);
        // The three bodies break the layout at different depths: no header at all, a first message
        // that stops after its number, and a message whose index is 2 where 1 is due. A false
        // return tells the caller to print the body unlabelled.
        EXPECT_FALSE(gwctl::label_plain_reply(other, gwctl::Charset::kUtf8, out));
    }
}

TEST(GwctlHelp, EveryCommandHasOne) {
    for (const char* command : {"", "setup", "status", "send", "cmd", "suspend", "resume", "stats", "reregister",
                                "inbox", "clear", "inject", "poll", "push", "free-offsets", "text-filter"}) {
        SCOPED_TRACE(command);
        std::string text = gwctl::help_text(command);
        EXPECT_EQ(text.compare(0, 7, "usage: "), 0);
        // The empty name stands for the general help, which has no command line of its own to look
        // for. For a real command the test also wants it listed there, indented by two spaces, so
        // a new command needs both texts.
        if (*command) {
            EXPECT_NE(text.find(std::string("gwctl ") + command), std::string::npos);
            EXPECT_NE(gwctl::help_text("").find(std::string("  ") + command), std::string::npos);
        }
    }
    EXPECT_TRUE(gwctl::help_text("frobnicate").empty());
}

}  // namespace

namespace {

TEST(GwctlInboxFilter, SinceAsTheStoredDateAndTime) {
    static const struct {
        const char* value;
        const char* stamp;  // empty: refused
    } cases[] = {
        {"2027-01-04T10:00", "27/01/04 10:00:00"}, {"2027-01-04T10:00:30", "27/01/04 10:00:30"},
        {"2027-01-04", "27/01/04 00:00:00"},       {"2027-13-01", ""},
        {"2027-01-04T10", ""},                     {"2027-01-04T10:00x", ""},
        {"1999-01-01", ""},                        {"1x", ""},
        {"h", ""},                                 {"", ""},
        {"-1h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string stamp, error;
        // The dates in this table are absolute, so the current time does not matter and 0 is
        // passed. A date without a time means midnight, and missing seconds become 00.
        bool ok = gwctl::since_stamp(c.value, 0, stamp, error);
        EXPECT_EQ(ok, c.stamp[0] != '\0') << error;
        if (ok) EXPECT_EQ(stamp, c.stamp);
        else EXPECT_NE(error.find("--since takes"), std::string::npos);
    }
    // a time back: from now, in local time as the messages are stored
    std::time_t now = 1800000000;
    for (const auto& back : {std::make_pair("90s", 90), std::make_pair("30m", 1800), std::make_pair("1h", 3600),
                             std::make_pair("2d", 172800)}) {
        // The expected stamp goes through localtime_r just as a local time would, so the test
        // holds in whatever time zone it runs. Ages count plain seconds: 2d is 172800 back, even
        // across a clock change.
        std::time_t then = now - back.second;
        std::tm local{};
        localtime_r(&then, &local);
        char expected[32];
        std::strftime(expected, sizeof expected, "%y/%m/%d %H:%M:%S", &local);
        std::string stamp, error;
        ASSERT_TRUE(gwctl::since_stamp(back.first, now, stamp, error)) << back.first;
        EXPECT_EQ(stamp, expected) << back.first;
    }
    std::vector<std::string> fields = gwctl::inbox_record_fields("1^|^+4917^|^27/01/04^|^10:00:00^|^hi^|^0^|^0");
    EXPECT_TRUE(gwctl::inbox_record_matches(fields, "", ""));
    // The time bound includes its own second: a record of 10:00:00 passes for 10:00:00 and fails
    // for 10:00:01 below. An empty bound or sender sets no condition.
    EXPECT_TRUE(gwctl::inbox_record_matches(fields, "27/01/04 10:00:00", "+4917"));
    EXPECT_FALSE(gwctl::inbox_record_matches(fields, "27/01/04 10:00:01", ""));
    EXPECT_FALSE(gwctl::inbox_record_matches(fields, "", "+49170"));
    // The modem number comes from the argument. The flag 0 and the encoding 0 are written as the
    // words unread and ASCII, while date and time keep the stored form.
    EXPECT_EQ(gwctl::inbox_record_json(1, fields),
              "{\"modem\":1,\"sender\":\"+4917\",\"date\":\"27/01/04\",\"time\":\"10:00:00\",\"status\":\"unread\","
              "\"encoding\":\"ASCII\",\"text\":\"hi\"}");
}

// What msgvault writes in /var/run/msgvault_status, as gwctl status shows it.
TEST(GwctlStatus, MsgvaultSaysWhatItHoldsAndWhatItRecovered) {
    gwctl::GatewayView view;
    view.model = "KV-MONO";
    view.push_mode = "off";
    view.msgvault = true;
    // The text is read by key, one setting to a line, and the line without an equals sign is
    // passed over without spoiling the others. The recovered value has colons, brackets and commas
    // of its own and must come through whole.
    view.msgvault_status = gwctl::parse_msgvault_status(
        "held=12\nheld_because=database is locked\n"
        "recovered=/var/Inbox/Inbox.db was damaged (Page 27: btreeInitPage() returns error code 11 and 7 more): "
        "moved to /var/Inbox/Inbox.db.damaged-20270104-221659, 2408 rows recovered into a fresh /var/Inbox/Inbox.db\n"
        "junk line\n");
    const std::string shown = gwctl::format_status(view);
    EXPECT_NE(shown.find("msgvault HOLDS 12 message(s): the inbox takes no writes (database is locked); they are "
                         "stored once it does\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("msgvault DATABASE RECOVERED: /var/Inbox/Inbox.db was damaged (Page 27: "), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(", 2408 rows recovered into a fresh /var/Inbox/Inbox.db\n"), std::string::npos);

    // nothing held, nothing recovered: no line about either
    view.msgvault_status = gwctl::parse_msgvault_status("held=0\n");
    // The same view is formatted again with a new status, so a line that still named the old hold
    // or recovery would show here.
    const std::string quiet = gwctl::format_status(view);
    EXPECT_EQ(quiet.find("HOLDS"), std::string::npos);
    EXPECT_EQ(quiet.find("RECOVERED"), std::string::npos);
}

// What gsmlinkd writes about its received spool in the modem state file.
TEST(GwctlStatus, ASpoolThatHoldsRecordsOrIsFullIsSaid) {
    gwctl::GatewayView view;
    view.model = "KV-MONO";
    view.push_mode = "off";
    gwctl::ModemView m;
    m.status.number = 1;
    m.status.spooled = 37;
    view.modems.push_back(m);
    EXPECT_NE(gwctl::format_status(view).find("modem 1: 37 received records wait in its spool for smsserver\n"),
              std::string::npos);
    // The count stays at 37 while the full mark is set, and the wording changes from records that
    // wait to a warning that new messages are not being fetched.
    view.modems[0].status.spool_full = true;
    EXPECT_NE(gwctl::format_status(view).find("modem 1: RECEIVED SPOOL FULL (37 records wait for smsserver): new "
                                              "messages stay on the modem or the network\n"),
              std::string::npos);
    // A fresh status clears the count and the full mark together, and the modem number has to be
    // set again because it lived in the same object. The word spool must then be gone from the
    // whole output.
    view.modems[0].status = modem_status::ModemStatus();
    view.modems[0].status.number = 1;
    EXPECT_EQ(gwctl::format_status(view).find("spool"), std::string::npos);
}

TEST(GwctlOutcomeText, AgesOfSince) {
    static const struct {
        const char* text;
        bool good;
        long long seconds;
    } rows[] = {
        {"90s", true, 90}, {"30m", true, 1800}, {"2h", true, 7200}, {"7d", true, 604800}, {"45", true, 45},
        {"", false, 0},    {"h", false, 0},     {"2w", false, 0},   {"-3h", false, 0},  {"1.5h", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        long long seconds = -1;
        // A number without a unit counts as seconds, so 45 is 45, and 7d is 7 * 86400 = 604800.
        // The number has to be whole and without a sign, and a unit outside s, m, h and d is
        // refused.
        EXPECT_EQ(gwctl::parse_age(row.text, seconds), row.good);
        if (row.good) {
            EXPECT_EQ(seconds, row.seconds);
        }
    }
}

// Texts from outside (a number, a reason) never put a control byte on the terminal.
TEST(GwctlOutcomeText, OutsideTextsAreShownEscaped) {
    gwctl::OutcomeRow row;
    row.modem = 1;
    row.number = "+49\x1b[2J";
    row.message_id = 7;
    row.total_parts = 1;
    row.result = "failed";
    row.reason = "unexpected answer: \r\n";
    std::string out = gwctl::format_sent({row}, gwctl::Charset::kUtf8);
    // The number carries an escape byte and the reason a carriage return, so both fields have to
    // go through the escaping. A line feed is not searched for, since the output uses it to end
    // its own rows.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_NE(out.find("message 7: unexpected answer"), std::string::npos) << out;
    EXPECT_EQ(gwctl::format_sent({}, gwctl::Charset::kUtf8), "no outcomes kept\n");
}

}  // namespace

namespace {

TEST(GwctlCancelText, WhichJobsFileLineIsTheJob) {
    static const struct {
        const char* line;
        const char* wanted;
        bool matches;
    } cases[] = {
        {"api /var/tmp/job-31-Ab12Cd", "31", true},
        {"api /var/tmp/job-31-Ab12Cd", "031", true},
        {"api /var/tmp/job-31-Ab12Cd", "3", false},
        {"/var/tmp/job-31-Ab12Cd", "31", false},  // a message id names API jobs only
        {"/var/tmp/job-Ab12Cd", "/var/tmp/job-Ab12Cd", true},
        {"/var/tmp/job-Ab12Cd", "job-Ab12Cd", true},
        {"api /var/tmp/job-31-Ab12Cd", "api /var/tmp/job-31-Ab12Cd", true},
        {"api /var/tmp/job-31-Ab12Cd", "/var/tmp/job-31-Ab12Cd", true},
        {"/var/spool/sms/job-Ab12Cd", "/var/tmp/job-Ab12Cd", false},
        {"/var/tmp/job-Ab12Cd", "tmp/job-Ab12Cd", false},
        {"/var/tmp/job-Ab12Cd", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.wanted);
        // A wanted number is compared by value with the id in an api line, so 031 finds job 31 and
        // 3 does not. Otherwise the wanted text has to equal the whole line, the full path or the
        // bare file name; a piece such as tmp/job-Ab12Cd or an empty text matches nothing, so a
        // cancel cannot hit a job by accident.
        EXPECT_EQ(gwctl::queued_job_matches(c.line, c.wanted), c.matches);
    }
    // The datagram carries the whole line from the jobs file, the api mark included, and not just
    // the path or id the user typed.
    EXPECT_EQ(gwctl::cancel_datagram("api /var/tmp/job-31-Ab12Cd"), "cmd cancel_job api /var/tmp/job-31-Ab12Cd");
}

}  // namespace
