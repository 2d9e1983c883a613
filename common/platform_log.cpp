// The system-log sink: syslog(3) on the appliance, or one shared log file
// (GSMGW_LOG_FILE) that tests and the live view read.
#include "platform.h"
#include "text_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {
// syslog keeps a pointer to the ident, so it must outlive the call; these
// mirror the state that openlog itself keeps for the process.
char current_ident[64] = "";
int current_facility = LOG_USER;
}  // namespace

const char* facility_name(int facility) {
    switch (facility & LOG_FACMASK) {
    case LOG_USER: return "user";
    case LOG_DAEMON: return "daemon";
    case LOG_LOCAL0: return "local0";
    case LOG_LOCAL1: return "local1";
    case LOG_LOCAL2: return "local2";
    case LOG_LOCAL3: return "local3";
    case LOG_LOCAL4: return "local4";
    case LOG_LOCAL5: return "local5";
    case LOG_LOCAL6: return "local6";
    case LOG_LOCAL7: return "local7";
    default: return "other";
    }
}

const char* priority_name(int priority) {
    switch (priority & LOG_PRIMASK) {
    case LOG_EMERG: return "emerg";
    case LOG_ALERT: return "alert";
    case LOG_CRIT: return "crit";
    case LOG_ERR: return "err";
    case LOG_WARNING: return "warning";
    case LOG_NOTICE: return "notice";
    case LOG_INFO: return "info";
    default: return "debug";
    }
}

namespace {
// Appends the message with backslash escaped and every control byte but the
// tab made visible (common::escape_controls: "\r", "\n", "\xNN"), so a
// line is one line and no ESC of a received text reaches a terminal that
// shows the file. Runs without those bytes are copied whole (delivery logs
// are kilobytes of text per entry).
// which bytes are escaped, looked up once per byte of a kilobyte entry
struct EscapedBytes {
    bool escaped[256] = {};
};
constexpr EscapedBytes escaped_bytes() {
    EscapedBytes table;
    for (int c = 0; c < 256; ++c) {
        table.escaped[c] = c == '\\' || (common::is_control_byte(static_cast<unsigned char>(c)) && c != '\t');
    }
    return table;
}
constexpr EscapedBytes kEscaped = escaped_bytes();

void append_escaped(std::string& out, const char* message, size_t length) {
    const char* end = message + length;
    while (message < end) {
        const char* run = message;
        while (message < end && !kEscaped.escaped[static_cast<unsigned char>(*message)]) ++message;
        out.append(run, static_cast<size_t>(message - run));
        if (message == end) break;
        // the bytes common::escape_controls writes, without a string for each
        const unsigned char c = static_cast<unsigned char>(*message++);
        static const char kDigits[] = "0123456789ABCDEF";
        const char escape[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
        if (c == '\\') out.append("\\\\", 2);
        else if (c == '\r') out.append("\\r", 2);
        else if (c == '\n') out.append("\\n", 2);
        else out.append(escape, 4);
    }
}
}  // namespace

std::string escape_log_message(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    append_escaped(out, message.data(), message.size());
    return out;
}

std::string unescape_log_message(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 1 < escaped.size()) {
            char next = escaped[++i];
            if (next == 'x' && i + 2 < escaped.size() && common::hex_digit_value(escaped[i + 1]) >= 0 &&
                common::hex_digit_value(escaped[i + 2]) >= 0) {
                out += static_cast<char>(common::hex_digit_value(escaped[i + 1]) * 16 +
                                         common::hex_digit_value(escaped[i + 2]));
                i += 2;
            } else {
                out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
            }
        } else {
            out += escaped[i];
        }
    }
    return out;
}

static const char* log_file() {
    const char* path = std::getenv("GSMGW_LOG_FILE");
    return (path && *path) ? path : nullptr;
}

void log_open(const char* ident, int option, int facility) {
    std::snprintf(current_ident, sizeof current_ident, "%s", ident ? ident : "");
    current_facility = facility;
    if (!log_file()) openlog(current_ident, option, facility);
}

void log_vwrite(int priority, const char* format, va_list args) {
    const char* path = log_file();
    int saved = errno;
    // the message whole, then cut at the stated length with what was cut said
    std::string message = common::vformat(format, args);
    std::string cut_note;
    if (message.size() > common::kMostLineBytes) {
        cut_note = " [... " + std::to_string(message.size() - common::kMostLineBytes) + " bytes cut]";
        message.resize(common::kMostLineBytes);
    }
    if (!path) {
        // the system log escapes control bytes itself
        syslog(priority, "%s%s", message.c_str(), cut_note.c_str());
        errno = saved;
        return;
    }
    // the line is built in place, room for it taken once
    std::string line;
    line.reserve(64 + 2 * message.size());
    line += current_ident;
    line += '\t';
    line += facility_name(current_facility);
    line += '\t';
    line += priority_name(priority);
    line += '\t';
    append_escaped(line, message.data(), message.size());
    line += cut_note;
    line += '\n';
    // one write to an O_APPEND file, so entries of several daemons never mix;
    // the file stays open while the variable names it (a daemon that logs a
    // dozen entries per delivery would otherwise open it a dozen times)
    static int log_fd = -1;
    static std::string log_fd_path;
    if (log_fd < 0 || log_fd_path != path) {
        if (log_fd >= 0) ::close(log_fd);
        // never through a link that someone put at the log's name
        log_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        log_fd_path = path;
    }
    if (log_fd >= 0) {
        ssize_t ignored = ::write(log_fd, line.data(), line.size());
        (void)ignored;
    }
    errno = saved;
}

void log_write(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vwrite(priority, format, args);
    va_end(args);
}

void log_debug(const char* unit, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = common::vformat(format, args);
    va_end(args);
    log_write(LOG_DEBUG, "debug: %s: %s: %s", unit, function, text.c_str());
}

void log_close() {
    if (!log_file()) closelog();
}

}  // namespace platform
