// msgvault: the inbox daemon. Keeps received messages in SQLite, answers the
// web interface's inbox pages and the receive API, and queues messages for
// push delivery. Runs in the foreground, takes no arguments.
#include "inbox_records.h"
#include "msgvault.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <syslog.h>

namespace {

const char kUsage[] =
    "usage: msgvault\n"
    "The inbox daemon. Keeps every received message in /var/Inbox/Inbox.db\n"
    "(SQLite) and serves four unix datagram sockets: /var/run/INBOXSQL_SMS\n"
    "(records from smsserver, the push-mode switch), /var/run/INBOXSQL_HTML_CM\n"
    "(display and clear requests of the inbox pages), /var/run/SQL_RECVAPI (the\n"
    "polling receive API) and, in push mode, /var/run/TEMP_UNIXSOCKETHTTP\n"
    "(pushagent's notices). Push mode is on unless /var/config/http_server_conf\n"
    "says status=disable. Takes no arguments, runs in the foreground, logs under\n"
    "the ident recvapi; SIGTERM or Ctrl-C ends it. What became of sent messages\n"
    "comes from gsmlinkd on /var/run/OUTCOMES_SMS and is kept in\n"
    "/var/Inbox/Outcomes.db for outcome_retention_days (in /var/config/msgvault.conf, 30).\n"
    "During a burst of records the batch of one commit waits up to commit_wait_ms\n"
    "(msgvault.conf, 20; 0: none) for the records right behind it.\n"
    "\n"
    "Environment:\n"
    "  GSMGW_ROOT        folder put in front of every path (a sandbox; unset: /)\n"
    "  GSMGW_TIME_SCALE  factor for its waits (a record's 5 seconds after its header, the commit wait)\n"
    "  GSMGW_LOG_FILE    system-log entries go to this file instead of syslog\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "msgvault: unexpected argument %s; msgvault takes none (see --help)\n", argv[1]);
        return 2;
    }
    // a port or key that wraps, or a root another user can write, stops the start
    if (!platform::start_is_safe("msgvault")) return 1;
    platform::log_open("recvapi", 0, LOG_USER);
    platform::log_debug(msgvault::kUnit, "main", "Msgvault starting.");

    msgvault::State state;
    // a sender that sees another run hands on again what this one may not have
    std::random_device random;
    while (state.acknowledgements.run == 0) state.acknowledgements.run = random();
    msgvault::read_commit_wait(state);
    msgvault::write_status(state);
    // the databases are checked, and ready, before any socket exists
    if (!msgvault::check_database_at_start(state, msgvault::kInboxDbPath, msgvault::kInboxTable,
                                           msgvault::create_inbox_statement(msgvault::kInboxTable)) ||
        !msgvault::check_database_at_start(state, msgvault::kUndeliveredDbPath, msgvault::kUndeliveredTable,
                                           msgvault::create_undelivered_statement())) {
        return 1;
    }
    state.checks.next_check = platform::logical_clock() + msgvault::kCheckSeconds;
    if (!msgvault::open_inbox(state)) return 1;
    if (!msgvault::undelivered_table_init(state)) {
        msgvault::close_inbox(state);
        return 1;
    }
    // outcomes are an addition: without their database the inbox still runs
    if (msgvault::open_outcome_store(state.outcomes)) msgvault::bind_outcome_socket(state.outcomes);
    if (!msgvault::open_intake_spool(state)) {
        msgvault::close_inbox(state);
        msgvault::undelivered_table_close(state);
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
