// The whole receiving path under a burst: four simulated modems deliver
// 1,000 messages as fast as the simulator can, through four gsmlinkd, the
// smsserver forwarder, msgvault and pushagent to the test push server, once
// with nothing taken away (wind modems with unacknowledged +CMT, and
// standard modems with receive_ack=cnma) and once each with msgvault, the
// forwarder or pushagent killed (kill -9) at a random moment and started
// again, and with standard modems under receive_mode=store (+CMTI, read,
// delete). Every message offered must be in the inbox once and pushed at
// least once; the counts are printed. msgvault acknowledges what it has
// stored to the forwarder, which keeps every record until then and hands on
// again what a killed msgvault had not stored; the forwarder's socket is
// kept by the fixture (as a supervisor's socket unit keeps it), so what
// waited there when the forwarder was killed is read by the next one, and a
// record it hands on again keeps its number, which msgvault knows as a
// repeat. A kill of one gsmlinkd ("gsmlinkd"
// below) survives only where the modem keeps the message: receive_ack=cnma
// or receive_mode=store (a wind modem's unacknowledged +CMT on the line when
// its gsmlinkd dies is gone, as with any modem without an acknowledgement).
// The burst starts as soon as every modem is announced free, so it also
// comes during each modem's first sweep and, after a gsmlinkd's restart,
// during the sweep of that start.
#include "gateway_run.h"
#include "push_gateway.h"
#include "push_server.h"
#include "vault_db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::Gateway;

constexpr int kModems = 4;
constexpr int kMessages = 1000;
const char* const kDevices[kModems] = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c", "/dev/ttyMU1d"};

std::string text_of(int message) { return "drill message " + std::to_string(message); }

struct Counts {
    int offered = 0, in_inbox = 0, lost = 0, inbox_duplicates = 0;
    int pushed = 0, not_pushed = 0, push_duplicates = 0;
};

// One logical second lasts 100 ms: msgvault waits 5 logical seconds for the
// record after its header, and a loaded machine may leave the forwarder
// unscheduled for more than the 100 ms that the fixture's usual scale gives.
constexpr double kTimeScale = 0.1;
// The records msgvault stores in one transaction at most (msgvault.h kMaxBatch).
constexpr int kMostInOneCommit = 256;

struct Drill {
    Gateway gw{kTimeScale};
    pushserver::Server server{pushserver::Protocol::Http, "200"};
    std::vector<modemsim::Simulator*> modems;
    harness::Child* vault = nullptr;
    harness::Child* forwarder = nullptr;
    harness::Child* pusher = nullptr;
    harness::Child* linkd[kModems] = {};
    harness::Child* killed_linkd = nullptr;  // the gsmlinkd killed, its output kept

    // acknowledged: standard modems, each +CMT acknowledged with AT+CNMA once
    // gsmlinkd has its record (else the network delivers it again); stored:
    // standard modems with receive_mode=store (+CMTI, read, delete); neither:
    // the wind family's unacknowledged +CMT, written to the line whatever happens
    bool acknowledged = false;
    bool stored = false;
    bool standard() const { return acknowledged || stored; }

