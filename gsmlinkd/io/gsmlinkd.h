// gsmlinkd: one process per modem. It owns the modem's serial line and speaks
// AT commands to it, reports the modem's state to the appliance (LD FIFO,
// shared memory status byte, statistics file) and will send and receive the
// modem's messages.
//
// This header holds the daemon state and the functions the daemon's files
// share; the pure parsers, formats and rules are in gsmlinkd/pure/.
#pragma once

#include "at_channel.h"
#include "contract.h"
#include "family_profile.h"
#include "hand_off.h"
#include "modem_family.h"
#include "outcomes.h"
#include "pdu_mode.h"
#include "platform_folder.h"
#include "responses.h"
#include "send_pace.h"
#include "stored_index_list.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace gsmlinkd {

// ---------------------------------------------------------------- job queue

// One queued job: a job file path, "api " and a path, or the timer's marker
// "/var/config/signal_strength".
struct job_entry {
    char name[52] = {};            // at most 51 characters
    int32_t resume_offset = 0;     // job-file position of the next recipient (0: after the text)
    int16_t recipients_done = 0;
    job_entry* next = nullptr;
};

// First in, first out. New entries go to the tail, entries leave at the head.
// The queue owns its entries.
class JobQueue {
public:
    JobQueue() = default;
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void append_job(std::unique_ptr<job_entry> entry);
    // Takes the head entry off the queue; null when the queue is empty.
    std::unique_ptr<job_entry> take_head();
    job_entry* head() const { return job_head; }
    bool empty() const { return job_head == nullptr; }
    size_t size() const;
    // Takes this entry off the queue, wherever it is; null when it is not queued.
    std::unique_ptr<job_entry> take(job_entry* entry);

private:
    job_entry* job_head = nullptr;
    job_entry* job_tail = nullptr;
};

// A zero-filled entry with the name cut to 51 characters; null when there is no memory.
std::unique_ptr<job_entry> make_job_entry(const char* name);

// The name of the entry the signal-strength timer queues.
constexpr const char kSignalStrengthMarker[] = "/var/config/signal_strength";

// ---------------------------------------------------------------- daemon state

// The message that waits for the modem to be enabled again. It owns a copy
// of the whole text (released when the resend is done), so neither the job
// nor the direct message it came from has to keep theirs. The part counts
// are 32 bits: a long 8-bit job text has more than 255 parts.
struct pending_message {
    uint8_t flag = 0;
    char number[51] = {};
    char* text = nullptr;
    int32_t enctype = 0;
    int32_t total_parts = 0;
    int32_t current_part = 0;
    int32_t part_length = 0;
    uint8_t direct = 0;            // a direct message (its LD FIFO line is due after the resend), not a job's part
    uint32_t message_id = 0;       // the direct message's id
};


constexpr const char kSimNoSim[] = "Disabled - No SIM";
constexpr const char kSimInactive[] = "Disabled - SIM Inactive";
constexpr const char kSimEnabled[] = "Enabled";

// What the reception of stored messages keeps from one sweep to the next
// (stored_reception.cpp).
struct ReceptionState {
    // Stored messages read and not deleted yet, in the order noted, as
    // /var/spool/gsmlinkd/stored_indexes_modemN holds them (stored_indexes.cpp):
    // the sweep reads them again (a message the modem marked "REC READ" is
    // listed by no "REC UNREAD" sweep).
    std::vector<StoredIndexEntry> noted;
    // set when the record of the message being parsed did not reach smsserver
    bool hand_on_failed = false;
    // the stored message being parsed (CMGR_parse_message notes its hand-on)
    std::string reading_store = "SM";
    int reading_index = -1;
    // an AT+CMGR whose answer did not come whole in its time: its rest, when
    // it comes, is set aside before the next command (stale_answers.cpp)
    bool answer_outstanding = false;
    // receive_ack=cnma: +CMT messages taken whose AT+CNMA is still to be sent
    int acknowledgements_due = 0;
    bool acknowledging = false;
    // the stores whose messages marked read were listed in this run
    std::vector<std::string> read_messages_listed;
};

