#include "daemon_run.h"

#include "contract.h"
#include "parsing.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace testing_support {

namespace {

// The text between the quotes of a transcript record, escapes undone.
std::string record_text(const std::string& line) {
    // The outermost quotes delimit the text, so quotes inside it do no harm. A line with fewer
    // than two quotes gives an empty string.
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) return std::string();
    std::string out;
    for (size_t i = open + 1; i < close; ++i) {
        // A backslash directly before the closing quote has nothing to escape and is copied as it
        // is.
        if (line[i] != '\\' || i + 1 >= close) {
            out += line[i];
            continue;
        }
        char c = line[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == '0') out += '\0';
        else if (c == 'x' && i + 2 < close) {
            // Exactly two hex digits are taken, so "\x1a" becomes the single byte 26, the Ctrl-Z
            // that timed_commands looks for. With fewer than two characters left before the quote,
            // the 'x' itself is kept.
            out += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::vector<std::string> transcript_lines(const std::string& transcript) {
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Matches do not overlap, since the search goes on behind each one. The part must not be empty,
// because its length is what moves the search forward.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

DaemonRun::DaemonRun() { ::setenv("GSMGW_TIME_SCALE", "0.02", 1); }

// The daemon goes first, so that it does not see its modem and appliance disappear while it is
// still running.
DaemonRun::~DaemonRun() {
    daemon_.stop();
    modem_.reset();
    outside_.reset();
    ::unsetenv("GSMGW_TIME_SCALE");
}

void DaemonRun::start(const RunOptions& options) {
    options_ = options;
    ::setenv("GSMGW_TIME_SCALE", std::to_string(options.time_scale).c_str(), 1);
    modem_index_ = tty_to_modem_index(options.device.c_str());
    appliance::Options outside;
    outside.model = options.model;
    outside.status_segment = options.status_segment;
    outside.enctype_segment = options.enctype_segment;
    outside_ = std::make_unique<appliance::Appliance>(outside);
    std::string error;
    ASSERT_TRUE(outside_->start(&error)) << error;
    for (const std::string& text : options.initstrings) {
        ASSERT_TRUE(appliance::Appliance::add_initstring(modem_index_, text));
    }
    if (!options.settings.empty()) {
        std::string path = "/var/config/mdm" + std::to_string(modem_index_) + "_initstrings";
        std::string content = root_.exists(path) ? root_.read(path) : std::string();
        for (const std::string& line : options.settings) content += line + "\n";
        root_.write(path, content);
    }
    if (!options.previous_stats.empty()) {
        root_.write("/var/run/sms_stats_modem" + std::to_string(modem_index_), options.previous_stats);
    }
    if (options.with_modem) {
        ASSERT_TRUE(restart_modem());
    }
    start_daemon_again();
}

void DaemonRun::start_daemon_again() {
    daemon_ = harness::Child(harness::built_program("gsmlinkd"), {"-x", options_.device},
                             root_.environment(options_.time_scale), root_.path());
}

bool DaemonRun::restart_modem() {
    if (modem_) old_transcripts_ += modem_->transcript();
    modem_.reset();
    modemsim::Options sim;
    sim.device = options_.device;
    sim.restart_delay = options_.restart_delay;
    sim.ready_at_start = options_.ready_at_start;
    sim.profile = options_.profile;
    sim.network = options_.network;
    modem_ = std::make_unique<modemsim::Simulator>(sim);
    if (!modem_->start()) {
        ADD_FAILURE() << modem_->error();
        return false;
    }
    std::string reply = modem_->command("rssi " + std::to_string(options_.rssi));
    EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << reply;
    for (const std::string& command : options_.modem_setup) {
        reply = modem_->command(command);
        EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << command << ": " << reply;
    }
    return true;
}

void DaemonRun::stop_modem() {
    if (!modem_) return;
    old_transcripts_ += modem_->transcript();
    modem_->stop();
}

std::vector<std::pair<double, std::string>> DaemonRun::timed_commands() const {
    std::vector<std::pair<double, std::string>> commands;
    std::string pending;
    bool skip_line_feed = false;
    double began = 0;
    for (const std::string& line : transcript_lines(modem_ ? modem_->transcript() : "")) {
        if (line.find(" in \"") == std::string::npos) continue;
        if (pending.empty()) began = std::strtod(line.c_str(), nullptr);
        pending += record_text(line);
        // the ESC that closes a text entry left open is no part of a command
        if (!pending.empty() && pending[0] == '\x1b') pending.erase(0, 1);
        for (;;) {
            // the LF of a CR LF whose CR ended a command line before
            if (skip_line_feed && !pending.empty()) {
                if (pending[0] == '\n') pending.erase(0, 1);
                skip_line_feed = false;
            }
            // a command line ends with "\r\n", or with CR alone (V.250's S3)
            // when it is one ("AT..."); a message text with Ctrl-Z, which it keeps
            size_t line_end = pending.find("\r\n");
            size_t text_end = pending.find('\x1a');
            size_t cr = pending.find('\r');
            size_t begins = pending.find_first_not_of('\x1b');  // after an ESC that closes a text entry
            bool at_line = begins != std::string::npos &&
                           (pending.compare(begins, 2, "AT") == 0 || pending.compare(begins, 2, "at") == 0);
            if (at_line && cr != std::string::npos && cr != line_end) line_end = cr;
            if (text_end != std::string::npos && (line_end == std::string::npos || text_end < line_end)) {
                commands.emplace_back(began, pending.substr(0, text_end + 1));
                pending.erase(0, text_end + 1);
            } else if (line_end != std::string::npos) {
                commands.emplace_back(began, pending.substr(0, line_end));
                bool crlf = pending.compare(line_end, 2, "\r\n") == 0;
                pending.erase(0, line_end + (crlf ? 2 : 1));
                skip_line_feed = !crlf;
            } else {
                break;
            }
            began = std::strtod(line.c_str(), nullptr);
        }
    }
    return commands;
}

std::vector<std::string> DaemonRun::modem_commands() const {
    std::vector<std::string> commands;
    for (const auto& timed : timed_commands()) commands.push_back(timed.second);
    return commands;
}

size_t DaemonRun::count_commands(const std::string& command) const {
    size_t count = 0;
    for (const std::string& c : modem_commands()) count += c == command;
    return count;
}

// The text is searched for after undoing the escapes, and within one record, so text split over
// two records is not found. A miss returns npos, which is greater than any real position; check
// for it before comparing the order of two results.
size_t DaemonRun::transcript_position(const std::string& direction, const std::string& text) const {
    std::vector<std::string> lines = transcript_lines(modem_ ? modem_->transcript() : "");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(" " + direction + " \"") != std::string::npos &&
            record_text(lines[i]).find(text) != std::string::npos) {
            return i;
        }
    }
    return std::string::npos;
}

size_t DaemonRun::count_fifo_lines(const std::string& line) {
    size_t count = 0;
    for (const std::string& l : outside_->fifo_lines()) count += l == line;
    return count;
}

bool DaemonRun::wait_enabled(double seconds) {
    std::string free_line = "free:" + std::to_string(modem_index_);
    // Both signs are required: the status byte and the FIFO line, "free:1" for modem index 1.
    return harness::wait_until([&] { return status_byte() == '1' && count_fifo_lines(free_line) >= 1; }, seconds);
}

std::string DaemonRun::statistics() {
    std::string path = "/var/run/sms_stats_modem" + std::to_string(modem_index_);
    // Removing the old file first ensures that the text read below was written after this request.
    platform::remove_file(path);
    daemon_.signal(SIGUSR1);
    std::string text;
    harness::wait_until([&] {
        text = root_.read(path);
        // Five line ends mark a complete report, so a half-written file is read again. After the
        // time limit the last text read is returned, complete or not.
        return count_of(text, "\n") == 5;
    }, 10);
    return text;
}

size_t DaemonRun::stderr_count(const std::string& text) const { return count_of(daemon_.stderr_text(), text); }

bool DaemonRun::signal_and_wait(int signal_number, const std::string& served_line) {
    // The count is taken before the signal; a quick daemon could otherwise write its line first,
    // and the wait would miss it. Comparing with the earlier count also keeps older lines from
    // passing as the answer.
    size_t before = stderr_count(served_line);
    daemon_.signal(signal_number);
    return harness::wait_until([&] { return stderr_count(served_line) > before; }, 20);
}

bool DaemonRun::toggle_suspension() {
    const std::string path = contract::suspension_path(modem_index_);
    const bool suspended = root_.exists(path);
    daemon_.signal(SIGUSR2);
    return harness::wait_until([&] { return root_.exists(path) != suspended; }, 20);
}

double DaemonRun::cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(daemon_.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the fields are counted from the last one. Without one, as when the process is gone, the
    // result is -1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // after the name: state is field 3; utime and stime are fields 14 and 15
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Both values are in clock ticks: at 100 ticks per second, 120 user and 30 system ticks give
    // 1.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void ForwarderSide::start_on_fresh_modem(RunOptions options, const std::vector<std::string>& modem_controls,
                                         bool wait_free) {
    smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(smsserver);
    options.with_modem = false;  // the modem is set up first, then the daemon opens its line
    run.start(options);
    ASSERT_TRUE(run.restart_modem());
    for (const std::string& line : modem_controls) modem(line);
    if (wait_free) {
        ASSERT_TRUE(run.wait_enabled(60)) << run.daemon().stderr_text();
    }
    ASSERT_TRUE(harness::wait_until([&] { return run.count_commands("AT+CSQ") >= 1; }, 60))
        << run.daemon().stderr_text();
}

void ForwarderSide::modem(const std::string& control) {
    std::string reply = run.modem().command(control);
    ASSERT_EQ(reply.compare(0, 2, "OK"), 0) << control << ": " << reply;
}

void ForwarderSide::datagram(const std::string& text) {
    constexpr int kCommandPort = 40405;
    ASSERT_EQ(platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPort), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

std::vector<std::string> ForwarderSide::records(size_t count, double seconds) {
    std::vector<std::string> got;
    harness::wait_until([&] {
        std::string datagram = harness::receive_datagram(smsserver.get(), 0);
        if (datagram != "<nothing>") got.push_back(datagram);
        return got.size() >= count;
    }, seconds);
    return got;
}

}  // namespace testing_support
