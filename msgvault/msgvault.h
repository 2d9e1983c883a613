// msgvault, the inbox daemon: its one state struct and the operations of the
// service loop, the inbox database and the undelivered table. Everything runs
// on one thread; the state is passed to every operation that needs it.
#pragma once

#include "contract.h"
#include "inbox_message_header.h"
#include "nonpolling_bodies.h"
#include "outcome_store.h"
#include "platform.h"
#include "record_spool.h"

#include <array>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace msgvault {

// Source units as they appear in debug lines ("debug: <unit>: <function>: ...").
constexpr const char* kUnit = "msgvault";
constexpr const char* kNonpollingUnit = "nonpolling_recv_api";

// Sockets and reply paths.
constexpr const char* kMessageSocketPath = contract::kInboxMessageSocket;
constexpr const char* kInboxQuerySocketPath = contract::kInboxQuerySocket;
constexpr const char* kInboxQueryReplyPath = contract::kInboxQueryReply;
constexpr const char* kRecvApiSocketPath = contract::kRecvApiSocket;
constexpr const char* kRecvApiReplyPath = contract::kRecvApiReply;
constexpr const char* kPushSocketPath = contract::kMsgvaultPushSocket;

// Files.
constexpr const char* kHttpServerConf = contract::kHttpServerConf;
constexpr const char* kInboxDbPath = contract::kInboxDbPath;
constexpr const char* kInboxTempDbPath = "/var/Inbox/Inbox_temp.db";
constexpr const char* kInboxDir = contract::kInboxFolder;
constexpr const char* kInboxCountPath = contract::kInboxCountPath;
constexpr const char* kModelPath = contract::kModelPath;
constexpr const char* kUndeliveredDbPath = contract::kUndeliveredDbPath;
constexpr const char* kMsgvaultStatusPath = contract::kMsgvaultStatusPath;
constexpr const char* kMsgvaultSpoolPath = contract::kMsgvaultSpoolPath;
constexpr const char* kDisplayFileTemplate = "/var/tmp/inboxXXXXXX";

constexpr const char* kInboxTable = "inbox";
constexpr const char* kUndeliveredTable = "undelivered";

// A header of type 1 promises its record as the next datagram. It comes at
// once from the forwarder; a header whose record never comes must not hold
// up every other socket, so the wait has an end (logical seconds).
constexpr double kRecordWaitSeconds = 5.0;

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

struct Inbox {
    SqliteDb db;
    // the insert of store_received_message, prepared once (declared after db: finalized first)
    SqliteStatement insert;
    // push mode's statements on this connection (Undelivered.db attached as
    // "queue"), prepared once; finalized whenever the queue is detached
    SqliteStatement queue_insert, savepoint, release, rollback_to;
    int modem_count = 1;  // 4 or 8 after the model check of open_inbox
    int last_count = 0;   // the last count obtained by count_modem_messages
    // Rows per modem number (1 to 8) as last counted, kept up to date by each
    // store so that the counter update after a message needs no table scan.
    // Only msgvault writes the inbox; every delete forgets them.
    std::array<int, 9> modem_rows{};
    std::array<bool, 9> modem_rows_known{};
};

struct UndeliveredTable {
    SqliteDb db;
    // Undelivered.db is also attached to the inbox's connection as "queue", so
    // that a message's inbox row and its queued copy go in one transaction
    bool attached = false;
};

// The records read from the message socket and not yet in the inbox: those
// of this pass (stored together, in one transaction), and those kept while
// the database takes no writes (disk full, read-only, locked), oldest first.
struct Intake {
    std::vector<std::string> batch;
    std::vector<std::string> held;  // stored before any newer record
    // the held records on disk, beside the database, so that an end of the
    // daemon loses none; they are stored at the next start
    std::unique_ptr<record_spool::RecordSpool> spool;
    // a held record the spool could not take (its disk full too): the
    // message socket is left unread until the held records are stored
    bool spool_short = false;
    double next_retry = 0;          // logical clock of the next attempt to store the held ones
    std::string failure;            // why the last attempt failed ("" once they are stored)
    // Group commit during a burst: the batch stays open while records keep
    // coming, so that one sync stores many of them (the kernel queues only a
    // few datagrams). Logical clock of its first record and of its latest.
    double batch_opened = 0;
    double batch_last_record = 0;
    // the longest the first record of a batch waits for others (logical
    // seconds; 0: every batch is stored as soon as the socket is empty)
    double commit_wait = 0;
};

