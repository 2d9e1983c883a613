// Drill: the remote server goes away (connections refused), comes back
// answering 500, and recovers, while messages keep arriving. When it is back
// every message must have reached it exactly once and the queue be empty.
#include "push_gateway.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

TEST(DrillPush, ServerOutageLosesAndRepeatsNothing) {
    e2e::GatewayOptions options;
    options.interval = 30;  // pushagent asks again every 30 logical seconds
    options.max_msgs = 10;
    harness::TempRoot root;
    e2e::PushGateway gateway(root, options);
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    int sent = 0;
    auto send_some = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++sent;
            char time[32];
            std::snprintf(time, sizeof time, "10:%02d:%02d", sent / 60 % 60, sent % 60);
            gateway.send_sms("+4917012", time, "drill " + std::to_string(sent));
            // one at a time, as a modem delivers them
            ASSERT_TRUE(harness::wait_until([&] { return gateway.inbox_rows().size() == static_cast<size_t>(sent); }))
                << gateway.daemon_errors();
        }
    };

    // refused
    send_some(15);
    EXPECT_TRUE(harness::wait_until([&] { return gateway.log_count("Unable to Connect to Server.") > 0; }))
        << "the posts of this phase were refused";
    EXPECT_EQ(gateway.queued_texts().size(), 15u);
    // answering 500
    gateway.start_server("500");
    send_some(15);
    ASSERT_TRUE(harness::wait_until([&] { return gateway.server().request_count() >= 2; }, 30))
        << gateway.daemon_errors();
    EXPECT_EQ(gateway.queued_texts().size(), 30u);
    // back
    gateway.start_server("200");
    send_some(10);
    ASSERT_TRUE(harness::wait_until([&] { return gateway.queued_texts().empty(); }, 60)) << gateway.daemon_errors();
    const size_t accepted_requests = gateway.server().request_count();

    std::map<std::string, int> deliveries;
    for (const std::string& request : gateway.server().requests()) {
        for (const std::string& text : e2e::message_texts(e2e::posted_xml(request))) ++deliveries[text];
    }
    int delivered = 0, duplicated = 0, lost = 0;
    for (int i = 1; i <= sent; ++i) {
        const int times = deliveries["drill " + std::to_string(i)];
        delivered += times > 0;
        duplicated += times > 1 ? times - 1 : 0;
        lost += times == 0;
    }
    std::printf("push drill: sent %d, delivered %d, duplicated %d, lost %d (%zu accepted posts)\n", sent,
                delivered, duplicated, lost, accepted_requests);
    EXPECT_EQ(delivered, sent);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(deliveries.size(), static_cast<size_t>(sent)) << "only the messages sent reach the server";
}

}  // namespace
