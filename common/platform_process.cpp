/*
 * Runs an outside program with a given environment and standard input, under a deadline, and puts
 * its end into words. refuse_program judges a path beforehand and run_program does not call it, so
 * the caller decides on the order. run_program feeds the input, collects standard error and
 * watches for the end of the child in one loop, then fills a ProgramRun that describe_run turns
 * into text. Deadlines are in logical seconds, measured with logical_clock.
 */
#include "platform_process.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Returns an empty string when there is nothing to object to. Mode 0755 passes; 0775 is refused
// for its group write bit.
std::string owner_and_mode_problem(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::string(what) + " is owned by user " + std::to_string(st.st_uid) + ", neither this one (" +
               std::to_string(::geteuid()) + ") nor root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(what) + " is writable by its group or by others";
    return "";
}

// The -1 marks the descriptor as closed, so the common cleanup can run over it again without
// closing a number that has been reused.
void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string refuse_program(const std::string& host_path) {
    if (host_path.empty() || host_path[0] != '/') return "the path is not absolute";
    struct stat st;
    if (::lstat(host_path.c_str(), &st) != 0) return std::string("it cannot be found: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if ((st.st_mode & S_IXUSR) == 0) return "its owner may not execute it";
    std::string problem = owner_and_mode_problem(st, "the file");
    if (!problem.empty()) return problem;
    // "/opt/tool" gives "/opt"; "/tool" gives an empty string, which stands for the root folder.
    std::string folder = host_path.substr(0, host_path.rfind('/'));
    if (folder.empty()) folder = "/";
    struct stat dir;
    if (::stat(folder.c_str(), &dir) != 0) return std::string("its folder cannot be looked at: ") + std::strerror(errno);
    return owner_and_mode_problem(dir, "its folder");
}

ProgramRun run_program(const std::string& host_path, const std::vector<std::string>& environment,
                       const std::string& input, double logical_seconds, volatile sig_atomic_t* stop) {
    ProgramRun run;
    // Preset to -1, so the cleanup skips the ends that were never opened when a pipe2 fails.
    int in[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        for (int* fd : {&in[0], &in[1], &err[0], &err[1]}) close_quietly(*fd);
        return run;
    }
    // everything the child needs, built before the fork
    std::vector<char*> argv = {const_cast<char*>(host_path.c_str()), nullptr};
    // The pointers borrow the caller's strings, which stay in place until execve has copied them.
    // Allocating in the child instead could hang on a heap lock that another thread held at the
    // fork.
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid < 0) {
        run.error = std::string("fork: ") + std::strerror(errno);
        for (int* fd : {&in[0], &in[1], &err[0], &err[1], &null_fd}) close_quietly(*fd);
        return run;
    }
    if (pid == 0) {
        // the child: async-signal-safe calls only until execve
        ::setpgid(0, 0);
        // Blocked and ignored signals are inherited through execve, so both are put back to their
        // defaults for the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve. Standard
        // output is discarded, or joins standard error when /dev/null could not be opened.
        if (::dup2(in[0], 0) < 0 || ::dup2(null_fd >= 0 ? null_fd : err[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        long most = ::sysconf(_SC_OPEN_MAX);
        // An unknown limit, or one of 65536 and more, falls back to 1024, which keeps this loop
        // short.
        for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 1024); ++fd) ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Set once the fork has worked; a failed execve shows up later as exit status 127.
    run.started = true;
    ::setpgid(pid, pid);  // either side may be first
    // The parent must drop its copies of the child's ends: while it held err[1] itself, reading
    // err[0] would never reach an end.
    close_quietly(in[0]);
    close_quietly(err[1]);
    close_quietly(null_fd);

    const double deadline = logical_clock() + logical_seconds;
    // the input, without ever blocking on a program that does not read it
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    std::string stderr_text;
    bool stderr_open = true, exited = false;
    int status = 0;
    for (;;) {
        if (!exited) {
            // Once the child has been collected its pid may be given to another process, so exited
            // prevents a second wait.
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) exited = true;
        }
        // a grandchild may keep standard error open: the program's end is the end
        if (exited && !stderr_open) break;
        if (exited) {
            char buffer[4096];
            ssize_t n;
            ::fcntl(err[0], F_SETFL, O_NONBLOCK);
            // Takes what is in the pipe without waiting for more. Output past the limit is read
            // and dropped; since the size is tested before a whole chunk is added, the text can
            // reach 4095 + 4096 = 8191 bytes.
            while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
                if (stderr_text.size() < 4096) stderr_text.append(buffer, static_cast<size_t>(n));
            break;
        }
        // The child leads its own process group, so the negative pid also reaches the processes it
        // started that stayed in that group. The wait afterwards leaves no zombie.
        if ((stop != nullptr && *stop) || logical_clock() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            (stop != nullptr && *stop ? run.stopped : run.timed_out) = true;
            break;
        }
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int nfds = 0;
        if (stderr_open) {
            FD_SET(err[0], &readable);
            nfds = err[0] + 1;
        }
        if (in[1] >= 0) {
            FD_SET(in[1], &writable);
            if (in[1] + 1 > nfds) nfds = in[1] + 1;
        }
        // With 0.5 s left the wait is 0.02, with 0.01 left it is 0.01, and past the deadline it is
        // 0.
        double left = deadline - logical_clock();
        // the child's end is seen by waitpid: look again at least every 20 logical ms
        select_once(nfds, &readable, &writable, left < 0.02 ? (left > 0 ? left : 0) : 0.02);
        if (in[1] >= 0 && FD_ISSET(in[1], &writable)) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Closing the pipe is how the program learns that its input has ended. Empty input
            // closes it in the first round; an error other than EAGAIN or EINTR gives up the rest.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) close_quietly(in[1]);
        }
        if (stderr_open && FD_ISSET(err[0], &readable)) {
            char buffer[4096];
            ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n > 0 && stderr_text.size() < 4096) stderr_text.append(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) stderr_open = false;
        }
    }
    close_quietly(in[1]);
    close_quietly(err[0]);
    // After a kill from here the status would only show our own SIGKILL, so it is not reported as
    // the program's result.
    if (!run.timed_out && !run.stopped) {
        if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    // Without a newline find returns npos, and substr then takes the whole text.
    size_t end = stderr_text.find('\n');
    run.first_error_line = stderr_text.substr(0, end);
    if (run.first_error_line.size() > 200) run.first_error_line.resize(200);
    return run;
}

// The order matters: a run that was not started or was killed here has no exit status or signal of
// its own, so those cases come first. logical_seconds must be the value given to run_program, as
// ProgramRun is not asked for it.
std::string describe_run(const ProgramRun& run, double logical_seconds) {
    if (!run.started) return "not started: " + run.error;
    if (run.timed_out) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", logical_seconds);
        return std::string("killed at its deadline of ") + seconds + " s";
    }
    if (run.stopped) return "killed: pushagent is stopping";
    if (run.signal != 0) return "ended by signal " + std::to_string(run.signal);
    if (run.exit_status == 127) return "exited with status 127 (it could not be executed)";
    return "exited with status " + std::to_string(run.exit_status);
}

}  // namespace platform
