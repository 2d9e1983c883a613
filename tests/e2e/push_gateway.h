// The push path of the gateway as separate processes under one temporary
// root: msgvault, the smsserver forwarder and pushagent, with the test push
// server in this process. Messages go in at /var/run/UNIXSOCKET, from a modem
// daemon or as records sent by the test exactly as a modem daemon sends them.
#pragma once

#include "harness.h"
#include "push_server.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

struct GatewayOptions {
    int protocol = 1;      // 1 HTTP, 0 raw TCP
    int max_msgs = 5;
    int interval = 600;    // pushagent's timer, logical seconds
    double time_scale = 0.1;
    // a server of the test's own (an MQTT broker, say) at this port instead
    // of the test push server
    int server_port = 0;
    std::string extra_settings;  // more lines for /var/config/http_server_conf_1
};

class PushGateway {
public:
    // The settings of msgvault and pushagent go into the root at once.
    PushGateway(harness::TempRoot& root, const GatewayOptions& options);
    ~PushGateway();

    harness::TempRoot& root() { return root_; }

    // The server listens on the gateway's port from now on, answering the word.
    void start_server(const std::string& answer);
    // Connections to the port are refused from now on.
    void stop_server();
    pushserver::Server& server() { return *server_; }

    // msgvault, the forwarder and pushagent; false when one did not come up.
    bool start_daemons();
    std::string daemon_errors() const;
    // SIGKILL to pushagent, and its end waited for.
    void kill_pushagent();

    // One received-message record of modem 1 to /var/run/UNIXSOCKET.
    void send_sms(const std::string& number, const std::string& time, const std::string& text, int encoding = 0);
    // Any record, as a modem daemon would send it.
    void send_record(const std::string& record);

    // Texts in the queue, in key order.
    std::vector<std::string> queued_texts() const;
    // Texts in the inbox with their status, in arrival order.
    std::vector<std::vector<std::string>> inbox_rows() const;
    int log_count(const std::string& text) const;

private:
    GatewayOptions options_;
    harness::TempRoot& root_;
    int port_ = 0;
    std::unique_ptr<pushserver::Server> server_;
    harness::Child msgvault_, forwarder_, pushagent_;
};

// The body of an HTTP request (after the blank line that ends its head).
std::string http_body(const std::string& request);
// %XX sequences decoded; everything else as it stands.
std::string percent_decoded(const std::string& text);
// The XML of a form body "…XMLDATA=<encoded XML>", decoded.
std::string posted_xml(const std::string& request);
// Every text between <Message> and </Message> in an XML body.
std::vector<std::string> message_texts(const std::string& xml);
// How often each text is in the inbox of the root whose /var/Inbox/Inbox.db is given (a host path).
std::map<std::string, int> inbox_text_counts(const std::string& inbox_db);
// How often each text was posted in these requests to the push server.
std::map<std::string, int> pushed_text_counts(const std::vector<std::string>& requests);

}  // namespace e2e
