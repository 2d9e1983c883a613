// The pure rules of sending: numbers, text rewrites, the split and its part
// headers, the job file layout, and what a command-port datagram asks for.
#include "command_parse.h"
#include "job_file_layout.h"
#include "send_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gsmlinkd;

// Cleaning comes first and works in place; the length check and the digit check then take the
// cleaned number. The two checks differ: "VODAFONE" cleans to an empty string, which passes the
// length check and is caught only by the digit check.
TEST(NumberRules, CleaningAndTheLengthLimit) {
    static const struct {
        const char* number;
        // The limit counts digits without the leading plus, and 0 sets no limit. "+491701234567"
        // has 12 digits and fails a limit of 10; "+4917012345" has exactly 10 and passes.
        int max_digits;
        const char* cleaned;
        bool passes;
        bool has_digit;
    } cases[] = {
        {"+491701234567", 10, "+491701234567", false, true},   // a plus and twelve digits
        {"+491701234567", 0, "+491701234567", true, true},     // no limit
        {"+4917012345", 10, "+4917012345", true, true},        // exactly ten after the plus
        {"(0170) 123-45 67", 0, "01701234567", true, true},    // brackets, spaces, hyphens
        {"+49 (170) 12-34", 0, "+491701234", true, true},
        {"12+34", 0, "1234", true, true},                      // only a leading plus stays
        {"++12", 0, "+12", true, true},
        {"VODAFONE", 0, "", true, false},                      // letters only: dropped
        {"+", 0, "+", true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.number);
        char number[64];
        std::snprintf(number, sizeof number, "%s", row.number);
        clean_number(number);
        EXPECT_STREQ(number, row.cleaned);
        EXPECT_EQ(check_number_length(number, row.max_digits), row.passes);
        EXPECT_EQ(number_has_digit(number), row.has_digit);
    }
}

TEST(NumberRules, InternationalDialingFileLines) {
    static const struct {
        const char* line;
        // True tells the caller to stop reading the file. That is not the same as a changed value:
        // "max-digits=" decides but leaves max_digits alone.
        bool decides;
        int32_t max_digits;  // starting from 7
    } cases[] = {
        {"int-dialing=disable\n", true, 0},
        {"max-digits=12\n", true, 12},
        {"max-digits=\n", true, 7},            // decides, value unchanged
        {"int-dialing=enable\n", false, 7},
        {"# comment\n", false, 7},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        int32_t max_digits = 7;
        EXPECT_EQ(parse_international_dialing_line(row.line, &max_digits), row.decides);
        EXPECT_EQ(max_digits, row.max_digits);
    }
}

TEST(TextRewrites, PlusReplacementAndCarriageReturns) {
    static const struct {
        // Read in C notation, with only the low byte used: 0x12B is 299, and its low byte 0x2B is
        // the plus again; 052 is octal for 42, the asterisk.
        const char* setting;  // nullptr: no key
        const char* text;
        const char* sent;
    } cases[] = {
        {"0x20", "+49 call +1\r\nnow", " 49 call  1\n\nnow"},
        {"43", "+49\r", "+49\n"},           // the plus itself: unchanged
        {"0x12B", "a+b", "a+b"},            // the low byte counts
        {"052", "a+b", "a*b"},              // octal
        {"junk", "a+b", "a+b"},             // 0 would cut the text: unchanged
        {nullptr, "a+b\rc", "a+b\nc"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        char text[64];
        std::snprintf(text, sizeof text, "%s", row.text);
        rewrite_text(text, row.setting ? plus_replacement(row.setting) : -1);
        EXPECT_STREQ(text, row.sent);
    }
}

TEST(TextRewrites, CtrlZAndEscBecomeSpaces) {
    static const struct {
        std::string text;
        std::string sent;
        size_t replaced;
    } cases[] = {
        {"hello", "hello", 0},
        {"hi\x1a" "AT+CMGD=1,4\r", "hi AT+CMGD=1,4\r", 1},
        {std::string("\x1b\x1a\0\x1a", 4), std::string("  \0 ", 4), 3},  // NUL bytes do not end it
        {"\x1c\x19\x7f\x9b", "\x1c\x19\x7f\x9b", 0},                  // other bytes stay
        {"", "", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.sent);
        std::string text = row.text;
        // The length is passed because a NUL must not end the work: ESC, Ctrl-Z, NUL, Ctrl-Z gives
        // 3, with the last byte still replaced. For the empty row &text[0] is the string's
        // terminator, which is valid to point at, and a length of 0 leaves it alone.
        EXPECT_EQ(blank_entry_controls(&text[0], text.size()), row.replaced);
        EXPECT_EQ(text, row.sent);
    }
}

// A text that fits goes out whole; a longer one gives up room for a header such as "(1of2)" in
// every part. Those 6 characters are the gap between 160 and 154 and between 140 and 134; written
// as hexadecimal digits they take 24, the gap between 280 and 256.
TEST(SplitRule, LimitsOfEachEncoding) {
    static const struct {
        long length;
        int enctype;
        // total_span is the length divided by span_len, rounded up: 309 is one more than 2 x 154 =
        // 308, so it takes 3 parts. A text that is not split has 0 in all three fields, not a
        // total of one, so is_spanned has to be looked at first.
        int32_t is_spanned, span_len, total_span;
    } cases[] = {
        {160, 0, 0, 0, 0}, {161, 0, 1, 154, 2}, {300, 0, 1, 154, 2}, {309, 0, 1, 154, 3},
        {140, 1, 0, 0, 0}, {141, 1, 1, 134, 2},
        {280, 2, 0, 0, 0}, {281, 2, 1, 256, 2}, {281, 5, 1, 256, 2},
        {0, 0, 0, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.length) + " of encoding " + std::to_string(row.enctype));
        SplitPlan plan = split_rule(row.length, row.enctype);
        EXPECT_EQ(plan.is_spanned, row.is_spanned);
        EXPECT_EQ(plan.span_len, row.span_len);
        EXPECT_EQ(plan.total_span, row.total_span);
    }
}

