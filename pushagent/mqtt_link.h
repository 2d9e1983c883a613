// pushagent's connection to an MQTT broker (protocol 3): the settings that
// shape it, the topic of each message, and the link itself, which the
// request loop drives through its own select so that no broker can hold
// the loop up. Without libmosquitto at build time the link is a stand-in
// that refuses every batch and says why.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pushagent {

constexpr const char* kDefaultTopicTemplate = "gsmgw/<appliance>/modem<N>/inbox";
// What became of sent messages (outcomes and status reports) goes here.
constexpr const char* kOutcomeTopicTemplate = "gsmgw/<appliance>/modem<N>/outcome";
// How each modem is (the fleet's view), retained.
constexpr const char* kStatusTopicTemplate = "gsmgw/<appliance>/modem<N>/status";
// Whether the appliance is online: retained, and the last will of every connection.
constexpr const char* kApplianceTopicTemplate = "gsmgw/<appliance>/status";
constexpr int kDefaultKeepAlive = 60;  // seconds, as the broker counts them
constexpr int kMqttPort = 1883;
constexpr int kMqttTlsPort = 8883;

// The settings of protocol 3 beside the server settings of modem 1; the
// broker's host, port and credentials are the server's own.
struct MqttSettings {
    std::string topic_template = kDefaultTopicTemplate;
    std::string appliance;   // empty: the first modem's SIM number
    std::string client_id;   // empty: "gsmgw-" and the appliance name
    int keepalive = kDefaultKeepAlive;
    int tls = 0;
    std::string cafile;      // empty: the system's certificates
    int status = 0;          // 1: the fleet's status (each modem's, retained, and a last will)
};

// The appliance name as it goes into a topic: '+' and '#' (wildcards, which
// a topic to publish to may not hold) left out, '/' written as '_'.
std::string topic_safe(const std::string& name);
// The template with every "<appliance>" and "<N>" filled in.
std::string expand_topic(const std::string& topic_template, const std::string& appliance, int modem);
// A topic to publish to: not empty, no wildcard ('+' or '#', which a broker
// refuses in a publish, so every batch would fail while the queue grows) and
// no NUL. A template that is not one is refused where it is read.
bool is_publish_topic(const std::string& topic_template);
// The appliance name in use: the setting, else the SIM number of the first
// modem, else the machine's host name, else "gateway".
std::string appliance_name(const MqttSettings& settings, const std::string& first_sim_number,
                           const std::string& host_name);

// Everything a connection is made of; two equal targets share a connection.
struct MqttTarget {
    std::string host;
    int port = kMqttPort;
    std::string client_id;
    int keepalive = kDefaultKeepAlive;
    bool tls = false;
    std::string cafile;
    bool authentication = false;
    std::string username, password;
    bool operator==(const MqttTarget& other) const;
    bool operator!=(const MqttTarget& other) const { return !(*this == other); }
};

struct MqttPublish {
    std::string topic, payload;
};

// One connection to the broker, kept across batches and made anew after a
// failure. A batch is delivered once the broker has acknowledged (PUBACK)
// every publish of it, QoS 1; a refused or lost connection, or a deadline
// passed before the last acknowledgement, fails it.
class MqttLink {
public:
    enum class Outcome { Pending, Delivered, Failed };

    MqttLink();
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;
    MqttLink(MqttLink&&) noexcept;
    MqttLink& operator=(MqttLink&&) noexcept;

    // False when this build has no MQTT client library.
    static bool available();

    // Starts a batch: connects when there is no live connection to this
    // target, and publishes each message once the broker took the
    // connection. deadline_seconds (logical) bounds the whole batch. False,
    // with the reason, when it cannot even start.
    bool start_batch(const MqttTarget& target, std::vector<MqttPublish> publishes, double deadline_seconds,
                     std::string& why);
    bool batch_open() const;

    // What the request loop waits for: the socket (-1 when there is none),
    // whether it is to be watched for room to write, and how long the wait
    // may last at most (logical seconds; negative: no bound needed).
    int socket() const;
    bool wants_write() const;
    double wait_seconds() const;

    // After the loop's wait: reads and writes what is due, keeps the
    // connection alive and judges the batch. Failed and Delivered are
    // reported once per batch; why tells what failed.
    Outcome serve(bool readable, bool writable, std::string& why);

    // The fleet's status. The last will the broker publishes (retained) when
    // the connection is lost without a goodbye (a killed pushagent), and the
    // retained message published at once whenever a connection is made;
    // both take effect from the next connection on.
    void set_presence(const MqttPublish& will, const MqttPublish& online);
    // Connects to the target when there is no connection (or it failed),
    // without a batch. False, with the reason, when it cannot even start.
    bool ensure_connection(const MqttTarget& target, std::string& why);
    // A retained publish (QoS 1) on the live connection; false when there is
    // none yet (the caller publishes it again later).
    bool publish_retained(const MqttPublish& message);

    // Drops the connection (and any open batch, without an outcome).
    void close();
    bool connected() const;

    // The library's own log lines go here (debug level).
    void set_log(void (*log)(void* context, const std::string& line), void* context);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pushagent
