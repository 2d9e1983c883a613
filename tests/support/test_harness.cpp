#include "harness.h"

#include <gtest/gtest.h>

namespace {

TEST(Child, CanBeReplacedAndReportsExitStatus) {
    harness::TempRoot root;
    harness::Child child("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, root.environment(), root.path());
    EXPECT_EQ(child.wait_exit(), 3);
    EXPECT_EQ(child.stdout_text(), "out\n");
    EXPECT_EQ(child.stderr_text(), "err\n");
    // replacing a finished child by a running one, then that one by another
    child = harness::Child("/bin/sleep", {"30"}, root.environment(), root.path());
    EXPECT_TRUE(child.running());
    pid_t sleeper = child.pid();
    child = harness::Child("/bin/sh", {"-c", "exit 0"}, root.environment(), root.path());
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_NE(::kill(sleeper, 0), 0);  // the replaced child was stopped and reaped
}

}  // namespace