TEST(SplitRule, PartTextsWithTheirHeaders) {
    std::string text161(154, 'a');
    text161 += "bcdefgh";
    static const struct {
        // Parts count from 1, and a part's text starts at (part - 1) x span_len, so part 2 starts
        // at 154. Part 3 of "short" would start at 308, past the end, so the start must be checked
        // against the text's length before anything is copied.
        int enctype, part, total, span_len;
        const char* text;  // nullptr: text161
        // For encoding 2 the header is written in digits too, 4 to a character: 0028 is the
        // opening bracket, 0031 the 1, and 006F0066 the word "of".
        std::string expected;
    } cases[] = {
        {0, 1, 2, 154, nullptr, "(1of2)" + std::string(154, 'a')},
        {0, 2, 2, 154, nullptr, "(2of2)bcdefgh"},
        {1, 1, 3, 134, "x", "(1of3)x"},
        {2, 1, 3, 256, "00410042", "0028003100" "6F0066" "00330029" "00410042"},
        {2, 12, 12, 256, "", "0028003c006F0066003c0029"},
        {0, 3, 2, 154, "short", "(3of2)"},  // past the end: the header alone
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        char out[kPartTextSize];
        size_t length = build_part_text(out, sizeof out, row.enctype, row.part, row.total,
                                        row.text ? row.text : text161.c_str(), row.span_len);
        EXPECT_EQ(std::string(out, length), row.expected);
    }
    // the largest part of each encoding fits the part buffer
    std::string hex(600, '0');
    char out[kPartTextSize];
    EXPECT_EQ(build_part_text(out, sizeof out, 2, 2, 3, hex.c_str(), 256), 280u);
    // and a buffer that is too small cuts, terminated
    char small[10];
    // Ten bytes hold 9 characters and the NUL: 6 of the header and 3 of the text. The returned
    // length is what was written, not what was wanted.
    EXPECT_EQ(build_part_text(small, sizeof small, 0, 1, 2, "abcdefgh", 154), 9u);
    EXPECT_STREQ(small, "(1of2)abc");
}

TEST(ApiJobs, MessageIdFromTheSecondDashField) {
    static const struct {
        // Split at the dashes, the first field is "/var/tmp/job" and the second the id. Empty
        // fields are skipped, so "job--77-x" still gives 77.
        const char* path;
        // False means that there is no second field, and the id is then left as it was, here 5. A
        // field that is not a number counts as found and gives 0.
        bool found;
        uint32_t id;
    } cases[] = {
        {"/var/tmp/job-77-1", true, 77},
        {"/var/tmp/job-77", true, 77},
        {"/var/tmp/job--77-x", true, 77},
        {"/var/tmp/job-x-77", true, 0},
        {"/var/tmp/job", false, 5},
        {"/var/tmp/job-", false, 5},
        {"/var/tmp/job-4294967295-1", true, 4294967295u},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        uint32_t id = 5;
        EXPECT_EQ(api_message_id(row.path, &id), row.found);
        EXPECT_EQ(id, row.id);
    }
}

