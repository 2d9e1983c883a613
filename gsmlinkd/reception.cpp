// Reception: what the modem writes to the line on its own.
#include "gsmlinkd.h"

#include "platform.h"
#include "responses.h"

#include <cstring>

#define GSMLINKD_UNIT "receive_cmt_sms"

namespace gsmlinkd {

// Makes a single read per call and returns its count; zero or a negative result goes back before
// anything is logged or dispatched.
int receive_new_sms(Daemon& d) {
    nap(d, 1);
    char buffer[2048] = {};
    // One byte is held back so the zero-filled buffer stays NUL-terminated for the string uses
    // below.
    int count = read_now(d.ttyfd, buffer, sizeof buffer - 1);
    if (count <= 0) return count;
    std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: modem response buff:[%s]\n", GSMLINKD_UNIT, __LINE__,
                 __func__, d.global_ttySX, buffer);
    log_live(buffer, "RECV");
    dispatch_unsolicited(d, buffer, static_cast<size_t>(count));
    int level = 0;
    // Only a whole reply line updates sigVal: "+CSQ: 17,99" with its line end stores "17", while a
    // partial one leaves the earlier value.
    if (signal_level_in_output(buffer, static_cast<size_t>(count), &level)) {
        std::snprintf(d.sigVal, sizeof d.sigVal, "%d", level);
    }
    return count;
}

void read_all_sms_from_buffer(Daemon& d, const char* text, size_t length) {
    (void)d;
    (void)length;
    // The colon keeps "+CMTI:" from matching here. The search ignores length, so text must be
    // NUL-terminated.
    if (std::strstr(text, "+CMT:") != nullptr) GSMLINKD_DEBUG("+CMT messages are not served yet");
}

#undef GSMLINKD_UNIT
#define GSMLINKD_UNIT "receive_stored_sms"

void CMGR_read_all_CMTI(Daemon& d, const char* text, size_t length) {
    (void)d;
    (void)length;
    if (std::strstr(text, "+CMTI:") != nullptr) GSMLINKD_DEBUG("+CMTI indications are not served yet");
}

void process_rec_unread(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("the sweep of stored messages is not served yet");
}

}  // namespace gsmlinkd
