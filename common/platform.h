// The platform layer: every contact of the daemons with the outside world.
//
// All paths the system names ("/var/run/UNIXSOCKET", "/dev/ttyMU1c", a job
// file named in a datagram) are logical paths. Only this layer maps them to
// the file system by putting $GSMGW_ROOT in front, so the daemons can run on
// a laptop under a sandbox root without touching the machine's /var or /dev.
//
// Environment (unset means exactly the appliance's behaviour):
//   GSMGW_ROOT            directory put in front of every logical path
//   GSMGW_TIME_SCALE      factor for sleeps, time-outs, timers and ages (0.02 = 50x faster)
//   GSMGW_PORT_OFFSET     added to every UDP command port
//   GSMGW_IPC_KEY_OFFSET  added to every System V IPC key
//   GSMGW_LOG_FILE        system-log entries go to this file instead of syslog(3)
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

namespace platform {

// ---------------------------------------------------------------- descriptors

// Owns one descriptor and closes it once. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- paths

// $GSMGW_ROOT without a trailing slash; empty for the real root.
std::string root_dir();

// The file-system path of a logical path. Relative paths are left alone.
std::string host_path(const std::string& logical);

// open(2), fopen(3), stat(2) and access(2) on a logical path. An open that
// may create the file never follows a link at its last name (O_NOFOLLOW):
// a link another user put there makes it fail (ELOOP).
int open_path(const std::string& logical, int flags, mode_t mode = 0644);
FILE* fopen_path(const std::string& logical, const char* mode);
bool path_exists(const std::string& logical);

// ---------------------------------------------------------------- files
// Moves and removals are direct system calls: no name that arrives from
// outside ever becomes part of a shell command.

// Like "rm -f": 0 when the file is gone afterwards (also when it never existed).
int remove_file(const std::string& logical);

// Like "mv": rename, with copy and unlink when the two are on different file systems.
int move_file(const std::string& from_logical, const std::string& to_logical);

// Replaces the whole content of a file, created with `mode`. 0 or -1. A link,
// anything but a regular file, or a file with a second hard link at the name
// is refused (errno ELOOP, EINVAL or EMLINK), never written through; an
// existing file that others may read more than `mode` allows is narrowed to
// it (a file of secrets, 0600, is kept 0600).
constexpr mode_t kSecretFileMode = 0600;
int write_file(const std::string& logical, const std::string& content, mode_t mode = 0644);

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& logical, std::string& content);
// The same for a real path outside the root (the files under /proc).
bool read_host_file(const std::string& path, std::string& content);

// Creates a unique file from a logical template ending in "XXXXXX" (mkstemp).
// On success the template holds the logical name of the new file.
UniqueFd make_temp_file(std::string& logical_template);

// Writes all bytes to a descriptor (carrying on after EINTR and short writes). 0 or -1.
int write_all(int fd, const void* data, size_t length);

// Reads exactly `length` bytes at `offset` (pread). 0, or -1 when fewer came.
int read_exact_at(int fd, void* data, size_t length, off_t offset);

// Cuts an open file to `size` bytes (ftruncate). 0 or -1.
int truncate_file(int fd, off_t size);

// The size of an open file; -1 when it cannot be examined.
off_t file_size(int fd);

// Puts a file's data on disk (fdatasync). 0 or -1.
int sync_file(int fd);

// Puts the folder holding a logical path on disk, so that a rename or a new
// name in it survives a power cut. 0 or -1.
int sync_parent_folder(const std::string& logical);

// Creates the directory and its parents (logical). 0 or -1.
int make_dirs(const std::string& logical);

// Runs a program without a shell (argument vector, PATH lookup) and waits
// for it. Returns its exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// ---------------------------------------------------------------- locked files
// For the small files that several processes of the appliance rewrite.

// Takes an exclusive advisory lock (flock) on an open descriptor. Waits at
// most `seconds` of real time: holders of these locks only ever do a short
// file operation, so the wait does not follow GSMGW_TIME_SCALE. Between tries
// `between_tries` runs, when given, so that a daemon can serve its signals.
// true when the lock is held; it goes with the descriptor.
bool lock_exclusive(int fd, double seconds, void (*between_tries)(void*) = nullptr, void* context = nullptr);

// Opens a logical path and locks it as lock_exclusive does, making sure that
// the lock is on the file that is at the path now: a rewrite that renamed a
// new file into place meanwhile leaves only the old one locked, so that one
// is let go and the path opened again. Invalid when the file cannot be opened
// (errno tells why) or the lock does not come in time (errno EWOULDBLOCK).
UniqueFd open_locked(const std::string& logical, int flags, mode_t mode, double seconds,
                     void (*between_tries)(void*) = nullptr, void* context = nullptr);

// Replaces the whole content of a file at once: the content goes to a new
// file beside it ("<name>.XXXXXX", mode `mode`), which is then renamed over
// it, so that a reader sees the old or the new content, never a part. 0 or -1
// (the file unchanged, no temporary file left).
int replace_file(const std::string& logical, const std::string& content, mode_t mode = 0644);
// The same, with the new content and the rename on disk before it returns
// (for files that hold what a daemon must not lose at a power cut).
int replace_file_synced(const std::string& logical, const std::string& content, mode_t mode = 0644);

// ---------------------------------------------------------------- time
// The daemons count logical seconds; GSMGW_TIME_SCALE says how long one
// logical second lasts in real time.

