// TCP client helpers of the platform layer: every wait ends at its deadline.
#include "harness.h"
#include "platform.h"
#include "platform_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A listening loopback socket that never accepts and never reads.
struct Listener {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    int port = 0;
    Listener() {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd.get(), 4) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
};

struct ScaledTime {
    explicit ScaledTime(const char* scale) { ::setenv("GSMGW_TIME_SCALE", scale, 1); }
    ~ScaledTime() { ::unsetenv("GSMGW_TIME_SCALE"); }
};

TEST(PlatformTcp, ResolveConnectAndRefusal) {
    struct in_addr address;
    EXPECT_TRUE(platform::resolve_ipv4("127.0.0.1", address));
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(platform::resolve_ipv4("localhost", address));
    EXPECT_FALSE(platform::resolve_ipv4("", address));

    Listener listener;
    ASSERT_GT(listener.port, 0);
    platform::UniqueFd fd = platform::tcp_socket();
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(platform::bind_any_local(fd.get()), 0);
    EXPECT_EQ(platform::connect_with_deadline(fd.get(), address, listener.port, 5), 0);

    int closed_port = listener.port;
    listener.fd.reset();
    platform::UniqueFd refused = platform::tcp_socket();
    EXPECT_EQ(platform::connect_with_deadline(refused.get(), address, closed_port, 5), -1);
    EXPECT_EQ(platform::connect_with_deadline(refused.get(), address, 0, 5), -1);
}

TEST(PlatformTcp, SendAndReceiveEndAtTheirDeadlines) {
    ScaledTime scale("0.01");  // one logical second is 10 ms
    Listener listener;
    struct in_addr address;
    ASSERT_TRUE(platform::resolve_ipv4("127.0.0.1", address));
    platform::UniqueFd fd = platform::tcp_socket();
    ASSERT_EQ(platform::connect_with_deadline(fd.get(), address, listener.port, 5), 0);

    char byte;
    EXPECT_EQ(platform::receive_with_deadline(fd.get(), &byte, 1, 10), -2);  // nobody writes

    // a peer that never reads: the send fills the windows and then gives up
    std::string lots(64 << 20, 'x');
    EXPECT_EQ(platform::send_all_with_deadline(fd.get(), lots.data(), lots.size(), 10), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    volatile sig_atomic_t stop = 1;  // a stop request ends a wait at once
    EXPECT_EQ(platform::receive_with_deadline(fd.get(), &byte, 1, 1e6, &stop), -1);
}

TEST(PlatformLog, EntriesFollowTheLogFileVariable) {
    // the sink keeps its file open between entries, but never past a change of the variable
    harness::TempRoot first;
    platform::log_write(LOG_INFO, "to the first");
    harness::TempRoot second;
    platform::log_write(LOG_INFO, "to the second");
    EXPECT_TRUE(harness::log_contains(first.log_file(), "to the first"));
    EXPECT_FALSE(harness::log_contains(first.log_file(), "to the second"));
    EXPECT_TRUE(harness::log_contains(second.log_file(), "to the second"));
}

}  // namespace
