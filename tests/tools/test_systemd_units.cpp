// The unit files of packaging/systemd/, checked by systemd-analyze verify
// where it is installed: each unit, with its programs at their built paths,
// and the modem template through one instance.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::string kUnits = std::string(GSMGW_SOURCE_DIR) + "/packaging/systemd/";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool have_systemd_analyze() { return ::access("/usr/bin/systemd-analyze", X_OK) == 0 || ::access("/bin/systemd-analyze", X_OK) == 0; }

TEST(SystemdUnits, EveryUnitRestartsOnFailureInItsOrder) {
    static const struct {
        const char* file;
        const char* after;  // what it is ordered after ("" nothing of ours)
    } units[] = {
        {"msgvault.service", ""},
        {"pushagent.service", "After=msgvault.service"},
        {"gsmlinkd@.service", "After=msgvault.service smsserver.service"},
        {"smsserver.service", "After=smsserver.socket msgvault.service"},
    };
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.file);
        const std::string text = read_file(kUnits + unit.file);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
        EXPECT_NE(text.find("\nStartLimitBurst=5\n"), std::string::npos);
        EXPECT_NE(text.find("\nStartLimitIntervalSec=600\n"), std::string::npos);
        if (*unit.after) EXPECT_NE(text.find(std::string("\n") + unit.after), std::string::npos);
    }
    EXPECT_NE(read_file(kUnits + "gsmlinkd@.service").find("\nExecStart=/usr/sbin/gsmlinkd /dev/%I\n"),
              std::string::npos);
    // the stand-in's socket is systemd's, kept across a kill of the forwarder
    EXPECT_NE(read_file(kUnits + "smsserver.socket").find("\nListenDatagram=/var/run/UNIXSOCKET\n"),
              std::string::npos);
    EXPECT_NE(read_file(kUnits + "smsserver.service").find("\nRequires=smsserver.socket\n"), std::string::npos);
}

TEST(SystemdUnits, SystemdAnalyzeVerifiesThem) {
    if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed here";
    harness::TempRoot root;
    const std::string build = GSMGW_BUILD_DIR;
    for (const char* file :
         {"msgvault.service", "pushagent.service", "gsmlinkd@.service", "smsserver.service", "smsserver.socket"}) {
        std::string text = read_file(kUnits + file);
        text = replaced(text, "/usr/sbin/msgvault", build + "/msgvault/msgvault");
        text = replaced(text, "/usr/sbin/pushagent", build + "/pushagent/pushagent");
        text = replaced(text, "/usr/sbin/gsmlinkd", build + "/gsmlinkd/gsmlinkd");
        text = replaced(text, "/usr/sbin/smsserver", build + "/tools/smsserver/smsserver");
        root.write(std::string("/") + file, text);
    }
    harness::Child verify("/bin/sh",
                          {"-c", "cd '" + root.path() + "' && exec systemd-analyze verify --man=no msgvault.service "
                                 "pushagent.service gsmlinkd@ttyMU1a.service smsserver.service smsserver.socket"},
                          {{"PATH", "/usr/bin:/bin"}, {"SYSTEMD_LOG_COLOR", "0"}}, root.path());
    EXPECT_EQ(verify.wait_exit(60), 0) << verify.stdout_text() << verify.stderr_text();
    EXPECT_EQ(verify.stderr_text(), "");
}

}  // namespace