// Senders that asked to hear when their records are safe (a numbered
// header from a socket bound to a path: the forwarder), each with the last
// of its records read. Once nothing read is held only in memory, each is
// told "stored <run> <series> <number>" (inbox_message_header.h).
struct Acknowledgements {
    uint32_t run = 0;  // this start's number, picked at random
    struct Sender {
        std::string host_path;  // as recvfrom gave it
        inbox_message_header::RecordNumber last;
        bool due = false;  // last is not acknowledged yet
    };
    std::vector<Sender> senders;
    double next_try = 0;  // while one is due that its queue did not take
};

// The checks of the two databases.
struct Checks {
    double next_check = 0;                 // logical clock of the next quick_check
    std::vector<std::string> recoveries;   // what each recovery since the start did, for gwctl status
};

// The delivery scheduler: idle, building a batch, or a batch pending with pushagent.
struct Scheduler {
    bool batch_building = false;
    bool batch_pending = false;
    bool more_deliveries = false;  // another attempt is due once the pending batch succeeds
    NonpollingSettings settings;   // re-read before every attempt
};

struct State {
    platform::UniqueFd message_socket;
    platform::UniqueFd inbox_query_socket;
    platform::UniqueFd recvapi_socket;
    platform::UniqueFd push_socket;  // bound only while push mode is on
    bool push_mode = false;
    int recvapi_format = 0;  // 0 plain, 1 XML
    int last_querycount = 0;  // what a querycount whose count fails answers
    Inbox inbox;
    UndeliveredTable undelivered;
    Intake intake;
    Acknowledgements acknowledgements;
    Checks checks;
    Scheduler scheduler;
    // what became of sent messages (outcome_store.h); its socket is bound only when its database opened
    OutcomeStore outcomes;
};

// ---------------------------------------------------------------- SQL helpers

struct SqlRows {
    std::vector<std::vector<std::string>> rows;
};

// Finalizes the statements that name the attached queue, before it is detached
// or the inbox's connection closed.
void forget_queue_statements(State& state);

// Runs one statement through sqlite3_exec. On failure "SQL error: %s\n" goes
// to standard error and the result is false; the caller goes on.
bool run_sql(sqlite3* db, const std::string& sql,
             int (*callback)(void*, int, char**, char**) = nullptr, void* context = nullptr);

// The first column of the first row as an integer; false when the statement failed.
bool query_int(sqlite3* db, const std::string& sql, long long& value);

// How long a statement waits for a lock another program holds (milliseconds).
constexpr int kBusyTimeoutMs = 2000;

// Opens a database by its logical path. On failure "Can't open database:
// %s\n" goes to standard error and the handle is closed; a database that
// SQLite would only open read-only counts as one that cannot be opened.
SqliteDb open_database(const char* logical_path);

// False, with a "Can't open database: " line on standard error, when SQLite
// treats the database as read-only (checked again after its first read: a
// file format this SQLite may only read shows then).
bool database_is_writable(sqlite3* db, const char* logical_path);

// ---------------------------------------------------------------- service loop

// Reads the value of key in a key=value file, in pieces of piece_size
// characters; found or not. The destination is left unchanged when not found.
bool read_setting(const char* logical_path, const char* key, std::string& value, int piece_size);

// Binds the three fixed sockets (and the push socket in push mode).
bool bind_sockets(State& state);

// Serves the sockets until waiting fails.
void process_request(State& state);

