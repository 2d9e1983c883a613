// A pseudo-terminal whose far end answers each command line with the next
// answer of a script, for in-process tests of the AT exchange. The daemon
// side is raw, as getserialfd leaves a modem line. A command line ends with
// "\r\n" or, when it begins with "AT", with CR alone; a message text ends
// with Ctrl-Z and is answered like a command line.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedLine {
public:
    // One piece of an answer, sent after a pause (real seconds) from the one before.
    struct Piece {
        double pause;
        std::string bytes;
    };
    // The answer of a modem to one command line (without "\r\n"), or to a text (with its Ctrl-Z).
    using Responder = std::function<std::vector<Piece>(const std::string& command)>;

    // Each command line ("...\r\n") gets the next answer; past the end, none.
    explicit ScriptedLine(std::vector<std::string> answers = {});
    // Each command line gets what the responder says to it.
    explicit ScriptedLine(Responder responder);
    ~ScriptedLine();
    ScriptedLine(const ScriptedLine&) = delete;
    ScriptedLine& operator=(const ScriptedLine&) = delete;

    int daemon_fd() const { return slave_; }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    // Bytes the modem sends on its own, now.
    void send(const std::string& bytes);
    // The command lines received so far, without "\r\n" (a text keeps its Ctrl-Z).
    std::vector<std::string> commands() const;
    // Every byte received so far.
    std::string received() const;

private:
    void open_line();
    void serve();
    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    Responder responder_;
    mutable std::mutex mutex_;
    std::condition_variable serving_changed_;
    bool serving_ = false;  // the thread has started and serves the line
    std::vector<std::string> commands_;
    std::string received_;
    std::thread thread_;
};

}  // namespace testing_support