// The modem's family and what the standard family keeps about the module
// (standard_family.cpp). The wind family uses only `family`.
struct FamilyState {
    // the profile of the modem's family: its tables, rows, pace and stores
    const FamilyProfile* profile = &kWindProfile;
    FamilySettings settings;
    SimState sim = SimState::Unknown;
    char sim_detail[64] = "-";      // what gwctl status shows for the SIM
    int registration = -1;          // <stat> of AT+CREG?, -1 unknown
    bool pin_entered = false;       // entered since this start or reset
    bool pin_refused = false;       // a wrong PIN: never entered again by this process
    bool sim_check_due = false;     // a ready line or a +CPIN line asked for a look at the SIM
    bool pin_entry_due = false;     // "+CPIN: SIM PIN" came while the daemon ran
    char read_store[3] = "SM";      // the store AT+CPMS selected for reading and deleting
    // the set texts of encoding 0 travel in (AT+CSCS=? at init); the wind
    // family's modems always speak code page 437
    TextCharset text_charset = TextCharset::CodePage437;
    char state_host_path[4096] = {};
};

// The modem as the appliance sees it: enabled or not, the SIM and signal
// it reports, and what the resets and indications keep about it.
struct ModemHealth {
    uint8_t modem_enabled = 0;          // 1 once the SIM is ready: sending is allowed only then
    char sim_status[32] = "Disabled - No SIM";
    char sigVal[100] = "0";
    char sig_strength_cmd[56] = "AT+CSQ";
    // "+WIND: 4" indications seen so far, and their count when the current
    // reset began: an indication since then means the modem is up already.
    long ready_indications = 0;
    long ready_mark = 0;
    // "+WIND: 0" and "+WIND: 1" indications seen so far: one that comes
    // during a reset, after its ready indication, leaves the modem disabled.
    long disabling_indications = 0;
    // A reset whose rounds did not bring the modem up is tried again at this
    // logical clock (0: none due), with the command it was asked with.
    double reset_retry_at = 0;
    char reset_retry_command[16] = {};
};

// What the daemon tells the outside: the LD FIFO, the shared memory
// segments, smsserver, and the statistics with their counters.
struct Reporting {
    int smsserver_fd = -1;
    char cliAddr_domain[108] = {};     // logical path of the smsserver socket
    int ld_fifo_fd = -1;
    volatile char* status_shm = nullptr;            // one byte per modem, '1' enabled
    size_t status_shm_size = 0;                     // as the outside created it
    const volatile int32_t* enctype_shm = nullptr;  // the outside sender's encoding, or -1
    uint8_t free_announced = 0;
    int32_t smsCount = 0;
    int32_t send_rate = 0;
    int32_t recv_rate = 0;
    int32_t sent_in_window = 0;
    int32_t recv_in_window = 0;
    int32_t sig_tick = 2;
    // Where the statistics file lives on the host, worked out once at
    // start-up so that it can be written without allocating.
    char stats_host_path[4096] = {};
    // Timer ticks the main loop has served so far.
    long timer_ticks_served = 0;
    // The last failed send, "<time> <number>: <reason>", for the modem state file.
    char last_failure[200] = {};
};

// The modem's character set: the one its init strings select, the one of
// the message being sent, and who switched it away.
struct CharacterSet {
    int32_t modem_enctype = 0;
    int32_t enctype = 0;
    int32_t enctype_switch = 0;
};

// The jobs and the message being sent.
struct SendPipeline {
    JobQueue jobs;
    FILE* job_file = nullptr;
    // where the open job file lies: removed through its folder at job end
    platform::FolderFile job_place;
    char* sms_text_global = nullptr;
    int32_t sms_len = 0;
    int32_t span_len = 0;
    int32_t total_span = 0;
    int32_t is_spanned = 0;
    int32_t recp_done = 0;
    char saved_job_name[52] = {};
    uint32_t api_msg_id = 0;
    // a direct message is being sent now (its id): a stop reports it
    bool direct_in_flight = false;
    uint32_t direct_in_flight_id = 0;
    int32_t api_job = 0;
    int16_t api_status = -1;
    int32_t retryCount = 0;
    pending_message pending_send;
    int32_t suspended = 0;
    std::unique_ptr<job_entry> suspended_job;
    int32_t max_digits = 0;
    // how long the waits of sending last (the init strings' send_pace, send_gap_ms)
    PaceSettings pace;
    // job files the recovery at start queued (job_recovery.cpp)
    std::set<std::string> recovered_jobs;
    // the folders job files may lie in (read_job_folders)
    std::vector<std::string> job_folders{contract::kJobFolder};
};

