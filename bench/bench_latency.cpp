// How long a received message takes from the modem to its receiver: from the
// moment the simulated modem is told to put a +CMT on the line to the moment
// the push server (HTTP or raw TCP) has the whole request that carries it, or
// an MQTT subscriber has its publish, per message, at 1, 10 and 100 messages
// a second (over all modems together) on one and on eight modems, in both
// send paces. Beside each figure the same road with pushagent replaced by a
// bare client in this process, which takes msgvault's prepared body, delivers
// it as plainly as it can (one connection, the request, the answer; or one
// kept MQTT connection with QoS 1) and says "np_delivery_success".
//
//   build/bench/bench_latency                         every series, then the result lines
//   build/bench/bench_latency --series PATH PACE MODEMS   one series (PATH http, tcp or mqtt)
//
// A series runs in a process of its own with its own root, ports and IPC
// keys: the appliance's outside (shared memory, LD FIFO reader), one
// simulated standard module (std-smsready) and one gsmlinkd per modem
// (modem_family=standard, send_pace=PACE), the smsserver forwarder, msgvault
// in push mode and pushagent, all at time scale 1. Each rate offers its
// messages evenly spaced, round robin over the modems; the first rate runs
// through pushagent, then pushagent is stopped and the bare client takes its
// socket for the same rates.
//
// BENCH_LATENCY_QUICK=1 runs only the answer pace on eight modems (the goal).
#include "appliance.h"
#include "bench_net.h"
#include "harness.h"
#include "modemsim.h"
#include "mqtt_batch.h"
#include "platform.h"
#include "push_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Rate {
    int per_second;
    int messages;
};
// enough messages for a p99 at the higher rates, and ten seconds at the lowest
constexpr Rate kRates[] = {{1, 10}, {10, 100}, {100, 300}};
constexpr double kArrivalDeadline = 30;  // seconds after the last message was offered

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Every message's text carries its number between two markers that survive
// percent-encoding, XML, JSON and the TCP lines alike.
std::string text_of(int n) { return "LATQ" + std::to_string(n) + "Q"; }

// The numbers of the messages a request or a publish carries.
std::vector<int> numbers_in(const std::string& bytes) {
    std::vector<int> found;
    for (size_t at = bytes.find("LATQ"); at != std::string::npos; at = bytes.find("LATQ", at + 4)) {
        size_t end = bytes.find('Q', at + 4);
        if (end == std::string::npos || end == at + 4) continue;
        found.push_back(std::atoi(bytes.substr(at + 4, end - at - 4).c_str()));
    }
    return found;
}

// When each message reached the receiver (the first time: a batch sent again counts once).
class Arrivals {
public:
    void note(const std::string& bytes) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int n : numbers_in(bytes)) times_.emplace(n, now);
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }
    bool has(int n, Clock::time_point& when) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = times_.find(n);
        if (it == times_.end()) return false;
        when = it->second;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<int, Clock::time_point> times_;
};

// ---------------------------------------------------------------- the MQTT side: broker and subscriber

struct Subscriber {
    struct mosquitto* mosq = nullptr;
    Arrivals* arrivals = nullptr;
    std::atomic<bool> subscribed{false};

    static void on_connect(struct mosquitto* m, void*, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, "gsmgw/#", 1);
    }
    static void on_subscribe(struct mosquitto*, void* obj, int, int, const int*) {
        static_cast<Subscriber*>(obj)->subscribed = true;
    }
    static void on_message(struct mosquitto*, void* obj, const struct mosquitto_message* message) {
        static_cast<Subscriber*>(obj)->arrivals->note(
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
    }
    void start(int port, Arrivals& into) {
        arrivals = &into;
        mosq = mosquitto_new("bench-subscriber", true, this);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_subscribe_callback_set(mosq, on_subscribe);
        mosquitto_message_callback_set(mosq, on_message);
        if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) fail("the subscriber cannot connect");
        mosquitto_loop_start(mosq);
        if (!harness::wait_until([&] { return subscribed.load(); }, 10)) fail("the subscriber did not subscribe");
    }
    void stop() {
        if (mosq == nullptr) return;
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, true);
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
};

// ---------------------------------------------------------------- the bare client in pushagent's place