double time_scale();

// A logical duration as a real one.
struct timeval scaled_timeval(double logical_seconds);

// Sleeps a logical duration; carries on after signals until it has passed.
void sleep_logical(double logical_seconds);

// A monotonic clock in logical seconds (arbitrary origin).
double logical_clock();

// Whole logical seconds since a reading of logical_clock().
long whole_seconds_since(double logical_start);

// Age of a file's last modification in logical seconds; -1 when it cannot be examined.
double file_age(const std::string& logical);

// The real-time interval timer (SIGALRM), first expiry and period in logical seconds.
int set_interval_timer(double first_logical, double interval_logical);

// ---------------------------------------------------------------- waits

// select(2) with a logical time-out (negative: wait forever). After a signal
// it carries on with what is left of the time-out, unless *wake is set, in
// which case it returns -1 with errno EINTR so the caller can serve the flag.
// A flag already set when the wait starts ends it at once, and a signal
// arriving between that look and the wait is never missed.
int select_wait(int nfds, fd_set* readfds, fd_set* writefds, double logical_timeout,
                const volatile sig_atomic_t* wake = nullptr);

// One select(2) with a logical time-out (negative: wait forever) that any
// signal ends: -1 with errno EINTR.
int select_once(int nfds, fd_set* readfds, fd_set* writefds, double logical_timeout);

// ---------------------------------------------------------------- signals

// SIGINT and SIGTERM call the handler (which should only set a flag); SIGPIPE is ignored.
void install_stop_handler(void (*handler)(int));

// In a build with AddressSanitizer: looks for memory that nothing refers to
// any more and ends the process with a report if there is some. Daemons end
// with _exit, where the sanitizer would not look, so their orderly stop calls
// this first. Does nothing in a normal build.
void check_leaks_before_exit();

// ---------------------------------------------------------------- sockets

// A unix socket address for a logical path; false when the host path is too long.
bool unix_address(const std::string& logical, struct sockaddr_un& address);

// A unix datagram socket bound to a logical path, any file there removed first.
// Invalid on failure (errno tells why).
UniqueFd bind_unix_dgram(const std::string& logical);

// An unbound unix datagram socket.
UniqueFd unix_dgram_socket();

// Sends one datagram to the socket bound at a logical path. Bytes sent or -1.
ssize_t send_unix_dgram(int fd, const std::string& logical_dest, const void* data, size_t length);

// Sockets a supervisor made and passed on, by systemd's convention: the
// descriptors from 3 on, LISTEN_FDS of them, for the process LISTEN_PID
// names. Made that way, a socket outlives the program that reads it: what
// waits in its queue when the program is killed is read by the next one.
// The count those two values give to the process self_pid (0: none for it;
// anything but plain decimal numbers is none). Pure.
int listen_fds_count(const char* listen_pid, const char* listen_fds, long self_pid);
// The first socket passed on to this process, made close-on-exec, and the
// variables removed so that no program started later takes them. Invalid
// when none was passed on or descriptor 3 is no datagram socket.
UniqueFd inherited_dgram_socket();

// ---------------------------------------------------------------- ports and keys

// A UDP command port plus GSMGW_PORT_OFFSET.
int udp_port(int base_port);

// What every program checks before it starts, false with a line that says
// why: GSMGW_PORT_OFFSET and GSMGW_IPC_KEY_OFFSET are decimal numbers that
// keep every command port within 1 to 65535 and both IPC keys positive
// (a port must not wrap past 65535 onto another one).
bool offsets_are_valid(std::string& why);
// The root, and the folders in it that the programs write (/var, /var/run,
// /var/config, /var/tmp, /var/Inbox, /dev), may be written by no other user:
// refused when one is writable by all or by a group other than root's and
// ours without the sticky bit, or owned by another user than us or root,
// since such a user could put a link where a root-owned file is written.
bool root_is_private(std::string& why);
// Both checks for a daemon at its start: false after the line
// "<program>: not started: <why>" on standard error.
bool start_is_safe(const char* program);

// A System V IPC key plus GSMGW_IPC_KEY_OFFSET.
key_t ipc_key(int base_key);

// ---------------------------------------------------------------- system log
// With GSMGW_LOG_FILE unset these are openlog/syslog/closelog. With it set,
// each entry is one line "ident<TAB>facility<TAB>priority<TAB>message",
// appended in one write, the message escaped by escape_log_message.

void log_open(const char* ident, int option, int facility);
void log_write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(int priority, const char* format, va_list args);
void log_close();

// "debug: <unit>: <function>: <text>" at LOG_DEBUG.
void log_debug(const char* unit, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Backslash, CR and LF as \\, \r and \n, so that an entry stays one line.
std::string escape_log_message(const std::string& message);
// The reverse, for readers of the log file.
std::string unescape_log_message(const std::string& escaped);

// Names used in the log file ("user", "local0"; "debug", "info", "err" ...).
const char* facility_name(int facility);
const char* priority_name(int priority);

}  // namespace platform

namespace platform {

// ---------------------------------------------------------------- stand-ins
// The stand-ins for the appliance's own processes (gwctl setup, modemsim,
// the smsserver forwarder) would create files, links and sockets under the
// machine's real /var and /dev when GSMGW_ROOT is unset. They refuse that
// unless the user asked for it (allowed): true (and a line on standard
// error) when the program must not go on.
bool refuse_real_root(const char* program, bool allowed);

}  // namespace platform