// Reads every datagram waiting on the message socket (at most kMaxBatch
// records) into the batch, and stores the batch in one transaction unless a
// burst is on: then it stays open for the records right behind (see
// batch_commit_due).
void handle_message_socket(State& state);
// False when the text is no message record at all (fewer than six fields);
// a record is taken into the batch of this pass.
bool handle_record(State& state, const std::string& text);
// Whether handle_record would take the text as a record (stored or dropped).
bool is_record(const std::string& text);

// ---------------------------------------------------------------- intake (group commit)

// Records of one batch, stored in one transaction.
constexpr size_t kMaxBatch = 256;
// During a burst the batch is stored once no record came for this long
// (logical seconds), or once its first record has waited commit_wait.
constexpr double kCommitGapSeconds = 0.002;
// The default of commit_wait_ms in /var/config/msgvault.conf, and its bound.
constexpr int kDefaultCommitWaitMs = 20;
constexpr int kMostCommitWaitMs = 1000;
// commit_wait_ms of /var/config/msgvault.conf, read at start.
void read_commit_wait(State& state);
// After a pass over the message socket: whether the batch may wait for the
// records right behind it. Only during a burst (more than one record in the
// batch), never past commit_wait, never while records are held.
bool batch_stays_open(const State& state);
// Logical seconds until the open batch is due to be stored (0: now), or -1
// when no records wait to be stored.
double seconds_to_batch_commit(const State& state);
// While this many records are held, the message socket is left unread: the
// forwarder keeps the rest in its own spool.
constexpr size_t kMaxHeld = 10000;
// Logical seconds between two attempts to store the held records.
constexpr double kRetrySeconds = 1.0;

// Opens msgvault's spool and holds what an earlier run left in it, to be
// stored first. False when the spool can be neither opened nor made.
bool open_intake_spool(State& state);
// Whether the message socket is read in this pass: not while the held
// records are at their most, nor while some are held only in memory.
bool takes_new_records(const State& state);
// Stores the batch of this pass, after the held records (they stay first);
// what the database does not take is held and retried.
void store_batch(State& state);
// Another attempt at the held records once their time has come.
void retry_held_records(State& state);
// Logical seconds the service loop may wait before the next timed step (negative: none).
double seconds_to_next_step(const State& state);
// The retry of held records and the hourly check, when their time has come.
void run_timed_steps(State& state);
void switch_push_mode(State& state, int32_t value);

// ---------------------------------------------------------------- acknowledgements

// Whether a numbered record from host_path was read before in this run: its
// series is the last one read from there and its number not above the last
// (a forwarder started again hands on what it had not heard of; msgvault has
// it). Dropped, and acknowledged, it is stored once.
bool is_repeat(State& state, const std::string& host_path, inbox_message_header::RecordNumber number);
// A numbered record came from a socket bound at host_path: it is taken (into
// the batch, or dropped as no record or a repeat), to be acknowledged once safe.
void note_numbered_record(State& state, const std::string& host_path, inbox_message_header::RecordNumber number);
// Tells each sender due the last of its records read, when nothing read is
// held only in memory; never waits (a queue that is full is tried again).
void acknowledge_safe_records(State& state);
// The same just after the commit of `committed` (the batch, or the held
// records, which then hold every record read and not safe before): called
// by store_records.
void acknowledge_committed(State& state, const std::vector<std::string>& committed);
// Logical seconds until an acknowledgement is tried again (negative: none due).
double seconds_to_acknowledgement(const State& state);
void handle_inbox_query(State& state, const std::string& text);
void handle_recvapi_request(State& state, const std::string& text);
void validate_req_from_pushagent(State& state, const std::string& text);

// Sends one reply datagram from fd to the socket bound at a logical path,
// waiting at most wait_seconds (logical; 0: not at all) for room in the
// peer's queue: a requester that does not read must not hold up the daemon.
// False when the whole datagram was not sent.
bool send_reply(int fd, const char* logical_path, const std::string& bytes, double wait_seconds);