std::string percent_encoded(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Takes the prepared bodies msgvault names on /var/run/UNIXSOCKETHTTP and
// delivers each with no more than it takes.
class BareClient {
public:
    BareClient(const std::string& path, int port) : path_(path), port_(port) {}
    ~BareClient() { stop(); }

    void start() {
        socket_ = platform::bind_unix_dgram("/var/run/UNIXSOCKETHTTP");
        if (!socket_) fail("the bare client cannot bind /var/run/UNIXSOCKETHTTP");
        if (path_ == "mqtt") connect_broker();
        stopping_ = false;
        thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
        if (mosq_ != nullptr) {
            mosquitto_disconnect(mosq_);
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
        }
        socket_.reset();
        platform::remove_file("/var/run/UNIXSOCKETHTTP");
    }

private:
    static void on_publish(struct mosquitto*, void* obj, int mid) { static_cast<BareClient*>(obj)->unacked_.erase(mid); }
    static void on_connect(struct mosquitto*, void* obj, int rc) { static_cast<BareClient*>(obj)->connected_ = rc == 0; }

    void connect_broker() {
        mosq_ = mosquitto_new("bench-bare", true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_publish_callback_set(mosq_, on_publish);
        mosquitto_connect_callback_set(mosq_, on_connect);
        if (mosquitto_connect(mosq_, "127.0.0.1", port_, 60) != MOSQ_ERR_SUCCESS) fail("bare: cannot connect");
        while (!connected_) {
            if (mosquitto_loop(mosq_, 1000, 1) != MOSQ_ERR_SUCCESS) fail("bare: the broker did not take us");
        }
    }

    void serve() {
        platform::UniqueFd notice = platform::unix_dgram_socket();
        char request[1024];
        while (!stopping_) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_.get(), &readable);
            if (platform::select_wait(socket_.get() + 1, &readable, nullptr, 0.2) <= 0) {
                if (mosq_ != nullptr) mosquitto_loop_misc(mosq_);
                continue;
            }
            ssize_t n = ::recv(socket_.get(), request, sizeof request - 1, 0);
            if (n <= 0) continue;
            request[n] = '\0';
            const char kKind3[] = "post-sms-modem 3 ";
            if (std::strncmp(request, kKind3, sizeof kKind3 - 1) != 0) continue;  // req_sms_data and the like
            std::string file = request + sizeof kKind3 - 1;
            file = file.substr(0, file.find("]|["));
            std::string body;
            const bool read = platform::read_file(file, body);
            platform::remove_file(file);
            body.resize(std::char_traits<char>::length(body.c_str()));
            const bool delivered = read && deliver(body);
            const char* word = delivered ? "np_delivery_success" : "np_delivery_failed";
            platform::send_unix_dgram(notice.get(), "/var/run/TEMP_UNIXSOCKETHTTP", word, std::strlen(word) + 1);
        }
    }

    bool deliver(const std::string& body) {
        if (path_ == "mqtt") return publish(body);
        std::string bytes;
        if (path_ == "http") {
            const std::string form = "XMLDATA=" + percent_encoded(body.substr(body.find("XMLDATA=") == 0 ? 8 : 0));
            bytes = "POST /inbox/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " + std::to_string(form.size() + 2) + "\r\n\r\n" + form + "\r\n";
        } else {
            bytes = "From: bench\r\nAuthentication: OFF\r\nData-Length: " + std::to_string(body.size() + 2) +
                    "\r\n\r\n" + body;
        }
        int fd = bench::connect_loopback(port_);
        if (fd < 0) return false;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        char answer[256];
        ok = ok && ::recv(fd, answer, sizeof answer, 0) > 0;
        ::close(fd);
        return ok;
    }

    bool publish(const std::string& body) {
        std::vector<mqtt_batch::Entry> entries;
        if (!mqtt_batch::parse_batch(body, entries)) return false;
        for (const auto& e : entries) {
            int mid = 0;
            const std::string topic = "gsmgw/bench/modem" + std::to_string(e.modem) + "/inbox";
            if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(e.payload.size()), e.payload.data(), 1,
                                  false) != MOSQ_ERR_SUCCESS) {
                return false;
            }
            unacked_.insert(mid);
        }
        const Clock::time_point start = Clock::now();
        while (!unacked_.empty()) {
            if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS || seconds_since(start) > 10) return false;
        }
        return true;
    }

    std::string path_;
    int port_;
    platform::UniqueFd socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    struct mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    std::set<int> unacked_;
};

