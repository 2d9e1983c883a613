// Unix datagram sockets bound to logical paths.
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Creates Unix datagram sockets and sends to them by logical path. Binding and sending both go
// through unix_address, which maps the path with host_path and fills in the address, so the same
// logical name leads both sides to the same socket file.
bool unix_address(const std::string& logical, struct sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string host = host_path(logical);
    // An equal size is refused too, because the closing NUL needs a byte: with a 108-byte sun_path
    // the longest path is 107.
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

ssize_t send_unix_dgram(int fd, const std::string& logical_dest, const void* data, size_t length) {
    struct sockaddr_un address;
    if (!unix_address(logical_dest, address)) return -1;
    return ::sendto(fd, data, length, 0, reinterpret_cast<struct sockaddr*>(&address),
                    sizeof address);
}

}  // namespace platform
