// A device link under a sandbox root leads a daemon only to a terminal that
// a live simulated modem holds, or to a real device; a dead simulator's
// link, whose terminal number may meanwhile belong to somebody's shell, is
// refused and cleared.
#include "harness.h"
#include "platform.h"
#include "platform_serial.h"
#include "sandbox_pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace sandbox_pty;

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

// A real modem on the laptop is a character device that is no terminal of
// a simulator: its link opens as it is, without a mark, and a new run keeps it.
TEST(SandboxDevice, ALinkToARealDeviceOpensWithoutAMark) {
    harness::TempRoot root;
    const std::string device = "/dev/ttyMU1a";
    make_link(root, device, "/dev/null");  // a character device that every machine has
    std::string reason;
    EXPECT_TRUE(platform::sandbox_device_live(device, &reason)) << reason;
    int fd = platform::open_serial_device(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(platform::remove_stale_device_links(), 0);
    EXPECT_TRUE(root.exists(device));

    // what is not a character device, and the terminal layer's own devices,
    // still need a simulator's mark
    const char* const refused[] = {"/etc/hostname", "/dev/tty", "/dev/ptmx"};
    for (const char* target : refused) {
        SCOPED_TRACE(target);
        make_link(root, device, target);
        EXPECT_FALSE(platform::sandbox_device_live(device, &reason));
        errno = 0;
        EXPECT_EQ(platform::open_serial_device(device, O_RDWR | O_NOCTTY | O_NONBLOCK), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

TEST(SandboxDevice, PseudoTerminalsAreToldByTheirDeviceNumbers) {
    struct Case {
        unsigned int major_number, minor_number;
        bool pty;
    } const cases[] = {
        {136, 4, true},   // /dev/pts/4
        {143, 255, true}, // the last block of slaves
        {128, 0, true},   // a master of /dev/ptmx
        {5, 2, true},     // /dev/ptmx
        {5, 0, true},     // /dev/tty
        {3, 1, true},     // old-style slave ttyp1
        {188, 2, false},  // /dev/ttyUSB2
        {166, 0, false},  // /dev/ttyACM0
        {4, 64, false},   // /dev/ttyS0
        {1, 3, false},    // /dev/null
        {5, 1, false},    // /dev/console
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major_number) + "," + std::to_string(c.minor_number));
        EXPECT_EQ(platform::is_pseudo_terminal_device(makedev(c.major_number, c.minor_number)), c.pty);
    }
    Pty own;
    ASSERT_FALSE(own.slave.empty());
    struct stat st;
    ASSERT_EQ(::stat(own.slave.c_str(), &st), 0);
    EXPECT_TRUE(platform::is_pseudo_terminal_device(st.st_rdev));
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
