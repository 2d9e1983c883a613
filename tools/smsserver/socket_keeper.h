// Keeping the forwarder's listening socket open while the forwarder is
// started again: what the modem daemons sent meanwhile waits in its queue.
// A systemd socket unit does this for the installed units; under make run a
// keeper process holds the socket and hands a copy to each forwarder start.
#pragma once

#include "platform.h"

#include <csignal>

namespace smsserver {

// Binds the listening socket and hands it to every forwarder that asks on
// the keeper's socket, until *stop is set. The exit status of the keeper.
int run_socket_keeper(volatile sig_atomic_t* stop);

// The listening socket from a running keeper; not valid (errno set) when
// none answers.
platform::UniqueFd socket_from_keeper();

}  // namespace smsserver
