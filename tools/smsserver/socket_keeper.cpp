/*
 * Keeps the modem daemons' listening socket open across restarts of the forwarder. One process
 * binds that datagram socket, holds it, and sends a descriptor for it to each peer that connects
 * to a separate stream socket; a starting forwarder connects there and receives the descriptor.
 * Both then refer to the same open socket, so datagrams queued in it outlive any one forwarder.
 * Both directions use the same one-byte message with the descriptor as SCM_RIGHTS control data.
 */
#include "socket_keeper.h"
#include "forwarder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace smsserver {

namespace {

// A message of one byte with room for one descriptor beside it (a message
// of no data carries no descriptor), as sent and as received.
struct DescriptorMessage {
    char byte = 'S';
    struct iovec data { &byte, 1 };
    // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment; CMSG_SPACE counts the
    // padding after the descriptor too.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};

    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        // On receipt this is the room offered, and the kernel overwrites it with the length that
        // came, so CMSG_FIRSTHDR gives null when no descriptor arrived.
        message.msg_controllen = sizeof control;
    }
    // The message points into its own object, so a copy would still point at the original's
    // members.
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool send_descriptor(int connection, int descriptor) {
    DescriptorMessage out;
    struct cmsghdr* header = CMSG_FIRSTHDR(&out.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a forwarder that already hung up yields EPIPE here instead of a
        // SIGPIPE that would end the keeper.
        n = ::sendmsg(connection, &out.message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

}  // namespace

int run_socket_keeper(volatile sig_atomic_t* stop) {
    platform::UniqueFd held = platform::bind_unix_dgram(kListenPath);
    if (!held) {
        std::fprintf(stderr, "smsserver: bind: %s: %s\n", platform::host_path(kListenPath).c_str(),
                     std::strerror(errno));
        return 1;
    }
    struct sockaddr_un address {};
    if (!platform::unix_address(kKeeperPath, address)) {
        std::fprintf(stderr, "smsserver: the path of %s is too long\n", kKeeperPath);
        return 1;
    }
    platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::unlink(address.sun_path);
    if (!server || ::bind(server.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server.get(), 4) != 0) {
        std::fprintf(stderr, "smsserver: keeper socket %s: %s\n", platform::host_path(kKeeperPath).c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("smsserver: keeping %s open for the forwarder's starts; handed out on %s\n", kListenPath,
                kKeeperPath);
    std::fflush(stdout);
    while (!*stop) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(server.get(), &readable);
        const int ready = platform::select_wait(server.get() + 1, &readable, nullptr, -1, stop);
        if (ready < 0 && errno != EINTR) {
            std::perror("smsserver: select");
            return 1;
        }
        // An interrupted wait comes here too, and the loop condition then looks at the stop flag.
        if (ready <= 0) continue;
        platform::UniqueFd connection(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        // A failed hand-over costs only this connection: the held socket stays open for the next
        // forwarder.
        if (!send_descriptor(connection.get(), held.get())) std::perror("smsserver: handing on the socket");
    }
    ::unlink(address.sun_path);
    // A forwarder leaves the file of a socket it was handed, so removing it falls to the keeper.
    platform::remove_file(kListenPath);
    return 0;
}

platform::UniqueFd socket_from_keeper() {
    struct sockaddr_un address {};
    if (!platform::unix_address(kKeeperPath, address)) {
        errno = ENAMETOOLONG;
        return platform::UniqueFd();
    }
    platform::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection ||
        ::connect(connection.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
        return platform::UniqueFd();
    }
    // the keeper answers at once; a keeper that hangs must not hang the forwarder
    struct timeval wait = platform::scaled_timeval(5.0);
    // A zero SO_RCVTIMEO means no limit, so a wait scaled down to nothing becomes one microsecond.
    if (wait.tv_sec == 0 && wait.tv_usec == 0) wait.tv_usec = 1;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    DescriptorMessage in;
    ssize_t n;
    do {
        n = ::recvmsg(connection.get(), &in.message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    struct cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&in.message) : nullptr;
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        // A receive that succeeded, or a keeper that closed without sending (n is 0), sets no
        // errno, yet the caller prints one; a failed receive keeps its own.
        if (n >= 0) errno = EPROTO;
        return platform::UniqueFd();
    }
    int descriptor = -1;
    // The kernel has installed a new descriptor in this process; its number may differ from the
    // keeper's.
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    return platform::UniqueFd(descriptor);
}

}  // namespace smsserver
