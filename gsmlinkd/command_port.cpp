// The modem's UDP command port on 127.0.0.1: port 40403 + modem index,
// modem 7 on 40411.
#include "gsmlinkd.h"

#include "platform.h"
#include "platform_ipc.h"

#include <sys/socket.h>

#define GSMLINKD_UNIT "gsmlinkd"

namespace gsmlinkd {

namespace {
int command_port(int modem_index) {
    static const int ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
    return ports[modem_index & 7];
}
}  // namespace

int opencommfd(Daemon& d) {
    bool bind_failed = false;
    platform::UniqueFd fd = platform::bind_udp_loopback(platform::udp_port(command_port(d.modem_index)), &bind_failed);
    if (!fd && bind_failed) GSMLINKD_DIAG(d, "bind fails");
    return fd.release();
}

void read_push_settings(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("push settings are not read yet");
}

void put_in_send_queue(Daemon& d) {
    // read the datagram all the same, or the port would stay readable
    char commbuf[5120] = {};
    ssize_t n = ::recv(d.commfd, commbuf, sizeof commbuf - 1, 0);
    if (n <= 0) return;
    GSMLINKD_DIAG(d, "commbuf:[%s]", commbuf);
    GSMLINKD_DEBUG("command port requests are not served yet; dropped:[%s]", commbuf);
}

}  // namespace gsmlinkd
