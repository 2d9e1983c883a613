// Protocol 3's settings on their own: topics, the appliance name, the
// connection they make, and how the settings file and requests fill them.
#include "harness.h"
#include "pushagent.h"

#include <gtest/gtest.h>

namespace {

using namespace pushagent;

// "+" and "#" are wildcards in MQTT and "/" separates levels, so none of them may reach the topic
// from the appliance name: "site/#1" becomes "site_1", with the slash replaced and the "#"
// dropped. Slashes of the template itself stay.
TEST(PushMqtt, TopicsFromTheTemplate) {
    static const struct {
        const char* name;
        std::string topic_template, appliance;
        int modem;
        std::string topic;
    } cases[] = {
        {"default", kDefaultTopicTemplate, "unit7", 2, "gsmgw/unit7/modem2/inbox"},
        {"SIM number: the wildcard + is left out", kDefaultTopicTemplate, "+4915550001", 1,
         "gsmgw/4915550001/modem1/inbox"},
        {"a name never adds a topic level", kDefaultTopicTemplate, "site/#1", 8, "gsmgw/site_1/modem8/inbox"},
        {"each placeholder wherever it stands", "fleet/<N>/<appliance>/<N>", "a", 3, "fleet/3/a/3"},
        {"no placeholder", "all/inbox", "a", 1, "all/inbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expand_topic(c.topic_template, c.appliance, c.modem), c.topic);
    }
}

// The order is the configured name, the SIM number, the host name and last "gateway". The SIM
// number is returned with its "+", which is removed when a topic or client id is built from it.
TEST(PushMqtt, ApplianceNameFallsBackInTurn) {
    MqttSettings settings;
    EXPECT_EQ(appliance_name(settings, "+4915550001", "host"), "+4915550001");
    EXPECT_EQ(appliance_name(settings, "", "host"), "host");
    EXPECT_EQ(appliance_name(settings, "+", ""), "gateway");  // nothing left for a topic
    settings.appliance = "unit7";
    EXPECT_EQ(appliance_name(settings, "+4915550001", "host"), "unit7");
}

TEST(PushMqtt, ConnectionFromTheServerSettings) {
    ModemSettings modem;
    modem.hostname = "broker.example";
    MqttTarget target = mqtt_target(modem, "+4915550001");
    EXPECT_EQ(target.host, "broker.example");
    EXPECT_EQ(target.port, kMqttPort) << "no port configured: MQTT's own, not HTTP's 80";
    EXPECT_EQ(target.client_id, "gsmgw-4915550001");
    EXPECT_EQ(target.keepalive, kDefaultKeepAlive);
    EXPECT_FALSE(target.authentication);
    modem.mqtt.tls = 1;
    EXPECT_EQ(mqtt_target(modem, "a").port, kMqttTlsPort);
    modem.port = "18883";
    // The flag has to be set by hand because no settings file is loaded here. It tells a port that
    // was configured from the default in the port field, and a configured port wins over the TLS
    // default.
    modem.port_configured = true;
    modem.mqtt.client_id = "gw-7";
    modem.authentication = 1;
    modem.username = "u";
    modem.password = "p";
    target = mqtt_target(modem, "a");
    EXPECT_EQ(target.port, 18883);
    EXPECT_EQ(target.client_id, "gw-7");
    EXPECT_TRUE(target.authentication);
    EXPECT_EQ(target.username, "u");
    // a changed setting makes another connection
    MqttTarget other = target;
    // The copy must first compare equal, otherwise the inequality after the password change would
    // prove nothing.
    EXPECT_TRUE(other == target);
    other.password = "q";
    EXPECT_TRUE(other != target);
}

TEST(PushMqtt, SettingsFromTheFileAndFromRequests) {
    harness::TempRoot root;
    root.write("/var/config/http_server_conf_1",
               "hostname=127.0.0.1\nmqtt-topic=t/<appliance>/<N>\nmqtt-appliance=unit7\nmqtt-client-id=gw7\n"
               "mqtt-keepalive=20\nmqtt-tls=1\nmqtt-cafile=/var/config/ca.crt\n");
    State state;
    load_modem_settings(state, 1);
    const MqttSettings& mqtt = state.modems[1].mqtt;
    EXPECT_EQ(mqtt.topic_template, "t/<appliance>/<N>");
    EXPECT_EQ(mqtt.appliance, "unit7");
    EXPECT_EQ(mqtt.client_id, "gw7");
    EXPECT_EQ(mqtt.keepalive, 20);
    EXPECT_EQ(mqtt.tls, 1);
    EXPECT_EQ(mqtt.cafile, "/var/config/ca.crt");
    EXPECT_FALSE(state.modems[1].port_configured);
    // the CA file is a logical path, under the root like every other
    EXPECT_EQ(mqtt_target(state.modems[1], "a").cafile, root.host("/var/config/ca.crt"));

    handle_request(state, "set-sms 1 mqtt_topic x/<N>^|^");
    handle_request(state, "set-sms 1 mqtt_appliance unit8^|^");
    handle_request(state, "set-sms 1 mqtt_client_id gw8^|^");
    handle_request(state, "set-sms 1 mqtt_keepalive 30^|^");
    handle_request(state, "set-sms 1 mqtt_tls 0^|^");
    handle_request(state, "set-sms 1 mqtt_cafile /var/config/other.crt^|^");
    handle_request(state, "set-sms 1 port 1884^|^");
    handle_request(state, "set-sms 1 protocol 3^|^");
    EXPECT_EQ(mqtt.topic_template, "x/<N>");
    EXPECT_EQ(mqtt.appliance, "unit8");
    EXPECT_EQ(mqtt.client_id, "gw8");
    EXPECT_EQ(mqtt.keepalive, 30);
    EXPECT_EQ(mqtt.tls, 0);
    EXPECT_EQ(mqtt.cafile, "/var/config/other.crt");
    EXPECT_EQ(mqtt_target(state.modems[1], "a").port, 1884);
    EXPECT_EQ(state.protocol, kProtocolMqtt);

    // a topic with a wildcard cannot be published to: refused, from a request or the file
    handle_request(state, "set-sms 1 mqtt_topic gsmgw/+/inbox^|^");
    handle_request(state, "set-sms 1 mqtt_topic gsmgw/#^|^");
    EXPECT_EQ(mqtt.topic_template, "x/<N>");
    EXPECT_TRUE(harness::log_contains(root.log_file(), "set-sms mqtt_topic refused"));
    root.write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nmqtt-topic=gsmgw/<appliance>/#\n");
    load_modem_settings(state, 1);
    EXPECT_EQ(state.modems[1].mqtt.topic_template, pushagent::kDefaultTopicTemplate);
    EXPECT_TRUE(harness::log_contains(root.log_file(), "mqtt-topic of /var/config/http_server_conf_1 refused"));
    for (const std::string& topic : {std::string(), std::string("a+b"), std::string("#"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(pushagent::is_publish_topic(topic)) << topic;
    }
    EXPECT_TRUE(pushagent::is_publish_topic("gsmgw/<appliance>/modem<N>/inbox"));

    // without a setting, the appliance is named by the first modem's SIM number
    state.modems[1].mqtt.appliance.clear();
    root.write("/var/config/mdm0_initstrings", "initstring1=AT\nsim_number=+4915550001\n");
    EXPECT_EQ(current_appliance_name(state.modems[1]), "+4915550001");
}

}  // namespace
