// The contract between the programs of the gateway: every socket, file,
// port, shared memory key and separator that more than one program uses,
// defined once, with who writes and who reads each. Paths are logical (the
// platform layer puts GSMGW_ROOT in front of them); the formats of what
// passes are in received_record.h, job_file_codec.h and record_file.h.
#pragma once

#include <cstddef>
#include <string>

namespace contract {

// ---------------------------------------------------------------- separators

// Closes each field of a received-message record, a display or .dat file
// record, a receive-API request, a direct message and a pushagent request.
constexpr const char* kFieldSeparator = "^|^";
// Closes the data of a "post-sms-modem" request to pushagent.
constexpr const char* kPostEnd = "]|[";

// ---------------------------------------------------------------- modem daemons

// The serial line of a modem: "/dev/ttyMU1a" (index 0) to "/dev/ttyMU1h"
// (index 7). The appliance's driver (the simulated modem in tests) provides
// it; gsmlinkd takes it as its argument, gwctl and make run name it.
const char* modem_device(int modem_index);

// The command port of a modem: UDP on 127.0.0.1, 40403 + index, except that
// the last modem (index 7) has 40411. The web interface, the send API and
// gwctl send; gsmlinkd of that modem binds it.
constexpr int kCommandPortBase = 40403;
int command_port(int modem_index);
// The one value "cmd signal_strength_cmd <command>" takes: a single query
// command, "AT" (or "at") then '+', '^', '#' or '$', a name of letters and
// digits, and at most a closing '?' ("AT+CSQ", "AT^HCSQ?"). Nothing else:
// no '=', ';', blank or control byte, so the command the daemon sends at
// every tick can never set, delete or chain anything.
bool is_signal_query_command(const std::string& command);

// Received-message records and API results: gsmlinkd and gwctl inject send
// unix datagrams here; smsserver (the stand-in in tools/smsserver) binds it.
constexpr const char* kSmsServerSocket = "/var/run/UNIXSOCKET";

// Job files lie in this folder unless gsmlinkd is told of others: the web
// interface, the send API and gwctl send write them; gsmlinkd reads and removes them.
constexpr const char* kJobFolder = "/var/tmp";

// Free, busy and Msg_Modem lines: every gsmlinkd writes; the appliance
// (tools/appliance for tests and make run) creates the FIFO and reads it.
constexpr const char* kLdFifoPath = "/var/run/LD_FIFO";

// Shared memory created by the appliance (tools/appliance): one status byte
// per modem, written by gsmlinkd and read by gwctl status; the encoding word,
// read by gsmlinkd.
constexpr int kStatusShmKey = 99;
constexpr int kEncodingShmKey = 9;

// One 20-byte record per modem line: gsmlinkd writes its own; the appliance
// creates the file, gwctl reads it to find and signal a daemon.
constexpr const char* kPidFilePath = "/var/run/gsmlinkd_pid_file";
// The version of the gateway core, as the fleet's MQTT status names it.
constexpr const char* kGatewayVersion = "1.5.0";
constexpr size_t kPidRecordSize = 20;

// Per modem (index 0 to 7), written by gsmlinkd and read by gwctl:
std::string stats_file_path(int modem_index);   // "/var/run/sms_stats_modem2", on SIGUSR1
std::string modem_state_path(int modem_index);  // "/var/run/modem_state_modem2"
std::string suspension_path(int modem_index);   // "/var/run/gsmlinkd_suspended.2"
// What gsmlinkd holds for smsserver and about the stored messages it is
// reading, kept across restarts: written and read by gsmlinkd only. The
// folder is on persistent storage (not /var/run, which a reboot empties).
constexpr const char* kGsmlinkdSpoolFolder = "/var/spool/gsmlinkd";
std::string received_spool_path(int modem_index);  // "/var/spool/gsmlinkd/received_modem2.spool"
// The outcome and status-report records msgvault has not taken yet (outcome_record.h).
std::string outcome_spool_path(int modem_index);   // "/var/spool/gsmlinkd/outcomes_modem2.spool"
std::string stored_indexes_path(int modem_index);  // "/var/spool/gsmlinkd/stored_indexes_modem2"
// Written by an outside process (gwctl reregister), read and removed by gsmlinkd.
std::string reregister_path(int modem_index);   // "/var/run/reregister_now.2"
// Init strings and the SIM number of a modem: written outside (gwctl setup,
// tools/appliance); read by gsmlinkd and, for "sim_number", by msgvault.
std::string initstrings_path(int modem_index);  // "/var/config/mdm2_initstrings"
// The queued job names and how far the head job got: written and read by
// gsmlinkd, read by gwctl status. Modem 0 keeps the plain names, modem N
// has ".N" after them.
std::string jobs_file_path(int modem_index);      // "/var/run/unfinished_jobs", "/var/run/unfinished_jobs.2"
std::string position_file_path(int modem_index);  // "/var/run/ftell_pos_of_jobs_file", "...file.2"

// The system-log ident of a modem's operator logs: written by gsmlinkd,
// named by gwctl status. "modem" for the first, "gsmlinkdN-modem" for the others.
const char* syslog_ident(int modem_index);

// ---------------------------------------------------------------- configuration

// Push settings ("status", "protocol", ...): written outside (gwctl setup);
// read by gsmlinkd, msgvault and pushagent.
constexpr const char* kHttpServerConf = "/var/config/http_server_conf";
// The push server of modem 1: written outside (gwctl setup).
constexpr const char* kHttpServerConf1 = "/var/config/http_server_conf_1";
// The appliance model: written outside (gwctl setup, tools/appliance); read
// by the shared library (modem count) and msgvault.
constexpr const char* kModelPath = "/var/run/model-no";

// ---------------------------------------------------------------- inbox store

// Header and record datagrams: smsserver and gwctl (the push-mode switch)
// send; msgvault binds.
constexpr const char* kInboxMessageSocket = "/var/run/INBOXSQL_SMS";
// msgvault takes at most this many bytes of any datagram but a record ...
constexpr size_t kInboxReadSize = 512;
// ... and this many of a record (a joined concatenated message is longer than one message)
constexpr size_t kInboxRecordReadSize = 4096;
// Display and clear requests: the web inbox pages and gwctl send, msgvault
// binds; msgvault answers to the reply path, which the asker binds.
constexpr const char* kInboxQuerySocket = "/var/run/INBOXSQL_HTML_CM";
constexpr const char* kInboxQueryReply = "/var/run/INBOXSQL_HTML_CM_TEMP";
// Receive-API requests: the web server's program and gwctl poll send,
// msgvault binds; it answers to the reply path.
constexpr const char* kRecvApiSocket = "/var/run/SQL_RECVAPI";
constexpr const char* kRecvApiReply = "/var/run/SQL_RECVAPI_TEMP";
// The words a receive-API request starts with, each with its separator: an
// optional reply format, then the command.
constexpr const char* kRecvApiPlainFormat = "tcp^|^";
constexpr const char* kRecvApiXmlFormat = "http^|^";
constexpr const char* kRecvApiQueryCount = "querycount^|^";
constexpr const char* kRecvApiRecvMsg = "recvmsg^|^";
// Notices of pushagent ("req_sms_data", "np_delivery_success", ...):
// pushagent (and gwctl in tests) send; msgvault binds it while push mode is on.
constexpr const char* kMsgvaultPushSocket = "/var/run/TEMP_UNIXSOCKETHTTP";

// Outcome and status-report records (outcome_record.h): every gsmlinkd
// sends, msgvault binds. A record msgvault does not take stays with gsmlinkd
// and is sent again.
constexpr const char* kOutcomeSocket = "/var/run/OUTCOMES_SMS";
// What became of every sent message, kept by msgvault for a number of days
// (key "outcome_retention_days" of kMsgvaultConf); read by gwctl sent, trace, status.
constexpr const char* kOutcomeDbPath = "/var/Inbox/Outcomes.db";
// msgvault's own settings: written outside, read by msgvault.
constexpr const char* kMsgvaultConf = "/var/config/msgvault.conf";

// The databases: written by msgvault; read by gwctl (status, inbox).
constexpr const char* kInboxFolder = "/var/Inbox";
constexpr const char* kInboxDbPath = "/var/Inbox/Inbox.db";
constexpr const char* kUndeliveredDbPath = "/var/Inbox/Undelivered.db";
// The 32-bit message counters: written by msgvault, read by the web pages and gwctl.
constexpr const char* kInboxCountPath = "/var/run/inbox_count";
// msgvault's state for operators, key=value lines (held messages, a damaged
// database and what was recovered from it): written by msgvault, read by gwctl status.
constexpr const char* kMsgvaultStatusPath = "/var/run/msgvault_status";
// The messages msgvault has read but the inbox has not taken yet (a record
// spool beside the database): written and read by msgvault alone.
constexpr const char* kMsgvaultSpoolPath = "/var/Inbox/Inbox.spool";
// The records the smsserver stand-in has taken and msgvault not yet: written
// and read by the stand-in alone.
constexpr const char* kSmsServerSpoolPath = "/var/spool/smsserver/records.spool";
// The stand-in's own socket: it sends its numbered records from here and
// msgvault answers "stored ..." to it (inbox_message_header.h). Bound by the
// stand-in, written by msgvault.
constexpr const char* kSmsServerStoredSocket = "/var/run/UNIXSOCKET_STORED";
// Where a socket keeper (smsserver --keep-socket, under make run) hands the
// forwarder the listening socket it keeps open across the forwarder's restarts.
constexpr const char* kSmsServerKeeperSocket = "/var/run/UNIXSOCKET_KEEPER";

// ---------------------------------------------------------------- push client

// Requests to pushagent ("set-sms", "set-sms-timer", "post-sms-modem"):
// msgvault, gwctl and outside senders send; pushagent binds.
constexpr const char* kPushagentSocket = "/var/run/UNIXSOCKETHTTP";
// pushagent takes at most this many bytes of one request.
constexpr size_t kPushagentRequestSize = 512;
// The prepared body of a batch: written by msgvault and named in a kind-3
// request; pushagent reads it (and appends kind-1 records to it in timer mode).
constexpr const char* kPostBodyFolder = "/var/run";
constexpr const char* kPostBodyName = "inbox_sms_post_1";
constexpr const char* kPostBodyPath = "/var/run/inbox_sms_post_1";

}  // namespace contract
