/*
 * Runs a real mosquitto process for a test and a libmosquitto client to listen to it. Building a
 * Broker fixes its port and writes its configuration and password file; start() then launches the
 * program and polls the port, so stop() and start() can alternate on the same files. TestCa must
 * have made its certificates before a Broker with TLS is started on them. The Subscriber's
 * callbacks run in the library's network thread and share a list and a counter, under a mutex,
 * with the test thread that waits and reads.
 */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Looks in fixed directories and not in PATH, so a program in /usr/sbin is found even when the
// test's PATH lacks it. The first match wins; an empty result means it is in none of the four.
std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (executable(path)) return path;
    }
    return "";
}

// A full connect is the test: on loopback a port without a listener refuses at once, so this can
// be polled.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Runs a program to its end with its output thrown away; its exit status.
int run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // The pointers borrow from argv's strings, which live on in the child's copy of memory
        // until execv replaces it; execv needs the closing null.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // -1 stands for a failed fork or wait and for a child ended by a signal; 127 is what the child
    // returns when execv fails. Callers need only compare with 0.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port in the address is still 0, which lets the kernel choose a free one; getsockname
    // then reads back its choice. If either call fails the result stays 0.
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string mosquitto_program() { return find_program("mosquitto"); }

Broker::Broker(harness::TempRoot& root, const BrokerOptions& options)
    : root_(root), options_(options), port_(free_tcp_port()), dir_(root.path() + "/broker") {
    ::mkdir(dir_.c_str(), 0755);
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n";
    conf << "persistence true\npersistence_location " << dir_ << "/\n";
    // Logging to stderr is what gives errors() its text, as that is read from the child's stderr.
    conf << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    // started as root, mosquitto would become the user "mosquitto", who cannot write here
    if (::getuid() == 0) conf << "user root\n";
    if (!options_.username.empty()) {
        const std::string passwords = dir_ + "/passwords";
        // mosquitto_passwd without -c only updates an existing file, so an empty one has to be
        // there first.
        std::ofstream(passwords).close();
        run({find_program("mosquitto_passwd"), "-b", passwords, options_.username, options_.password});
        conf << "allow_anonymous false\npassword_file " << passwords << "\n";
    } else {
        conf << "allow_anonymous true\n";
    }
    if (options_.tls) {
        conf << "cafile " << options_.ca_file << "\ncertfile " << options_.cert_file << "\nkeyfile "
             << options_.key_file << "\n";
    }
}

Broker::~Broker() { stop(); }

bool Broker::start() {
    // The wait also ends when mosquitto exits early, for instance on a bad configuration, so such
    // a failure does not use up the whole timeout. The last running() tells that case from
    // success.
    child_ = harness::Child(mosquitto_program(), {"-c", dir_ + "/mosquitto.conf"}, {}, dir_);
    return harness::wait_until([&] { return accepts_connections(port_) || !child_.running(); }) && child_.running();
}

void Broker::stop() {
    // The destructor calls this too, also for a broker that was never started, hence the check for
    // a process.
    if (child_.pid() > 0) child_.stop();
}

std::string Broker::errors() const { return "mosquitto: " + child_.stderr_text(); }

bool TestCa::make(const std::string& dir, std::string& error) {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) {
        error = "openssl is not installed";
        return false;
    }
    ca_file = dir + "/ca.crt";
    cert_file = dir + "/server.crt";
    key_file = dir + "/server.key";
    const std::string ca_key = dir + "/ca.key", request = dir + "/server.csr", ext = dir + "/server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // The order matters: the first step makes the CA key and certificate, the second the server's
    // key and signing request, and the third signs that request with the CA. -nodes leaves the
    // keys unencrypted, so nothing stops to ask for a passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_file, "-days", "2",
         "-subj", "/CN=gsmgw test CA"},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file, "-out", request, "-subj",
         "/CN=127.0.0.1"},
        {openssl, "x509", "-req", "-in", request, "-CA", ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
         cert_file, "-days", "2", "-extfile", ext},
    };
    for (const auto& step : steps) {
        if (run(step) != 0) {
            // step[1] is the openssl subcommand, so a failed signing reads "openssl x509 failed".
            error = "openssl " + step[1] + " failed";
            return false;
        }
    }
    return true;
}

Subscriber::Subscriber(int port, const std::string& topic_filter, const SubscriberOptions& options)
    : filter_(topic_filter) {
    mosquitto_lib_init();
    // The third argument is libmosquitto's clean-session flag, the opposite of persistent. The
    // last one comes back as obj in each callback, which is how the static functions find their
    // Subscriber.
    mosq_ = mosquitto_new(options.client_id.c_str(), !options.persistent, this);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    if (!options.username.empty()) {
        mosquitto_username_pw_set(mosq_, options.username.c_str(), options.password.c_str());
    }
    if (!options.ca_file.empty()) mosquitto_tls_set(mosq_, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    // back within a second when the broker restarts
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // This only prepares the connection; the thread started next completes it. The callbacks are
    // set before that, so none of the first events is missed.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // Disconnecting first keeps the thread from reconnecting. The thread has to end before the
    // client is destroyed, and before the members its callbacks use go away.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(struct mosquitto* mosq, void* obj, int rc) {
    auto* self = static_cast<Subscriber*>(obj);
    // Subscribing here and not in the constructor renews the subscription after each reconnect,
    // which a clean session needs because the broker forgets it. The 1 is the QoS.
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, self->filter_.c_str(), 1);
}

void Subscriber::on_subscribe(struct mosquitto*, void* obj, int, int, const int*) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->subscriptions_;
}

void Subscriber::on_message(struct mosquitto*, void* obj, const struct mosquitto_message* message) {
    auto* self = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Topic and payload are copied because the library frees the message after the callback. The
    // payload has a length and no closing NUL, so it may hold any bytes.
    self->received_.push_back(Received{message->topic,
                                       std::string(static_cast<const char*>(message->payload),
                                                   static_cast<size_t>(message->payloadlen))});
}

bool Subscriber::wait_subscribed(double seconds) {
    return harness::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return subscriptions_ > 0;
        },
        seconds);
}

std::vector<Received> Subscriber::messages() const {
    // The copy is made under the lock, so the caller can walk through it while new messages
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t Subscriber::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

}  // namespace e2e
