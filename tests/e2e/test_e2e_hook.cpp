// protocol=4 end to end: msgvault, the forwarder and pushagent as processes,
// with a run-on-receive hook written by the test. A message leaves the queue
// only once the program exited 0 for it; one that fails, hangs or is not
// safe to run keeps it queued, and the log says why.
#include "daemon_run.h"
#include "push_gateway.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::GatewayOptions;
using e2e::PushGateway;

constexpr const char* kHook = "/var/hooks/on-receive";

GatewayOptions hook_options() {
    GatewayOptions options;
    options.protocol = 4;
    options.max_msgs = 10;
    options.server_port = 9;  // no server: nothing goes over the network with protocol 4
    return options;
}

// The settings of protocol 4 beside those the gateway wrote.
void add_hook_settings(harness::TempRoot& root, const std::string& lines) {
    root.write("/var/config/http_server_conf", root.read("/var/config/http_server_conf") + lines);
}

void write_program(harness::TempRoot& root, const std::string& text, mode_t mode = 0755) {
    ::mkdir(root.host("/var/hooks").c_str(), 0755);
    // a new file each time: a program may still run from the old one
    ::unlink(root.host(kHook).c_str());
    root.write(kHook, text);
    ASSERT_EQ(::chmod(root.host(kHook).c_str(), mode), 0);
    ASSERT_EQ(::chmod(root.host("/var/hooks").c_str(), 0755), 0);
}

TEST(E2EHook, AProgramThatExitsZeroTakesEachMessageWithItsFieldsAndText) {
    testing_support::DaemonRun run;
    PushGateway gateway(run.root(), hook_options());
    add_hook_settings(run.root(), std::string("hook=") + kHook + "\nhook-deadline=30\n");
    // what it was given, one file per message; the environment sorted, then the text
    write_program(run.root(),
                  "#!/bin/sh\n"
                  "{ env | sort; echo ---; cat; } > \"$GSMGW_ROOT/var/hooks/got.$GSMGW_SENDER\"\n"
                  "echo 'a note, not a failure' >&2\n");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    gateway.send_sms("+4917012345", "10:00:00", "Gr\xFC\xDF" "e\r\nline two");
    gateway.send_sms("+4917012346", "10:00:01", "$(touch /tmp/never) `id` ; rm -rf /");
    // the two may go in one batch or in two: done once the queue is empty after both
    ASSERT_TRUE(harness::wait_until([&] {
        return gateway.queued_texts().empty() && gateway.log_count("from +4917012345: exited with status 0") > 0 &&
               gateway.log_count("from +4917012346: exited with status 0") > 0;
    }, 30)) << gateway.daemon_errors();
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_success") > 0; }));
    // an empty queue may come between the two messages' batches, and a file is complete only
    // once its program has exited: the log line of each run is waited for
    ASSERT_TRUE(harness::wait_until([&] {
        return gateway.log_count("from +4917012345: exited with status 0") > 0 &&
               gateway.log_count("from +4917012346: exited with status 0") > 0;
    }, 30)) << gateway.daemon_errors();

    // (keys are given again once the queue is empty: the files are named by sender)
    std::string first = run.root().read("/var/hooks/got.+4917012345");
    ASSERT_NE(first.find("---\n"), std::string::npos) << first;
    for (const char* line : {"GSMGW_DATE=26/12/20\n", "GSMGW_ENCODING=ASCII\n", "GSMGW_KEY=", "GSMGW_MODEM=1\n",
                             "GSMGW_SENDER=+4917012345\n", "GSMGW_SIM_NUMBER=\n", "GSMGW_TIME=10:00:00\n",
                             "PATH=/usr/local/bin:/usr/bin:/bin\n"}) {
        EXPECT_NE(first.find(line), std::string::npos) << line << first;
    }
    // nothing of pushagent's own environment
    for (const char* name : {"GSMGW_LOG_FILE=", "GSMGW_TIME_SCALE=", "GSMGW_PORT_OFFSET=", "HOME="}) {
        EXPECT_EQ(first.find(name), std::string::npos) << name << first;
    }
    EXPECT_EQ(first.substr(first.find("---\n") + 4), "Gr\xC3\xBC\xC3\x9F" "e\r\nline two");  // the text in UTF-8
    std::string second = run.root().read("/var/hooks/got.+4917012346");
    ASSERT_NE(second.find("---\n"), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.find("---\n") + 4), "$(touch /tmp/never) `id` ; rm -rf /");
    EXPECT_GE(gateway.log_count(std::string("hook ") + kHook), 2);
    EXPECT_GE(gateway.log_count("from +4917012345: exited with status 0; its standard error: a note, not a failure"), 1);
}

