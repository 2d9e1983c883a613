// pushagent: pushes received messages to the configured remote server by
// HTTP POST or raw TCP. Runs in the foreground and takes no arguments.
#include "pushagent.h"

#include <cstdio>
#include <cstring>

namespace {

void print_help() {
    std::printf(
        "usage: pushagent [--help]\n"
        "\n"
        "The push delivery client of the gateway: posts received messages to the remote\n"
        "server configured for modem 1, by HTTP POST (protocol 1) or raw TCP (protocol 0),\n"
        "or publishes msgvault's batches to an MQTT broker there (protocol 3%s),\n"
        "and tells msgvault how each prepared delivery went. Runs in the foreground until\n"
        "SIGTERM or Ctrl-C, which remove %s and end it with status 1.\n"
        "\n"
        "Settings, read once at start (paths under $GSMGW_ROOT):\n"
        "  %s        timeout=<seconds> (at least 30; no line: immediate mode),\n"
        "                                      protocol=<1|0|3>, status=enable\n"
        "  %s_1      hostname=, port= (80; MQTT 1883 or 8883), default-page=, send-enc=,\n"
        "                                      authentication=, username=, password=, mqtt-topic=\n"
        "                                      (gsmgw/<appliance>/modem<N>/inbox), mqtt-appliance=,\n"
        "                                      mqtt-client-id=, mqtt-keepalive=, mqtt-tls=, mqtt-cafile=\n"
        "Requests (unix datagrams to %s):\n"
        "  set-sms-timer <seconds>^|^          interval; 0 = post each message at once\n"
        "  set-sms 1 <setting> <value>^|^      hostname port default_page send_enc authentication\n"
        "                                      username password protocol status mqtt_topic\n"
        "                                      mqtt_appliance mqtt_client_id mqtt_keepalive mqtt_tls\n"
        "                                      mqtt_cafile mqtt_status\n"
        "  post-sms-modem <kind> <data>]|[     1 a message record, 2 a batch file, 3 a prepared body file\n"
        "Notices to msgvault (%s): req_sms_data <interval>, np_delivery_success,\n"
        "np_delivery_failed.\n"
        "\n"
        "Environment:\n"
        "  GSMGW_ROOT        directory put in front of every path above\n"
        "  GSMGW_TIME_SCALE  factor for the timer and every wait (0.1 = ten times faster)\n"
        "  GSMGW_LOG_FILE    system-log entries go to this file instead of syslog\n",
        pushagent::MqttLink::available() ? "" : "; not in this build, which has no libmosquitto",
        pushagent::kBatchFilePath, pushagent::kHttpServerConf, pushagent::kHttpServerConf,
        pushagent::kRequestSocketPath, pushagent::kMsgvaultSocketPath);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        std::fprintf(stderr, "pushagent: unknown argument '%s' (see pushagent --help)\n", argv[i]);
        return 2;
    }

    // a port or key that wraps, or a root another user can write, stops the start
    if (!platform::start_is_safe("pushagent")) return 1;
    pushagent::State state;
    platform::install_stop_handler(pushagent::on_sigterm);
    pushagent::load_startup_settings(state);
    if (!pushagent::open_request_socket(state)) pushagent::end_as_on_sigterm();
    pushagent::load_modem_settings(state, 1);
    pushagent::start_waiting_on_socket(state);
}
