// How close gsmlinkd comes to the fixed waits of the send exchange when the
// modem answers at once.
//
//   build/bench/bench_gsmlinkd_send [messages, default 100]
//
// Starts the built gsmlinkd at time scale 1 against the simulated modem
// (answering without delay) under a temporary root, waits for the modem to
// be enabled, then sends single-part direct messages through the command
// port one after the other, each as soon as the LD FIFO reported the one
// before (after one more that is not timed, for the end of the start-up). The exchange of one part has four fixed one-second sleeps: before
// waiting for the prompt, after the prompt is readable, before waiting for
// the result, after the result is readable. Those four sleeps are measured
// on their own in this process (the same platform sleep the daemon uses);
// the report gives the time per part beside them and their ratio.
#include "appliance.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"
#include "platform_ipc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFixedSleepsPerPart = 4;
constexpr int kCommandPort = 40403;  // /dev/ttyMU1a, modem index 0

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 100;
    if (messages < 1) fail("messages must be 1 or more");
    ::setenv("GSMGW_TIME_SCALE", "1", 1);

    harness::TempRoot root;
    appliance::Appliance outside;
    std::string error;
    if (!outside.start(&error)) fail("appliance: " + error);
    modemsim::Options sim;
    sim.device = "/dev/ttyMU1a";
    sim.restart_delay = 0.5;
    modemsim::Simulator modem(sim);
    if (!modem.start()) fail("modemsim: " + modem.error());
    harness::Child daemon(harness::built_program("gsmlinkd"), {"/dev/ttyMU1a"}, root.environment(1.0), root.path());

    std::printf("starting gsmlinkd at time scale 1 (the modem reset takes about half a minute) ...\n");
    std::fflush(stdout);
    auto enabled = [&] {
        for (const std::string& line : outside.fifo_lines()) {
            if (line == "free:0") return true;
        }
        return false;
    };
    if (!harness::wait_until(enabled, 300)) fail("the modem was never enabled");
    // the start-up query is the last exchange before the main loop
    if (!harness::wait_until([&] {
            for (const std::string& c : modem.received_commands()) {
                if (c == "AT+CSQ") return true;
            }
            return false;
        }, 60)) {
        fail("no start-up signal query");
    }

    platform::UniqueFd port = platform::udp_socket();
    size_t lines_before = outside.fifo_lines().size();
    Clock::time_point start = Clock::now();
    // message 0 warms up: the daemon may still be finishing its start-up
    for (int i = 0; i <= messages; ++i) {
        if (i == 1) start = Clock::now();
        std::string datagram = "message " + std::to_string(i) + "^|^+4917012345^|^0^|^24^|^benchmark message number";
        if (platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPort), datagram.data(), datagram.size()) < 0) {
            fail("send to the command port");
        }
        std::string wanted = "Msg_Modem:0:1:" + std::to_string(i);
        if (!harness::wait_until([&] { return outside.fifo_lines().size() > lines_before &&
                                              outside.fifo_lines().back() == wanted; }, 120)) {
            fail("no " + wanted + " on the LD FIFO");
        }
        lines_before = outside.fifo_lines().size();
    }
    double total = seconds_since(start);

    // the fixed sleeps of one part, measured here
    Clock::time_point sleeps_start = Clock::now();
    for (int i = 0; i < kFixedSleepsPerPart; ++i) platform::sleep_logical(1);
    double sleeps = seconds_since(sleeps_start);

    double per_part = total / messages;
    std::printf("messages: %d (after one to warm up), accepted by the modem: %zu\n", messages,
                modem.sent_messages().size() - 1);
    std::printf("time per part: %.4f s\n", per_part);
    std::printf("mandated fixed waits per part: %d x 1 s = %d s nominal, %.4f s measured\n", kFixedSleepsPerPart,
                kFixedSleepsPerPart, sleeps);
    std::printf("ratio (time per part / measured waits): %.4f (goal: at most 1.02)\n", per_part / sleeps);
    // the lines bench/run_all.sh gathers
    std::printf("result: gsmlinkd send, time per single-part message\t%.4f\ts\t-\n", per_part);
    std::printf("result: gsmlinkd send, per part / its fixed waits\t%.4f\tx\t<= 1.02\n", per_part / sleeps);
    if (std::getenv("BENCH_TRANSCRIPT")) std::printf("%s", modem.transcript().c_str());
    daemon.stop();
    return 0;
}
