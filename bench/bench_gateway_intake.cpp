// The rate at which the whole gateway takes received messages into the inbox
// with nothing lost: eight simulated modems deliver +CMT as fast as the
// simulator can, through eight gsmlinkd, the smsserver forwarder and
// msgvault (polling mode, as the appliance ships). A round counts from the
// first delivery to the moment every message is in Inbox.db; a round that
// loses or doubles a message fails the benchmark.
//
//   bench_gateway_intake [messages per round, default 2000] [rounds, default 3] [time scale, default 1]
#include "gateway_run.h"
#include "vault_db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kModems = 8;
const char* const kDevices[kModems] = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c", "/dev/ttyMU1d",
                                       "/dev/ttyMU1e", "/dev/ttyMU1f", "/dev/ttyMU1g", "/dev/ttyMU1h"};

struct Round {
    double seconds = 0;
    long stored = 0, distinct = 0;
};

long count(testing_support::Gateway& gw, const std::string& sql) {
    vault_db::Rows rows = vault_db::query(gw.root().host("/var/Inbox/Inbox.db"), sql);
    return rows.empty() ? -1 : std::atol(rows[0][0].c_str());
}

Round run_round(int round, int messages, double time_scale) {
    testing_support::Gateway gw(time_scale);
    gw.setup({"--model", "KVOCTA8"});
    gw.root().write("/var/config/http_server_conf", "status=disable\n");
    std::vector<modemsim::Simulator*> modems;
    for (const char* device : kDevices) modems.push_back(&gw.modem(device));
    gw.daemon("msgvault");
    if (!harness::wait_until([&] { return gw.root().exists("/var/run/INBOXSQL_SMS"); }, 30)) {
        std::fprintf(stderr, "bench: msgvault did not come up\n");
        std::exit(1);
    }
    gw.daemon("smsserver");
    if (!harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKET"); }, 30)) {
        std::fprintf(stderr, "bench: the forwarder did not come up\n");
        std::exit(1);
    }
    for (const char* device : kDevices) gw.daemon("gsmlinkd", {device});
    for (int m = 0; m < kModems; ++m) {
        if (!gw.setup_shows("LD_FIFO: free:" + std::to_string(m) + " ", 600)) {
            std::fprintf(stderr, "bench: modem %d was not set up\n", m + 1);
            std::exit(1);
        }
    }
    // each daemon has answered its start-up's signal query: nothing of the start is left to slow the round
    std::this_thread::sleep_for(std::chrono::duration<double>(5 * time_scale));

    const std::string tag = "r" + std::to_string(round) + " ";
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        modems[static_cast<size_t>(i % kModems)]->command("cmt from=+49171" + std::to_string(100000 + i) +
                                                         " text=\"" + tag + "bench message " + std::to_string(i) +
                                                         "\"");
    }
    Round result;
    Clock::time_point last_change = Clock::now();
    long last = -1;
    for (;;) {
        const long now = count(gw, "select count(*) from inbox");
        if (now >= messages) break;
        if (now != last) {
            last = now;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > std::chrono::seconds(60)) {
            break;  // nothing moved for a minute: the rest is lost
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.stored = count(gw, "select count(*) from inbox");
    result.distinct = count(gw, "select count(distinct sms_txt) from inbox");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const double time_scale = argc > 3 ? std::atof(argv[3]) : 1.0;
    if (messages < 1 || rounds < 1 || time_scale <= 0) {
        std::fprintf(stderr, "usage: bench_gateway_intake [messages per round] [rounds] [time scale]\n");
        return 2;
    }
    std::vector<double> rates;
    for (int round = 1; round <= rounds; ++round) {
        const Round r = run_round(round, messages, time_scale);
        std::printf("round %d: %d offered on %d modems, %ld in the inbox (%ld distinct) after %.2f s: %.0f messages/s\n",
                    round, messages, kModems, r.stored, r.distinct, r.seconds, messages / r.seconds);
        std::fflush(stdout);
        if (r.stored != messages || r.distinct != messages) {
            std::fprintf(stderr, "bench: round %d lost or doubled messages: %ld stored, %ld distinct of %d\n", round,
                         r.stored, r.distinct, messages);
            return 1;
        }
        rates.push_back(messages / r.seconds);
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    std::printf("result: gateway intake, 8 modems, nothing lost (median)\t%.0f\tmsg/s\t-\n", median);
    return 0;
}
