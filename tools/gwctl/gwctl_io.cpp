/*
 * Carries requests to the daemons as single datagrams, over loopback UDP to a modem's command port
 * or over a Unix socket to a named daemon, and takes replies back on a socket of its own. The two
 * senders return false with a sentence in why, which a command can hand to fail to print and turn
 * into its exit status. ReplySocket binds its path when constructed, so it has to exist before the
 * request it awaits an answer to is sent.
 */
#include "gwctl_io.h"

#include "gwctl_text.h"
#include "contract.h"
#include "platform_ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gwctl {

int fail(const char* command, const std::string& text, int status) {
    std::fprintf(stderr, "gwctl %s: %s\n", command, text.c_str());
    if (status == kUsage) std::fprintf(stderr, "(see gwctl %s --help)\n", command);
    return status;
}

// The condition is tried before the clock is read, so even with 0 seconds it runs once. Between
// tries it sleeps 20 ms, so the last try may come slightly after the deadline.
bool wait_for(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool send_to_command_port(int number, const std::string& datagram, std::string& why) {
    int port = platform::udp_port(command_port_base(number));
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address = platform::loopback_address(port);
    // connected, so that a port nobody has bound answers with an error
    if (!fd || ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.get(), datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
        why = "cannot send to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // A successful send proves nothing with UDP. The refusal of an unbound port comes back as an
    // error on the connected socket, so up to 100 ms are spent waiting for it; silence counts as
    // delivered.
    struct pollfd p = {fd.get(), POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 100) > 0 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) {
        why = "nothing listens on the command port 127.0.0.1:" + std::to_string(port);
        return false;
    }
    return true;
}

bool send_to_socket(const char* daemon, const std::string& socket, const std::string& datagram, std::string& why,
                    double seconds) {
    platform::UniqueFd fd = platform::unix_dgram_socket();
    struct sockaddr_un address;
    std::string host = platform::host_path(socket);
    if (!fd || !platform::unix_address(socket, address)) {
        why = "cannot send to " + host + ": " + std::strerror(errno);
        return false;
    }
    // a daemon whose queue is full is waited for, but only until the deadline
    int error = 0;
    // The lambda returns true to stop waiting, which covers success and lasting errors alike; only
    // EAGAIN and EINTR are retried. That is why error is checked again afterwards: ENOENT ends the
    // wait at once with sent true.
    bool sent = wait_for([&] {
        ssize_t n = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        error = n < 0 ? errno : 0;
        return n >= 0 || (error != EAGAIN && error != EINTR);
    }, seconds);
    if (sent && error == 0) return true;
    if (!sent) why = std::string(daemon) + " did not take the request within " + std::to_string(static_cast<int>(seconds)) + " s (its queue is full)";
    else if (error == ENOENT) why = std::string(daemon) + " is not running: no socket " + host;
    else if (error == ECONNREFUSED) why = std::string(daemon) + " is not running: nobody is bound at " + host;
    else why = "cannot send to " + host + ": " + std::strerror(error);
    return false;
}

// Probes by sending an empty datagram, which a bound daemon does receive.
bool socket_bound(const std::string& socket) {
    platform::UniqueFd fd = platform::unix_dgram_socket();
    struct sockaddr_un address;
    if (!fd || !platform::unix_address(socket, address)) return false;
    // a full queue still means somebody is bound there
    ssize_t n = ::sendto(fd.get(), "", 0, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    return n == 0 || errno == EAGAIN;
}

ReplySocket::ReplySocket(const std::string& logical) : path_(logical), fd_(platform::bind_unix_dgram(logical)) {}

ReplySocket::~ReplySocket() {
    // When the bind failed, the path may belong to another process, so the file is left alone.
    if (fd_.valid()) platform::remove_file(path_);
}

bool ReplySocket::receive(std::string& datagram, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Recomputed each round, so interruptions cannot stretch the total wait: after 2 of 5
        // seconds, poll gets about 3000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        struct pollfd p = {fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // Readiness does not guarantee a datagram is still there, so an empty read goes back to
        // waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        datagram.assign(buffer, static_cast<size_t>(n));
        return true;
    }
}

}  // namespace gwctl
