// System V shared memory, named pipes and the loopback UDP command port:
// the channels between a modem daemon and the rest of the appliance.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

#include "platform.h"

namespace platform {

// Attaches an existing shared memory segment (never creates one). The mode
// bits are those the segment must grant (0666, 0444). nullptr when the
// segment is missing, too small or cannot be attached (errno tells why).
// *actual_size, when given, receives the segment's real size (it may be
// larger than asked for).
void* shm_attach_existing(key_t key, size_t size, int mode, bool read_only, size_t* actual_size = nullptr);
// Detaches a segment attached above; 0 or -1.
int shm_detach(const void* address);

// For the stand-ins of the appliance's outside processes: creates the
// segment (or takes the one that exists) and returns its id, -1 on failure.
int shm_create(key_t key, size_t size, int mode);
// Marks the segment for removal; 0 or -1.
int shm_remove(int id);
// Marks the segment with this key for removal, if there is one; 0 or -1.
int shm_remove_key(key_t key);

// Creates a named pipe at a logical path (an existing one is kept). 0 or -1.
int make_fifo(const std::string& logical, mode_t mode = 0666);

// A non-blocking UDP socket bound to 127.0.0.1 and the port. Invalid on
// failure; *bind_failed tells a failed bind from a failed socket().
UniqueFd bind_udp_loopback(int port, bool* bind_failed = nullptr);

// 127.0.0.1 and the port, as a socket address.
struct sockaddr_in loopback_address(int port);

// Sends one UDP datagram to 127.0.0.1 and the port. Bytes sent or -1.
ssize_t send_udp_loopback(int fd, int port, const void* data, size_t length);
UniqueFd udp_socket();

}  // namespace platform
