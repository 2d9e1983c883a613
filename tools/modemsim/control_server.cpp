/*
 * Carries control lines over a unix stream socket, for the serving side and for a small client.
 * The server has no thread of its own: after open, the caller lets add_to fill the set, waits in
 * select and passes that set to serve, which cuts the input of ready connections into lines and
 * sends back what the handler returns. A connection that ends has its descriptor reset first and
 * is erased by serve afterwards. While the server is not open, add_to and serve do nothing.
 */
#include "control_server.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modemsim {

namespace {

const size_t kMaxLine = 65536;
const size_t kMaxConnections = 16;

// send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL makes a
// vanished peer a false result; otherwise SIGPIPE could end the process.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ControlServer::open(const std::string& logical_path) {
    struct sockaddr_un address;
    if (!platform::unix_address(logical_path, address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // bind fails when the file already exists, so one left by an earlier run has to go first.
    platform::remove_file(logical_path);
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return false;
    // whoever reaches the socket can inject messages: keep it to the owner
    ::chmod(address.sun_path, 0600);
    // Clients can connect only from here on, after the chmod.
    if (::listen(fd.get(), 8) != 0) return false;
    path_ = logical_path;
    listener_ = std::move(fd);
    return true;
}

void ControlServer::close() {
    connections_.clear();
    if (listener_) {
        listener_.reset();
        platform::remove_file(path_);
    }
}

void ControlServer::add_to(fd_set& readable, int& max_fd) const {
    if (!listener_) return;
    FD_SET(listener_.get(), &readable);
    if (listener_.get() > max_fd) max_fd = listener_.get();
    for (const Connection& c : connections_) {
        FD_SET(c.fd.get(), &readable);
        if (c.fd.get() > max_fd) max_fd = c.fd.get();
    }
}

void ControlServer::serve(const fd_set& readable, const Handler& handler) {
    if (!listener_) return;
    for (Connection& c : connections_)
        if (FD_ISSET(c.fd.get(), &readable)) serve_connection(c, handler);
    // Erasing inside the loop above would invalidate its iterator. It comes before the accept so
    // that ended connections don't count towards kMaxConnections.
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->fd.valid()) ++it;
        else it = connections_.erase(it);
    }
    // Accepting comes last: the new client may get the number of a descriptor just closed, whose
    // bit in readable is still set, and serving it in this round could block in recv.
    if (FD_ISSET(listener_.get(), &readable)) {
        platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        if (connections_.size() >= kMaxConnections) {
            write_all(client.get(), "ERR too many connections\n");
            return;
        }
        connections_.push_back(Connection{std::move(client), std::string()});
    }
}

void ControlServer::serve_connection(Connection& connection, const Handler& handler) {
    char buffer[4096];
    // One recv per round, because select only announces that one read won't block. "modems\nmod"
    // gives one handled line and leaves "mod" in input for a later round.
    ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        connection.fd.reset();
        return;
    }
    connection.input.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = connection.input.find('\n')) != std::string::npos) {
        std::string line = connection.input.substr(0, newline);
        connection.input.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!write_all(connection.fd.get(), handler(line) + "\n")) {
            connection.fd.reset();
            return;
        }
    }
    // What is left here has no newline yet, so the limit keeps an endless line from filling
    // memory.
    if (connection.input.size() > kMaxLine) {
        write_all(connection.fd.get(), "ERR line too long\n");
        connection.fd.reset();
    }
}

bool control_client(const std::string& logical_path, const std::vector<std::string>& lines,
                    std::vector<std::string>& replies, std::string& error) {
    struct sockaddr_un address;
    if (!platform::unix_address(logical_path, address)) {
        error = "path too long";
        return false;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + platform::host_path(logical_path) + ": " + std::strerror(errno);
        return false;
    }
    // Lives across the lines because one recv may bring more than the reply waited for. On
    // failure, replies keeps those already read.
    std::string pending;
    for (const std::string& line : lines) {
        if (!write_all(fd.get(), line + "\n")) {
            error = std::string("send: ") + std::strerror(errno);
            return false;
        }
        // one reply per line, read before the next line goes out
        for (;;) {
            size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                replies.push_back(pending.substr(0, newline));
                pending.erase(0, newline + 1);
                break;
            }
            char buffer[4096];
            ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = "connection closed";
                return false;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
    return true;
}

}  // namespace modemsim