TEST(JobFile, LayoutInHostOrder) {
    std::string bytes = job_file_bytes(1, "hi", {"+4917", std::string(60, '9')});
    int32_t header[3];
    std::memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], 1);
    EXPECT_EQ(header[2], 2);
    // 12 bytes of header, 2 of text and two records of 50, with no padding between them. This is
    // an ASSERT because the checks below read at fixed offsets.
    ASSERT_EQ(bytes.size(), 12u + 2 + 100);
    EXPECT_EQ(bytes.substr(12, 2), "hi");
    // A short number is filled up with NUL bytes to 50. The second record starts at 14 + 50 = 64,
    // and its 60 nines were cut to 50.
    EXPECT_EQ(bytes.substr(14, 50), "+4917" + std::string(45, '\0'));
    // a number that fills its record has no NUL and is read up to the record's end
    EXPECT_EQ(recipient_number(reinterpret_cast<const unsigned char*>(bytes.data() + 64)), std::string(50, '9'));

    JobHeader header_read;
    ASSERT_TRUE(read_job_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                static_cast<long>(bytes.size()), &header_read));
    EXPECT_EQ(header_read.enctype, 1);
    EXPECT_EQ(header_read.sms_len, 2);
    EXPECT_EQ(header_read.recipients_start, 14);
    EXPECT_EQ(header_read.recipient_count, 2);
}

TEST(JobFile, HeadersThatDoNotFitTheFileAreBad) {
    // Builds the 12 header bytes alone. The size of the file is only stated in the call below, so
    // the rows show that the header is checked against that size and not against the bytes in the
    // buffer.
    auto header = [](int32_t recipients, int32_t enctype, int32_t sms_len) {
        std::string out(12, '\0');
        int32_t fields[3] = {recipients, enctype, sms_len};
        std::memcpy(&out[0], fields, sizeof fields);
        return out;
    };
    static const struct {
        const char* what;
        // 0x7fffffff is the largest int32_t. Adding the 12 header bytes to it in 32 bits would
        // overflow, so the comparison needs a wider type or a subtraction.
        int32_t sms_len;
        // What remains after the text must be whole records of 50: 110 - 10 makes two, while 59 -
        // 10 = 49 is one byte short of one. The header says one recipient in every row, yet two
        // records or none are good too, so that count does not decide whether the file is good.
        long text_and_records;  // bytes after the header
        bool good;
    } cases[] = {
        {"text and two records", 10, 110, true},
        {"no recipients", 10, 10, true},
        {"empty text", 0, 50, true},
        {"negative length", -1, 60, false},
        {"text past the end", 200, 60, false},
        {"huge length", 0x7fffffff, 60, false},
        {"truncated record", 10, 59, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        std::string bytes = header(1, 0, row.sms_len);
        JobHeader h;
        EXPECT_EQ(read_job_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  12 + row.text_and_records, &h),
                  row.good);
    }
    JobHeader h;
    std::string short_header(11, '\0');
    EXPECT_FALSE(read_job_header(reinterpret_cast<const unsigned char*>(short_header.data()), 11, 11, &h));
}

