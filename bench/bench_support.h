// What the msgvault benchmarks share: a temporary root, the built daemon
// started on it, SQLite and file helpers, waits and the median of rounds.
#pragma once

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The message includes the text of errno, so call this right after the failing call, before
// anything else can change errno.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Takes a real path of the host, not a logical one under GSMGW_ROOT. A file that is missing or
// cannot be examined counts as 0 bytes.
inline long size_of(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

inline void exec_or_die(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench: SQL error: %s\n", error ? error : "?");
        std::exit(1);
    }
}

// A value inside an SQL string literal: each quote doubled.
inline std::string sql_quoted(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

// Hours wrap at midnight: 90061 seconds is 25:01:01 and comes out as "01:01:01".
inline std::string clock_time(int seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return text;
}

// Both paths are logical ones of the platform layer, and the whole file is held in memory between
// reading and writing.
inline void copy_file(const std::string& from, const std::string& to) {
    std::string bytes;
    if (!platform::read_file(from, bytes)) fail("read " + from);
    if (platform::write_file(to, bytes) != 0) fail("write " + to);
}

// The condition is tested before the deadline, so it is tried at least once even with 0 seconds.
// The steady clock keeps changes of the system time from stretching or cutting the wait.
inline bool wait_for(const std::function<bool()>& condition, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's rounds keep their order. There must be at least one value; with an
// even number the upper of the two middle ones is returned, so 1, 2, 3, 4 gives 3.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A fresh root under $TMPDIR (default /tmp) with the directories msgvault
// needs, in polling mode, set as GSMGW_ROOT (and its log file) of this
// process. TMPDIR=/dev/shm takes the disk's sync time out of the figures.
inline std::string make_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string root_template = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/gwbench.XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
    // own writable buffer.
    if (::mkdtemp(&root_template[0]) == nullptr) fail("mkdtemp");
    const std::string root = root_template;
    ::setenv("GSMGW_ROOT", root.c_str(), 1);
    ::setenv("GSMGW_LOG_FILE", (root + "/gsmgw.log").c_str(), 1);
    // These paths are logical, so GSMGW_ROOT has to be set before them for the directories to land
    // in the new root.
    for (const char* dir : {"/var/run", "/var/config", "/var/Inbox", "/var/tmp"}) platform::make_dirs(dir);
    platform::write_file("/var/config/http_server_conf", "status=disable\n");
    return root;
}

// remove deletes files as well as empty directories. A nonzero result makes nftw stop the walk.
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits a directory after its contents, when it is empty and can be removed. FTW_PHYS
// does not follow symbolic links, so nothing they point to outside the root is deleted.
inline void remove_root(const std::string& root) { ::nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Starts the built msgvault on a copy of the prepared inbox and waits until it serves.
inline pid_t start_msgvault(const std::string& root, const std::string& program, const std::string& inbox) {
    // Clears what an earlier run left, so each start begins from the same inbox and without old
    // counters.
    platform::remove_file("/var/Inbox/Inbox.db");
    platform::remove_file("/var/Inbox/Undelivered.db");
    platform::remove_file("/var/run/inbox_count");
    copy_file(inbox, "/var/Inbox/Inbox.db");
    // Without emptying the log, the wait below could find the start line of an earlier daemon and
    // return too soon.
    platform::write_file("/gsmgw.log", "");
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        int out = ::open((root + "/msgvault.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string log;
    // The daemon counts as ready once this line is in its log. The log is read afresh on each try,
    // for up to 20 seconds.
    if (!wait_for([&] { return platform::read_file("/gsmgw.log", log) &&
                               log.find("Calling process_request.") != std::string::npos; }, 20)) {
        ::kill(pid, SIGKILL);
        fail("msgvault did not start (see " + root + "/msgvault.out)");
    }
    return pid;
}

// Waiting for the exit means that the databases are no longer in use when the next start replaces
// them.
inline void stop_msgvault(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace bench
