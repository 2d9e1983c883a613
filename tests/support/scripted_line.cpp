#include "scripted_line.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

ScriptedLine::ScriptedLine(std::vector<std::string> answers) {
    auto script = std::make_shared<std::vector<std::string>>(std::move(answers));
    // Held by shared pointer because the lambda is stored in a std::function: copies share one
    // position, and it can advance although the lambda is not mutable.
    auto next = std::make_shared<size_t>(0);
    responder_ = [script, next](const std::string&) {
        std::vector<Piece> answer;
        if (*next < script->size()) answer.push_back({0, (*script)[(*next)++]});
        return answer;
    };
    open_line();
}

ScriptedLine::ScriptedLine(Responder responder) : responder_(std::move(responder)) { open_line(); }

void ScriptedLine::open_line() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On an early return slave_ stays -1, so ok() is false and no thread is started.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    struct termios raw;
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    // With both at 0 a read returns at once, with 0 bytes when nothing is waiting. Raw mode also
    // turns echo off, which would send the answers back as commands.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(slave_, TCSANOW, &raw);
    if (::pipe(stop_pipe_) != 0) return;
    thread_ = std::thread([this] { serve(); });
    // Tests fork children that use the line. A thread still starting up may
    // hold a lock of the allocator (the sanitizers' own, which fork does not
    // guard) that the child would then wait for forever: the line is handed
    // out only once its thread is serving.
    std::unique_lock<std::mutex> lock(mutex_);
    serving_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return serving_; });
}

ScriptedLine::~ScriptedLine() {
    if (thread_.joinable()) {
        char stop = 'x';
        ssize_t ignored = ::write(stop_pipe_[1], &stop, 1);
        (void)ignored;
        // The thread polls these descriptors, so it must have ended before they are closed.
        thread_.join();
    }
    for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void ScriptedLine::send(const std::string& bytes) {
    // Keeps these bytes from landing inside a piece the thread is writing.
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serving_ = true;
    }
    serving_changed_.notify_all();
    std::string pending;
    bool skip_line_feed = false;
    for (;;) {
        struct pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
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
            // the LF of a CR LF whose CR ended a command line in the read before
            if (skip_line_feed && !pending.empty()) {
                if (pending[0] == '\n') pending.erase(0, 1);
                skip_line_feed = false;
            }
            // a command line ends with "\r\n", or with CR alone (V.250's S3)
            // when it is one ("AT..."); a message text ends with Ctrl-Z (kept)
            size_t line_end = pending.find("\r\n");
            size_t text_end = pending.find('\x1a');
            size_t cr = pending.find('\r');
            size_t begins = pending.find_first_not_of('\x1b');  // after an ESC that closes a text entry
            bool at_line = begins != std::string::npos &&
                           (pending.compare(begins, 2, "AT") == 0 || pending.compare(begins, 2, "at") == 0);
            if (at_line && cr != std::string::npos && cr != line_end) line_end = cr;
            std::string command;
            if (text_end != std::string::npos && (line_end == std::string::npos || text_end < line_end)) {
                command = pending.substr(0, text_end + 1);
                pending.erase(0, text_end + 1);
            } else if (line_end != std::string::npos) {
                command = pending.substr(0, line_end);
                bool crlf = pending.compare(line_end, 2, "\r\n") == 0;
                pending.erase(0, line_end + (crlf ? 2 : 1));
                skip_line_feed = !crlf;
            } else {
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(command);
            }
            for (const Piece& piece : responder_(command)) {
                // a slow modem; a stop request ends the pause
                struct pollfd stop = {stop_pipe_[0], POLLIN, 0};
                if (piece.pause > 0 && ::poll(&stop, 1, static_cast<int>(piece.pause * 1000)) > 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                ssize_t ignored = ::write(master_, piece.bytes.data(), piece.bytes.size());
                (void)ignored;
            }
        }
    }
}

}  // namespace testing_support