TEST(JobFile, PathsDirectlyInsideAJobFolder) {
    EXPECT_EQ(parse_job_folders("/var/tmp"), (std::vector<std::string>{"/var/tmp"}));
    // Trailing slashes go, and empty or relative entries are dropped. A lone "/" is dropped as
    // well, so the root directory does not become a job folder.
    EXPECT_EQ(parse_job_folders("/var/tmp/:/var/spool/sms//::relative:/"),
              (std::vector<std::string>{"/var/tmp", "/var/spool/sms"}));
    const std::vector<std::string> folders{"/var/tmp", "/var/spool/sms"};
    static const struct {
        const char* path;
        // A path is taken only if a listed folder is followed by one slash and a plain name.
        // "/var/tmpx/job1" fails because the slash must come right after the folder;
        // "/var/tmp//job1" and "/var/tmp/sub/job" fail because the name may hold no slash. "." and
        // ".." are refused as names, but ".hidden" is not.
        const char* folder;  // nullptr: refused
        const char* name;
    } cases[] = {
        {"/var/tmp/job1", "/var/tmp", "job1"},
        {"/var/tmp/job-77-XXXXXX", "/var/tmp", "job-77-XXXXXX"},
        {"/var/spool/sms/j", "/var/spool/sms", "j"},
        {"/var/tmp/.hidden", "/var/tmp", ".hidden"},
        {"/usr/bin/cut", nullptr, nullptr},
        {"/../outside/cut", nullptr, nullptr},
        {"/var/tmp/../../etc/shadow", nullptr, nullptr},
        {"/var/tmp/sub/job", nullptr, nullptr},
        {"/var/tmp/..", nullptr, nullptr},
        {"/var/tmp/.", nullptr, nullptr},
        {"/var/tmp/", nullptr, nullptr},
        {"/var/tmp//job1", nullptr, nullptr},
        {"/var/tmpx/job1", nullptr, nullptr},
        {"var/tmp/job1", nullptr, nullptr},
        {"/var/config/signal_strength", nullptr, nullptr},
        {"cmd unknown", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        std::string folder = "unchanged", name = "unchanged";
        EXPECT_EQ(split_job_path(row.path, folders, folder, name), row.folder != nullptr);
        if (row.folder != nullptr) {
            EXPECT_EQ(folder, row.folder);
            EXPECT_EQ(name, row.name);
        }
    }
}

TEST(CommandPort, DatagramKinds) {
    static const struct {
        const char* datagram;
        // The word "cmd" is looked for first and anywhere, so it wins over "message". What matches
        // neither is taken for a job name, with or without "api" in front.
        DatagramKind kind;
    } cases[] = {
        {"cmd reset_modem", DatagramKind::Command},
        {"message 1^|^+4917^|^0^|^2^|^hi", DatagramKind::DirectMessage},
        {"message 1^|^+4917^|^0^|^8^|^cmd here", DatagramKind::Command},  // "cmd" in the text
        {"/var/tmp/job1", DatagramKind::JobName},
        {"api /var/tmp/job-77-1", DatagramKind::JobName},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.datagram);
        EXPECT_EQ(classify_datagram(row.datagram), row.kind);
    }
}

TEST(CommandPort, CommandTableAndItsWordRules) {
    static const struct {
        const char* datagram;
        // Ignored stands for a known keyword without its argument, Refused for an argument that is
        // not allowed, and NotACommand for a datagram with no known keyword.
        CommandKind kind;
        // The argument from just after the keyword's one space, unchanged: a second space stays in
        // it, which is why " AT+CSQ" is refused. A refused argument is handed back too.
        const char* text;
        // For set-sms-status this is 0 or 1. As 0 also stands for no number, only the kind tells
        // "set_international_num_dial 0" from the form without an argument.
        long number;
    } cases[] = {
        {"cmd signal_strength_cmd AT+CSQ", CommandKind::SignalStrengthCmd, "AT+CSQ", 0},
        {"cmd signal_strength_cmd at+csq", CommandKind::SignalStrengthCmd, "at+csq", 0},
        {"cmd signal_strength_cmd AT^HCSQ?", CommandKind::SignalStrengthCmd, "AT^HCSQ?", 0},
        {"cmd signal_strength_cmd AT#CSQ", CommandKind::SignalStrengthCmd, "AT#CSQ", 0},
        {"cmd signal_strength_cmd AT$QCSQ", CommandKind::SignalStrengthCmd, "AT$QCSQ", 0},
        // one query command only: the daemon sends it at every tick
        {"cmd signal_strength_cmd AT+CMGD=1,4;+CFUN=4", CommandKind::Refused, "AT+CMGD=1,4;+CFUN=4", 0},
        {"cmd signal_strength_cmd AT+CFUN=4", CommandKind::Refused, "AT+CFUN=4", 0},
        {"cmd signal_strength_cmd AT+CSQ;+CFUN=4", CommandKind::Refused, "AT+CSQ;+CFUN=4", 0},
        {"cmd signal_strength_cmd at+csq x", CommandKind::Refused, "at+csq x", 0},
        {"cmd  signal_strength_cmd  AT+CSQ", CommandKind::Refused, " AT+CSQ", 0},
        {"cmd signal_strength_cmd AT+CSQ\r\nAT+CFUN=4", CommandKind::Refused, "AT+CSQ\r\nAT+CFUN=4", 0},
        {"cmd signal_strength_cmd AT+CSQ??", CommandKind::Refused, "AT+CSQ??", 0},
        {"cmd signal_strength_cmd AT+", CommandKind::Refused, "AT+", 0},
        {"cmd signal_strength_cmd ATD+4917", CommandKind::Refused, "ATD+4917", 0},
        {"cmd signal_strength_cmd csq", CommandKind::Refused, "csq", 0},    // neither AT nor at
        {"cmd signal_strength_cmd", CommandKind::Ignored, "", 0},           // no rest
        {"cmd signal_strength_cmd ", CommandKind::Ignored, "", 0},
        {"cmd reset_modem", CommandKind::ResetModem, "", 0},
        {"reset_modem cmd", CommandKind::ResetModem, "", 0},                // "cmd" anywhere
        {"cmd set-sms-timer 45 reset_modem", CommandKind::ResetModem, "", 0},  // reset first
        {"cmd set_international_num_dial 12", CommandKind::SetInternational, "", 12},
        {"cmd set_international_num_dial 0", CommandKind::SetInternational, "", 0},
        {"cmd set_international_num_dial", CommandKind::Ignored, "", 0},
        {"cmd set-sms-timer 45", CommandKind::SetSmsTimer, "", 45},
        {"cmd   set-sms-timer   45", CommandKind::SetSmsTimer, "", 45},
        {"cmd set-sms-timer", CommandKind::Ignored, "", 0},
        {"cmd set-sms-status disable", CommandKind::SetSmsStatus, "", 0},
        {"cmd set-sms-status enable", CommandKind::SetSmsStatus, "", 1},
        {"cmd set-sms-status off", CommandKind::SetSmsStatus, "", 1},      // only "disable" disables
        {"cmd set-sms-status disabled", CommandKind::SetSmsStatus, "", 1},
        {"cmd set-sms-status", CommandKind::Ignored, "", 0},
        {"cmd unknown", CommandKind::NotACommand, "", 0},                   // queued as a job name
        {"cmd cancel_job /var/tmp/job-ab12", CommandKind::CancelJob, "/var/tmp/job-ab12", 0},
        {"cmd cancel_job api /var/tmp/job-7-ab12", CommandKind::CancelJob, "api /var/tmp/job-7-ab12", 0},
        // the name may hold another keyword: cancel_job is looked for first
        {"cmd cancel_job /var/tmp/reset_modem", CommandKind::CancelJob, "/var/tmp/reset_modem", 0},
        {"cmd cancel_job", CommandKind::Ignored, "", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.datagram);
        PortCommand command = parse_command(row.datagram);
        EXPECT_EQ(command.kind, row.kind);
        EXPECT_EQ(command.text, row.text);
        EXPECT_EQ(command.number, row.number);
    }
}

