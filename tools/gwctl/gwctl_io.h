// The I/O half of gwctl: finding the daemons, sending to them and waiting
// for their answers, every wait with a deadline.
#pragma once

#include "gwctl_text.h"
#include "modem_status.h"
#include "platform.h"

#include <functional>
#include <string>

namespace gwctl {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Settings every command shares.
struct Context {
    double timeout = 5.0;  // real seconds for every wait for a daemon
    Charset terminal = Charset::kUtf8;  // what the terminal shows (the locale's character set)
};

// resolved_root: a root as a folder name to compare (common/modem_status.h)
using modem_status::resolved_root;

// "gwctl <command>: <text>" on standard error; returns the status.
int fail(const char* command, const std::string& text, int status = kFailed);

// Repeats the check every 20 ms until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& condition, double seconds);

// find_modem_daemon: the pid of a modem's gsmlinkd under this root, or 0
// with a reason (common/modem_status.h)
using modem_status::find_modem_daemon;

// One datagram to a modem's command port. False with a reason when nothing
// listens there.
bool send_to_command_port(int number, const std::string& datagram, std::string& why);

// One datagram to a daemon's unix socket (logical path); the reason names
// the daemon when its socket is absent or nobody is bound to it.
// A full queue is waited for until the deadline (real seconds).
bool send_to_socket(const char* daemon, const std::string& socket, const std::string& datagram, std::string& why,
                    double seconds = 5.0);
// Whether a daemon is bound at the socket: a datagram of no bytes, which
// the daemons ignore, is accepted.
bool socket_bound(const std::string& socket);

// A reply socket bound at a logical path for the time of a request.
class ReplySocket {
public:
    explicit ReplySocket(const std::string& logical);
    ~ReplySocket();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // One datagram within the deadline; false when none came.
    bool receive(std::string& datagram, double seconds);

private:
    std::string path_;
    platform::UniqueFd fd_;
};

}  // namespace gwctl