TEST(E2EHook, AProgramThatFailsOrHangsKeepsTheBatchUntilOneSucceeds) {
    testing_support::DaemonRun run;
    PushGateway gateway(run.root(), hook_options());
    add_hook_settings(run.root(), std::string("hook=") + kHook + "\nhook-deadline=5\n");
    write_program(run.root(), "#!/bin/sh\necho 'the ledger is locked' >&2\necho 'second line' >&2\nexit 3\n");
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    gateway.send_sms("+4917012345", "10:00:00", "first");
    ASSERT_TRUE(harness::wait_until([&] {
        return gateway.log_count("from +4917012345: exited with status 3; its standard error: the ledger is locked") > 0;
    }, 30)) << gateway.daemon_errors();
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_failed") > 0; }));
    EXPECT_EQ(gateway.queued_texts(), std::vector<std::string>{"first"});
    EXPECT_EQ(gateway.log_count("second line"), 0);

    // a program that never ends is killed at its deadline (5 logical seconds)
    write_program(run.root(), "#!/bin/sh\nsleep 1000\n");
    gateway.send_sms("+4917012345", "10:00:01", "second");
    // a retry of the first batch alone may be killed before the second message is stored:
    // the kill that counts is one that began once both were queued
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().size() == 2; }, 30)) << gateway.daemon_errors();
    const int kills_before = gateway.log_count("killed at its deadline of 5 s");
    const int failures_before = gateway.log_count("np_delivery_failed");
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("killed at its deadline of 5 s") > kills_before; }, 30))
        << gateway.daemon_errors();
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_failed") > failures_before; }));
    EXPECT_EQ(gateway.queued_texts(), (std::vector<std::string>{"first", "second"}));

    // once it exits 0 the whole batch goes, in order
    write_program(run.root(), "#!/bin/sh\ncat >> \"$GSMGW_ROOT/var/hooks/got\"; echo >> \"$GSMGW_ROOT/var/hooks/got\"\n");
    gateway.send_sms("+4917012345", "10:00:02", "third");
    // the first two may go in a batch before the third is stored: each run's end is waited for
    ASSERT_TRUE(harness::wait_until([&] {
        return gateway.log_count("from +4917012345: exited with status 0") >= 3 && gateway.queued_texts().empty();
    }, 30)) << gateway.daemon_errors();
    EXPECT_EQ(run.root().read("/var/hooks/got"), "first\nsecond\nthird\n");
}

TEST(E2EHook, AProgramThatIsNotSafeToRunIsRefused) {
    testing_support::DaemonRun run;
    PushGateway gateway(run.root(), hook_options());
    add_hook_settings(run.root(), std::string("hook=") + kHook + "\n");
    write_program(run.root(), "#!/bin/sh\nexit 0\n", 0775);  // its group may write it
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();
    gateway.send_sms("+4917012345", "10:00:00", "kept");
    ASSERT_TRUE(harness::wait_until([&] {
        return gateway.log_count(std::string(kHook) + " refused: the file is writable by its group or by others") > 0;
    }, 30)) << gateway.daemon_errors();
    EXPECT_EQ(gateway.queued_texts(), std::vector<std::string>{"kept"});

    // a link is refused too, even to a program that would be safe
    run.root().write("/var/hooks/real", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(run.root().host("/var/hooks/real").c_str(), 0755), 0);
    ASSERT_EQ(::unlink(run.root().host(kHook).c_str()), 0);
    ASSERT_EQ(::symlink(run.root().host("/var/hooks/real").c_str(), run.root().host(kHook).c_str()), 0);
    gateway.send_sms("+4917012345", "10:00:01", "kept too");
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count(std::string(kHook) + " refused: it is a symbolic link") > 0; },
                                    30));
    EXPECT_EQ(gateway.queued_texts(), (std::vector<std::string>{"kept", "kept too"}));
}

}  // namespace
