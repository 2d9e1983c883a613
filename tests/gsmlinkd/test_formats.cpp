// What gsmlinkd writes for the rest of the appliance, byte for byte, and the
// small pieces of its frame that need no modem.
#include "formats.h"
#include "gsmlinkd.h"
#include "line_settings.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

// While set, every C++ allocation of this test program fails.
static bool allocations_fail = false;

// The replacements below pair malloc with free; the compiler cannot see that
// every new of this program is one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (allocations_fail) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (allocations_fail) return nullptr;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(Formats, StatisticsFileText) {
    char text[512];
    size_t length = gsmlinkd::format_stats_text(text, sizeof text, "17", 1234, 4, 0, "Enabled");
    EXPECT_EQ(std::string(text, length), "sigVal=17\nsmsCount=1234\nsend_rate=4\nrecv_rate=0\nsim_status=Enabled\n");
    length = gsmlinkd::format_stats_text(text, sizeof text, "-1", -7, 0, 2147483647, "Disabled - SIM Inactive");
    EXPECT_EQ(std::string(text, length),
              "sigVal=-1\nsmsCount=-7\nsend_rate=0\nrecv_rate=2147483647\nsim_status=Disabled - SIM Inactive\n");
    // a short buffer cuts the text and keeps it terminated
    char small[12];
    length = gsmlinkd::format_stats_text(small, sizeof small, "17", 1, 2, 3, "Enabled");
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(small, "sigVal=17\ns");
}

