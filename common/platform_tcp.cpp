// TCP client sockets with deadlines.
#include "platform_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool resolve_ipv4(const std::string& host, struct in_addr& address) {
    if (host.empty()) return false;
    // a dotted address needs no resolver
    if (::inet_aton(host.c_str(), &address) != 0) return true;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// non-blocking from the start: every wait on it is a select with a deadline
UniqueFd tcp_socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

int bind_any_local(int fd) {
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    return ::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

// select_wait on one descriptor; 1 ready, 0 at the deadline, -1 error or stop.
static int wait_for(int fd, bool for_writing, double deadline_logical,
                    const volatile sig_atomic_t* stop) {
    double left = deadline_logical - logical_clock();
    if (left < 0) left = 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return select_wait(fd + 1, for_writing ? nullptr : &set, for_writing ? &set : nullptr, left, stop);
}

int connect_with_deadline(int fd, const struct in_addr& address, int port, double logical_seconds,
                          const volatile sig_atomic_t* stop) {
    struct sockaddr_in remote;
    std::memset(&remote, 0, sizeof remote);
    remote.sin_family = AF_INET;
    remote.sin_addr = address;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    double deadline = logical_clock() + logical_seconds;
    int result = ::connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
    if (result != 0 && errno == EINPROGRESS) {
        // a near server has often answered by now: one look without a wait
        // spares the signal-safe wait below
        struct pollfd now = {fd, POLLOUT, 0};
        if (::poll(&now, 1, 0) == 1 && now.revents == POLLOUT) return 0;  // connected, no error pending
        int ready = wait_for(fd, true, deadline, stop);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0) return -1;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
        result = 0;
    }
    // the descriptor stays non-blocking, so a send into a full window can
    // never block past its deadline
    return result == 0 ? 0 : -1;
}

ssize_t send_all_with_deadline(int fd, const void* data, size_t length, double logical_seconds,
                               const volatile sig_atomic_t* stop) {
    const char* bytes = static_cast<const char*>(data);
    double deadline = logical_clock() + logical_seconds;
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        int ready = wait_for(fd, true, deadline, stop);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0) return -1;
    }
    return static_cast<ssize_t>(sent);
}

ssize_t receive_with_deadline(int fd, void* buffer, size_t size, double logical_seconds,
                              const volatile sig_atomic_t* stop, int flags) {
    double deadline = logical_clock() + logical_seconds;
    for (;;) {
        // what has arrived already is taken without a wait
        ssize_t n = ::recv(fd, buffer, size, flags | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        int ready = wait_for(fd, false, deadline, stop);
        if (ready == 0) return -2;
        if (ready < 0) return -1;
    }
}

}  // namespace platform
