// TCP client pieces of the platform layer: name resolution, a connect, a
// send and a receive that each end at a deadline, so no remote server can
// hold a daemon for longer than its wait. Durations are logical seconds
// (scaled by GSMGW_TIME_SCALE); a stop flag, when given, ends a wait early.
#pragma once

#include "platform.h"

#include <netinet/in.h>
#include <string>

namespace platform {

// The first IPv4 address of a host name or dotted address; false when it has none.
bool resolve_ipv4(const std::string& host, struct in_addr& address);

// A non-blocking TCP socket (close-on-exec); invalid on failure.
UniqueFd tcp_socket();

// Binds the socket to any local address and any free local port. 0 or -1.
int bind_any_local(int fd);

// Connects a socket of tcp_socket() within the deadline. 0, or -1 (errno ETIMEDOUT at the deadline,
// EINTR when *stop ended the wait).
int connect_with_deadline(int fd, const struct in_addr& address, int port, double logical_seconds,
                          const volatile sig_atomic_t* stop = nullptr);

// Sends all bytes, waiting at most the deadline for room; never raises
// SIGPIPE. The bytes sent, or -1 when the peer failed or the deadline passed first.
ssize_t send_all_with_deadline(int fd, const void* data, size_t length, double logical_seconds,
                               const volatile sig_atomic_t* stop = nullptr);

// One receive of up to size bytes, waiting until the deadline when nothing
// is there yet. The bytes received (0: the peer closed), -2 at the deadline,
// -1 on error. flags go to recv(2) (MSG_PEEK looks without taking).
ssize_t receive_with_deadline(int fd, void* buffer, size_t size, double logical_seconds,
                              const volatile sig_atomic_t* stop = nullptr, int flags = 0);

}  // namespace platform
