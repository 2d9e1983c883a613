// Delivery logs: the receive-API live and fail entries under "boa", the
// faillog summaries under "recvapi", the debug lines, and the masking that
// keeps the configured password out of every one of them.
#include "pushagent.h"
#include "text_helpers.h"

#include <cstdarg>
#include <cstring>
#include <syslog.h>

namespace pushagent {

namespace {

const char kAsterisks[] = "********";

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::string masked(const State& state, const std::string& text) {
    return mask_password(mask_password(mask_form_passwords(text), state.modems[1].password), state.body_password);
}

void open_recvapi() { platform::log_open("recvapi", 0, LOG_USER); }

// One family of entries ("recvlivelog" or "recvfaillog"): a long text first
// in pieces of 800 characters, then always whole.
void write_family(const char* label, const std::string& entry) {
    size_t length_with_nul = entry.size() + 1;
    if (length_with_nul > kLogPieceSize) {
        platform::log_write(LOG_INFO,
                            "%s: Message too long for a single log entry. Message displayed in multiple "
                            "entries. Message length: %d",
                            label, static_cast<int>(length_with_nul));
        for (size_t position = 0; position < entry.size(); position += kLogPieceSize) {
            // the piece is written straight from the entry, as "%s" of a copy would write it
            platform::log_write(LOG_INFO, "%s: position: %d: %.*s", label, static_cast<int>(position),
                                static_cast<int>(kLogPieceSize), entry.c_str() + position);
        }
    }
    platform::log_write(LOG_INFO, "%s: %s", label, entry.c_str());
}

}  // namespace

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = common::vformat(format, args);
    va_end(args);
    return text;
}

std::string mask_password(const std::string& text, const std::string& password) {
    if (password.empty()) return text;
    std::string result = text;
    replace_all(result, password, kAsterisks);
    // a password outside the literal prefix of a body goes out percent-encoded
    std::string encoded = url_encode(password, 0);
    if (encoded != password) replace_all(result, encoded, kAsterisks);
    return result;
}

std::string mask_form_passwords(const std::string& text) {
    static const char kKey[] = "password=";
    const size_t key_length = sizeof kKey - 1;
    std::string result = text;
    for (size_t at = result.find(kKey); at != std::string::npos; at = result.find(kKey, at + key_length)) {
        size_t value = at + key_length;
        size_t end = result.find_first_of("&\r\n", value);
        if (end == std::string::npos) end = result.size();
        if (end > value) result.replace(value, end - value, kAsterisks);
    }
    return result;
}

void recv_log(State& state, const std::string& text, const std::string& extra, int mode) {
    std::string entry = masked(state, text + extra);
    platform::log_open("boa", 0, LOG_LOCAL0);
    if (mode == kLiveOnly || mode == kLiveAndFail) write_family("recvlivelog", entry);
    if (mode == kLiveAndFail || mode == kFailOnly) write_family("recvfaillog", entry);
    open_recvapi();
}

void faillog_summary(State& state, const std::string& line) {
    open_recvapi();
    if (state.interval() > 0) {
        platform::log_write(LOG_INFO, "%s: %s", "faillog", masked(state, state.batch_summary).c_str());
    } else {
        const MessageRecord& r = state.record;
        platform::log_write(LOG_INFO, "%s", masked(state, format("%s: FROM:%s\nDATE:%s\nTIME:%s\nSMS:%s", "faillog",
                                                                r.sender.c_str(), r.date.c_str(),
                                                                r.time.c_str(), r.message.c_str()))
                                                .c_str());
    }
    platform::log_write(LOG_INFO, "%s", masked(state, line).c_str());
}

void info_log(State& state, const std::string& text) {
    platform::log_write(LOG_INFO, "%s", masked(state, text).c_str());
}

void debug_log(State& state, const char* unit, const char* function, const std::string& text) {
    platform::log_write(LOG_DEBUG, "debug: %s: %s: %s", unit, function, masked(state, text).c_str());
}

void debug_call(State& state, const char* unit, const char* function, const std::string& arguments) {
    platform::log_write(LOG_DEBUG, "debug: %s: %s(%s", unit, function, masked(state, arguments).c_str());
}

}  // namespace pushagent