    void start() {
        ASSERT_TRUE(server.start());
        gw.setup({"--model", "KVQUAD4", "--push", "--push-server", "127.0.0.1:" + std::to_string(server.port())});
        // pushagent asks for data every 5 logical seconds, 50 messages a post
        gw.root().write("/var/config/http_server_conf", "status=enable\ntimeout=5\nprotocol=1\n");
        gw.root().write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nport=" + std::to_string(server.port()) +
                                                              "\ndefault-page=inbox/push\nmax_msgs=50\nsend_msgindex=1\n");
        for (int m = 0; m < kModems; ++m) {
            modems.push_back(&gw.modem(kDevices[m], true, 2, standard() ? "std-qind" : "wind"));
            if (standard()) {
                const std::string path = "/var/config/mdm" + std::to_string(m) + "_initstrings";
                gw.root().write(path, gw.root().read(path) + "modem_family=standard\n" +
                                          (acknowledged ? "receive_ack=cnma\n" : "receive_mode=store\n"));
            }
        }
        start_vault();
        start_forwarder();
        start_pusher();
        for (int m = 0; m < kModems; ++m) start_linkd(m);
        // every modem set up: announced free on the LD FIFO
        for (int m = 0; m < kModems; ++m) {
            ASSERT_TRUE(gw.setup_shows("LD_FIFO: free:" + std::to_string(m) + " ", 60)) << gw.setup_view();
        }
    }
    void start_vault() {
        vault = &gw.daemon("msgvault");
        ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/INBOXSQL_SMS"); }));
    }
    // its socket is kept by the fixture, as a supervisor keeps it: what waited
    // there while it was killed is read by the next one
    void start_forwarder() {
        forwarder = &gw.daemon("smsserver");
        ASSERT_TRUE(harness::wait_until(
            [&] { return forwarder->stdout_text().find("smsserver: listening on") != std::string::npos; }));
    }
    void start_pusher() { pusher = &gw.daemon("pushagent"); }
    void start_again(const std::string& program) {
        if (program == "msgvault") start_vault();
        if (program == "smsserver") start_forwarder();
        if (program == "pushagent") start_pusher();
    }
    void start_linkd(int m) { linkd[m] = &gw.daemon("gsmlinkd", {kDevices[m]}); }

    // Message i goes to modem i % 4, from a sender of its own.
    // A modem whose store is full refuses a message: the network keeps it
    // and those after it, in order, and offers them again later.
    std::deque<int> refused[kModems];

    // Whether the modem took message i.
    bool offer(int i) {
        // deliver follows what the modem was told (AT+CNMI, AT+CSMS); cmt writes the +CMT now
        const std::string reply = modems[static_cast<size_t>(i % kModems)]->command(
            std::string(standard() ? "deliver" : "cmt") + " from=+49170" + std::to_string(100000 + i) + " text=\"" +
            text_of(i) + "\"");
        if (reply.find("message store full") != std::string::npos) return false;
        EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << i << ": " << reply;
        return true;
    }
    // Offers again what the modems refused, oldest first; whether none is left.
    bool offer_refused() {
        bool none_left = true;
        for (std::deque<int>& waiting : refused) {
            while (!waiting.empty() && offer(waiting.front())) waiting.pop_front();
            none_left = none_left && waiting.empty();
        }
        return none_left;
    }
    void deliver(int i) {
        std::deque<int>& waiting = refused[i % kModems];
        offer_refused();
        if (!waiting.empty() || !offer(i)) waiting.push_back(i);
    }

    std::map<std::string, int> inbox_texts() { return e2e::inbox_text_counts(gw.root().host("/var/Inbox/Inbox.db")); }
    std::map<std::string, int> pushed_texts() { return e2e::pushed_text_counts(server.requests()); }

    Counts count() {
        Counts c;
        c.offered = kMessages;
        const std::map<std::string, int> inbox = inbox_texts(), pushed = pushed_texts();
        // each text once where it should be: found, missing, and the copies beyond the first
        auto tally = [](const std::map<std::string, int>& texts, const std::string& text, int& found, int& missing,
                        int& again) {
            auto it = texts.find(text);
            if (it == texts.end()) {
                ++missing;
                return;
            }
            ++found;
            again += it->second - 1;
        };
        for (int i = 0; i < kMessages; ++i) {
            tally(inbox, text_of(i), c.in_inbox, c.lost, c.inbox_duplicates);
            tally(pushed, text_of(i), c.pushed, c.not_pushed, c.push_duplicates);
        }
        return c;
    }

    // Where the first lost messages were last seen, by their senders: the
    // modem's line, its gsmlinkd's output, the forwarder, msgvault's log.
    void explain_lost() {
        std::map<std::string, int> inbox = inbox_texts();
        int shown = 0;
        const std::vector<harness::LogEntry> log = harness::read_log(gw.root().log_file());
        for (int i = 0; i < kMessages && shown < 5; ++i) {
            if (inbox.count(text_of(i)) != 0) continue;
            ++shown;
            const std::string sender = "+49170" + std::to_string(100000 + i);
            const int m = i % kModems;
            const bool on_line = modems[static_cast<size_t>(m)]->transcript().find(sender) != std::string::npos;
            const bool in_linkd = linkd[m]->stderr_text().find(sender) != std::string::npos ||
                                  (killed_linkd != nullptr && killed_linkd->stderr_text().find(sender) != std::string::npos);
            const bool forwarded = forwarder->stdout_text().find(sender) != std::string::npos;
            std::printf("lost: message %d from %s (modem %d): on the line %d, in its gsmlinkd's output %d, "
                        "forwarded %d\n",
                        i, sender.c_str(), m + 1, on_line, in_linkd, forwarded);
            for (const harness::LogEntry& entry : log) {
                if (entry.ident == "recvapi" && entry.message.find(sender) != std::string::npos)
                    std::printf("  msgvault: %s\n", entry.message.c_str());
            }
        }
        // what the modems still hold (a message left in a store was not lost by the network)
        for (int m = 0; m < kModems; ++m)
            std::printf("modem %d: %s\n", m + 1, modems[static_cast<size_t>(m)]->command("status").c_str());
        for (const harness::LogEntry& entry : log) {
            if (entry.ident == "recvapi" && (entry.message.find("dropped") != std::string::npos ||
                                             entry.message.find("not stored") != std::string::npos ||
                                             entry.message.find("ignored") != std::string::npos))
                std::printf("  msgvault: %s\n", entry.message.c_str());
        }
    }

    // Until every message is in the inbox and pushed, or nothing moved for a while.
    Counts settle(double quiet_seconds) {
        Counts last = count();
        double still = 0;
        while (still < quiet_seconds && (last.lost > 0 || last.not_pushed > 0)) {
            harness::wait_until([] { return false; }, 0.5);
            Counts now = count();
            const bool moved = now.in_inbox != last.in_inbox || now.pushed != last.pushed;
            still = moved ? 0 : still + 0.5;
            last = now;
        }
        return last;
    }
};

