// The operator logs in the system log: the live log of the modem line and
// the message logs of sent, failed and received messages.
#include "gsmlinkd.h"

#include "formats.h"
#include "platform.h"

#include <cstring>
#include <syslog.h>

namespace gsmlinkd {

void open_syslog(uint8_t modem_index) { platform::log_open(syslog_ident(modem_index), 0, LOG_LOCAL0); }

void log_live(const char* text, const char* tag) {
    platform::log_write(LOG_INFO, "livelog: [%s] : %s", tag, text);
}

void log_message(const char* number, const char* direction, const char* log_name, char* text, const char* detail) {
    if (std::strcmp(direction, "RECV FROM") == 0) {
        // message data that ran into the modem's final result code
        char* ok = std::strstr(text, "\r\nOK");
        if (ok != nullptr) *ok = '\0';
    }
    platform::log_write(LOG_INFO, "%s: [%s] : %s%s : [MSG] : %s", log_name, direction, number, detail, text);
}

}  // namespace gsmlinkd
