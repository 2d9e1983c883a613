// The pure half of protocol 3: topic names and the appliance name in them,
// and what makes two connections the same.
#include "mqtt_link.h"

namespace pushagent {

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the marker is
// not expanded again. The marker must not be empty: find would match at every step and the loop
// would never end.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string topic_safe(const std::string& name) {
    std::string safe;
    for (char c : name) {
        // MQTT reserves + and # as subscription wildcards and forbids NUL in a topic; a slash
        // would add a topic level, so "lab/1+#" becomes "lab_1".
        if (c == '+' || c == '#' || c == '\0') continue;
        safe += c == '/' ? '_' : c;
    }
    return safe;
}

std::string expand_topic(const std::string& topic_template, const std::string& appliance, int modem) {
    std::string topic = topic_template;
    // With appliance "lab/1" and modem 2, "sms/<appliance>/<N>" becomes "sms/lab_1/2".
    replace_all(topic, "<appliance>", topic_safe(appliance));
    replace_all(topic, "<N>", std::to_string(modem));
    return topic;
}

bool is_publish_topic(const std::string& topic_template) {
    return !topic_template.empty() && topic_template.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

std::string appliance_name(const MqttSettings& settings, const std::string& first_sim_number,
                           const std::string& host_name) {
    for (const std::string* name : {&settings.appliance, &first_sim_number, &host_name}) {
        // A name is judged by what topic_safe leaves of it, so "+#" is passed over like an empty
        // one, yet it is returned as written; expand_topic does the cleaning.
        if (!topic_safe(*name).empty()) return *name;
    }
    return "gateway";
}

bool MqttTarget::operator==(const MqttTarget& o) const {
    return host == o.host && port == o.port && client_id == o.client_id && keepalive == o.keepalive &&
           tls == o.tls && cafile == o.cafile && authentication == o.authentication && username == o.username &&
           password == o.password;
}

}  // namespace pushagent
