// msgvault: the inbox daemon. Keeps received messages in SQLite, answers the
// web interface's inbox pages and the receive API, and queues messages for
// push delivery. Runs in the foreground, takes no arguments.
#include "msgvault.h"

#include <syslog.h>

int main() {
    platform::log_open("recvapi", 0, LOG_USER);
    platform::log_debug(msgvault::kUnit, "main", "Msgvault starting.");

    msgvault::State state;
    // the databases are ready before any socket exists
    if (!msgvault::open_inbox(state)) return 1;
    if (!msgvault::undelivered_table_init(state)) {
        msgvault::close_inbox(state);
        return 1;
    }
    if (msgvault::bind_sockets(state)) {
        platform::log_debug(msgvault::kUnit, "main", "Calling process_request.");
        msgvault::process_request(state);
    }
    msgvault::close_inbox(state);
    msgvault::undelivered_table_close(state);
    platform::log_close();
    return 0;
}
