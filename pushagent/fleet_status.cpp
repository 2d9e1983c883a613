// The fleet's view, in MQTT mode (protocol 3): how each modem is, published
// retained on gsmgw/<appliance>/modem<N>/status whenever it changes (the
// files are looked at every 2 logical seconds) and every 60 seconds in any
// case, and whether the appliance is online, retained on
// gsmgw/<appliance>/status: "online":true once a connection stands, and
// "online":false as the connection's last will, which the broker publishes
// when pushagent goes without a goodbye.
#include "pushagent.h"

#include "contract.h"
#include "modem_status.h"
#include "mqtt_batch.h"
#include "parsing.h"

#include <csignal>

namespace pushagent {

namespace {
constexpr double kLookSeconds = 2;        // how often the modems' files are looked at
constexpr double kRepeatSeconds = 60;     // every status again, changed or not
constexpr double kReconnectSeconds = 30;  // a broker that was not there is tried again after this

std::string appliance_member(const std::string& appliance) {
    return "\"appliance\":" + mqtt_batch::json_string(mqtt_batch::latin1_to_utf8(appliance));
}

bool fleet_status_wanted(const State& state) {
    return state.protocol == kProtocolMqtt && state.modems[1].mqtt.status == 1 && MqttLink::available() &&
           !state.modems[1].hostname.empty();
}

// Fresh statistics from every running modem daemon, for the next look.
void ask_for_statistics(int modems) {
    for (int number = 1; number <= modems; ++number) {
        std::string why;
        long pid = modem_status::find_modem_daemon(number, why);
        if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGUSR1);
    }
}
}  // namespace

std::string fleet_status_payload(const modem_status::ModemStatus& status, const std::string& appliance) {
    return modem_status::status_json(status, appliance_member(appliance) + ",\"version\":\"" +
                                                 contract::kGatewayVersion + "\"");
}

std::string appliance_presence(const std::string& appliance, bool online) {
    return "{" + appliance_member(appliance) + ",\"online\":" + (online ? "true" : "false") + ",\"version\":\"" +
           contract::kGatewayVersion + "\"}";
}

double fleet_status_wait(const State& state) {
    if (!fleet_status_wanted(state)) return -1;
    const double left = state.fleet.next_look - platform::logical_clock();
    return left < 0 ? 0 : left;
}

void serve_fleet_status(State& state) {
    if (!fleet_status_wanted(state)) return;
    FleetStatus& fleet = state.fleet;
    const double now = platform::logical_clock();
    if (now < fleet.next_look) return;
    fleet.next_look = now + kLookSeconds;

    const ModemSettings& modem = state.modems[1];
    const std::string appliance = current_appliance_name(modem);
    if (appliance != fleet.appliance) {
        fleet.appliance = appliance;
        fleet.published.clear();
        const std::string topic = expand_topic(kApplianceTopicTemplate, appliance, 1);
        state.mqtt.set_presence({topic, appliance_presence(appliance, false)}, {topic, appliance_presence(appliance, true)});
    }
    if (!state.mqtt.connected()) {
        fleet.published.clear();  // a new connection: every status again
        if (now < fleet.next_connect || state.mqtt.batch_open()) return;
        fleet.next_connect = now + kReconnectSeconds;
        std::string why;
        if (!state.mqtt.ensure_connection(mqtt_target(modem, appliance), why))
            debug_log(state, kMainUnit, "serve_fleet_status", "no connection for the modems' status: " + why);
        return;
    }
    const int modems = modem_count_for_model();
    const bool repeat = now >= fleet.next_repeat;
    if (repeat) {
        fleet.next_repeat = now + kRepeatSeconds;
        ask_for_statistics(modems);
    }
    for (int number = 1; number <= modems; ++number) {
        const modem_status::ModemStatus status =
            modem_status::read_modem_status(number, modem_status::status_byte(number - 1));
        const std::string payload = fleet_status_payload(status, appliance);
        auto last = fleet.published.find(number);
        if (!repeat && last != fleet.published.end() && last->second == payload) continue;
        if (state.mqtt.publish_retained({expand_topic(kStatusTopicTemplate, appliance, number), payload}))
            fleet.published[number] = payload;
    }
}

}  // namespace pushagent
