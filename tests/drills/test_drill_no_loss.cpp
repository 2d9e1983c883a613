// The whole receiving path under a burst: four simulated modems deliver
// 1,000 messages as fast as the simulator can, through four gsmlinkd, the
// smsserver forwarder, msgvault and pushagent to the test push server, once
// with nothing taken away (wind modems with unacknowledged +CMT, and
// standard modems with receive_ack=cnma) and once each with msgvault, the
// forwarder or pushagent killed (kill -9) at a random moment and started
// again. Every message offered must be in the inbox once and pushed at least
// once; the counts are printed.
#include "gateway_run.h"
#include "push_gateway.h"
#include "push_server.h"
#include "vault_db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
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

struct Drill {
    Gateway gw{kTimeScale};
    pushserver::Server server{pushserver::Protocol::Http, "200"};
    std::vector<modemsim::Simulator*> modems;
    harness::Child* vault = nullptr;
    harness::Child* forwarder = nullptr;
    harness::Child* pusher = nullptr;
    harness::Child* linkd[kModems] = {};

    // acknowledged: standard modems, each +CMT acknowledged with AT+CNMA once
    // gsmlinkd has its record (else the network delivers it again); direct:
    // the wind family's unacknowledged +CMT, written to the line whatever happens
    bool acknowledged = false;

    void start() {
        ASSERT_TRUE(server.start());
        gw.setup({"--model", "KVQUAD4", "--push", "--push-server", "127.0.0.1:" + std::to_string(server.port())});
        // pushagent asks for data every 5 logical seconds, 50 messages a post
        gw.root().write("/var/config/http_server_conf", "status=enable\ntimeout=5\nprotocol=1\n");
        gw.root().write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nport=" + std::to_string(server.port()) +
                                                              "\ndefault-page=inbox/push\nmax_msgs=50\nsend_msgindex=1\n");
        for (int m = 0; m < kModems; ++m) {
            modems.push_back(&gw.modem(kDevices[m], true, 2, acknowledged ? "std-qind" : "wind"));
            if (acknowledged) {
                const std::string path = "/var/config/mdm" + std::to_string(m) + "_initstrings";
                gw.root().write(path, gw.root().read(path) + "modem_family=standard\nreceive_ack=cnma\n");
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
    void start_forwarder() {
        forwarder = &gw.daemon("smsserver");
        ASSERT_TRUE(harness::wait_until([&] { return gw.root().exists("/var/run/UNIXSOCKET"); }));
    }
    void start_pusher() { pusher = &gw.daemon("pushagent"); }
    void start_again(const std::string& program) {
        if (program == "msgvault") start_vault();
        if (program == "smsserver") start_forwarder();
        if (program == "pushagent") start_pusher();
    }
    void start_linkd(int m) { linkd[m] = &gw.daemon("gsmlinkd", {kDevices[m]}); }

    // Message i goes to modem i % 4, from a sender of its own.
    void deliver(int i) {
        // deliver follows what the modem was told (AT+CNMI, AT+CSMS); cmt writes the +CMT now
        const std::string reply = modems[static_cast<size_t>(i % kModems)]->command(
            std::string(acknowledged ? "deliver" : "cmt") + " from=+49170" + std::to_string(100000 + i) + " text=\"" +
            text_of(i) + "\"");
        EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << i << ": " << reply;
    }

    std::map<std::string, int> inbox_texts() {
        std::map<std::string, int> texts;
        for (const auto& row : vault_db::query(gw.root().host("/var/Inbox/Inbox.db"),
                                               "select sms_txt, count(*) from inbox group by sms_txt")) {
            texts[row[0]] = std::stoi(row[1]);
        }
        return texts;
    }
    std::map<std::string, int> pushed_texts() {
        std::map<std::string, int> texts;
        for (const std::string& request : server.requests()) {
            for (const std::string& text : e2e::message_texts(e2e::posted_xml(request))) ++texts[e2e::percent_decoded(text)];
        }
        return texts;
    }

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
            const bool in_linkd = linkd[m]->stderr_text().find(sender) != std::string::npos;
            const bool forwarded = forwarder->stdout_text().find(sender) != std::string::npos;
            std::printf("lost: message %d from %s (modem %d): on the line %d, in its gsmlinkd's output %d, "
                        "forwarded %d\n",
                        i, sender.c_str(), m + 1, on_line, in_linkd, forwarded);
            for (const harness::LogEntry& entry : log) {
                if (entry.ident == "recvapi" && entry.message.find(sender) != std::string::npos)
                    std::printf("  msgvault: %s\n", entry.message.c_str());
            }
        }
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
    const char* program;  // nullptr: nothing killed
    bool acknowledged;    // standard modems with receive_ack=cnma
};

class DrillNoLoss : public ::testing::TestWithParam<KillCase> {};

TEST_P(DrillNoLoss, BurstOnFourModemsReachesTheInboxOnceAndIsPushed) {
    const KillCase& kill = GetParam();
    Drill drill;
    drill.acknowledged = kill.acknowledged;
    drill.start();
    if (HasFatalFailure()) return;

    std::mt19937 random(std::random_device{}());
    const int kill_at = std::uniform_int_distribution<int>(100, kMessages - 100)(random);
    const int back_after = std::uniform_int_distribution<int>(0, 200)(random);  // messages delivered while it is away
    harness::Child* victim = nullptr;
    for (int i = 0; i < kMessages; ++i) {
        if (kill.program != nullptr && i == kill_at) {
            const std::string program = kill.program;
            victim = program == "msgvault" ? drill.vault : program == "smsserver" ? drill.forwarder : drill.pusher;
            victim->signal(SIGKILL);
            victim->wait_exit();
            std::printf("drill %s: killed at message %d, started again after %d more\n", kill.name, kill_at, back_after);
        }
        if (victim != nullptr && i == kill_at + back_after) {
            drill.start_again(kill.program);
            victim = nullptr;
        }
        drill.deliver(i);
    }
    if (victim != nullptr) drill.start_again(kill.program);  // its time came after the last message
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
    EXPECT_EQ(counts.inbox_duplicates, 0);
    EXPECT_EQ(counts.not_pushed, 0);
}

INSTANTIATE_TEST_SUITE_P(Kills, DrillNoLoss,
                         ::testing::Values(KillCase{"nothing_killed", nullptr, false},
                                           KillCase{"msgvault_killed", "msgvault", false},
                                           KillCase{"smsserver_killed", "smsserver", false},
                                           KillCase{"pushagent_killed", "pushagent", false},
                                           KillCase{"nothing_killed_acknowledged", nullptr, true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