// ---------------------------------------------------------------- one series

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Offers the messages of one rate and prints "latency: VARIANT RATE p50 p99 max count" (milliseconds).
void run_rate(const char* variant, const Rate& rate, int& next_number,
              std::vector<std::unique_ptr<modemsim::Simulator>>& modems, const Arrivals& arrivals) {
    const int first = next_number;
    std::vector<Clock::time_point> offered;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rate.messages; ++i) {
        const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(i) / rate.per_second));
        std::this_thread::sleep_until(due);
        modemsim::Simulator& modem = *modems[static_cast<size_t>(i) % modems.size()];
        const int n = next_number++;
        offered.push_back(Clock::now());
        const std::string reply = modem.command("deliver from=+4917012345 text=\"" + text_of(n) + "\"");
        if (reply.compare(0, 6, "OK cmt") != 0) fail("the modem did not put a +CMT on the line: " + reply);
    }
    const Clock::time_point last_offered = Clock::now();
    auto all_there = [&] {
        Clock::time_point when;
        for (int n = first; n < next_number; ++n) {
            if (!arrivals.has(n, when)) return false;
        }
        return true;
    };
    while (!all_there()) {
        if (seconds_since(last_offered) > kArrivalDeadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<double> ms;
    for (int n = first; n < next_number; ++n) {
        Clock::time_point when;
        if (arrivals.has(n, when)) {
            ms.push_back(std::chrono::duration<double, std::milli>(when - offered[static_cast<size_t>(n - first)]).count());
        }
    }
    if (ms.size() != offered.size()) {
        std::fprintf(stderr, "bench: %s at %d/s: %zu of %zu messages arrived\n", variant, rate.per_second, ms.size(),
                     offered.size());
    }
    std::printf("latency: %s %d %.1f %.1f %.1f %zu %zu\n", variant, rate.per_second, percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), offered.size());
    std::fflush(stdout);
    // the queue drained before the next rate begins
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

int series(const std::string& path, const std::string& pace, int count) {
    if (path != "http" && path != "tcp" && path != "mqtt") fail("path is http, tcp or mqtt");
    if (count < 1 || count > 8) fail("one to eight modems");
    ::setenv("GSMGW_TIME_SCALE", "1", 1);
    harness::TempRoot root;
    appliance::Options outside_options;
    if (count > 1) outside_options.model = "KVOCTA8";
    appliance::Appliance outside(outside_options);
    std::string error;
    if (!outside.start(&error)) fail("appliance: " + error);

    Arrivals arrivals;
    const int port = bench::free_port();
    std::unique_ptr<pushserver::Server> server;
    pid_t broker = -1;
    Subscriber subscriber;
    if (path == "mqtt") {
        mosquitto_lib_init();
        broker = bench::start_broker(port);
        if (broker < 0) fail("mosquitto did not start (Debian package mosquitto)");
        subscriber.start(port, arrivals);
    } else {
        server.reset(new pushserver::Server(path == "http" ? pushserver::Protocol::Http : pushserver::Protocol::Tcp,
                                            path == "http" ? "200" : "ok"));
        server->on_request([&arrivals](const std::string& request) { arrivals.note(request); });
        if (!server->start(port)) fail("the push server did not start");
    }
    const int protocol = path == "http" ? 1 : path == "tcp" ? 0 : 3;
    root.write("/var/config/http_server_conf", "timeout=600\nprotocol=" + std::to_string(protocol) + "\nstatus=enable\n");
    root.write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nport=" + std::to_string(port) +
                                                     "\ndefault-page=inbox/push\nmax_msgs=50\nsend_msgindex=1\n"
                                                     "mqtt-appliance=bench\n");

    const auto env = root.environment(1);
    harness::Child msgvault(harness::built_program("msgvault"), {}, env, root.path());
    if (!harness::wait_until([&] { return harness::log_contains(root.log_file(), "Calling process_request."); }, 30)) {
        fail("msgvault did not start: " + msgvault.stderr_text());
    }
    harness::Child forwarder(harness::built_program("smsserver"), {}, env, root.path());
    harness::Child pushagent(harness::built_program("pushagent"), {}, env, root.path());

    std::vector<std::unique_ptr<modemsim::Simulator>> modems;
    std::vector<harness::Child> daemons;
    for (int i = 0; i < count; ++i) {
        std::string device = std::string("/dev/ttyMU1") + static_cast<char>('a' + i);
        root.write("/var/config/mdm" + std::to_string(i) + "_initstrings",
                   "modem_family=standard\nsend_pace=" + pace + "\n");
        modemsim::Options sim;
        sim.device = device;
        sim.restart_delay = 0.5;
        sim.profile = "std-smsready";
        modems.push_back(std::make_unique<modemsim::Simulator>(sim));
        if (!modems.back()->start()) fail("modemsim: " + modems.back()->error());
        daemons.emplace_back(harness::built_program("gsmlinkd"), std::vector<std::string>{device}, env, root.path());
    }
    auto enabled = [&] {
        const std::vector<std::string>& lines = outside.fifo_lines();
        for (int i = 0; i < count; ++i) {
            if (std::find(lines.begin(), lines.end(), "free:" + std::to_string(i)) == lines.end()) return false;
        }
        return true;
    };
    if (!harness::wait_until(enabled, 180)) fail("the modems were never enabled");
    // pushagent serves its socket from its first request for data on (five seconds after its start)
    if (!harness::wait_until([&] {
            return harness::log_contains(root.log_file(), "Pushagent sending message to msgvault: req_sms_data");
        }, 30)) {
        fail("pushagent never asked msgvault for data: " + pushagent.stderr_text());
    }
    // the start-up work (signal query, first sweep of the store) done before the clock runs
    harness::wait_until([] { return false; }, 3);
    if (!pushagent.running() || !msgvault.running() || !forwarder.running()) fail("a daemon ended");

    int next_number = 0;
    for (const Rate& rate : kRates) run_rate("pushagent", rate, next_number, modems, arrivals);
    pushagent.stop();
    BareClient bare(path, port);
    bare.start();
    for (const Rate& rate : kRates) run_rate("bare", rate, next_number, modems, arrivals);
    bare.stop();

    for (auto& daemon : daemons) daemon.stop();
    forwarder.stop();
    msgvault.stop();
    subscriber.stop();
    if (server) server->stop();
    if (broker > 0) {
        ::kill(broker, SIGTERM);
        ::waitpid(broker, nullptr, 0);
    }
    return 0;
}

