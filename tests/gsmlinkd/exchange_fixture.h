// The fixture of the in-process exchange tests: a daemon state of its own
// under a temporary root, at 1 logical second = 10 ms.
#pragma once

#include "gsmlinkd.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

// The init command list as the modem gets it.
inline const std::vector<std::string> kInitList = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                                   "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};

inline size_t count_of(const std::vector<std::string>& commands, const std::string& command) {
    size_t count = 0;
    for (const std::string& c : commands) count += c == command;
    return count;
}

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
