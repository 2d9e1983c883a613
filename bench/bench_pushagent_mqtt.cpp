// Messages a second from pushagent to a local MQTT broker (protocol 3),
// beside a minimal libmosquitto publisher of the same messages in the same
// run. Both publish batches of ten QoS 1 messages over one kept connection
// and wait for every acknowledgement; pushagent also reads and removes the
// batch file, logs and tells msgvault, as it does on the appliance.
//
//   bench_pushagent_mqtt [batches per round, default 300] [rounds, default 5]
#include "bench_net.h"
#include "bench_support.h"
#include "mqtt_batch.h"
#include "pushagent.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mosquitto.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The batch body and the rate sums both use this size: a round of 300 batches counts as 3000
// messages.
constexpr int kBatch = 10;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The batch msgvault writes for ten messages.
std::string batch_body() {
    std::string body = mqtt_batch::batch_head();
    for (int i = 0; i < kBatch; ++i) {
        mqtt_batch::Message m;
        // Keys run from 1 to 10 and times from 10:00:00 to 10:00:09. The time is built from one
        // digit, so it stays well formed only while kBatch is at most 10.
        m.key = i + 1;
        m.modem = 1;
        m.sim_number = "+4915550001";
        m.sender = "+491701234567";
        m.date = "26/12/20";
        m.time = "10:00:0" + std::to_string(i);
        m.text = "Meeting moved to 3 pm, room B & C";
        body += mqtt_batch::batch_line(m);
    }
    return body;
}

// pushagent's request loop, for as long as one batch is under way (its wait
// also guards a wake-up flag, as the loop's does for its signals).
bool deliver_as_pushagent(pushagent::State& state) {
    static volatile sig_atomic_t wake = 0;
    pushagent::send_nonpolling_to_broker(state, pushagent::kBatchFilePath);
    while (state.delivery_in_progress()) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        const int fd = state.mqtt.socket();
        if (fd >= 0) {
            FD_SET(fd, &readable);
            if (state.mqtt.wants_write()) FD_SET(fd, &writable);
        }
        const int ready = platform::select_wait(fd + 1, &readable, &writable, state.mqtt.wait_seconds(), &wake);
        pushagent::serve_mqtt(state, ready > 0 && fd >= 0 && FD_ISSET(fd, &readable),
                              ready > 0 && fd >= 0 && FD_ISSET(fd, &writable));
    }
    return true;
}

// The least a publisher does: the same publishes, and the wait for each PUBACK.
struct Minimal {
    // Created in connect and destroyed by main, as the struct has no destructor.
    struct mosquitto* mosq = nullptr;
    // Message ids sent but not yet acknowledged: publish adds them, on_publish takes them out, and
    // a batch is done when the set is empty.
    std::set<int> unacked;
    bool connected = false;

    // A refused connection comes here with a nonzero rc and leaves connected false, so connect
    // goes on looping until mosquitto_loop returns an error.
    static void on_connect(struct mosquitto*, void* obj, int rc) { static_cast<Minimal*>(obj)->connected = rc == 0; }
    // For QoS 1 the library calls this once the PUBACK has arrived. It runs inside mosquitto_loop
    // on the same thread, so the set needs no lock.
    static void on_publish(struct mosquitto*, void* obj, int mid) { static_cast<Minimal*>(obj)->unacked.erase(mid); }

