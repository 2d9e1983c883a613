// The modem daemon given a device link that a killed simulated modem left
// behind, to a terminal somebody else now holds: it never writes a byte there.
#include "appliance.h"
#include "harness.h"
#include "sandbox_pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace sandbox_pty;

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

}  // namespace
