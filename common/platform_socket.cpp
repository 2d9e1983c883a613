// Unix datagram sockets bound to logical paths.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Fills address for the socket file behind a logical path. The path must fit whole with its final
// zero byte: Linux gives sun_path 108 bytes, so 107 characters pass and 108 fail with
// ENAMETOOLONG, never cut short to name another file.
bool unix_address(const std::string& logical, struct sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string host = host_path(logical);
    if (host.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, host.c_str(), host.size() + 1);
    return true;
}

UniqueFd unix_dgram_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

UniqueFd bind_unix_dgram(const std::string& logical) {
    struct sockaddr_un address;
    if (!unix_address(logical, address)) return UniqueFd();
    UniqueFd fd = unix_dgram_socket();
    if (!fd) return fd;
    // a socket file left by an earlier run would make bind fail
    ::unlink(address.sun_path);
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Sends one datagram, resolving the destination anew on each call. A path too long gives -1 before
// anything is sent.
ssize_t send_unix_dgram(int fd, const std::string& logical_dest, const void* data, size_t length) {
    struct sockaddr_un address;
    if (!unix_address(logical_dest, address)) return -1;
    return ::sendto(fd, data, length, 0, reinterpret_cast<struct sockaddr*>(&address),
                    sizeof address);
}

namespace {

// A whole decimal number of at most nine digits, else -1.
long small_decimal(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    long value = 0;
    int digits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The digit count is checked before the multiplication, so value stays at or below
        // 999999999 and fits an int. Signs, spaces and a tenth digit, even after leading zeros,
        // give -1.
        if (*c < '0' || *c > '9' || ++digits > 9) return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

}  // namespace

// The count holds only when listen_pid names this process, since a child can inherit variables
// meant for its parent: "812" and "1" give 1 in process 812, 0 in process 813.
int listen_fds_count(const char* listen_pid, const char* listen_fds, long self_pid) {
    const long pid = small_decimal(listen_pid);
    const long count = small_decimal(listen_fds);
    if (pid <= 0 || pid != self_pid || count <= 0) return 0;
    return static_cast<int>(count);
}

// The variables are read first and then removed, so programs started later do not see them and a
// second call finds no socket.
UniqueFd inherited_dgram_socket() {
    const int count = listen_fds_count(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                       static_cast<long>(::getpid()));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (count < 1) return UniqueFd();
    // Passed descriptors start after standard error, at 3; any beyond the first are not looked at.
    constexpr int kFirst = 3;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) {
        errno = ENOTSOCK;
        return UniqueFd();
    }
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return UniqueFd(kFirst);
}

}  // namespace platform
