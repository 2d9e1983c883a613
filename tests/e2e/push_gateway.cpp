/*
 * Runs msgvault, smsserver and pushagent as child processes under one temporary root, hands them
 * records over a datagram socket and reads the outcome back from their databases and their shared
 * log. Construction settles the port and writes the configuration; start_daemons then brings the
 * processes up one after another, and the sending methods need the socket it waits for. The free
 * functions at the end take captured HTTP requests apart, from body to form field to message
 * texts, so that what was pushed can be counted per text and compared with what the inbox holds.
 */
#include "push_gateway.h"

#include "platform.h"
#include "vault_db.h"

#include <csignal>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace e2e {

namespace {
const char kUndeliveredDb[] = "/var/Inbox/Undelivered.db";
const char kInboxDb[] = "/var/Inbox/Inbox.db";
}  // namespace

PushGateway::PushGateway(harness::TempRoot& root, const GatewayOptions& options)
    : options_(options), root_(root) {
    // With a port given, no push server is created here, so server_ stays empty and server() may
    // not be called until start_server has run.
    if (options_.server_port != 0) {
        port_ = options_.server_port;
    } else {
        // a port of our own: the first server picks it, later ones take it again
        start_server(options_.protocol == 0 ? "ok" : "200");
        port_ = server_->port();
        stop_server();
    }
    root_.write("/var/config/http_server_conf", "timeout=" + std::to_string(options_.interval) +
                                                    "\nprotocol=" + std::to_string(options_.protocol) +
                                                    "\nstatus=enable\n");
    // The extra settings are appended as they stand, so each of their lines has to bring its own
    // newline.
    root_.write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nport=" + std::to_string(port_) +
                                                      "\ndefault-page=inbox/push\nmax_msgs=" +
                                                      std::to_string(options_.max_msgs) + "\nsend_msgindex=1\n" +
                                                      options_.extra_settings);
}

// The children stop in the reverse of their start order, and the push server goes last, so it
// outlives the process that posts to it.
PushGateway::~PushGateway() {
    pushagent_.stop();
    forwarder_.stop();
    msgvault_.stop();
    stop_server();
}

// A server from an earlier call is stopped first because it would still hold the port. Protocol 0
// gets the raw TCP server, any other value the HTTP one.
void PushGateway::start_server(const std::string& answer) {
    stop_server();
    server_.reset(new pushserver::Server(options_.protocol == 0 ? pushserver::Protocol::Tcp
                                                                : pushserver::Protocol::Http,
                                         answer));
    ASSERT_TRUE(server_->start(port_)) << "port " << port_;
}

// The stopped object is kept, so server() still refers to it until the next start_server replaces
// it.
void PushGateway::stop_server() {
    if (server_) server_->stop();
}

bool PushGateway::start_daemons() {
    const auto env = root_.environment(options_.time_scale);
    msgvault_ = harness::Child(harness::built_program("msgvault"), {}, env, root_.path());
    if (!harness::wait_until([&] { return harness::log_contains(root_.log_file(), "Calling process_request."); })) {
        return false;
    }
    forwarder_ = harness::Child(harness::built_program("smsserver"), {}, env, root_.path());
    pushagent_ = harness::Child(harness::built_program("pushagent"), {}, env, root_.path());
    // pushagent's first request for data, once it is listening
    if (!harness::wait_until([&] { return log_count("Pushagent sending message to msgvault: req_sms_data") > 0; })) {
        return false;
    }
    // The log marks above only show that a process got that far, so all three are checked once
    // more for still running; the socket file must exist before a test can send to it.
    return harness::wait_until([&] { return root_.exists("/var/run/UNIXSOCKET"); }) && msgvault_.running() &&
           forwarder_.running() && pushagent_.running();
}

void PushGateway::kill_pushagent() {
    pushagent_.signal(SIGKILL);
    pushagent_.wait_exit(10);
}

std::string PushGateway::daemon_errors() const {
    return "msgvault: " + msgvault_.stderr_text() + "\nsmsserver: " + forwarder_.stderr_text() +
           "\npushagent: " + pushagent_.stderr_text();
}

// The text is not escaped, so a "^|^" inside it would shift the fields. Number "+4917012", time
// "10:00:00" and text "first" give "SMSG^|^+4917012^|^26/12/20^|^10:00:00^|^first^|^0^|^".
void PushGateway::send_sms(const std::string& number, const std::string& time, const std::string& text,
                           int encoding) {
    send_record("SMSG^|^" + number + "^|^26/12/20^|^" + time + "^|^" + text + "^|^" + std::to_string(encoding) +
                "^|^");
}

void PushGateway::send_record(const std::string& record) {
    platform::UniqueFd client = platform::unix_dgram_socket();
    // this root's socket, whichever root this process maps logical paths to
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = root_.host("/var/run/UNIXSOCKET");
    // Strictly less, because the copy below also takes the terminating NUL.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::sendto(client.get(), record.data(), record.size(), 0, reinterpret_cast<struct sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(record.size()));
}

std::vector<std::string> PushGateway::queued_texts() const {
    std::vector<std::string> texts;
    for (const auto& row : vault_db::query(root_.host(kUndeliveredDb), "select sms_txt from undelivered order by msg_key")) {
        texts.push_back(row[0]);
    }
    return texts;
}

std::vector<std::vector<std::string>> PushGateway::inbox_rows() const {
    return vault_db::query(root_.host(kInboxDb), "select sms_txt, status from inbox order by rowid");
}

int PushGateway::log_count(const std::string& text) const {
    int count = 0;
    for (const harness::LogEntry& entry : harness::read_log(root_.log_file())) {
        // Adds one per log entry that holds the text, however often it occurs within that entry.
        count += entry.message.find(text) != std::string::npos;
    }
    return count;
}

std::string http_body(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there: "%41" becomes "A", while a "%4" at the very end is copied
        // unchanged. A "+" is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string posted_xml(const std::string& request) {
    const std::string body = http_body(request);
    // Everything after the eight characters of "XMLDATA=" is taken, so the field has to be the
    // last one in the body.
    const size_t form = body.find("XMLDATA=");
    return form == std::string::npos ? std::string() : percent_decoded(body.substr(form + 8));
}

std::vector<std::string> message_texts(const std::string& xml) {
    std::vector<std::string> texts;
    size_t pos = 0;
    for (;;) {
        const size_t open = xml.find("<Message>", pos);
        if (open == std::string::npos) break;
        const size_t close = xml.find("</Message>", open);
        // An element without its closing tag ends the search, and the texts found so far are
        // returned.
        if (close == std::string::npos) break;
        texts.push_back(xml.substr(open + 9, close - open - 9));
        pos = close;
    }
    return texts;
}

std::map<std::string, int> inbox_text_counts(const std::string& inbox_db) {
    std::map<std::string, int> texts;
    for (const auto& row : vault_db::query(inbox_db, "select sms_txt, count(*) from inbox group by sms_txt")) {
        texts[row[0]] = std::stoi(row[1]);
    }
    return texts;
}

std::map<std::string, int> pushed_text_counts(const std::vector<std::string>& requests) {
    std::map<std::string, int> texts;
    for (const std::string& request : requests) {
        // The text is decoded a second time here: posted_xml undoes the encoding of the form
        // field, and the text inside the XML carries a percent-encoding of its own.
        for (const std::string& text : message_texts(posted_xml(request))) ++texts[percent_decoded(text)];
    }
    return texts;
}

}  // namespace e2e