// ---------------------------------------------------------------- running the series

struct Figure {
    double p50 = -1, p99 = -1, max = -1;
    size_t arrived = 0, offered = 0;
};

// Runs one series as a child process of this program and reads its figures.
bool run_series(const std::string& self, const std::string& path, const std::string& pace, int modems,
                std::map<std::string, std::map<int, Figure>>& figures) {
    std::fprintf(stderr, "== %s, %s pace, %d modem%s\n", path.c_str(), pace.c_str(), modems, modems > 1 ? "s" : "");
    const std::string command = "'" + self + "' --series " + path + " " + pace + " " + std::to_string(modems);
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return false;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        char variant[32];
        int rate = 0;
        Figure f;
        if (std::sscanf(line, "latency: %31s %d %lf %lf %lf %zu %zu", variant, &rate, &f.p50, &f.p99, &f.max,
                        &f.arrived, &f.offered) == 7) {
            figures[variant][rate] = f;
            std::fprintf(stderr, "   %-9s %3d/s: p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms (%zu of %zu)\n", variant,
                         rate, f.p50, f.p99, f.max, f.arrived, f.offered);
        }
    }
    return ::pclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--series") == 0) return series(argv[2], argv[3], std::atoi(argv[4]));
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("readlink /proc/self/exe");
    self[n] = '\0';
    const bool quick = std::getenv("BENCH_LATENCY_QUICK") != nullptr;
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::fprintf(stderr, "load average at the start: %.1f\n", load[0]);
    for (const char* pace : {"answer", "fixed"}) {
        if (quick && std::strcmp(pace, "answer") != 0) continue;
        for (int modems : {1, 8}) {
            if (quick && modems != 8) continue;
            for (const char* path : {"http", "tcp", "mqtt"}) {
                std::map<std::string, std::map<int, Figure>> figures;
                const bool ok = run_series(self, path, pace, modems, figures);
                for (const Rate& rate : kRates) {
                    const Figure& push = figures["pushagent"][rate.per_second];
                    const Figure& bare = figures["bare"][rate.per_second];
                    const bool goal = std::strcmp(pace, "answer") == 0 && modems == 8 && rate.per_second == 10;
                    char name[200];
                    std::snprintf(name, sizeof name, "latency %s %s %dm %d/s p50 (bare %.1f)", pace, path, modems,
                                  rate.per_second, bare.p50);
                    if (!ok || push.arrived == 0 || push.arrived != push.offered) {
                        std::printf("result: %s\tfailed\t-\t-\n", name);
                        continue;
                    }
                    std::printf("result: %s\t%.1f\tms\t%s\n", name, push.p50, goal ? "<= 20" : "-");
                    std::snprintf(name, sizeof name, "latency %s %s %dm %d/s p99 (max %.0f; bare %.1f/%.0f)", pace,
                                  path, modems, rate.per_second, push.max, bare.p99, bare.max);
                    std::printf("result: %s\t%.1f\tms\t%s\n", name, push.p99, goal ? "<= 100" : "-");
                    std::fflush(stdout);
                }
            }
        }
    }
    if (::getloadavg(load, 3) > 0) std::fprintf(stderr, "load average at the end: %.1f\n", load[0]);
    return 0;
}