// The datagrams of one reply, as send_reply sends them: the peer's address
// and the wait are set up once for all of them, not again for each datagram
// (a reply of many bodies would otherwise cost a path lookup and a socket
// option per datagram).
class ReplySender {
public:
    ReplySender(int fd, const char* logical_path, double wait_seconds);
    bool send(const std::string& bytes);
    // Later datagrams are sent only when there is room at once.
    void stop_waiting() { flags_ = MSG_DONTWAIT; }

private:
    int fd_;
    bool addressed_;
    struct sockaddr_un address_;
    int flags_ = MSG_DONTWAIT;
};

// ---------------------------------------------------------------- polling receive API

void handle_querycount(State& state, const std::vector<std::string>& fields);
void handle_recvmsg(State& state, const std::vector<std::string>& fields);
// A request with fewer fields than its command needs is answered as one that
// matches nothing: "Count:0", or a last body without messages.
void answer_incomplete_request(State& state, bool querycount);

// ---------------------------------------------------------------- inbox database

// False when the database cannot be opened (the daemon then ends with status 1).
bool open_inbox(State& state);
void close_inbox(State& state);
// How one transaction of records went.
enum class StoreResult {
    Stored,     // every record stored (or refused for good, each logged)
    NotTaken,   // the database took none of them: nothing written, try again later
};
// Stores the records in one transaction: each message's inbox row and, in
// push mode, its queued copy, all or nothing; an inbox grown too large is
// pruned first when prune is set. why tells what failed.
StoreResult store_records(State& state, const std::vector<std::string>& records, bool prune, std::string& why);
int count_modem_messages(State& state, int modem);  // 1000: all modems
void update_modem_counter(State& state, int modem);
// Writes up to ten rows of the modem, newest first from first_row, to a new
// display file and gives its path (no file there when nothing matched).
// False when the file could not be written whole: it is then removed.
bool list_modem_page(State& state, int modem, int first_row, std::string& path);
void clear_modem_messages(State& state, int modem);

// A fresh display path with no file behind it: the answer for an empty listing.
std::string empty_display_path();

constexpr int kAllModems = 1000;

// ---------------------------------------------------------------- database checks

// Logical seconds between two checks of the databases.
constexpr double kCheckSeconds = 3600.0;

// PRAGMA quick_check of a database file on a connection of its own. True
// when it is whole, missing, no SQLite file at all (left to the open, which
// refuses it) or locked by another program (checked again next time); else
// finding says what was found.
bool database_is_whole(const char* logical_path, std::string& finding);
// Moves the damaged file aside (<name>.damaged-<UTC time>) and copies every
// row of its table that can still be read into a fresh file at the path;
// said at error level and in the status file. False when no fresh file is there.
bool recover_database(const char* logical_path, const char* table, const std::string& create_sql,
                      const std::string& finding, State& state);
// Before a database is opened at start: checked, and recovered when damaged.
bool check_database_at_start(State& state, const char* logical_path, const char* table,
                             const std::string& create_sql);
// The hourly check of both databases while they are open.
void check_databases(State& state);
// /var/run/msgvault_status: the messages held and the recoveries since the start.
void write_status(const State& state);

// ---------------------------------------------------------------- undelivered table

// The create statement of the undelivered table.
std::string create_undelivered_statement();

bool undelivered_table_init(State& state);
void undelivered_table_close(State& state);
// False when the queue did not take the row.
bool undelivered_table_add(State& state, const std::string& statement);
void undelivered_table_check_size(State& state);
int undelivered_table_get_count(State& state);

// ---------------------------------------------------------------- non-polling delivery

void nonpolling_deliver_unread(State& state);
// What became of sent messages is pushed too: push mode is on and the
// protocol is MQTT (3).
bool outcomes_to_push(State& state);
void read_nonpolling_settings(State& state);
void interval_deliver_unread(State& state);
// Writes the two hand-off files and sends the request: 0, or -1.
int send_message_to_pushagent(State& state, const std::string& body, const std::string& statement);
// 1 when the file is absent, cannot be examined or is older than 300 seconds; else 0.
int check_file_timeout(const char* logical_path);
void set_messages_read(State& state);
void nonpolling_message_failure(State& state);

}  // namespace msgvault