TEST(Formats, ModemStateTextWithTheLastFailure) {
    char text[256];
    size_t length = gsmlinkd::format_modem_state_text(text, sizeof text, "wind", "-", "-");
    EXPECT_EQ(std::string(text, length), "family=wind\nregistration=-\nsim=-\n");
    std::string note = gsmlinkd::failure_note("27/01/04 10:00:00", "+4917", "\r\n+CMS ERROR: 500\r\n");
    EXPECT_EQ(note, "27/01/04 10:00:00 +4917: +CMS ERROR: 500");
    length = gsmlinkd::format_modem_state_text(text, sizeof text, "standard", "searching", "READY", note.c_str());
    EXPECT_EQ(std::string(text, length),
              "family=standard\nregistration=searching\nsim=READY\nlast_failure=27/01/04 10:00:00 +4917: +CMS ERROR: 500\n");
    // one line whatever the modem said; nothing said is said so
    static const struct {
        const char* answer;
        const char* reason;
    } cases[] = {
        {"", "no answer"},
        {"\r\n\r\n", "no answer"},
        {"ERROR", "ERROR"},
        {"\r\n+CMS ERROR: 42\r\n\r\nOK\r\n", "+CMS ERROR: 42"},
        {"bell\x07 and\ttab", "bell  and tab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(gsmlinkd::failure_note("s", "n", c.answer), std::string("s n: ") + c.reason);
    }
    EXPECT_EQ(gsmlinkd::failure_note("s", "n", std::string(200, 'x')).size(), 5u + 80u);
}

TEST(Formats, LdFifoLines) {
    EXPECT_EQ(gsmlinkd::free_line(2), "free:2\n");
    EXPECT_EQ(gsmlinkd::busy_line(0), "busy:0\n");
    EXPECT_EQ(gsmlinkd::msg_modem_line(3, 1, 77), "Msg_Modem:3:1:77\n");
    // a suspension reports the message id -1, printed unsigned
    EXPECT_EQ(gsmlinkd::msg_modem_line(0, 1, static_cast<uint32_t>(-1)), "Msg_Modem:0:1:4294967295\n");
}

TEST(Formats, PidFileRecords) {
    static const struct {
        const char* device;
        long offset;
    } cases[] = {
        {"/dev/ttyMU1a", 0}, {"/dev/ttyMU1c", 40}, {"/dev/ttyMU1h", 140},
        {"/dev/ttyMU1i", -1}, {"/dev/ttyS0", -1}, {"", -1}, {"/dev/pts/12345", -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.device);
        EXPECT_EQ(gsmlinkd::pid_record_offset(row.device), row.offset);
    }
    unsigned char record[gsmlinkd::kPidRecordSize];
    gsmlinkd::pid_record("/dev/ttyMU1h", 0x1234, record);
    unsigned char expected[gsmlinkd::kPidRecordSize] = {};
    std::memcpy(expected, "/dev/ttyMU1h", 12);
    uint16_t pid16 = 0x1234;
    std::memcpy(expected + 16, &pid16, 2);
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
}

TEST(Formats, NamesPerModem) {
    EXPECT_STREQ(gsmlinkd::syslog_ident(0), "modem");
    EXPECT_STREQ(gsmlinkd::syslog_ident(1), "gsmlinkd1-modem");
    EXPECT_STREQ(gsmlinkd::syslog_ident(7), "gsmlinkd7-modem");
    EXPECT_EQ(gsmlinkd::reregister_path(2), "/var/run/reregister_now.2");
    EXPECT_EQ(gsmlinkd::stats_file_path(3), "/var/run/sms_stats_modem3");
    EXPECT_EQ(gsmlinkd::initstrings_path(0), "/var/config/mdm0_initstrings");
}

TEST(LineSettings, RawLineAtTheChosenSpeed) {
    static const struct {
        int speed;
        speed_t code;
    } speeds[] = {{0, B115200}, {9600, B9600}, {921600, B921600}, {12345, B115200}, {50, B50}};
    for (const auto& row : speeds) {
        SCOPED_TRACE(row.speed);
        EXPECT_EQ(gsmlinkd::speed_code(row.speed), row.code);
    }
    struct termios attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    gsmlinkd::serial_settings settings;  // what gsmlinkd uses: only the device set
    gsmlinkd::apply_line_settings(attributes, settings);
    EXPECT_EQ(attributes.c_cflag & ~CBAUD, static_cast<tcflag_t>(CREAD | CLOCAL | CS8 | CRTSCTS));
    EXPECT_EQ(cfgetospeed(&attributes), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&attributes), static_cast<speed_t>(B115200));
    EXPECT_EQ(attributes.c_iflag, 0u);
    EXPECT_EQ(attributes.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(attributes.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN), 0u);
    EXPECT_EQ(attributes.c_cc[VMIN], 0);
    EXPECT_EQ(attributes.c_cc[VTIME], 0);

    std::strcpy(settings.flow_control, "NONE");
    std::strcpy(settings.parity, "EVEN");
    settings.data_bits = 7;
    settings.stop_bits = 2;
    gsmlinkd::apply_line_settings(attributes, settings);
    EXPECT_EQ(attributes.c_cflag & ~CBAUD, static_cast<tcflag_t>(CREAD | CLOCAL | CS7 | CSTOPB | PARENB));
}

TEST(JobQueue, FirstInFirstOut) {
    gsmlinkd::JobQueue queue;
    EXPECT_EQ(queue.take_head(), nullptr);
    queue.append_job(gsmlinkd::make_job_entry("/var/tmp/job1"));
    queue.append_job(gsmlinkd::make_job_entry("api /var/tmp/job-77-x"));
    EXPECT_EQ(queue.take_head()->name, std::string("/var/tmp/job1"));
    EXPECT_EQ(queue.take_head()->name, std::string("api /var/tmp/job-77-x"));
    EXPECT_TRUE(queue.empty());
    // the tail was forgotten with the last entry: a new entry is the head again
    queue.append_job(gsmlinkd::make_job_entry(gsmlinkd::kSignalStrengthMarker));
    ASSERT_NE(queue.head(), nullptr);
    EXPECT_EQ(queue.size(), 1u);
    // names are cut to the 51 characters of an entry
    auto entry = gsmlinkd::make_job_entry(std::string(80, 'n').c_str());
    EXPECT_EQ(std::strlen(entry->name), 51u);
    EXPECT_EQ(entry->resume_offset, 0);
    EXPECT_EQ(entry->recipients_done, 0);
}

