// Prepared-body deliveries per second: pushagent's send_nonpolling_to_server
// to a loopback HTTP server, beside a minimal client that makes the same
// exchange (the same request bytes, the response head read, the connection
// closed) in the same run.
//
//   bench_pushagent_delivery [deliveries per round, default 500] [rounds, default 5]
#include "push_server.h"
#include "platform_tcp.h"
#include "pushagent.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A body of the size msgvault prepares for a batch of ten messages.
std::string prepared_body() {
    std::string body = "username=u&password=p&XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n";
    for (int i = 0; i < 10; ++i) {
        body += "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+491701234567</SenderNumber>\r\n"
                "<Date>26/12/20</Date>\r\n<Time>10:00:0" + std::to_string(i) +
                "</Time>\r\n<Message>Meeting moved to 3 pm, room B &amp; C</Message>\r\n</MessageNotification>\r\n";
    }
    return body + "</Response>\r\n";
}

bool minimal_exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string head;
    char buffer[512];
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok && head.compare(0, 12, "HTTP/1.1 200") == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int per_round = argc > 1 ? std::atoi(argv[1]) : 500;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // /var/run of the appliance is a RAM file system: so is the sandbox, where there is one
    char shm_template[] = "/dev/shm/gwbench.XXXXXX";
    char tmp_template[] = "/tmp/gwbench.XXXXXX";
    char* root_template = ::mkdtemp(shm_template) != nullptr ? shm_template : ::mkdtemp(tmp_template);
    if (root_template == nullptr) return 1;
    std::string root = root_template;
    ::setenv("GSMGW_ROOT", root.c_str(), 1);
    ::setenv("GSMGW_LOG_FILE", std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : (root + "/log").c_str(), 1);
    platform::make_dirs("/var/run");

    // "Connection is okay." for every delivery would time the terminal; the
    // figures go to the standard output that was there at start
    FILE* results = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (results == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    pushserver::Server server(pushserver::Protocol::Http, "200");
    if (!server.start()) return 1;
    platform::UniqueFd sink = platform::bind_unix_dgram(pushagent::kMsgvaultSocketPath);
    pushagent::State state;
    pushagent::open_request_socket(state);
    state.modems[1].hostname = "127.0.0.1";
    state.modems[1].port = std::to_string(server.port());
    state.modems[1].default_page = "recv";
    std::string body = prepared_body();

    // the request the minimal client sends: exactly what pushagent sent
    platform::write_file(pushagent::kBatchFilePath, body);
    pushagent::send_nonpolling_to_server(state, pushagent::kBatchFilePath);
    std::string request = server.requests().back();

    std::vector<double> agent_rates, minimal_rates;
    char drain[64];
    for (int round = 0; round < rounds; ++round) {
        // the two take turns, so a change in the machine's load falls on both alike
        double agent_time = 0, minimal_time = 0;
        int delivered = 0, minimal_ok = 0;
        for (int i = 0; i < per_round; ++i) {
            platform::write_file(pushagent::kBatchFilePath, body);
            double start = now();
            delivered += pushagent::send_nonpolling_to_server(state, pushagent::kBatchFilePath) ? 1 : 0;
            agent_time += now() - start;
            while (::recv(sink.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            start = now();
            minimal_ok += minimal_exchange(server.port(), request) ? 1 : 0;
            minimal_time += now() - start;
        }
        if (delivered != per_round || minimal_ok != per_round) {
            std::fprintf(stderr, "round %d: %d of %d delivered, %d of %d minimal exchanges\n", round, delivered,
                         per_round, minimal_ok, per_round);
        }
        agent_rates.push_back(per_round / agent_time);
        minimal_rates.push_back(per_round / minimal_time);
        std::fprintf(stderr, "round %d: pushagent %.0f/s, minimal client %.0f/s, ratio %.2f\n", round, agent_rates.back(),
                    minimal_rates.back(), minimal_rates.back() / agent_rates.back());
        ::truncate((root + "/log").c_str(), 0);
    }
    double agent = median(agent_rates), minimal = median(minimal_rates);
    std::fprintf(stderr, "median: pushagent %.0f deliveries/s (%.0f us each), minimal client %.0f/s (%.0f us), "
                "time ratio %.2f (goal <= 1.2), body %zu bytes, request %zu bytes\n",
                agent, 1e6 / agent, minimal, 1e6 / minimal, minimal / agent, body.size(), request.size());
    // for bench/run_all.sh
    std::fprintf(results, "result: pushagent prepared-body deliveries\t%.0f\t/s\t-\n", agent);
    std::fprintf(results, "result: pushagent delivery time vs minimal client\t%.2f\tx\t<= 1.2\n", minimal / agent);
    std::fclose(results);
    server.stop();
    platform::remove_file(pushagent::kMsgvaultSocketPath);
    platform::remove_file(pushagent::kRequestSocketPath);
    ::unlink((root + "/log").c_str());
    ::rmdir((root + "/var/run").c_str());
    ::rmdir((root + "/var").c_str());
    ::rmdir(root.c_str());
    return 0;
}
