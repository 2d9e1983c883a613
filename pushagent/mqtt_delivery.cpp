// Delivery of a prepared batch to an MQTT broker (protocol 3): every message
// of msgvault's batch published with QoS 1, and msgvault told of the outcome
// once the broker acknowledged all of them or the batch failed. The request
// loop goes on serving requests while the broker answers.
#include "mqtt_batch.h"
#include "parsing.h"
#include "pushagent.h"

#include <cstdlib>
#include <unistd.h>

namespace pushagent {

namespace {

const char kFunction[] = "send_nonpolling_to_server";
const char kFirstModemInitStrings[] = "/var/config/mdm0_initstrings";
// Prefix for the failures that come with a reason, all logged through fail_now().
const char kFailed[] = "MQTT NON-POLLING RECEIVE API DELIVERY FAILED: ";

// Closes a batch that got an outcome: the report goes out first, then the flag set by
// send_nonpolling_to_broker() is cleared.
void finish(State& state, bool delivered) {
    report_nonpolling_outcome(state, kFunction, delivered);
    state.set_delivery_in_progress(0);
}

void fail_now(State& state, const std::string& why) {
    recv_log(state, kFailed, why, kLiveAndFail);
    finish(state, false);
}

void library_log(void* context, const std::string& line) {
    debug_log(*static_cast<State*>(context), kMainUnit, "mqtt", line);
}

std::string machine_name() {
    // Zero-filled and offered to gethostname() one byte short, so a name cut at 255 characters
    // still ends in a NUL.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

std::string current_appliance_name(const ModemSettings& modem) {
    // the setting wins: the SIM number and the host name are looked up only without it
    if (!topic_safe(modem.mqtt.appliance).empty()) return modem.mqtt.appliance;
    std::string sim_number;
    read_config_value(kFirstModemInitStrings, "sim_number", sim_number, kSettingCapacity);
    return appliance_name(modem.mqtt, sim_number, machine_name());
}

MqttTarget mqtt_target(const ModemSettings& modem, const std::string& appliance) {
    MqttTarget target;
    target.host = modem.hostname;
    target.tls = modem.mqtt.tls != 0;
    const int port = std::atoi(modem.port.c_str());
    // atoi() gives 0 for text that is no number, which falls back to the default like an unset
    // port: "8884" stays 8884, "abc" becomes 8883 with TLS and 1883 without.
    target.port = modem.port_configured && port > 0 ? port : (target.tls ? kMqttTlsPort : kMqttPort);
    target.client_id = modem.mqtt.client_id.empty() ? "gsmgw-" + topic_safe(appliance) : modem.mqtt.client_id;
    target.keepalive = modem.mqtt.keepalive > 0 ? modem.mqtt.keepalive : kDefaultKeepAlive;
    // Empty has to stay empty: the link takes that as the sign to use the system's certificate
    // directory.
    target.cafile = modem.mqtt.cafile.empty() ? std::string() : platform::host_path(modem.mqtt.cafile);
    target.authentication = modem.authentication != 0;
    target.username = modem.username;
    target.password = modem.password;
    return target;
}

void send_nonpolling_to_broker(State& state, const char* path) {
    // a path msgvault never names gets no delivery and no notice, as for the
    // other protocols (and leaves a batch under way alone)
    if (!is_batch_file_path(state, kFunction, path)) return;
    if (state.mqtt.batch_open()) {
        // msgvault gave the open batch up and sent its rows again: only the new one counts
        debug_log(state, kMainUnit, kFunction, "a new batch replaces the one still waiting for the broker");
        state.mqtt.close();
    }
    state.set_delivery_in_progress(1);
    std::string body;
    platform::FolderFile file;
    // the file is gone before msgvault hears the outcome, as for the other protocols
    if (!read_prepared_body(state, path, file, body)) {
        remove_batch_file(state, kFunction, file);
        finish(state, false);
        return;
    }

    const ModemSettings& modem = state.modems[1];
    if (modem.hostname.empty()) {
        remove_batch_file(state, kFunction, file);
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: HOSTNAME  Not Configured.", kLiveAndFail);
        finish(state, false);
        return;
    }
    std::vector<mqtt_batch::Entry> entries;
    if (!mqtt_batch::parse_batch(body, entries)) {
        remove_batch_file(state, kFunction, file);
        fail_now(state, "the prepared body is not an MQTT batch (msgvault builds one only when protocol=3 is in "
                        "/var/config/http_server_conf)");
        return;
    }
    const std::string appliance = current_appliance_name(modem);
    const MqttTarget target = mqtt_target(modem, appliance);
    std::vector<MqttPublish> publishes;
    std::string listing;
    std::string topic;
    int topic_modem = -1;
    for (const mqtt_batch::Entry& entry : entries) {
        // a batch is in modem order: the topic is filled in once per modem; an
        // outcome line (after the messages) has the outcome topic of its modem
        if (!entry.outcome && entry.modem != topic_modem) {
            topic = expand_topic(modem.mqtt.topic_template, appliance, entry.modem);
            topic_modem = entry.modem;
        }
        MqttPublish p{entry.outcome ? expand_topic(kOutcomeTopicTemplate, appliance, entry.modem) : topic, entry.payload};
        listing += '\n';
        listing += p.topic;
        listing += ' ';
        listing += p.payload;
        publishes.push_back(std::move(p));
    }
    const std::string heading =
        format("Sending MQTT Non-Polling Receive API messages to %s:%d as %s%s (%d):", target.host.c_str(), target.port,
               target.client_id.c_str(), target.authentication ? (", user " + target.username).c_str() : "",
               static_cast<int>(publishes.size()));
    const bool empty = publishes.empty();
    std::string why;
    bool started = true;
    if (!empty) {
        state.mqtt.set_log(library_log, &state);
        started = state.mqtt.start_batch(target, std::move(publishes), kMqttBatchWaitSeconds, why);
    }
    // The messages are on their way (on a standing connection), so the file's
    // removal and the listing are done while the broker takes them, not
    // before; the live log still has the listing before the outcome.
    remove_batch_file(state, kFunction, file);
    recv_log(state, heading, listing, kLiveOnly);
    if (empty) {
        finish(state, true);
    } else if (!started) {
        fail_now(state, why);
    }
}

void serve_mqtt(State& state, bool readable, bool writable) {
    // a gateway switched to another protocol needs the broker no more
    if (state.protocol != kProtocolMqtt && !state.mqtt.batch_open()) {
        if (state.mqtt.socket() >= 0) state.mqtt.close();
        return;
    }
    std::string why;
    // Worth calling even when the socket is not ready, because the deadline and the keepalive are
    // checked in here too. The link has already ended the batch when it returns Delivered or
    // Failed.
    switch (state.mqtt.serve(readable, writable, why)) {
    case MqttLink::Outcome::Delivered: finish(state, true); break;
    case MqttLink::Outcome::Failed: fail_now(state, why); break;
    case MqttLink::Outcome::Pending: break;
    }
}

}  // namespace pushagent
