// The MQTT link of a build without libmosquitto: every batch is refused at
// once, so msgvault keeps the messages queued.
#include "mqtt_link.h"

namespace pushagent {

struct MqttLink::Impl {};

MqttLink::MqttLink() = default;
MqttLink::~MqttLink() = default;
MqttLink::MqttLink(MqttLink&&) noexcept = default;
MqttLink& MqttLink::operator=(MqttLink&&) noexcept = default;
bool MqttLink::available() { return false; }

bool MqttLink::start_batch(const MqttTarget&, std::vector<MqttPublish>, double, std::string& why) {
    why = "MQTT is unavailable: this pushagent was built without libmosquitto";
    return false;
}

bool MqttLink::batch_open() const { return false; }
int MqttLink::socket() const { return -1; }
bool MqttLink::wants_write() const { return false; }
double MqttLink::wait_seconds() const { return -1; }
MqttLink::Outcome MqttLink::serve(bool, bool, std::string&) { return Outcome::Pending; }
void MqttLink::set_presence(const MqttPublish&, const MqttPublish&) {}
bool MqttLink::ensure_connection(const MqttTarget&, std::string& why) {
    why = "MQTT is unavailable: this pushagent was built without libmosquitto";
    return false;
}
bool MqttLink::publish_retained(const MqttPublish&) { return false; }
void MqttLink::close() {}
bool MqttLink::connected() const { return false; }
void MqttLink::set_log(void (*)(void*, const std::string&), void*) {}

}  // namespace pushagent
