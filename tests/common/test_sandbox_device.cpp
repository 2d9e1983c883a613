// A device link under a sandbox root leads a daemon only to a terminal that
// a live simulated modem holds; a dead simulator's link, whose terminal
// number may meanwhile belong to somebody's shell, is refused and cleared.
#include "appliance.h"
#include "harness.h"
#include "platform.h"
#include "platform_serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A pseudo-terminal whose master this process holds.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void make_link(const harness::TempRoot& root, const std::string& device, const std::string& target) {
    ::unlink(root.host(device).c_str());
    ASSERT_EQ(::symlink(target.c_str(), root.host(device).c_str()), 0);
}

// A child that marks the link as its own, then stays until killed (or ends
// at once). The terminal named in the mark is "stranger", which the test
// process holds: the terminal a dead simulator's number was given to.
pid_t marking_child(const std::string& device, const Pty& stranger, bool stay) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(stranger.master);  // the stranger's terminal is not the child's
        Pty own;                   // the child holds one, but not the one its mark names
        int ok = platform::mark_sandbox_device(device, stranger.slave) == 0 ? 1 : 0;
        char c = static_cast<char>('0' + ok);
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        if (stay) ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    bool marked = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    return marked ? pid : -1;
}

TEST(SandboxDevice, OnlyALiveSimulatorsTerminalOpens) {
    harness::TempRoot root;
    const std::string device = "/dev/ttyMU1a";
    Pty stranger;
    ASSERT_FALSE(stranger.slave.empty());

    // no mark at all: somebody's link is refused
    make_link(root, device, stranger.slave);
    std::string reason;
    EXPECT_FALSE(platform::sandbox_device_live(device, &reason));
    EXPECT_NE(reason.find("mark"), std::string::npos) << reason;
    errno = 0;
    EXPECT_EQ(platform::open_serial_device(device, O_RDWR | O_NOCTTY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, EACCES);

    struct Case {
        const char* what;
        bool stay;          // the marking process still lives
        const char* reason; // what the refusal names
    };
    const Case cases[] = {
        {"simulator killed, its number given to another terminal", false, "is gone"},
        {"simulator alive, but the terminal is not one it holds", true, "no longer holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = marking_child(device, stranger, c.stay);
        ASSERT_GT(child, 0);
        if (!c.stay) ::waitpid(child, nullptr, 0);
        reason.clear();
        EXPECT_FALSE(platform::sandbox_device_live(device, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        errno = 0;
        EXPECT_EQ(platform::open_serial_device(device, O_RDWR | O_NOCTTY | O_NONBLOCK), -1);
        EXPECT_EQ(errno, EACCES);
        if (c.stay) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    // the link and mark of the dead simulator are what a new run clears
    EXPECT_EQ(platform::remove_stale_device_links(), 1);
    EXPECT_FALSE(root.exists(device));
    EXPECT_FALSE(root.exists(device + ".owner"));

    // the simulator's own terminal, marked by the process that holds it, opens
    Pty own;
    make_link(root, device, own.slave);
    ASSERT_EQ(platform::mark_sandbox_device(device, own.slave), 0);
    EXPECT_TRUE(platform::sandbox_device_live(device, &reason)) << reason;
    int fd = platform::open_serial_device(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(platform::remove_stale_device_links(), 0);
    EXPECT_TRUE(root.exists(device));
}

// The modem daemon itself, given a link that a killed simulator left behind
// to a terminal somebody else now holds: it never writes a byte there.
TEST(SandboxDevice, TheModemDaemonLeavesAStrangersTerminalAlone) {
    harness::TempRoot root;
    appliance::Appliance outside;
    std::string error;
    ASSERT_TRUE(outside.start(&error)) << error;
    Pty stranger;
    ASSERT_FALSE(stranger.slave.empty());
    pid_t simulator = marking_child("/dev/ttyMU1a", stranger, false);
    ASSERT_GT(simulator, 0);
    ::waitpid(simulator, nullptr, 0);
    make_link(root, "/dev/ttyMU1a", stranger.slave);

    // one logical second is 20 ms: the daemon retries the line every 30 of them
    harness::Child daemon(harness::built_program("gsmlinkd"), {"/dev/ttyMU1a"}, root.environment(0.02), root.path());
    EXPECT_TRUE(harness::wait_until([&] { return count_of_text(daemon.stderr_text(), "is not a simulated modem's line") >= 3; }))
        << daemon.stderr_text();
    char buffer[256];
    ::fcntl(stranger.master, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(stranger.master, buffer, sizeof buffer), -1);  // nothing typed into it
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(daemon.running());
}

TEST(SandboxDevice, WithoutARootDevicesOpenAsTheyAre) {
    ::unsetenv("GSMGW_ROOT");
    EXPECT_TRUE(platform::sandbox_device_live("/dev/null"));
    int fd = platform::open_serial_device("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(platform::remove_stale_device_links(), 0);
}

}  // namespace