    bool connect(int port) {
        // The object's own address goes to the callbacks, so it must not move or be copied while
        // the client is in use.
        mosq = mosquitto_new("bench-minimal", true, this);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_publish_callback_set(mosq, on_publish);
        // as pushagent does: small packets go out at once
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
        // mosquitto_connect returns before the broker has answered. The CONNACK is handled in
        // mosquitto_loop, which then calls on_connect.
        while (!connected) {
            if (mosquitto_loop(mosq, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
        }
        return true;
    }
    // Hands over the whole batch before waiting, so the acknowledgements of ten messages overlap
    // instead of costing a round trip each.
    bool publish(const std::vector<pushagent::MqttPublish>& batch) {
        for (const auto& p : batch) {
            int mid = 0;
            if (mosquitto_publish(mosq, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()), p.payload.data(), 1,
                                  false) != MOSQ_ERR_SUCCESS) {
                return false;
            }
            // The id cannot have been acknowledged yet, because PUBACKs are read only in the loop
            // below.
            unacked.insert(mid);
        }
        while (!unacked.empty()) {
            if (mosquitto_loop(mosq, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int per_round = argc > 1 ? std::atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // the appliance's /var/run is in RAM: so is the sandbox, where there is one
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    const std::string root = bench::make_root();
    ::setenv("GSMGW_ROOT", root.c_str(), 1);
    ::setenv("GSMGW_LOG_FILE", std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : (root + "/log").c_str(), 1);
    platform::make_dirs("/var/run");
    const int port = bench::free_port();
    const pid_t broker = bench::start_broker(port);
    if (broker < 0) {
        std::fprintf(stderr, "mosquitto did not start (Debian package mosquitto)\n");
        return 1;
    }

    platform::UniqueFd sink = platform::bind_unix_dgram(pushagent::kMsgvaultSocketPath);
    pushagent::State state;
    pushagent::open_request_socket(state);
    state.protocol = pushagent::kProtocolMqtt;
    state.modems[1].hostname = "127.0.0.1";
    state.modems[1].port = std::to_string(port);
    state.modems[1].port_configured = true;
    state.modems[1].mqtt.appliance = "bench";

    // the minimal publisher sends exactly what pushagent publishes
    std::vector<mqtt_batch::Entry> entries;
    mqtt_batch::parse_batch(batch_body(), entries);
    std::vector<pushagent::MqttPublish> publishes;
    for (const auto& e : entries) {
        publishes.push_back({pushagent::expand_topic(pushagent::kDefaultTopicTemplate, "bench", e.modem), e.payload});
    }
    mosquitto_lib_init();
    Minimal minimal;
    if (!minimal.connect(port)) {
        std::fprintf(stderr, "the minimal publisher cannot connect to the broker on port %d\n", port);
        ::kill(broker, SIGTERM);
        return 1;
    }

    const std::string body = batch_body() + std::string(1, '\0');
    std::vector<double> agent_rates, minimal_rates;
    char drain[64];
    for (int round = 0; round < rounds; ++round) {
        double agent_time = 0, minimal_time = 0;
        int minimal_ok = 0, delivered = 0;
        for (int i = 0; i < per_round; ++i) {
            // the two take turns, so a change in the machine's load falls on both alike
            // msgvault's part: the batch file
            platform::write_file(pushagent::kBatchFilePath, body);
            double start = now();
            deliver_as_pushagent(state);
            agent_time += now() - start;
            ssize_t n;
            while ((n = ::recv(sink.get(), drain, sizeof drain, MSG_DONTWAIT)) > 0) {
                delivered += std::string(drain, static_cast<size_t>(n)).compare(0, 19, "np_delivery_success") == 0;
            }
            start = now();
            minimal_ok += minimal.publish(publishes) ? 1 : 0;
            minimal_time += now() - start;
        }
        if (minimal_ok != per_round || delivered != per_round) {
            std::fprintf(stderr, "round %d: %d of %d batches delivered, %d of %d minimal batches\n", round, delivered,
                         per_round, minimal_ok, per_round);
        }
        agent_rates.push_back(per_round * kBatch / agent_time);
        minimal_rates.push_back(per_round * kBatch / minimal_time);
        std::fprintf(stderr, "round %d: pushagent %.0f messages/s, minimal publisher %.0f/s, ratio %.2f\n", round,
                     agent_rates.back(), minimal_rates.back(), minimal_rates.back() / agent_rates.back());
        ::truncate((root + "/log").c_str(), 0);
    }
    const double agent = bench::median(agent_rates), least = bench::median(minimal_rates);
    std::fprintf(stderr, "median: pushagent %.0f messages/s, minimal publisher %.0f/s, time ratio %.2f (goal <= 1.2)\n",
                 agent, least, least / agent);
    std::printf("result: pushagent MQTT messages\t%.0f\t/s\t-\n", agent);
    std::printf("result: pushagent MQTT time vs minimal publisher\t%.2f\tx\t<= 1.2\n", least / agent);

    mosquitto_destroy(minimal.mosq);
    state.mqtt.close();
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    bench::remove_root(root);
    return 0;
}
