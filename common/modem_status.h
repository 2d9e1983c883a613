// How each modem is, as the files and segments of the modem daemons show
// it: read by gwctl status and by pushagent for the fleet's MQTT status,
// so both tell the same thing in the same words.
//
//   the pid file /var/run/gsmlinkd_pid_file   which gsmlinkd runs the line (checked in /proc)
//   /var/run/sms_stats_modemN                 sim_status, sigVal (the CSQ level), counters
//   /var/run/modem_state_modemN               family, registration, sim, last_failure
//   /var/run/gsmlinkd_suspended.N             a suspension in force (holding the daemon's pid)
//   the jobs and position files, job files    the recipients still to be sent to
//   /proc/net/udp                             datagrams not read yet on the command port
#pragma once

#include <map>
#include <string>
#include <vector>

namespace modem_status {

// "key=value" lines; the first of a key counts.
std::map<std::string, std::string> parse_key_values(const std::string& text);
// The names of a jobs file, one a line, up to the first empty line.
std::vector<std::string> parse_jobs_file(const std::string& text);
// The 16-bit pid of a modem's record in the pid file; 0 when the record is
// not that modem's.
long pid_of_record(const std::string& pid_file, int number);

// A root as a folder name to compare: absolute (a relative one is taken
// from `cwd`), without "." and ".." parts, links resolved where the path
// exists, no trailing slash; empty stays empty (the real root).
std::string resolved_root(const std::string& root, const std::string& cwd);
// The modem daemon of a modem under this root: its pid from the pid file,
// checked against /proc (a gsmlinkd on that device with this GSMGW_ROOT).
// 0 with a reason when none runs.
long find_modem_daemon(int number, std::string& why);

// The signal level of AT+CSQ: the CSQ number, dBm and a word. 99 (not
// known) and anything that is not a level is "none", with no dBm.
struct SignalLevel {
    int csq = -1;      // -1: none
    int dbm = 0;       // -113 + 2 * csq; 0 with no level
    const char* word = "none";  // none (0 or unknown), weak (1-9), fair (10-14), good (15-31)
};
SignalLevel signal_level(const std::string& sig_val);
// "17 (-79 dBm, good)", "none"
std::string signal_text(const SignalLevel& level);

// The recipients a modem still has to send to: every recipient of each job
// listed in its jobs file, less those of the head job already done (by the
// position file). A listed name whose file is missing or bad counts as a
// job with no recipients.
struct Waiting {
    long jobs = 0;
    long recipients = 0;
};
// From the texts of the files and the job files' bytes by name.
Waiting waiting_recipients(const std::string& jobs_file, const std::string& position_file,
                           const std::map<std::string, std::string>& job_files);
// The job file a jobs-file line names ("api /var/tmp/x" names /var/tmp/x).
std::string job_path_of_line(const std::string& line);

// Whether /proc/net/udp (its text) shows unread bytes on the loopback port.
bool udp_port_has_unread(const std::string& proc_net_udp, int port);

struct ModemStatus {
    int number = 0;
    std::string daemon = "none";  // "running", "gone" (the pid file names one that ended), "none"
    long pid = 0;
    bool suspended = false;
    char status_byte = '?';
    bool enabled = false;         // status byte '1' and a daemon that runs
    std::string sim_status;       // of the statistics file; "GONE" when the daemon has ended
    SignalLevel signal;
    long sent = -1, send_per_minute = -1, receive_per_minute = -1;
    std::string family, registration, sim;   // of the modem state file; "-" when not known
    std::string last_failure;                // "<time> <number>: <reason>"; empty: none
    // received records waiting in gsmlinkd's spool for smsserver (modem state file)
    long spooled = 0;
    bool spool_full = false;
    bool have_jobs_file = false;
    Waiting waiting;
    bool unread_on_command_port = false;    // names not read yet count too
};

// A modem's byte of the status segment (key 99), '?' when there is none.
char status_byte(int index);

// Reads everything of one modem (1 to 8) under the current root, with its
// status byte as given.
ModemStatus read_modem_status(int number, char status_byte);

// One JSON object on one line, the members in a fixed order:
// {"modem":1,"daemon":"running","enabled":true,"suspended":false,"status_byte":"1",
//  "sim_status":"Enabled","signal":{"csq":17,"dbm":-79,"quality":"good"},"family":"wind",
//  "registration":"-","sim":"-","sent":6,"send_per_minute":3,"receive_per_minute":0,
//  "jobs":1,"recipients_waiting":2,"unread_on_command_port":false,"last_failure":null}
// `extra` (already JSON, without braces) goes before the closing brace.
std::string status_json(const ModemStatus& status, const std::string& extra = "");

}  // namespace modem_status
