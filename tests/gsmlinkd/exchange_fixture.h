// The fixture of the in-process exchange tests: a daemon state of its own
// under a temporary root, at 1 logical second = 10 ms.
#pragma once

#include "gsmlinkd.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace testing_support {

class Exchange : public ::testing::Test {
protected:
    harness::TempRoot root;
    gsmlinkd::Daemon d;

    void SetUp() override {
        ::setenv("GSMGW_TIME_SCALE", "0.01", 1);
        std::strcpy(d.global_ttySX, "/dev/ttyMU1a");
    }
    void TearDown() override { ::unsetenv("GSMGW_TIME_SCALE"); }

    bool logged(const std::string& text) { return harness::log_contains(root.log_file(), text); }
};

}  // namespace testing_support