TEST(CommandPort, DirectMessageFields) {
    static const struct {
        std::string datagram;
        bool valid;
        uint32_t id;
        // 50 characters are the limit, as many as a recipient record of the job file holds. With
        // 51 the whole message is invalid; the number is not cut.
        const char* number;
        int32_t enctype;
        // The length as the datagram states it, even if the text is shorter: 9 for "hello". Code
        // that needs the real size must take text.size().
        long length;
        // The text starts after the fourth separator and is cut by the length alone, so separators
        // inside it are data: the first 7 bytes of "a^|^b^|^" are "a^|^b^|".
        std::string text;
    } cases[] = {
        {"message 42^|^+4917^|^0^|^5^|^hello", true, 42, "+4917", 0, 5, "hello"},
        {"message 42^|^+4917^|^1^|^7^|^a^|^b^|^", true, 42, "+4917", 1, 7, "a^|^b^|"},  // cut at the length
        {"message 42^|^+4917^|^0^|^3^|^hello", true, 42, "+4917", 0, 3, "hel"},
        {"message 42^|^+4917^|^0^|^9^|^hello", true, 42, "+4917", 0, 9, "hello"},     // shorter: as it is
        {"message 42^|^+4917^|^2^|^0^|^", true, 42, "+4917", 2, 0, ""},
        {"message 42^|^+4917^|^0^|^5", false, 0, "", 0, 0, ""},                       // three separators
        {"message 42^|^+4917^|^0^|^-1^|^x", false, 0, "", 0, 0, ""},
        {"message 42^|^" + std::string(51, '1') + "^|^0^|^1^|^x", false, 0, "", 0, 0, ""},  // number too long
        {"message 42^|^" + std::string(50, '1') + "^|^0^|^1^|^x", true, 42, "11111111111111111111111111111111111111111111111111", 0, 1, "x"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.datagram);
        DirectMessage m = parse_direct_message(row.datagram.c_str());
        EXPECT_EQ(m.valid, row.valid);
        if (!row.valid) continue;
        EXPECT_EQ(m.id, row.id);
        EXPECT_EQ(m.number, row.number);
        EXPECT_EQ(m.enctype, row.enctype);
        EXPECT_EQ(m.length, row.length);
        EXPECT_EQ(m.text, row.text);
    }
}

}  // namespace
