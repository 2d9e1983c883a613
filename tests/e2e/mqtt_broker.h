// A real mosquitto broker for a test, on a free loopback port under the
// test's temporary root, and a subscriber of the test's own (libmosquitto,
// in a thread of the test) that keeps every message it receives.
#pragma once

#include "harness.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace e2e {

// A loopback TCP port that nothing listens on right now.
int free_tcp_port();

// The broker program, or "" when mosquitto is not installed.
std::string mosquitto_program();

struct BrokerOptions {
    std::string username, password;  // both set: only this user may connect
    bool tls = false;                // certificates from TestCa below
    std::string ca_file, cert_file, key_file;
};

class Broker {
public:
    // Files under <root>/broker; the port is picked now and kept across restarts.
    Broker(harness::TempRoot& root, const BrokerOptions& options);
    ~Broker();
    // Starts mosquitto and waits until it accepts connections.
    bool start();
    // SIGTERM; it saves its persistent state (subscriptions, queued messages).
    void stop();
    int port() const { return port_; }
    std::string errors() const;

private:
    harness::TempRoot& root_;
    BrokerOptions options_;
    int port_;
    std::string dir_;
    harness::Child child_;
};

// A test CA and a server certificate for 127.0.0.1 made with openssl; false
// (and nothing made) when openssl is not installed.
struct TestCa {
    std::string ca_file, cert_file, key_file;
    bool make(const std::string& dir, std::string& error);
};

struct Received {
    std::string topic, payload;
};

struct SubscriberOptions {
    std::string client_id = "test-subscriber";
    std::string username, password;
    std::string ca_file;     // set: TLS
    bool persistent = false; // a session the broker keeps while the subscriber is away
};

class Subscriber {
public:
    Subscriber(int port, const std::string& topic_filter, const SubscriberOptions& options = SubscriberOptions());
    ~Subscriber();
    // True once the broker confirmed the subscription (again, after a restart).
    bool wait_subscribed(double seconds = 10.0);
    std::vector<Received> messages() const;
    size_t count() const;

private:
    static void on_connect(struct mosquitto*, void*, int);
    static void on_subscribe(struct mosquitto*, void*, int, int, const int*);
    static void on_message(struct mosquitto*, void*, const struct ::mosquitto_message*);

    std::string filter_;
    struct mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    int subscriptions_ = 0;
};

}  // namespace e2e
