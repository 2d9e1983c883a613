// Drills of protocol 3 against a real mosquitto broker: the broker goes away
// while messages arrive and comes back; and a fleet of appliances, each its
// own root with msgvault and pushagent, publishing into one broker. Nothing
// may be lost; what comes twice is counted and reported.
#include "mqtt_broker.h"
#include "push_gateway.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

using e2e::Broker;
using e2e::BrokerOptions;
using e2e::GatewayOptions;
using e2e::PushGateway;
using e2e::Subscriber;

// The "text" member of a payload (the drills' texts need no escapes).
std::string text_of(const std::string& payload) {
    const std::string open = "\"text\":\"";
    const size_t start = payload.find(open);
    if (start == std::string::npos) return "";
    const size_t end = payload.find('"', start + open.size());
    return payload.substr(start + open.size(), end - start - open.size());
}

struct Count {
    int delivered = 0, duplicated = 0, lost = 0;
};

Count count(const Subscriber& subscriber, const std::vector<std::string>& sent) {
    std::map<std::string, int> times;
    for (const e2e::Received& r : subscriber.messages()) ++times[r.topic + " " + text_of(r.payload)];
    Count c;
    for (const std::string& key : sent) {
        const int n = times[key];
        c.delivered += n > 0;
        c.duplicated += n > 1 ? n - 1 : 0;
        c.lost += n == 0;
    }
    return c;
}

TEST(DrillMqtt, BrokerOutageLosesNothing) {
    if (e2e::mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    harness::TempRoot root;
    Broker broker(root, BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    // a session the broker keeps (and saves) while the subscriber is away
    e2e::SubscriberOptions persistent;
    persistent.persistent = true;
    Subscriber subscriber(broker.port(), "gsmgw/#", persistent);
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();
    GatewayOptions options;
    options.protocol = 3;
    options.max_msgs = 10;
    options.interval = 30;  // pushagent asks again every 30 logical seconds
    options.time_scale = 0.2;  // a batch waits 6 real seconds for its acknowledgements, even on a loaded machine
    options.server_port = broker.port();
    options.extra_settings = "mqtt-appliance=drill\n";
    PushGateway gateway(root, options);
    ASSERT_TRUE(gateway.start_daemons()) << gateway.daemon_errors();

    std::vector<std::string> sent;
    auto send_some = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const int number = static_cast<int>(sent.size()) + 1;
            char time[32];
            std::snprintf(time, sizeof time, "10:%02d:%02d", number / 60 % 60, number % 60);
            gateway.send_sms("+4917012", time, "drill " + std::to_string(number));
            sent.push_back("gsmgw/drill/modem1/inbox drill " + std::to_string(number));
            ASSERT_TRUE(harness::wait_until([&] { return gateway.inbox_rows().size() == sent.size(); }))
                << gateway.daemon_errors();
        }
    };

    send_some(10);
    ASSERT_TRUE(harness::wait_until([&] { return subscriber.count() >= 10; })) << gateway.daemon_errors();
    broker.stop();
    send_some(20);
    ASSERT_TRUE(harness::wait_until([&] { return gateway.log_count("np_delivery_failed") > 0; }, 30))
        << gateway.daemon_errors();
    EXPECT_GE(gateway.queued_texts().size(), 20u);
    ASSERT_TRUE(broker.start()) << broker.errors();
    send_some(10);
    ASSERT_TRUE(harness::wait_until(
        [&] { return gateway.queued_texts().empty() && count(subscriber, sent).delivered == 40; }, 60))
        << gateway.daemon_errors() << broker.errors();

    const Count c = count(subscriber, sent);
    std::printf("mqtt outage drill: sent %zu, delivered %d, duplicated %d, lost %d (%zu publishes received)\n",
                sent.size(), c.delivered, c.duplicated, c.lost, subscriber.count());
    EXPECT_EQ(c.delivered, 40);
    EXPECT_EQ(c.lost, 0);
    // at least once: a batch whose acknowledgements were lost with the broker may come again, no more
    EXPECT_LE(c.duplicated, options.max_msgs);
}

TEST(DrillMqtt, FleetOfTwentyAppliancesIntoOneBroker) {
    if (e2e::mosquitto_program().empty()) GTEST_SKIP() << "mosquitto is not installed";
    constexpr int kAppliances = 20, kMessages = 50;
    harness::TempRoot broker_root;
    Broker broker(broker_root, BrokerOptions{});
    ASSERT_TRUE(broker.start()) << broker.errors();
    Subscriber subscriber(broker.port(), "gsmgw/#");
    ASSERT_TRUE(subscriber.wait_subscribed()) << broker.errors();

    std::vector<std::unique_ptr<harness::TempRoot>> roots;
    std::vector<std::unique_ptr<PushGateway>> fleet;
    for (int a = 0; a < kAppliances; ++a) {
        roots.emplace_back(new harness::TempRoot);
        GatewayOptions options;
        options.protocol = 3;
        options.max_msgs = 10;
        options.interval = 30;
        options.server_port = broker.port();
        fleet.emplace_back(new PushGateway(*roots.back(), options));
        // each appliance its own SIM number, so its own client id and topic
        roots.back()->write("/var/config/mdm0_initstrings", "sim_number=+49155500" + std::to_string(100 + a) + "\n");
    }
    for (auto& gateway : fleet) ASSERT_TRUE(gateway->start_daemons()) << gateway->daemon_errors();

    std::vector<std::string> sent;
    for (int m = 1; m <= kMessages; ++m) {
        for (int a = 0; a < kAppliances; ++a) {
            char time[32];
            std::snprintf(time, sizeof time, "11:%02d:%02d", m / 60, m % 60);
            fleet[a]->send_sms("+4917012", time, "fleet " + std::to_string(m));
            sent.push_back("gsmgw/49155500" + std::to_string(100 + a) + "/modem1/inbox fleet " + std::to_string(m));
        }
        // as fast as the inboxes take them
        for (int a = 0; a < kAppliances; ++a) {
            ASSERT_TRUE(harness::wait_until([&] { return fleet[a]->inbox_rows().size() == static_cast<size_t>(m); }))
                << fleet[a]->daemon_errors();
        }
    }
    ASSERT_TRUE(harness::wait_until(
        [&] { return count(subscriber, sent).delivered == kAppliances * kMessages; }, 120))
        << "received " << subscriber.count();
    for (auto& gateway : fleet) {
        EXPECT_TRUE(harness::wait_until([&] { return gateway->queued_texts().empty(); })) << gateway->daemon_errors();
    }
    const Count c = count(subscriber, sent);
    std::printf("mqtt fleet drill: %d appliances, sent %zu, delivered %d, duplicated %d, lost %d\n", kAppliances,
                sent.size(), c.delivered, c.duplicated, c.lost);
    EXPECT_EQ(c.delivered, 1000);
    EXPECT_EQ(c.lost, 0);
}

}  // namespace
