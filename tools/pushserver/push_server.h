// A small remote server for pushagent: HTTP or raw TCP on loopback. It
// records every request it receives and answers as it is told, including
// the ways a real server goes wrong (an error status, a line that is not
// HTTP, silence, a line cut in half).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pushserver {

enum class Protocol { Http, Tcp };

// Answer words:
//   HTTP: "200", "500", "500-bare" (no reason), "404", "non-http" (an SMTP greeting),
//         "status-silence" (the status line, then nothing), "half" (a header line cut off)
//   TCP:  "ok" ("OK"), "connected" ("Connected to server"), "error" ("ERROR")
//   both: "silence" (nothing at all), "close" (close at once),
//         "raw:<bytes>" (those bytes, with \r \n \t \\ escapes, then close)
// After "silence", "status-silence" and "half" the connection stays open
// until the client closes it or the server stops.
struct Answer {
    std::string bytes;
    bool hold_open = false;
};
// The bytes of an answer word; false for an unknown word.
bool answer_for(Protocol protocol, const std::string& word, Answer& answer);

// True once the bytes hold a whole request: for HTTP the head and
// Content-Length bytes of body; for TCP the head and Data-Length - 2 bytes
// (what pushagent sends after its header).
bool request_complete(Protocol protocol, const std::string& received);

class Server {
public:
    Server(Protocol protocol, std::string answer_word);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port) and serves in a thread.
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }

    void set_answer(const std::string& word);
    std::vector<std::string> requests() const;
    size_t request_count() const;
    // Called in the server's thread with each request as it was received.
    void on_request(std::function<void(const std::string&)> callback) { callback_ = std::move(callback); }

private:
    void serve();
    void serve_connection(int fd);

    Protocol protocol_;
    std::string answer_word_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::function<void(const std::string&)> callback_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Bytes as a readable line: CR, LF, TAB and backslash escaped, other
// unprintable bytes as \xNN.
std::string visible(const std::string& bytes);

}  // namespace pushserver
