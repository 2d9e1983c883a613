// The help texts of gwctl and its commands.
#include "gwctl_text.h"

namespace gwctl {

namespace {

// One row of the help table: the word that selects a text, and the text. Both members are bare
// pointers into string literals, which live as long as the program, so a row owns nothing and
// needs no destructor. The rows are filled by position from brace lists, so swapping the two
// members would still compile and would turn each text into a key. Neither pointer may be null:
// help_text compares one with a std::string and builds a std::string from the other, and the
// standard library allows a null pointer in neither place.
struct Help {
    // The key, matched in full and with regard to case: "push" finds its row, while "Push", "pus"
    // and "push on" find none. Subcommands and options therefore have no rows of their own; "push
    // set" and "push timer" are described inside the text of "push", just as "poll count" and
    // "poll fetch" share the one of "poll". A renamed command needs the new word here, in the
    // usage line of its own text and in the summary held by the first row.
    const char* command;
    // The whole text as one literal: the compiler joins the adjacent quoted pieces without adding
    // anything between them. Each piece therefore carries its own \n, and a forgotten one would
    // run two lines of the screen together. The last piece ends in \n as well, so the text closes
    // its own final line. A backslash meant for the reader is doubled, as in \\xHH, because \x
    // would otherwise start a hexadecimal escape, and a quotation mark inside the text is written
    // \".
    const char* text;
};

const Help kHelp[] = {
    {"",
     "usage: gwctl [--root DIR] [--timeout SECONDS] COMMAND [ARGUMENTS]\n"
     "The operator tool of the gateway core: speaks the daemons' own interfaces.\n"
     "MODEM is 1 to 8 as the web pages count (or ttyMU1a ... ttyMU1h).\n"
     "\n"
     "  setup        what the appliance provides before the daemons start; stays up\n"
     "  status       one screen with every modem\n"
     "  send         a job file (or --direct message) to a modem\n"
     "  cmd          settings and reset commands of a modem's command port\n"
     "  suspend      suspend the open job of a modem (SIGUSR2), and say what it is now\n"
     "  resume       resume it (SIGUSR2 again), and say what it is now\n"
     "  stats        a modem's statistics file, fresh (SIGUSR1)\n"
     "  reregister   reset a modem with AT+CFUN=1\n"
     "  inbox        a modem's inbox, page by page, or every modem's (--all, --since)\n"
     "  clear        empty a modem's inbox\n"
     "  cancel       take a queued job off its modem, or stop the job being sent\n"
     "  sent         what became of the last sent messages, newest first\n"
     "  trace        one job's or message's whole story: parts, result, reports\n"
     "  inject       a received-message record to smsserver, as a modem daemon sends it\n"
     "  poll         count or fetch unread messages through the receive API\n"
     "  push         push mode on|off, push client settings\n"
     "  free-offsets whether a port and IPC key offset are unused (for scripts)\n"
     "  text-filter  ISO 8859-1 lines from standard input in the terminal's character set\n"
     "\n"
     "gwctl COMMAND --help tells more. Every wait for a daemon ends after --timeout\n"
     "seconds (default 5). Exit status: 0 success, 1 failure, 2 wrong arguments.\n"
     "\n"
     "--root DIR sets GSMGW_ROOT; a relative root (here and in GSMGW_ROOT) is taken\n"
     "from the current folder. Texts are shown in the character set of the locale\n"
     "(LC_ALL, LC_CTYPE, LANG); what it cannot show is written \\xHH or \\uHHHH.\n"
     "Environment: GSMGW_ROOT (the sandbox; unset: the real /), GSMGW_PORT_OFFSET,\n"
     "GSMGW_IPC_KEY_OFFSET; when the root holds a sandbox.env file written by\n"
     "make run, the offsets not set in the environment are taken from it.\n"},
    {"setup",
     "usage: gwctl setup [--model KV-MONO|KVQUAD4|KVOCTA8] [--push] [--push-server HOST:PORT]\n"
     "                   [--initstring INDEX=TEXT ...] [--real-root]\n"
     "Does what the appliance's own processes do before the daemons start, under\n"
     "$GSMGW_ROOT: the folders, /var/run/model-no, the default configuration files\n"
     "when missing (/var/config/http_server_conf with status=disable, or with --push\n"
     "status=enable and timeout=30; /var/config/http_server_conf_1 naming the push\n"
     "server, default 127.0.0.1:8080; /var/config/mdmN_initstrings), the pid file, the\n"
     "shared memory segments (status bytes, key 99; encoding word -1, key 9; plus\n"
     "GSMGW_IPC_KEY_OFFSET) and /var/run/LD_FIFO, which it holds open for reading.\n"
     "Removes device links whose simulated modem is gone. Then it stays, printing\n"
     "each LD FIFO line and each change of the status bytes, until SIGINT or\n"
     "SIGTERM, which remove the segments. /var/run/gwctl_setup.ready holds its pid\n"
     "while all is in place; a second setup on the same root refuses. Without\n"
     "GSMGW_ROOT it refuses unless --real-root is given.\n"},
    {"status",
     "usage: gwctl status [--json]\n"
     "One screen with every modem of the model: modem number, device, the daemon's\n"
     "index (LD FIFO lines, statistics and init-strings files), log name, pid,\n"
     "whether its daemon runs (GONE: the pid file names a gsmlinkd that has ended,\n"
     "and its SIM status says GONE; SUSPENDED: a SIGUSR2 suspension is in force),\n"
     "status byte, SIM status, signal (the AT+CSQ level, its dBm and none, weak,\n"
     "fair or good), messages sent, rates, the jobs in the modem's own jobs file\n"
     "(/var/run/unfinished_jobs, /var/run/unfinished_jobs.1 ...) and their\n"
     "recipients not sent yet, inbox count and undelivered count; above them\n"
     "msgvault, the push mode and all queued jobs and recipients; a line for a\n"
     "command port holding datagrams not read yet; below them each modem's family\n"
     "(modem_family), registration (AT+CREG?), what its SIM said and its last\n"
     "failed send, from /var/run/modem_state_modemN; last, each modem's sends\n"
     "and failures of the last hour, from msgvault's outcome database (gwctl sent).\n"
     "Asks each running modem daemon for fresh statistics first (SIGUSR1). With\n"
     "--json the same as one JSON object on one line. Exit status 1, and no\n"
     "table, when nothing runs under the root (no such folder, or no gsmlinkd, no\n"
     "msgvault and no gwctl setup there).\n"},
    {"send",
     "usage: gwctl send MODEM [--encoding 0|1|2] [--api ID] TEXT NUMBER [NUMBER ...]\n"
     "       gwctl send MODEM --direct [--id ID] [--encoding 0|1|2] TEXT NUMBER\n"
     "Writes a job file under /var/tmp (three 32-bit integers in host order:\n"
     "recipients, encoding, text length; the text; a 50-byte record per number) and\n"
     "hands its name to the modem's command port; with --api ID as an API job\n"
     "(\"api /var/tmp/job-ID-...\"), whose result the modem daemon sends to\n"
     "smsserver. --direct sends one \"message ID^|^NUMBER^|^ENC^|^LEN^|^TEXT\"\n"
     "datagram instead (ID default 0). TEXT is UTF-8: encodings 0 (text) and 1\n"
     "(8-bit) carry it as ISO 8859-1, encoding 2 as UTF-16 hexadecimal digits (an\n"
     "emoji is a surrogate pair); a character that does not fit is refused and\n"
     "named. Without --encoding the text picks: 0 when ISO 8859-1 holds it, else 2.\n"
     "It says how many parts the modem makes of the text (its message_mode and\n"
     "max_parts). The outcome comes on the LD FIFO as Msg_Modem:INDEX:RESULT:ID\n"
     "(shown by gwctl setup).\n"},
    {"cmd",
     "usage: gwctl cmd MODEM reset_modem\n"
     "       gwctl cmd MODEM signal_strength_cmd AT-COMMAND\n"
     "       gwctl cmd MODEM set_international_num_dial DIGITS\n"
     "       gwctl cmd MODEM set-sms-timer SECONDS\n"
     "       gwctl cmd MODEM set-sms-status enable|disable\n"
     "Sends \"cmd KEYWORD [VALUE]\" to the modem's command port. The port never\n"
     "answers: reset_modem shows in the live log, the others in later behaviour.\n"},
    {"suspend",
     "usage: gwctl suspend MODEM\n"
     "Sends SIGUSR2 to the modem daemon: the open job is taken off the queue and an\n"
     "LD FIFO line (Msg_Modem:INDEX:1:4294967295, or busy:INDEX) says so. The same\n"
     "signal resumes, so gwctl reads the daemon's state first (the daemon keeps\n"
     "/var/run/gsmlinkd_suspended.INDEX while suspended): a suspended modem gets no\n"
     "signal. Then it waits until the daemon is suspended and says so; exit status\n"
     "1 when it is not within --timeout.\n"},
    {"resume",
     "usage: gwctl resume MODEM\n"
     "Sends SIGUSR2 to the modem daemon when it is suspended: a held job goes back\n"
     "to the queue and continues after its last completed recipient. A modem that\n"
     "is not suspended gets no signal (it is the signal of suspend). Waits until the\n"
     "daemon is no longer suspended and says so; exit status 1 when it still is\n"
     "after --timeout.\n"},
    {"stats",
     "usage: gwctl stats MODEM\n"
     "Sends SIGUSR1 to the modem daemon, waits for its statistics file\n"
     "/var/run/sms_stats_modemINDEX to be written and prints it.\n"},
    {"reregister",
     "usage: gwctl reregister MODEM\n"
     "Creates /var/run/reregister_now.INDEX and waits until the modem daemon has\n"
     "taken it (within about a second), which resets the modem with AT+CFUN=1.\n"},
    {"inbox",
     "usage: gwctl inbox MODEM [--page N]\n"
     "       gwctl inbox MODEM|--all [--since 1h|30m|2d|2027-01-04T10:00] [--number NUMBER] [--json]\n"
     "Lists the modem's inbox, newest first, ten rows a page, through the display\n"
     "request of msgvault (the web pages' road). Without --page every page.\n"
     "--all lists every modem's messages together, newest first; --since keeps\n"
     "those whose date and time (as the network stamped them, compared with this\n"
     "machine's local time) are at or after that moment, --number those from that\n"
     "sender; --json prints a JSON array, one object per message (the text in\n"
     "UTF-8).\n"},
    {"sent",
     "usage: gwctl sent [N] [--since AGE] [--number NUMBER]\n"
     "Lists the last N outcomes (default 20), newest first, from msgvault's\n"
     "/var/Inbox/Outcomes.db: when the last part was done, the modem, the number,\n"
     "the parts the network took of all, sent or failed, the delivery state\n"
     "(- when no status report was asked for: delivery_reports=1 in the modem's\n"
     "init strings; waiting, trying, delivered, failed) and the job and\n"
     "recipient (\"/var/tmp/job17#2\") or message id, with the reason of a failure.\n"
     "--since 90s, 30m, 2h or 7d: only those finished since; --number: only\n"
     "those to that number (its last digits are enough).\n"},
    {"trace",
     "usage: gwctl trace JOB|MESSAGE-ID\n"
     "One message's whole story from msgvault's outcome database: for every\n"
     "recipient when it was taken, each part with its message reference and time,\n"
     "the result and why, the delivery state and every status report that came.\n"
     "JOB is the job file's path or name, or one recipient of it: job17#2.\n"},
    {"cancel",
     "usage: gwctl cancel JOB|MESSAGE-ID\n"
     "Finds the job in the modems' jobs files (JOB: the job file's path or its name\n"
     "in the folder; MESSAGE-ID: the id of an API job, /var/tmp/job-ID-...) and\n"
     "sends \"cmd cancel_job <the line>\" to that modem's command port. A queued job\n"
     "leaves the queue; the job being sent stops after the recipient in flight.\n"
     "Every recipient not sent is recorded cancelled, the job file is removed, the\n"
     "jobs file loses the line and the position file goes back to 0 when it\n"
     "counted that job, so a restart does not bring it back; the LD FIFO gets\n"
     "Msg_Modem:INDEX:0:ID and an API job's result goes to smsserver. Waits until\n"
     "the line is gone (--timeout).\n"},
    {"clear",
     "usage: gwctl clear MODEM\n"
     "Sends \"clear MODEM\" to msgvault, which empties that modem's inbox.\n"},
    {"inject",
     "usage: gwctl inject MODEM [--from NUMBER] [--encoding 0|1|2] TEXT\n"
     "Sends the record a modem daemon sends for a received message to smsserver\n"
     "(/var/run/UNIXSOCKET): \"SMSG\", the modem index byte for modems 2 to 8,\n"
     "then sender (default +15550100), today's date and time, TEXT and the\n"
     "encoding, each closed by \"^|^\". The forwarder hands it to msgvault, so the\n"
     "inbox can be tried without a modem. TEXT is UTF-8, converted as for send.\n"},
    {"poll",
     "usage: gwctl poll count|fetch [--xml|--raw] [--limit N] [--from NUMBER] [--date-from yy/MM/dd]\n"
     "                  [--date-to yy/MM/dd] [--time-from hh:mm:ss] [--time-to hh:mm:ss]\n"
     "                  [--text TEXT]\n"
     "The polling receive API: count counts the unread messages that match, fetch\n"
     "returns them (at most --limit) and marks them read. A plain fetch reply is\n"
     "shown with its values labelled (Response_End, Unread_Available, Msg_Count,\n"
     "then each message's index, sender, date, time, encoding and text); --raw\n"
     "prints its lines as msgvault sends them, --xml asks for the XML form. Texts\n"
     "are shown in the terminal's character set. A filter left out is \"Nil\";\n"
     "without --time-to msgvault admits times up to 23:59:00.\n"},
    {"push",
     "usage: gwctl push on|off\n"
     "       gwctl push set NAME VALUE [--modem N]\n"
     "       gwctl push timer SECONDS\n"
     "       gwctl push post SENDER TEXT [--modem N]\n"
     "on|off sends the push-mode switch (header type 4) to msgvault. set sends\n"
     "\"set-sms N NAME VALUE^|^\" to pushagent (NAME: hostname, port,\n"
     "authentication, username, password, default_page, send_enc, protocol,\n"
     "status, mqtt_topic, mqtt_appliance, mqtt_client_id, mqtt_keepalive, mqtt_tls,\n"
     "mqtt_cafile, mqtt_status); set protocol also writes protocol=VALUE into\n"
     "/var/config/http_server_conf, whence msgvault takes it. timer sends \"set-sms-timer SECONDS^|^\" (0: push each message at once).\n"
     "post hands pushagent one message record (\"post-sms-modem 1 ...\", stamped\n"
     "with the local date and time): posted at once in immediate mode, kept for the\n"
     "next tick in timer mode.\n"},
    {"free-offsets",
     "usage: gwctl free-offsets PORT-OFFSET IPC-KEY-OFFSET\n"
     "Exit status 0 when the nine command ports (40403 ... 40411 plus PORT-OFFSET)\n"
     "can be bound on 127.0.0.1 and no shared memory segment has the key 9 or 99\n"
     "plus IPC-KEY-OFFSET; 1 otherwise. make run uses it to pick offsets that no\n"
     "other gateway on this machine uses.\n"},
    {"text-filter",
     "usage: gwctl text-filter\n"
     "Copies standard input to standard output line by line, each line taken as\n"
     "ISO 8859-1 (the daemons' texts) and written in the terminal's character set;\n"
     "control bytes and what the character set cannot show become \\xHH. make run's\n"
     "live view of the system log passes through it.\n"},
};

}  // namespace

// Looks the command up from the top of the table and returns a copy of its text, which the caller
// may change or keep without touching the table. For "send" the rows before it (the general text,
// setup, status) fail the comparison, the fourth matches and the search ends there. An unknown
// word is no error here: it yields an empty string, and what to print and which status to exit
// with are left to the caller. The table is constant and the function keeps no state, so calls do
// not affect one another.
std::string help_text(const std::string& command) {
    // A linear walk is enough for a table of under twenty rows and lets them stay in reading
    // order; a binary search would need them sorted by key. The comparison looks at characters and
    // not at addresses only because command is a std::string: if the parameter became a const
    // char*, the same == would compare two pointers and could miss equal words. The match returns
    // at once, converting the literal to a std::string on the way out.
    for (const Help& h : kHelp)
        if (command == h.command) return h.text;
    // Reached only when no row matched. Since no row has an empty text, an empty result means "no
    // such command" and nothing else, so a caller can test it with empty(). A row added with its
    // text still blank would break that and look like an unknown command.
    return std::string();
}

}  // namespace gwctl
