// Running a program of the operator's (pushagent's run-on-receive hook):
// checked before it runs, started directly with fork and execve (never
// through a shell), with an environment of exactly the given variables,
// input on its standard input, its standard output thrown away, the first
// line of its standard error kept, and a deadline after which its whole
// process group is killed.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace platform {

// Why a program may not be run, or "" when it may: `host_path` must be
// absolute and name a regular file (not a link) that its owner may execute,
// owned by this process's user or by root, and writable by no one else
// (group or others); its folder likewise owned by this user or root and
// writable by no one else, so that the file cannot be swapped for another.
std::string refuse_program(const std::string& host_path);

struct ProgramRun {
    bool started = false;     // false: it could not be started (error says why)
    bool timed_out = false;   // killed at the deadline
    bool stopped = false;     // killed because *stop was set
    int exit_status = -1;     // when it ended by itself with exit()
    int signal = 0;           // when a signal ended it
    std::string first_error_line;  // of its standard error, at most 200 bytes
    std::string error;
    bool succeeded() const { return started && !timed_out && !stopped && exit_status == 0; }
};

// Runs the program as described above, waiting at most `logical_seconds`
// (scaled like every wait) and no longer than *stop stays 0.
ProgramRun run_program(const std::string& host_path, const std::vector<std::string>& environment,
                       const std::string& input, double logical_seconds, volatile sig_atomic_t* stop);

// "exited with status 0", "killed at its deadline of 30 s", "ended by signal 9", "not started: ..."
std::string describe_run(const ProgramRun& run, double logical_seconds);

}  // namespace platform