void print(const char* what, const Counts& c) {
    std::printf("drill %s: %d offered, %d in the inbox (%d lost, %d duplicates), %d pushed (%d not pushed, %d pushed "
                "again)\n",
                what, c.offered, c.in_inbox, c.lost, c.inbox_duplicates, c.pushed, c.not_pushed, c.push_duplicates);
    std::fflush(stdout);
}

struct KillCase {
    const char* name;
    const char* program;  // nullptr: nothing killed; "gsmlinkd": the one of a modem picked at random
    bool acknowledged;    // standard modems with receive_ack=cnma
    bool stored;          // standard modems with receive_mode=store
};

class DrillNoLoss : public ::testing::TestWithParam<KillCase> {};

TEST_P(DrillNoLoss, BurstOnFourModemsReachesTheInboxOnceAndIsPushed) {
    const KillCase& kill = GetParam();
    Drill drill;
    drill.acknowledged = kill.acknowledged;
    drill.stored = kill.stored;
    drill.start();
    if (HasFatalFailure()) return;

    std::mt19937 random(std::random_device{}());
    const int kill_at = std::uniform_int_distribution<int>(100, kMessages - 100)(random);
    const int back_after = std::uniform_int_distribution<int>(0, 200)(random);  // messages delivered while it is away
    const int killed_modem = std::uniform_int_distribution<int>(0, kModems - 1)(random);
    const bool gsmlinkd_killed = kill.program != nullptr && std::string(kill.program) == "gsmlinkd";
    harness::Child* victim = nullptr;
    auto start_victim_again = [&] {
        if (gsmlinkd_killed) {
            drill.killed_linkd = drill.linkd[killed_modem];
            drill.start_linkd(killed_modem);
        }
        else drill.start_again(kill.program);
        victim = nullptr;
    };
    for (int i = 0; i < kMessages; ++i) {
        if (kill.program != nullptr && i == kill_at) {
            const std::string program = kill.program;
            victim = gsmlinkd_killed          ? drill.linkd[killed_modem]
                     : program == "msgvault"  ? drill.vault
                     : program == "smsserver" ? drill.forwarder
                                              : drill.pusher;
            victim->signal(SIGKILL);
            victim->wait_exit();
            std::printf("drill %s: killed at message %d, started again after %d more\n", kill.name, kill_at, back_after);
            if (gsmlinkd_killed) std::printf("drill %s: the gsmlinkd of modem %d\n", kill.name, killed_modem + 1);
        }
        if (victim != nullptr && i == kill_at + back_after) start_victim_again();
        drill.deliver(i);
    }
    if (victim != nullptr) start_victim_again();  // its time came after the last message
    EXPECT_TRUE(harness::wait_until([&] { return drill.offer_refused(); }, 120)) << "the modems' stores stay full";
    const Counts counts = drill.settle(20);
    print(kill.name, counts);
    if (counts.lost > 0) drill.explain_lost();
    if (counts.lost > 0) {
        std::map<std::string, int> inbox = drill.inbox_texts();
        int per_modem[kModems] = {};
        for (int i = 0; i < kMessages; ++i) per_modem[i % kModems] += inbox.count(text_of(i)) == 0;
        std::printf("lost per modem: %d %d %d %d\n", per_modem[0], per_modem[1], per_modem[2], per_modem[3]);
    }
    EXPECT_EQ(counts.lost, 0);
    // what docs/operating.md admits per kill ("What survives a kill"): a
    // gsmlinkd killed after a hand-on, before its AT+CNMA or the note that
    // the record is handed on, gives that one message again; a forwarder
    // killed between handing a record on and taking it from its socket, that
    // one record; msgvault killed between a commit and its acknowledgement,
    // that commit's records
    const std::string victim_name = kill.program == nullptr ? "" : kill.program;
    const int duplicates_admitted = gsmlinkd_killed || victim_name == "smsserver" ? 1
                                    : victim_name == "msgvault"                  ? kMostInOneCommit
                                                                                 : 0;
    EXPECT_LE(counts.inbox_duplicates, duplicates_admitted);
    EXPECT_EQ(counts.not_pushed, 0);
}

INSTANTIATE_TEST_SUITE_P(Kills, DrillNoLoss,
                         ::testing::Values(KillCase{"nothing_killed", nullptr, false, false},
                                           KillCase{"msgvault_killed", "msgvault", false, false},
                                           KillCase{"smsserver_killed", "smsserver", false, false},
                                           KillCase{"pushagent_killed", "pushagent", false, false},
                                           KillCase{"nothing_killed_acknowledged", nullptr, true, false},
                                           KillCase{"nothing_killed_stored", nullptr, false, true},
                                           KillCase{"gsmlinkd_killed_acknowledged", "gsmlinkd", true, false},
                                           KillCase{"gsmlinkd_killed_stored", "gsmlinkd", false, true}),

                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