// The UDP command port and the settings it hands on.
struct CommandPort {
    int commfd = -1;
    // an orderly stop is reading what still waits on the command port
    bool draining_command_port = false;
    // direct messages and commands that came while a message was sent, in order
    std::deque<std::string> deferred;
    int32_t push_timeout = 0;
    int32_t push_enabled = 0;
};

// Which modem this daemon serves: its device (every developer line names
// it), its index and how many modems the appliance has. A function that
// needs only these takes this part; a Daemon is one.
struct ModemIdentity {
    char global_ttySX[52] = {};
    uint8_t modem_index = 0;
    int32_t modem_count = -1;
};

struct Daemon : ModemIdentity {
    // the channel's events are the daemon's own code (channel_events.cpp)
    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int maxfd = 0;
    // the serial line and everything read from it
    AtChannel channel;
    ModemHealth health;
    Reporting report;
    CharacterSet character_set;
    SendPipeline sending;
    CommandPort port;
    ReceptionState reception;
    FamilyState family;
    // what smsserver has not taken yet, on disk
    HandOff hand_off;
    OutcomeState outcomes;
    // message_mode=pdu: the PDU settings and the parts that wait
    PduState pdu;
    // what the channel calls back: this daemon's reception and status code
    std::unique_ptr<ChannelEvents> channel_events;
};

// ---------------------------------------------------------------- diagnostics