TEST(SignalStrengthTick, QueuesTheMarkerAndComputesTheRates) {
    gsmlinkd::Daemon d;
    d.report.sent_in_window = 9;
    d.report.recv_in_window = 3;
    gsmlinkd::signal_strength_timer_handler(d);
    ASSERT_NE(d.sending.jobs.head(), nullptr);
    EXPECT_STREQ(d.sending.jobs.head()->name, "/var/config/signal_strength");
    EXPECT_EQ(d.report.sig_tick, 4);
    EXPECT_EQ(d.report.send_rate, 4);
    EXPECT_EQ(d.report.recv_rate, 1);
    EXPECT_EQ(d.report.sent_in_window, 0);
    EXPECT_EQ(d.report.recv_in_window, 0);
    EXPECT_FALSE(gsmlinkd::sweep_due(d));
    // the 14th tick asks for a sweep of the stored messages
    for (int tick = 2; tick <= 14; ++tick) gsmlinkd::signal_strength_timer_handler(d);
    EXPECT_EQ(d.report.sig_tick, 30);
    EXPECT_TRUE(gsmlinkd::sweep_due(d));
    EXPECT_EQ(d.sending.jobs.size(), 14u);
}

TEST(SignalStrengthTick, WithoutMemoryForTheMarkerTheTickEndsThere) {
    gsmlinkd::Daemon d;
    d.report.sent_in_window = 9;
    d.report.send_rate = 7;
    bool threw = false;
    allocations_fail = true;
    try {
        gsmlinkd::signal_strength_timer_handler(d);
    } catch (const std::bad_alloc&) {
        threw = true;  // in the daemon: an uncaught exception, the end of the process
    }
    allocations_fail = false;
    EXPECT_FALSE(threw);
    EXPECT_TRUE(d.sending.jobs.empty());
    EXPECT_EQ(d.report.sig_tick, 4);
    // no rates this time: the window goes on
    EXPECT_EQ(d.report.send_rate, 7);
    EXPECT_EQ(d.report.sent_in_window, 9);
    // the next tick with memory works as usual
    gsmlinkd::signal_strength_timer_handler(d);
    EXPECT_EQ(d.sending.jobs.size(), 1u);
    EXPECT_EQ(d.report.send_rate, 4);
}

}  // namespace

// The daemon's diagnostic line on standard error: one line a call, its
// control bytes made visible, a long text cut saying so (written a kilobyte
// at a time), and no allocation on the way (the line may say that memory ran out).
TEST(DiagnosticLine, OneVisibleLineOfAKnownLengthWithoutAllocating) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::dup2(::fileno(capture), 2);
    const std::string long_text(common::kMostLineBytes + 7, '\x1b');
    allocations_fail = true;
    gsmlinkd::diag("gsmlinkd", 42, "send_part", "/dev/ttyMU1a", "answer [%s] %d", "OK\r\n\t\x1b" "\xe4", 7);
    gsmlinkd::diag("gsmlinkd", 43, "read", "/dev/ttyMU1a", "%s", long_text.c_str());
    allocations_fail = false;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string written;
    std::rewind(capture);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, capture)) > 0) written.append(chunk, n);
    std::fclose(capture);
    std::string escaped_long;
    for (size_t i = 0; i < common::kMostLineBytes; ++i) escaped_long += "\\x1B";
    EXPECT_EQ(written, "gsmlinkd: 42: send_part: tty[/dev/ttyMU1a]: answer [OK\\r\\n\\t\\x1B\xe4] 7\n"
                       "gsmlinkd: 43: read: tty[/dev/ttyMU1a]: " + escaped_long + " [... 7 bytes cut]\n");
}
