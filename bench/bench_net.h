// What the benchmarks that talk to a TCP peer share: a free loopback port, a
// connection to one, and a local mosquitto broker (Debian package mosquitto).
#pragma once

#include "platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace bench {

// A loopback TCP port that nothing listens on right now.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts mosquitto on 127.0.0.1:port (TCP_NODELAY, no log) with its
// configuration in the root (logical /mosquitto.conf); its pid, or -1 when it
// did not take a connection within ten seconds.
inline pid_t start_broker(int port) {
    platform::write_file("/mosquitto.conf", "listener " + std::to_string(port) +
                                                " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n"
                                                "log_dest none\n" + (::getuid() == 0 ? "user root\n" : ""));
    const std::string conf = platform::host_path("/mosquitto.conf");
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
            ::execl(program, program, "-c", conf.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    for (int tries = 0; tries < 10000; ++tries) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        ::usleep(1000);
    }
    return -1;
}

}  // namespace bench