// A developer line on standard error behind "unit: line: function: tty[device]: ".
// The unit is the file's GSMLINKD_UNIT, one of the names in log_names.h.
void diag(const char* unit, int line, const char* function, const char* tty, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define GSMLINKD_DIAG(d, ...) ::gsmlinkd::diag(GSMLINKD_UNIT, __LINE__, __func__, (d).global_ttySX, __VA_ARGS__)
// The debug line "debug: unit: function: text" in the system log.
#define GSMLINKD_DEBUG(...) ::platform::log_debug(GSMLINKD_UNIT, __func__, __VA_ARGS__)
// The same under the function name the line has always carried (a
// function renamed for what it does keeps its debug lines byte for byte;
// the names are in log_names.h).
#define GSMLINKD_DEBUG_AS(function, ...) ::platform::log_debug(GSMLINKD_UNIT, function, __VA_ARGS__)

// ---------------------------------------------------------------- signals and waits (signals.cpp)

// Set by the SIGUSR2 handler; the main loop acts on it.
extern volatile sig_atomic_t sigusr2_flag;
// Counted up by the SIGALRM handler; the main loop serves each tick.
extern volatile sig_atomic_t timer_ticks_raised;

// Installs the handler of SIGUSR2 (start-up step 3).
void install_sigusr2(Daemon& d);
// Installs the handlers of SIGUSR1, SIGTERM and SIGSEGV (start-up step 9) and
// makes a vanished LD FIFO reader a failed write instead of a fatal signal.
void install_termination_handlers(Daemon& d);
// Installs the SIGALRM handler without automatic restart.
void install_timer_handler();

// Serves a stop request (ends the process) or a statistics request that a
// signal left; every wait calls it when a signal interrupts it.
void serve_urgent_signals(Daemon& d);
// A SIGTERM is waiting to be served by the next wait.
bool stop_pending();

// Waits until the descriptor takes output, however long the other side holds
// it (serial flow control), serving stop and statistics requests meanwhile on
// the daemon whose handlers are installed (a stop ends the process there).
// 0 when the descriptor is writable, -1 when the wait failed, or, with no
// handlers installed, when a stop is pending.
int wait_writable(int fd);

// Sleeps a logical duration, serving urgent signals meanwhile.
void nap(Daemon& d, double seconds);
// A nap of the fixed pace; none in the answer pace, whose waits end on the answer.
void fixed_pace_nap(Daemon& d, double seconds);
// Modem output has come and waits to be read (no wait).
bool line_readable_now(Daemon& d);

// Waits until one of the valid descriptors is readable or the logical time
// has passed; invalid (negative) descriptors are left out of the wait.
// Result: the number of readable descriptors (their bits set in *ready), 0 on
// time-out, -1 on failure. With return_on_signal, a signal ends the wait with
// -1 and errno EINTR (after urgent signals were served); without, the wait
// carries on with what is left.
int wait_readable(Daemon& d, const int* fds, int count, fd_set* ready, double seconds, bool return_on_signal);
int wait_readable(Daemon& d, int fd, double seconds, bool return_on_signal);

// The orderly end (SIGTERM, SIGSEGV): status byte '0', statistics file,
// detach, "calling exit(0)", status 0. Async-signal-safe.
[[noreturn]] void sig_term(Daemon& d);

// ---------------------------------------------------------------- process frame (gsmlinkd.cpp)

int run(int argc, char** argv);
int start_unix_domain(const ModemIdentity& modem, Reporting& report, const char* path);
// One datagram to smsserver, at once or not at all: 0 sent, -1 not taken
// (errno tells why). Records go through hand_on_record, which spools what
// this does not send.
int sendmessagetosmsserver(const ModemIdentity& modem, const Reporting& report, const char* text);
void write_pid_file(const ModemIdentity& modem, const char* device);
void open_syslog(uint8_t modem_index);
void check_reregister_request(Daemon& d);
void serve_suspend_resume(Daemon& d);
void serve_direct_charset_restore(Daemon& d);
void serve_timer_ticks(Daemon& d);
// The pending message or the head job could be sent now (the answer pace's
// main loop then does not wait).
bool sending_work_ready(const ModemHealth& health, const SendPipeline& sending);
void main_loop(Daemon& d);

// ---------------------------------------------------------------- status reporting (status.cpp)

bool attach_status_shm(const ModemIdentity& modem, Reporting& report);
bool attach_enctype_shm(Reporting& report);
void set_status_byte(const ModemIdentity& modem, Reporting& report, char value);
void initialize_ld_fifo(Daemon& d);
int send_to_ld_fifo(Daemon& d, const char* buffer, size_t length);
void announce_free(Daemon& d);
// One SIM indication (a row of the modem family's table): the SIM state,
// the status byte and modem_enabled follow it. The init list a ready modem
// needs is the dispatcher's to ask for.
void act_on_sim_indication(const ModemIdentity& modem, ModemHealth& health, Reporting& report, UnsolicitedKind kind,
                           const char* indication);
void read_stats_file(const ModemIdentity& modem, ModemHealth& health, Reporting& report);
void write_stats_file(const ModemHealth& health, const Reporting& report);   // async-signal-safe
// Writes all of the bytes, carrying on after signals; false when a write
// failed. Async-signal-safe.
bool write_all(int fd, const char* text, size_t length);
// Gives the file at a host path the text as one change: written beside it
// (".name.new") and renamed over it, so that a reader that comes the moment
// it changes never finds it emptied or cut short. Async-signal-safe.
void replace_file(const char* host_path, const char* text, size_t length);
void start_sig_strength_Timer(const ModemIdentity& modem);
// The work of one SIGALRM tick; the signal handler only counts the tick and
// the main loop runs this, so the job queue is only ever changed there.
void signal_strength_timer_handler(Daemon& d);
void update_rates(Reporting& report);

// ---------------------------------------------------------------- serial line and AT exchange (serial_line.cpp)

struct serial_settings {
    char device[52] = {};
    int32_t speed = 0;
    int32_t data_bits = 0;
    int32_t stop_bits = 0;
    char flow_control[20] = {};
    char parity[8] = {};
};

int getserialfd(Daemon& d);
// The low-level writes and reads of the line; only the channel uses them.
// Writes all of the bytes to the line (a message text, Ctrl-Z); 0 or -1. A
// held line is waited for, serving stop and statistics requests meanwhile.
int write_text(int fd, const char* text, size_t length);
// A one-shot command row (AT+CNMI, AT+CSCS, a reset command). Outside a
// reset or a send it marks the modem busy, and runs a sweep that came due.
void run_one_shot(Daemon& d, const Exchange& row);
void issue_command_to_modem(Daemon& d, const char* command);
// One read of what has arrived, without waiting; bytes or -1. Interrupted reads are repeated.
int read_now(int fd, char* buffer, int size);
// While there is no serial line the modem is not enabled: status byte '0',
// modem_enabled 0, "Disabled - SIM Inactive".
void report_no_serial_line(const ModemIdentity& modem, ModemHealth& health, Reporting& report);

// ---------------------------------------------------------------- initialisation and reset (modem_init.cpp)

int init_modem(Daemon& d);
// Never runs inside itself: called while the list is being sent, it only
// asks for one more run (-1), which the main loop makes.
int issue_init_commands(Daemon& d);
void resetmodem(Daemon& d);
// Gives up after a few rounds that did not bring the modem up: it is then
// reported disabled, and retry_modem_reset tries again later.
void resetmodem_cmd(Daemon& d, const char* command);
void retry_modem_reset(Daemon& d);
void send_initstrings(Daemon& d);
void query_signal_strength(Daemon& d);

// ---------------------------------------------------------------- the standard family (standard_family.cpp)

// Reads modem_family, sim_pin and modem_reset from the init strings file.
void read_family_settings(const ModemIdentity& modem, FamilyState& family);
// `auto`: asks the modem (AT+CGMI) which family it is.
void choose_family(Daemon& d);
// The modem state file for gwctl status (family, registration, SIM).
void write_modem_state(Daemon& d);
// A send that failed for good: its note in the modem state file (gwctl
// status, the fleet's MQTT status).
void record_send_failure(Daemon& d, const char* number, const std::string& answer);
// During a reset: asks AT+CPIN? until the SIM is ready or the deadline has
// passed, entering the PIN once when the SIM asks for it. The last state.
SimState wait_until_sim_ready(Daemon& d);
// The SIM state as the status byte, modem_enabled and sim_status show it,
// for every state but Ready (which enables only once the init list is done).
void report_sim_not_ready(Daemon& d, SimState state);
// The reset's rounds did not get the init list through.
void note_module_not_initialised(Daemon& d);
// The end of the standard init list: texts of encoding 0 go in the set the
// module offers (AT+CSCS=?), and the module is put in it now, so received
// texts come in it from the start (also after it restarted on its own).
void select_text_charset(Daemon& d);
// The module and its SIM are ready and the init list went through.
void enable_standard_modem(Daemon& d);
// The registration (AT+CREG?), for gwctl status.
void query_registration(Daemon& d);
// The standard family's SIM and ready lines of a piece of output (rows of
// the channel's table), acted on after the messages of the piece were read.
void act_on_standard_events(Daemon& d, const StandardEvents& events);
// The main loop's step: a look at the SIM or a PIN entry that indications asked for.
void serve_family_requests(Daemon& d);
// Reads and deletes go to this store from now on (AT+CPMS="ME"); false when
// the module refused it or did not answer (the store is then not known, and
// the next selection asks the module again).
bool select_read_store(Daemon& d, const char* store);
// The store a sweep lists first is selected (always, for a family that
// reads in one store only).
bool sweep_has_its_first_store(const FamilyState& family);
// The lowest index a store holds: 0 for modules that count from 0.
int lowest_stored_index(const FamilyState& family);

// ---------------------------------------------------------------- logs (logs.cpp)

void log_live(const char* text, const char* tag);
// detail goes between the number and "[MSG]" (message_log_ids=1: the message's id and a failure's reason)
void log_message(const char* number, const char* direction, const char* log_name, char* text, const char* detail = "");

// ---------------------------------------------------------------- command port (command_port.cpp)

int opencommfd(const ModemIdentity& modem);
void read_push_settings(CommandPort& port);
// Serves every datagram waiting on the port (those deferred first), bounded per pass.
void put_in_send_queue(Daemon& d);
// Between the parts and recipients of a message being sent: job names on
// the port are queued and recorded, other datagrams deferred to the main loop.
void take_job_names_meanwhile(Daemon& d);
// An orderly stop reads every datagram still waiting on the port first: job
// names are recorded (they resume at the next start), a direct message is
// reported not sent on the LD FIFO, commands are dropped.
void drain_command_port(Daemon& d);
// An orderly stop writes its LD FIFO lines without waiting for a reader.
void stop_waiting_for_ld_fifo(const Reporting& report);

// ---------------------------------------------------------------- sending (send_jobs.cpp)

void read_international_dialing(SendPipeline& sending);
// The pace keys of this modem's init strings file (start-up, once the
// family is known: its default is the family's).
void read_send_pace(const ModemIdentity& modem, const FamilyState& family, SendPipeline& sending);
// Sends one part to one number (send_part.cpp): 1 accepted, 0 failed for
// good, -1 the modem is not enabled (the caller keeps the message pending).
// Number and text are rewritten in place; the text must fit 280 characters.
// In PDU mode the whole text, in as many parts as it takes (pdu_mode.h).
int sendsms(Daemon& d, char* number, char* text);
// One part's send exchange, with its retries, waits and resets: the command
// row up to the prompt, then the bytes of the text and Ctrl-Z. `text` is the
// part as the logs show it.
struct PartEntry {
    Exchange command;
    std::string bytes;
    std::string shown;                       // the SEND line of the text
    const char* diag_label = "Sent to modem";
    std::string diag_text;
    bool log_sent = true;                    // the sent log's line (PDU mode: once, for the last part)
};
int send_part(Daemon& d, const char* number, const char* text, const PartEntry& entry);
// The pause between attempts: maxtime seconds on a quiet line, soon after
// mintime when the modem talks (its output is read meanwhile).
void wait_before_retry(Daemon& d, int maxtime, int mintime);
void send_new_sms(Daemon& d);
// A job name refused at the command port is reported as a job whose file
// is missing: the LD FIFO line with result 0 and, for an API job,
// "SMSGapi <id> 4". The open job's message id stays as it was.
void report_refused_job(Daemon& d, const char* name);
// The direct message of the command port, sent at once (or held pending).
struct DirectMessage;
void send_direct_message(Daemon& d, const DirectMessage& message);
void resend_pending_sms(Daemon& d);
// An orderly stop in the middle of a direct message, or with one held for a
// disabled modem: it is reported not sent, as one still waiting on the port
// is ("Msg_Modem:<index>:0:<id>").
void report_direct_message_in_flight(Daemon& d);
void send_timesettings_loopback(Daemon& d);
// The character-set switch for an encoding, and the restore to the init strings' set.
void switch_character_set(Daemon& d, int enctype);
void restore_character_set(Daemon& d);
// delivery_reports=1, after the init list: AT+CSMP of the modem's character
// set, which the channel writes with the status-report bit set.
void ask_for_status_reports(Daemon& d);

// ---------------------------------------------------------------- job persistence (jobs_file.cpp)

// gwctl cancel: "cmd cancel_job <name>" (with or without "api "). A queued
// job leaves the queue; the open job ends now, between two recipients (the
// command port is read only between them), its file kept no longer. Every
// recipient not sent is recorded cancelled, the jobs file loses the line,
// the position goes back to 0 when the job was the one it counted, and the
// end is reported as a failed job (Msg_Modem:<index>:0:<id>; an API job's
// result "SMSGapi <id> 4", or 1 when some recipients had it). False when
// no job of that name is queued, open or suspended.
bool cancel_job(Daemon& d, const std::string& name);

// Records a queued job name (with its "api " prefix, when it has one).
void add_to_jobs_file(Daemon& d, const char* name);
// Forgets the line of a job that has ended (name without the "api " prefix).
void remove_from_jobs_file(Daemon& d, const char* name);
// Records how far the head job got: the job-file position right after the
// last completed recipient record, 0 between jobs.
void write_job_position(const ModemIdentity& modem, long position);
// Start-up: queues the jobs that were pending when the daemon last stopped.
// Lines whose files are gone (or may not be sent) are dropped from the file.
void process_unfinished_jobs(Daemon& d);

// Start-up, after the unfinished jobs: files of the job folders that no
// jobs file lists and that are younger than job_recovery_age (gsmlinkd.conf,
// seconds; off by default) are queued as jobs (job_recovery.cpp).
void recover_job_files(Daemon& d);
// Queues and records a job name as one from the command port would be.
void queue_recovered_job(Daemon& d, const char* path);

// The most jobs the queue holds; further names are refused at the port.
constexpr size_t kMostQueuedJobs = 1000;
// Start-up: the folders job files may lie in, key "job_folders" of
// /var/config/gsmlinkd.conf (folders separated by ':'); /var/tmp without it.
void read_job_folders(const ModemIdentity& modem, SendPipeline& sending);
// Opens the file of a job path (a name without its "api " prefix): a plain
// regular file directly in one of the job folders, reached without a link.
// Null when it is open, otherwise why not (for a log line).
const char* open_job_file(const SendPipeline& sending, std::string_view path, platform::FolderFile& place);

// ---------------------------------------------------------------- direct reception (direct_reception.cpp)

// One read of what the modem wrote, after a second for the rest to arrive;
// dispatched and livelogged. The number of bytes read (0 or less: nothing).
int receive_new_sms(Daemon& d);
// Waits up to the time-out for modem output, and reads it when it comes.
void wait_for_any_CMT(Daemon& d, int timeout);
// One +CMT message (length bytes from "+CMT:" on): its record goes to
// smsserver. The sender buffer holds 51 bytes. True when the header lacked
// the AT+CSDH=1 fields, so the init list is due again.
bool parse_CMT_message(Daemon& d, const char* message, char* sender, size_t length);
struct ReceivedMessage;
// A sender, date or time that holds the record's separator is refused as
// it is: logged, and kept with its '|' characters replaced, before the
// record is built (a +CMT or a read).
void keep_record_fields_apart(const ModemIdentity& modem, ReceivedMessage& received);

// ---------------------------------------------------------------- acknowledgements (receive_ack.cpp)

// receive_ack=cnma and the standard family: each +CMT is acknowledged.
bool acknowledging_cmt(const Daemon& d);
// The init list command as this modem's reception settings want it.
// The AT+CNMI the modem is to have now: receive_mode, except that under
// receive_mode=direct without acknowledgement a full spool has the modem
// store new messages (AT+CNMI=2,1,0,0,0) until there is room again.
ReceiveMode indication_mode(const Daemon& d);
std::string reception_init_command(const Daemon& d, const char* command);
// A +CMT was handed on or spooled: its AT+CNMA goes out once no text entry holds the line.
void acknowledge_cmt_later(Daemon& d);
// Sends the acknowledgements due (a follow-up of every dispatch).
void serve_due_acknowledgements(Daemon& d);
// The line was lost, opened anew or the module reset: the acknowledgements
// still due belong to the session that ended and are not sent.
void forget_due_acknowledgements(Daemon& d, const char* why);

// ---------------------------------------------------------------- answers matched to their command (stale_answers.cpp)

// Before a command whose answer names no index (AT+CMGR): what has come
// already is set aside, its unsolicited results handled; the late rest of
// an answer that did not end is awaited first.
void set_aside_earlier_output(Daemon& d);
// After an answer that gave up: its rest may still come.
void note_answer_outstanding(ReceptionState& reception, const Answer& answer);

// ---------------------------------------------------------------- stored messages being read (stored_indexes.cpp)

// Start-up: the notes the last run left.
void load_stored_indexes(const ModemIdentity& modem, ReceptionState& reception);
// Before AT+CMGR: the message at the index is being read.
void note_stored_read(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index);
// The indexes a listing named, noted at once (one write): the listing
// marked them read, so a daemon killed before it read them all reads them
// again at its next start, where no "REC UNREAD" listing names them.
void note_stored_reads(const ModemIdentity& modem, ReceptionState& reception, const char* store,
                       const std::vector<int>& indexes);
// Its record is with smsserver or in the spool.
void note_stored_handed_on(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index,
                           const std::string& record);
// The record read now was handed on already (a delete that did not answer OK).
bool stored_handed_on_before(const ReceptionState& reception, const char* store, int index, const std::string& record);
bool stored_noted(const ReceptionState& reception, const char* store, int index);
// Deleted (answered OK), empty, or never to be handed on.
void forget_stored(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index);
// The noted indexes of a store, in the order noted.
std::vector<int> noted_indexes(const ReceptionState& reception, const char* store);

// ---------------------------------------------------------------- stored reception (stored_reception.cpp)

// The sweep: lists the unread stored messages and reads each one.
void process_rec_unread(Daemon& d);
// Reads every message a listing's entries name; the number of entries.
size_t CMGL_parse_indexes(Daemon& d, const std::vector<Frame>& listing);
// Reads, hands on and deletes one stored message.
void CMGR_read_message(Daemon& d, int index);
// Parses a read answer (from "+CMGR:" on) and sends its record: 0 sent;
// 1 a status report, handed to msgvault (delivery_reports=1);
// -1 resource or send failure, or data too long; -2 parse error (also after
// the reset for a missing service-centre address); -3 the header lacks the
// AT+CSDH=1 fields. The sender buffer holds 50 bytes.
int CMGR_parse_message(Daemon& d, const Frame& reply, char* sender);
// Deletes one stored message; its note goes once the modem answered OK.
void deletesms(Daemon& d, int index);

}  // namespace gsmlinkd
