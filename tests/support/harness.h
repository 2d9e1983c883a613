// What the tests of the daemons share: a fresh temporary root, unique port
// and IPC key offsets, the log file, child processes and waits with deadlines.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// A fresh, short temporary root ("/tmp/gw.XXXXXX", or under $TMPDIR when it
// is set, which must be as short, so unix socket paths stay far below 108
// bytes) with var/run, var/config, var/Inbox, var/tmp and dev.
// While it lives, GSMGW_ROOT, GSMGW_PORT_OFFSET, GSMGW_IPC_KEY_OFFSET and
// GSMGW_LOG_FILE of this process point at it (the in-process code under test
// sees the same sandbox as the daemons started from the test). Removed at the end.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    std::string host(const std::string& logical) const { return path_ + logical; }
    int port_offset() const { return port_offset_; }
    int ipc_key_offset() const { return ipc_key_offset_; }
    std::string log_file() const { return path_ + "/gsmgw.log"; }

    void write(const std::string& logical, const std::string& content) const;
    std::string read(const std::string& logical) const;
    bool exists(const std::string& logical) const;

    // The environment a daemon started for this test gets (plus extra settings).
    std::map<std::string, std::string> environment(double time_scale = 1.0) const;

private:
    std::string path_;
    int port_offset_;
    int ipc_key_offset_;
};

// A port offset whose UDP ports 40403 to 40411 are free right now, different
// for every call in every process.
int unique_port_offset();
// An IPC key offset: keys 9 + offset and 99 + offset never meet another test's.
int unique_ipc_key_offset();

// One entry of the log file.
struct LogEntry {
    std::string ident, facility, priority, message;
};
std::vector<LogEntry> read_log(const std::string& log_file);
// True when some entry's message contains the text.
bool log_contains(const std::string& log_file, const std::string& text);

// Repeats the check until it holds or the deadline (real seconds) passes.
bool wait_until(const std::function<bool()>& condition, double seconds = 10.0);

// One datagram from a socket, waiting up to the deadline (real seconds):
// "<nothing>" when none came, "<error>" when the read failed.
std::string receive_datagram(int fd, double seconds = 10.0);

// Bytes for a test trace: CR, LF and NUL as \r, \n, \0, other unprintable bytes as \xNN.
std::string visible(const std::string& bytes);

// The names in a host directory that start with the prefix, sorted; none
// when the directory is not there (yet).
std::vector<std::string> files_in(const std::string& host_dir, const std::string& prefix);

// The path of a program built by this project ("smsserver", "msgvault" ...).
std::string built_program(const std::string& name);

// A program started as a child with its own environment; standard output and
// standard error are captured to files. Killed when the object goes.
class Child {
public:
    Child() = default;
    // passed_socket, when not -1, is handed to the program as a supervisor
    // does (descriptor 3, LISTEN_FDS=1, LISTEN_PID its pid): the socket
    // outlives the program, and what waits in it is read by the next one.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& capture_dir, int passed_socket = -1);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig) const;
    // Waits for the end; the exit status, 128 + signal, or -1 at the deadline.
    int wait_exit(double seconds = 10.0);
    // SIGTERM, then SIGKILL if it does not end in time. Returns as wait_exit.
    int stop(double seconds = 5.0);
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    void kill_and_reap();

    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

}  // namespace harness
