// pushserver: a remote server for pushagent on loopback, for tests and make run.
#include "push_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <ctime>
#include <unistd.h>

namespace {

// Written by the signal handler and read by the loop in main; volatile sig_atomic_t makes that
// exchange well defined.
volatile sig_atomic_t stop_requested = 0;
// Sets the flag and leaves the shutdown to main, because joining a thread or closing the server is
// not allowed inside a signal handler.
void on_stop(int) { stop_requested = 1; }

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: pushserver (--http | --tcp) [--port N] [--answer WORD] [--record FILE|-]\n"
                 "A remote server for pushagent on 127.0.0.1 (port 0 or none: any free port, printed\n"
                 "at start). Each request is recorded, answered and the connection closed.\n"
                 "  --record FILE  append each request to FILE as \"request <n> <bytes>\\n\", the bytes\n"
                 "                 and \"\\n\"; \"-\" (the default) prints it readably on standard output\n"
                 "  --answer WORD  HTTP: 200 (default) 500 500-bare 404 non-http status-silence half\n"
                 "                 TCP:  ok (default) connected error\n"
                 "                 both: silence close raw:<bytes with \\r \\n \\t escapes>\n"
                 "Runs until SIGINT or SIGTERM.\n");
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the server cannot listen, and 0 after --help or a stop by
// signal.
int main(int argc, char** argv) {
    pushserver::Protocol protocol = pushserver::Protocol::Http;
    bool protocol_given = false;
    int port = 0;
    std::string answer, record = "-";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option given last without its value fails this test and ends in the bad argument
        // branch.
        bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--http" || arg == "--tcp") {
            protocol = arg == "--http" ? pushserver::Protocol::Http : pushserver::Protocol::Tcp;
            protocol_given = true;
        } else if (arg == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--answer" && has_value) {
            answer = argv[++i];
        } else if (arg == "--record" && has_value) {
            record = argv[++i];
        } else {
            std::fprintf(stderr, "pushserver: bad argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!protocol_given) {
        usage(stderr);
        return 2;
    }
    // The default waits until all arguments are read, because it depends on the protocol and
    // --answer may come before --tcp.
    if (answer.empty()) answer = protocol == pushserver::Protocol::Http ? "200" : "ok";
    // A trial lookup whose bytes are dropped: it rejects a wrong word before the port is opened.
    // The server gets the word itself and looks it up again for each request.
    pushserver::Answer check;
    if (!pushserver::answer_for(protocol, answer, check)) {
        std::fprintf(stderr, "pushserver: unknown answer '%s'\n", answer.c_str());
        return 2;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pushserver::Server server(protocol, answer);
    int count = 0;
    // Set before start(), since the server thread reads the callback without a lock. The lambda
    // holds count and record by reference, and stop() below joins the thread before either goes
    // away.
    server.on_request([&](const std::string& request) {
        ++count;
        if (record == "-") {
            std::printf("request %d (%zu bytes): %s\n", count, request.size(), pushserver::visible(request).c_str());
            std::fflush(stdout);
            return;
        }
        int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // The byte count lets a reader take a request that itself contains newlines. A third
        // request of "abc" is stored as "request 3 3\nabc\n".
        std::string entry = "request " + std::to_string(count) + " " + std::to_string(request.size()) + "\n" +
                            request + "\n";
        ssize_t ignored = ::write(fd, entry.data(), entry.size());
        (void)ignored;
        ::close(fd);
    });
    if (!server.start(port)) {
        std::perror("pushserver: listen");
        return 1;
    }
    // Asks the server for the port, because with port 0 the system has picked one.
    std::printf("pushserver: listening on 127.0.0.1:%d (%s), answering %s\n", server.port(),
                protocol == pushserver::Protocol::Http ? "http" : "tcp", answer.c_str());
    std::fflush(stdout);
    while (!stop_requested) {
        // A signal that lands between the flag test and the sleep is noticed after at most these
        // 100 ms.
        struct timespec tick = {0, 100000000};
        nanosleep(&tick, nullptr);
    }
    server.stop();
    return 0;
}
