/*
 * Plays the far end of a serial line on a pseudo-terminal. The constructor opens both ends and
 * starts a thread, which cuts what arrives at the master into commands and writes back the next
 * scripted answer for each one. A mutex guards the record of bytes and commands, which tests read
 * as copies while the thread runs. The destructor stops the thread through a pipe before it closes
 * the descriptors.
 */
#include "scripted_line.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

ScriptedLine::ScriptedLine(std::vector<std::string> answers) : answers_(std::move(answers)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A failed step leaves the object without a thread; the destructor then only closes the
    // descriptors that were opened.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    // Without raw mode the terminal would echo each answer back to the master, where serve() would
    // take it for a command.
    struct termios raw;
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    // With both at 0, a read of the slave returns at once, even when no byte is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(slave_, TCSANOW, &raw);
    if (::pipe(stop_pipe_) != 0) return;
    thread_ = std::thread([this] { serve(); });
}

ScriptedLine::~ScriptedLine() {
    if (thread_.joinable()) {
        char stop = 'x';
        ssize_t ignored = ::write(stop_pipe_[1], &stop, 1);
        (void)ignored;
        thread_.join();
    }
    for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void ScriptedLine::send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
    (void)ignored;
}

std::string ScriptedLine::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedLine::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void ScriptedLine::serve() {
    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // After EINTR both revents are still 0, so the loop just polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        char buffer[512];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(n));
        }
        for (;;) {
            // a command line ends with "\r\n", a message text with Ctrl-Z (kept)
            size_t line_end = pending.find("\r\n");
            size_t text_end = pending.find('\x1a');
            size_t end, skip;
            // Whichever end comes first wins: "hi", Ctrl-Z, "AT\r\n" gives the text with its
            // Ctrl-Z (end 3, skip 0), then "AT" (end 2, skip 2).
            if (text_end != std::string::npos && (line_end == std::string::npos || text_end < line_end)) {
                end = text_end + 1;
                skip = 0;
            } else if (line_end != std::string::npos) {
                end = line_end;
                skip = 2;
            } else {
                break;
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(pending.substr(0, end));
                // Once the script has run out, the answer stays empty: the command is recorded and
                // nothing is sent.
                if (next_answer_ < answers_.size()) answer = answers_[next_answer_++];
            }
            pending.erase(0, end + skip);
            // Only the first kPause splits the answer; the mark itself is not sent.
            size_t pause = answer.find(kPause);
            ssize_t ignored = ::write(master_, answer.data(), pause == std::string::npos ? answer.size() : pause);
            if (pause != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                ignored = ::write(master_, answer.data() + pause + 1, answer.size() - pause - 1);
            }
            (void)ignored;
        }
    }
}

}  // namespace testing_support
