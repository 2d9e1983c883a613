// The test push server: one connection at a time, each read until its
// request is whole, recorded, answered, closed (or held open when told).
#include "push_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pushserver {

namespace {

// A client that never finishes its request is given up after this long (ms).
constexpr int kRequestIdleMs = 5000;

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// The number after "<name>:" in a head, -1 without one. Names compare without case.
long header_number(const std::string& head, const char* name) {
    size_t name_length = std::strlen(name);
    size_t line_start = 0;
    while (line_start < head.size()) {
        size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string::npos) line_end = head.size();
        // The line must be longer than the name, so the colon lookup stays inside it. Requiring
        // the colon right after the name keeps a longer header with the same beginning from
        // matching.
        if (line_end - line_start > name_length && head[line_start + name_length] == ':' &&
            strncasecmp(head.c_str() + line_start, name, name_length) == 0) {
            // strtol skips the blanks after the colon and stops at the carriage return, so the
            // value needs no trimming.
            return std::strtol(head.c_str() + line_start + name_length + 1, nullptr, 10);
        }
        line_start = line_end + 2;
    }
    return -1;
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a client that has gone
// into an error return instead of a SIGPIPE, and the rest of the answer is then dropped.
void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

// Clears the answer first, so nothing from an earlier call remains. The words shared by both
// protocols are tested before the protocol is looked at; "close" succeeds with no bytes and
// hold_open false, which makes the caller close at once.
bool answer_for(Protocol protocol, const std::string& word, Answer& answer) {
    answer = Answer();
    if (word.compare(0, 4, "raw:") == 0) {
        answer.bytes = unescape(word.substr(4));
        return true;
    }
    if (word == "silence") {
        answer.hold_open = true;
        return true;
    }
    if (word == "close") return true;
    if (protocol == Protocol::Http) {
        if (word == "200") answer.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
        else if (word == "500") answer.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        else if (word == "500-bare") answer.bytes = "HTTP/1.1 500\r\n\r\n";
        else if (word == "404") answer.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        else if (word == "non-http") answer.bytes = "SMTP 220 ready\r\n\r\n";
        else if (word == "status-silence") answer = {"HTTP/1.1 200 OK\r\n", true};
        else if (word == "half") answer = {"HTTP/1.1 200 OK\r\nContent-Ty", true};
        else return false;
        return true;
    }
    if (word == "ok") answer.bytes = "OK";
    else if (word == "connected") answer.bytes = "Connected to server";
    else if (word == "error") answer.bytes = "ERROR";
    else return false;
    return true;
}

// Judges everything received so far from the beginning, so the reading loop can call it again
// after each piece, however the client splits its request.
bool request_complete(Protocol protocol, const std::string& received) {
    size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    // Keeps the line end of the last header but not the blank line. The body size below cannot
    // wrap, since the four bytes of the separator were found.
    std::string head = received.substr(0, head_end + 2);
    size_t body = received.size() - (head_end + 4);
    if (protocol == Protocol::Http) {
        long length = header_number(head, "Content-Length");
        // Without the header the length is -1 and counts as 0, so a request with no body is whole
        // as soon as its head is.
        return body >= static_cast<size_t>(length < 0 ? 0 : length);
    }
    // Data-Length: 12 asks for 10 body bytes. A missing header gives -1 - 2 = -3, which must be
    // raised to 0 before the cast, or it would become a huge size that no body reaches.
    long length = header_number(head, "Data-Length") - 2;
    return body >= static_cast<size_t>(length < 0 ? 0 : length);
}

// Reads the bytes as unsigned, so those from 128 up do not compare as negative; they pass through
// unchanged. An escape byte of 27 has the halves 1 and 11 and comes out as \x1b.
std::string visible(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c == 127) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        else out += static_cast<char>(c);
    }
    return out;
}

Server::Server(Protocol protocol, std::string answer_word) : protocol_(protocol), answer_word_(std::move(answer_word)) {}

Server::~Server() { stop(); }

// Returns false at the first step that fails and leaves the descriptors opened so far in the
// members, where stop() or the destructor closes them.
bool Server::start(int port) {
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return false;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        return false;
    }
    // Reads the address back to learn which port the system chose when port was 0.
    socklen_t size = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listening socket and the pipe from its first poll.
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Sets the flag, wakes the thread and joins it before closing anything, so the thread never polls
// a closed or reused descriptor. A second call finds no joinable thread and descriptors of -1,
// which lets the destructor follow an explicit stop. It must not be called from the request
// callback, as the thread would then join itself.
void Server::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        char byte = 1;
        ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// A new word applies from the next request recorded; a connection already being answered keeps the
// word it copied.
void Server::set_answer(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_word_ = word;
}

// Returns a copy made under the lock, so the caller can walk it while the thread adds more.
std::vector<std::string> Server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t Server::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Handles one connection to its end before accepting the next; clients that arrive meanwhile wait
// in the listen backlog. A held connection therefore blocks the others until its client closes.
void Server::serve() {
    while (!stopping_) {
        struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte is never read, so the pipe stays readable. When stop() interrupts a poll
        // inside serve_connection, this poll sees the same byte and ends the thread.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_connection(fd);
        ::close(fd);
    }
}

void Server::serve_connection(int fd) {
    std::string received;
    char buffer[65536];
    while (!request_complete(protocol_, received)) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // The timeout starts afresh for each piece, so it limits the pause between pieces and not
        // the whole request.
        int ready = ::poll(fds, 2, kRequestIdleMs);
        // A timeout, a failure or a stop ends the reading, and what has arrived is still recorded
        // and answered below.
        if (ready <= 0 || fds[1].revents) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    std::string word;
    {
        // Recording the request and copying the word happen under one lock, so set_answer falls
        // clearly before or after this request. The lock is released before the callback, which
        // may then call requests() or set_answer() without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(received);
        word = answer_word_;
    }
    // Runs before the answer is sent, so a client that has its answer knows the callback has
    // finished with its request.
    if (callback_) callback_(received);
    Answer answer;
    // set_answer does not check its word; an unknown one closes the connection unanswered.
    if (!answer_for(protocol_, word, answer)) return;
    send_all(fd, answer.bytes);
    if (!answer.hold_open) return;
    // hold the connection until the client gives up or we stop
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Whatever the client still sends is read and discarded; 0 means it closed, and an
            // error ends the hold too.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
}

}  // namespace pushserver
